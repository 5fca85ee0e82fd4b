#include "fixtures.h"

#include <setupapi.h>

#include <cstdio>
#include <cstring>

#include "checks.h"

const char SERIAL_MAP_KEY[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

namespace {

// Defined here so no GUID library is needed.
const GUID GUID_DEVINTERFACE_COMPORT_E2E = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID GUID_DEVCLASS_PORTS_E2E = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// What the runner's cleanup has to remove.
bool g_map_seeded = false;
bool g_devices_seeded = false;

// "{86E0D1E0-8089-11D0-9CE4-08003E301F73}", as the registry names it.
std::string GuidText(const GUID &guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// A fixture that cannot be set up is a failed check: the run proves nothing.
bool Fail(const char *what, DWORD error)
{
    return Expect(false, "fixture: %s failed (error %lu)", what, static_cast<unsigned long>(error));
}

// Wine counts an interface as active when its reference-string key holds
// Control\Linked = 1, the mark a driver's IoSetDeviceInterfaceState leaves.
bool MarkInterfaceLinked(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *iface)
{
    char buffer[1024];
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, iface, detail, sizeof buffer, nullptr, nullptr)) {
        return Fail("SetupDiGetDeviceInterfaceDetailA", GetLastError());
    }
    // "\\?\root#..." is kept under the interface class as "##?#root#...",
    // with the (empty) reference string as the sub-key "#".
    std::string name = detail->DevicePath;
    if (name.size() < 4) {
        return Fail("interface path", 0);
    }
    name[0] = name[1] = name[3] = '#';
    const std::string path = "System\\CurrentControlSet\\Control\\DeviceClasses\\" +
                             GuidText(GUID_DEVINTERFACE_COMPORT_E2E) + "\\" + name + "\\#\\Control";
    HKEY key;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) {
        return Fail("RegCreateKeyExA Control", result);
    }
    const DWORD linked = 1;
    result = RegSetValueExA(key, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&linked),
                            sizeof linked);
    RegCloseKey(key);
    return result == ERROR_SUCCESS || Fail("RegSetValueExA Linked", result);
}

bool SetText(HDEVINFO set, SP_DEVINFO_DATA *device, DWORD property, const char *text)
{
    if (text == nullptr) {
        return true;
    }
    if (!SetupDiSetDeviceRegistryPropertyA(set, device, property, reinterpret_cast<const BYTE *>(text),
                                           static_cast<DWORD>(std::strlen(text) + 1))) {
        return Fail("SetupDiSetDeviceRegistryPropertyA", GetLastError());
    }
    return true;
}

// Removes every device of the set that the query gives.
void RemoveAll(HDEVINFO set)
{
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        if (!SetupDiRemoveDevice(set, &device)) {
            Fail("SetupDiRemoveDevice", GetLastError());
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

// Values named so that Wine's sorted enumeration keeps them in this order.
std::string OrderedName(size_t index)
{
    char name[16];
    std::snprintf(name, sizeof name, "v%05u", static_cast<unsigned>(index));
    return name;
}

}  // namespace

SerialMapValue TextValue(const std::string &name, const std::string &text)
{
    return {name, REG_SZ, text + std::string(1, '\0')};
}

std::vector<SerialMapValue> TextValues(const std::vector<std::string> &texts)
{
    std::vector<SerialMapValue> values;
    for (size_t i = 0; i < texts.size(); ++i) {
        values.push_back(TextValue(OrderedName(i), texts[i]));
    }
    return values;
}

bool RemoveSerialMap()
{
    const LONG result = RegDeleteKeyA(HKEY_LOCAL_MACHINE, SERIAL_MAP_KEY);
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND || Fail("RegDeleteKeyA", result);
}

bool SeedSerialMap(const std::vector<SerialMapValue> &values)
{
    g_map_seeded = true;
    if (!RemoveSerialMap()) {
        return false;
    }
    // HARDWARE is volatile, and so must be every key below it.
    HKEY key;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SERIAL_MAP_KEY, 0, nullptr, REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) {
        return Fail("RegCreateKeyExA SERIALCOMM", result);
    }
    for (const SerialMapValue &value : values) {
        result = RegSetValueExA(key, value.name.c_str(), 0, value.type,
                                reinterpret_cast<const BYTE *>(value.data.data()),
                                static_cast<DWORD>(value.data.size()));
        if (result != ERROR_SUCCESS) {
            RegCloseKey(key);
            return Fail("RegSetValueExA", result);
        }
    }
    RegCloseKey(key);
    return true;
}

bool RemoveDevices()
{
    RemoveAll(SetupDiGetClassDevsA(&GUID_DEVINTERFACE_COMPORT_E2E, nullptr, nullptr, DIGCF_DEVICEINTERFACE));
    // Our own devices left without an interface by an interrupted run.
    RemoveAll(SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS_E2E, "ROOT\\VELBRIN", nullptr, 0));
    const int left = CountPresentDevices();
    Expect(left == 0, "fixture: %d devices still present after removal", left);
    return left == 0;
}

int CountPresentDevices()
{
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_COMPORT_E2E, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return -1;
    }
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    int count = 0;
    while (SetupDiEnumDeviceInfo(set, static_cast<DWORD>(count), &device)) {
        ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

namespace {

// One device with its interface, kept past the set.
// Removes the instance if it is there, quietly: what an add found in its way.
void RemoveLeftover(const char *instance_id)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS_E2E, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    if (SetupDiOpenDeviceInfoA(set, instance_id, nullptr, 0, &device)) {
        SetupDiRemoveDevice(set, &device);
    }
    SetupDiDestroyDeviceInfoList(set);
}

bool CreateDevice(HDEVINFO set, const char *instance_id, const DeviceFixture &fixture)
{
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    // Wine's SetupDiGetClassDevs creates the key of each device it finds
    // through an interface: a program that lists the ports while a device
    // is being removed can leave its key behind, a device of no properties.
    // An add then finds the instance there: remove that leftover and add
    // again.
    for (int tries = 0;; ++tries) {
        if (SetupDiCreateDeviceInfoA(set, instance_id, &GUID_DEVCLASS_PORTS_E2E, nullptr, nullptr, 0, &device)) {
            break;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_DEVINST_ALREADY_EXISTS || tries == 20) {
            return Fail("SetupDiCreateDeviceInfoA", error);
        }
        RemoveLeftover(instance_id);
        Sleep(5);
    }
    if (!SetText(set, &device, SPDRP_DEVICEDESC, fixture.description) ||
        !SetText(set, &device, SPDRP_FRIENDLYNAME, fixture.friendly_name)) {
        return false;
    }
    // Registered, so destroying the set keeps the device.
    if (!SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr)) {
        return Fail("SetupDiRegisterDeviceInfo", GetLastError());
    }
    SP_DEVICE_INTERFACE_DATA iface;
    iface.cbSize = sizeof iface;
    if (!SetupDiCreateDeviceInterfaceA(set, &device, &GUID_DEVINTERFACE_COMPORT_E2E, nullptr, 0, &iface)) {
        return Fail("SetupDiCreateDeviceInterfaceA", GetLastError());
    }
    return MarkInterfaceLinked(set, &iface);
}

}  // namespace

bool SeedDevices(const std::vector<DeviceFixture> &devices)
{
    g_devices_seeded = true;
    if (!RemoveDevices()) {
        return false;
    }
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS_E2E, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        return Fail("SetupDiCreateDeviceInfoList", GetLastError());
    }
    bool ok = true;
    for (size_t i = 0; ok && i < devices.size(); ++i) {
        // Wine lists the interface keys, and so the devices, sorted by
        // instance id: numbered ids keep the fixture's order.
        char id[64];
        std::snprintf(id, sizeof id, "ROOT\\VELBRIN\\%04u", static_cast<unsigned>(i));
        ok = CreateDevice(set, id, devices[i]);
    }
    SetupDiDestroyDeviceInfoList(set);
    if (ok) {
        const int present = CountPresentDevices();
        Expect(present == static_cast<int>(devices.size()), "fixture: %d devices present, %u seeded", present,
               static_cast<unsigned>(devices.size()));
        ok = present == static_cast<int>(devices.size());
    }
    return ok;
}

bool AddDevice(const char *instance_id, const DeviceFixture &device)
{
    g_devices_seeded = true;
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS_E2E, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        return Fail("SetupDiCreateDeviceInfoList", GetLastError());
    }
    const bool ok = CreateDevice(set, instance_id, device);
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

bool RemoveDevice(const char *instance_id)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS_E2E, nullptr);
    if (set == INVALID_HANDLE_VALUE) {
        return Fail("SetupDiCreateDeviceInfoList", GetLastError());
    }
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    bool ok = SetupDiOpenDeviceInfoA(set, instance_id, nullptr, 0, &device) ||
              Fail("SetupDiOpenDeviceInfoA", GetLastError());
    ok = ok && (SetupDiRemoveDevice(set, &device) || Fail("SetupDiRemoveDevice", GetLastError()));
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

void RemoveSeededFixtures()
{
    if (g_devices_seeded) {
        RemoveDevices();
        g_devices_seeded = false;
    }
    if (g_map_seeded) {
        RemoveSerialMap();
        g_map_seeded = false;
    }
}
