// The two sources and their limits: what "Lister" and "Tous COM" list from
// the devices and the serial-port map the driver seeds, the buffers' and the
// list's bounds, no source at all, and the map as the system fills it.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program.h"
#include "scenario.h"

namespace {

void RegistrySource(const std::string &path, const Names &)
{
    const std::string no_nul_256 = std::string(251, 'x') + "COM12";
    const std::vector<SerialMapValue> values = {
        TextValue("a00 \\Device\\Serial0", "COM3"),
        TextValue("a01", "COM1"),
        TextValue("a02", "COM3"),                      // duplicate kept
        TextValue("a03 COM7", "no port here"),         // names are never searched
        TextValue("a04", ""),
        TextValue("a05", "com4"),                      // upper case only
        {"a06", REG_MULTI_SZ, std::string("COM8\0COM9\0\0", 11)},
        {"a07", REG_MULTI_SZ, std::string("LPT1\0COM6\0\0", 11)},  // first string only
        {"a08", REG_BINARY, std::string("\x01\x02xCOM12COM3", 12)},
        {"a09", REG_DWORD, "COM5"},                    // not text: searched as bytes
        {"a10", REG_SZ, "COM2"},                       // stored without a NUL
        {"a11", REG_BINARY, no_nul_256},               // 256 bytes, no NUL, port at the end
        TextValue("a12", "Communications Port (COM10)"),
        {"a13", REG_EXPAND_SZ, std::string("COM007x\0", 8)},
        TextValue("a14", "COM\xB9"),                   // superscript one (code page 1252) is no digit
    };
    if (!SeedSerialMap(values) || !SeedDevices({})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    program.Click(IDC_LIST_ALL);
    ExpectList(program.ReadList(), {"COM3", "COM1", "COM3", "COM8", "COM12", "COM5", "COM2", "COM12", "COM10", "COM007", "COM"},
               "\"Tous COM\"");
    program.Quit();
}

void DeviceSource(const std::string &path, const Names &)
{
    // Property texts of 264 bytes with their NUL still fit the buffer; 265 do not.
    const std::string fits = std::string(263, 'd');
    const std::string too_long = std::string(264, 'd');
    const std::string friendly_fits = std::string(256, 'f') + "(COM24)";
    const std::string friendly_too_long = std::string(257, 'f') + "(COM25)";
    const std::vector<DeviceFixture> devices = {
        {"Communications Port", "Communications Port (COM1)"},
        {"USB Serial Device", "USB Serial Port (COM12)"},
        {nullptr, "No Description (COM20)"},              // skipped: no description
        {"Description only (COM21)", nullptr},            // skipped: no friendly name
        {too_long.c_str(), "Long Description (COM22)"},   // skipped: description too long
        {fits.c_str(), "Long Description (COM26)"},
        {"Printer", "ECP Printer Port (LPT1)"},           // no port
        {"Communications Port", "Communications Port (COM3)"},
        {"Port", friendly_too_long.c_str()},              // skipped: friendly name too long
        {"Port", friendly_fits.c_str()},
        {"Communications Port", "Communications Port (COM1)"},  // duplicate kept
    };
    // The map holds other ports, so a mix-up of the sources would show.
    if (!SeedSerialMap(TextValues({"COM77"})) || !SeedDevices(devices)) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    program.Click(IDC_LIST_PRESENT);
    ExpectList(program.ReadList(), {"COM1", "COM12", "COM26", "COM3", "COM24", "COM1"}, "\"Lister\"");
    program.Quit();
    RemoveDevices();
}

// The buffers' size limits on the registry's side (a value too large is
// skipped, the next still listed), and "COM" in upper case only, the first
// with digits winning, on both sides.
void SizeLimitsAndUpperCase(const std::string &path, const Names &)
{
    const std::vector<SerialMapValue> values = {
        TextValue("v0", "COM1"),
        TextValue("v1" + std::string(254, 'n'), "COM40"),  // name of 256 characters: skipped
        TextValue("v2", "COM2"),
        {"v3", REG_BINARY, "COM41" + std::string(252, 'x')},  // 257 bytes: skipped
        TextValue("v4", "COMMUNICATIONS PORT (COM3)"),
        TextValue("v5", "STMicroelectronics Virtual COM Port (COM7)"),
        TextValue("v6" + std::string(253, 'n'), "COM5"),    // 255 characters still fit
        {"v7", REG_BINARY, "COM6" + std::string(252, 'x')},  // 256 bytes still fit
        TextValue("v8", "COM8"),
    };
    const std::vector<DeviceFixture> devices = {
        {"STMicroelectronics Virtual COM Port", "STMicroelectronics Virtual COM Port (COM7)"},
        {"Communications Port", "COMMUNICATIONS PORT (COM3)"},
    };
    if (!SeedSerialMap(values) || !SeedDevices(devices)) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    program.Click(IDC_LIST_PRESENT);
    ExpectList(program.ReadList(), {"COM7", "COM3"}, "\"Lister\"");
    program.Click(IDC_LIST_ALL);
    ExpectList(program.ReadList(), {"COM1", "COM2", "COM3", "COM7", "COM5", "COM6", "COM8"}, "\"Tous COM\"");
    program.Quit();
    RemoveDevices();
}

void Capacity(const std::string &path, const Names &)
{
    struct Case {
        const char *what;
        Names data;
        Names want;
    };
    const Names full_com1(819, "COM1");
    const Names bare(1023, "COM");
    const Names cut(818, "COM1");
    auto then = [](Names names, const Names &more) {
        names.insert(names.end(), more.begin(), more.end());
        return names;
    };
    // Values past the limit would show if the source went on.
    const Case cases[] = {
        {"819 x COM1 fill the list to its last byte", then(full_com1, {"COM2", "COM3"}), full_com1},
        {"1023 x COM, the most names a list holds", then(bare, {"COM", "COM2"}), bare},
        {"818 x COM1, then COM10 that does not fit", then(cut, {"COM10", "COM2", "COM3"}), cut},
    };
    if (!SeedDevices({})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    for (const Case &c : cases) {
        Context context("%s", c.what);
        if (!SeedSerialMap(TextValues(c.data))) {
            return;
        }
        const DWORD start = GetTickCount();
        program.Click(IDC_LIST_ALL);
        std::printf("%s: refresh took %lu ms\n", c.what, GetTickCount() - start);
        ExpectList(program.ReadList(), c.want, "\"Tous COM\"");
    }
    program.Quit();
}

void NoSerialMap(const std::string &path, const Names &)
{
    if (!SeedSerialMap(TextValues({"COM1", "COM2"})) || !SeedDevices({})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    program.Click(IDC_LIST_ALL);
    ExpectList(program.ReadList(), {"COM1", "COM2"}, "\"Tous COM\" with the map");
    if (!RemoveSerialMap()) {
        return;
    }
    HKEY key;
    Expect(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS,
           "the serial-port map is still there");
    program.Click(IDC_LIST_ALL);
    ExpectList(program.ReadList(), {}, "\"Tous COM\" with no map");
    // A map that holds no value lists nothing either.
    if (SeedSerialMap({})) {
        program.Click(IDC_LIST_ALL);
        ExpectList(program.ReadList(), {}, "\"Tous COM\" with an empty map");
    }
    program.Quit();
}

void NoDevice(const std::string &path, const Names &)
{
    if (!SeedSerialMap(TextValues({"COM1"})) || !SeedDevices({{"Communications Port", "Communications Port (COM5)"}})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    program.Click(IDC_LIST_PRESENT);
    ExpectList(program.ReadList(), {"COM5"}, "\"Lister\" with a device");
    if (!RemoveDevices()) {
        return;
    }
    program.Click(IDC_LIST_PRESENT);
    ExpectList(program.ReadList(), {}, "\"Lister\" with no device present");
    program.Quit();
}

void Refreshes(const std::string &path, const Names &)
{
    if (!SeedSerialMap(TextValues({"COM1", "COM2"})) ||
        !SeedDevices({{"Port", "Communications Port (COM8)"}, {"Port", "USB Serial Port (COM9)"}})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    const Names registry = {"COM1", "COM2"};
    const Names devices = {"COM8", "COM9"};
    const struct {
        int button;
        const Names &want;
        const char *what;
    } steps[] = {
        {IDC_LIST_ALL, registry, "first \"Tous COM\""},
        {IDC_LIST_ALL, registry, "second \"Tous COM\" replaces the first"},
        {IDC_LIST_PRESENT, devices, "\"Lister\" after \"Tous COM\""},
        {IDC_LIST_PRESENT, devices, "second \"Lister\" replaces the first"},
        {IDC_LIST_ALL, registry, "\"Tous COM\" after \"Lister\""},
    };
    for (const auto &step : steps) {
        program.Click(step.button);
        ExpectList(program.ReadList(), step.want, step.what);
    }
    program.Quit();
    RemoveDevices();
}

// The serial-port map as the system filled it, which this driver does not
// touch: "Tous COM" must show the names another client read from it, in
// that order (the parameters).
void SystemMap(const std::string &path, const Names &names)
{
    Expect(!names.empty(), "no names of the system's map given");
    Program program(path);
    if (!program.Start()) {
        return;
    }
    program.Click(IDC_LIST_ALL);
    ExpectList(program.ReadList(), names, "\"Tous COM\" with the map the system filled");
    program.Quit();
}

const Scenario SCENARIOS[] = {
    {"registry_source", "", RegistrySource},
    {"device_source", "", DeviceSource},
    {"name_mends", "", SizeLimitsAndUpperCase},
    {"capacity", "", Capacity},
    {"no_serial_map", "", NoSerialMap},
    {"no_device", "", NoDevice},
    {"refreshes", "", Refreshes},
    {"system_map", "<names the map holds...>", SystemMap},
};

}  // namespace

Theme SourceTheme()
{
    return {SCENARIOS, {}};
}
