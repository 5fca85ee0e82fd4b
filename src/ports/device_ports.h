// Port names of the present devices that expose the COM-port interface class,
// each taken from the device's friendly name.
#ifndef VELBRIN_DEVICE_PORTS_H
#define VELBRIN_DEVICE_PORTS_H

#include "platform/platform.h"

// Fills the region of PORT_LIST_CAPACITY bytes and returns the count of names.
// Leaves the region untouched and returns 0 when the device set cannot be made.
DWORD EnumDevicePorts(char *region);

#endif  // VELBRIN_DEVICE_PORTS_H
