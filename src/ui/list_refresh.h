// Moves one fresh port list into a list box.
#ifndef VELBRIN_LIST_REFRESH_H
#define VELBRIN_LIST_REFRESH_H

#include "platform/platform.h"

// Which enumeration a refresh uses, tested as a whole against zero: every
// value but PORT_SOURCE_DEVICES means the registry, so no value selects no
// source or a third path.
typedef DWORD PortSource;
constexpr PortSource PORT_SOURCE_DEVICES = 0;   // present COM-port interface devices
constexpr PortSource PORT_SOURCE_REGISTRY = 1;  // the serial-port map; any non-zero value

// Empties the list box, then fills it in list order from the chosen source.
void RefreshPortList(HWND list_box, PortSource source);

#endif  // VELBRIN_LIST_REFRESH_H
