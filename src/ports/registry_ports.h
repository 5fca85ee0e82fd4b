// Port names from the data of the values of the system's serial-port map,
// HKLM "HARDWARE\DEVICEMAP\SERIALCOMM".
#ifndef VELBRIN_REGISTRY_PORTS_H
#define VELBRIN_REGISTRY_PORTS_H

#include "platform/platform.h"

// Fills the region of PORT_LIST_CAPACITY bytes and returns the count of names.
// Leaves the region untouched and returns 0 when the key cannot be opened.
// A value too large to read (a name over 255 characters, data over 256
// bytes) is skipped and the values after it still count; any other failure
// to read a value ends the list there.
DWORD EnumRegistryPorts(char *region);

#endif  // VELBRIN_REGISTRY_PORTS_H
