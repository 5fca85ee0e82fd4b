// What the program reads, seeded from outside it: the serial-port map in the
// registry and the devices of the COM-port interface class. A fixture that
// cannot be set up counts as a failed check, with why, and gives false.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The serial-port map, under HKEY_LOCAL_MACHINE.
extern const char SERIAL_MAP_KEY[];

// One value of the serial-port map. Wine enumerates values sorted by name,
// so the names fix the order the program sees.
struct SerialMapValue {
    std::string name;
    DWORD type;
    std::string data;  // raw bytes, stored as given (no NUL added)
};

SerialMapValue TextValue(const std::string &name, const std::string &text);  // REG_SZ with its NUL
// One REG_SZ value a text, named so that they are enumerated in this order.
std::vector<SerialMapValue> TextValues(const std::vector<std::string> &texts);

// Replaces the whole serial-port map with these values.
bool SeedSerialMap(const std::vector<SerialMapValue> &values);
// Removes the key itself.
bool RemoveSerialMap();

// One device of the Ports setup class exposing GUID_DEVINTERFACE_COMPORT.
// A null text leaves that property absent.
struct DeviceFixture {
    const char *description;
    const char *friendly_name;
};

// Removes every device exposing the interface, then creates these, in this
// enumeration order.
bool SeedDevices(const std::vector<DeviceFixture> &devices);
bool RemoveDevices();
// One device more, or one less, leaving the others as they are. Instance ids
// start with ROOT\VELBRIN\ so that RemoveDevices() finds what is left.
bool AddDevice(const char *instance_id, const DeviceFixture &device);
bool RemoveDevice(const char *instance_id);
// How many devices the program's own query finds present.
int CountPresentDevices();

// Removes the serial-port map if anything above seeded it, and the devices
// if any were seeded or added: the runner's cleanup after each scenario. A
// scenario that seeded nothing, such as the system's own map, keeps it.
void RemoveSeededFixtures();
