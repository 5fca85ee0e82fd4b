// Port names from the data of the values of the system's serial-port map,
// HKLM "HARDWARE\DEVICEMAP\SERIALCOMM".
#ifndef VELBRIN_REGISTRY_PORTS_H
#define VELBRIN_REGISTRY_PORTS_H

#include "platform/platform.h"

// Fills the region of PORT_LIST_CAPACITY bytes and returns the count of names.
// Leaves the region untouched and returns 0 when the key cannot be opened.
DWORD EnumRegistryPorts(char *region);

#endif  // VELBRIN_REGISTRY_PORTS_H
