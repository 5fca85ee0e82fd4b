// The two sources and their limits: what "Lister" and "Tous COM" list from
// the devices and the serial-port map the driver seeds, the buffers' and the
// list's bounds, no source at all, and the map as the system fills it.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program.h"
#include "scenario.h"

namespace {

// The five that seed, start, click and compare: each click must give its list.
struct Click {
    int button;
    const char *what;
    Names want;
};

struct SourceCase {
    const char *name;
    std::vector<SerialMapValue> map;
    std::vector<DeviceFixture> devices;
    std::vector<Click> clicks;
    // Nothing seeded: the serial-port map as the system filled it, which
    // this driver does not touch, and each click must list the names another
    // client read from it, in that order (the scenario's parameters).
    bool system_map = false;
};

const std::string NO_NUL_256 = std::string(251, 'x') + "COM12";
// Property texts of 264 bytes with their NUL still fit the buffer; 265 do not.
const std::string DESCRIPTION_FITS = std::string(263, 'd');
const std::string DESCRIPTION_TOO_LONG = std::string(264, 'd');
const std::string FRIENDLY_FITS = std::string(256, 'f') + "(COM24)";
const std::string FRIENDLY_TOO_LONG = std::string(257, 'f') + "(COM25)";

const SourceCase SOURCE_CASES[] = {
    {"registry_source",
     {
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
         {"a11", REG_BINARY, NO_NUL_256},               // 256 bytes, no NUL, port at the end
         TextValue("a12", "Communications Port (COM10)"),
         {"a13", REG_EXPAND_SZ, std::string("COM007x\0", 8)},
         TextValue("a14", "COM\xB9"),                   // superscript one (code page 1252) is no digit
     },
     {},
     {{IDC_LIST_ALL, "\"Tous COM\"",
       {"COM3", "COM1", "COM3", "COM8", "COM12", "COM5", "COM2", "COM12", "COM10", "COM007", "COM"}}}},
    // The map holds other ports, so a mix-up of the sources would show.
    {"device_source",
     TextValues({"COM77"}),
     {
         {"Communications Port", "Communications Port (COM1)"},
         {"USB Serial Device", "USB Serial Port (COM12)"},
         {nullptr, "No Description (COM20)"},              // skipped: no description
         {"Description only (COM21)", nullptr},            // skipped: no friendly name
         {DESCRIPTION_TOO_LONG.c_str(), "Long Description (COM22)"},  // skipped: description too long
         {DESCRIPTION_FITS.c_str(), "Long Description (COM26)"},
         {"Printer", "ECP Printer Port (LPT1)"},           // no port
         {"Communications Port", "Communications Port (COM3)"},
         {"Port", FRIENDLY_TOO_LONG.c_str()},              // skipped: friendly name too long
         {"Port", FRIENDLY_FITS.c_str()},
         {"Communications Port", "Communications Port (COM1)"},  // duplicate kept
     },
     {{IDC_LIST_PRESENT, "\"Lister\"", {"COM1", "COM12", "COM26", "COM3", "COM24", "COM1"}}}},
    // The buffers' size limits on the registry's side (a value too large is
    // skipped, the next still listed), and "COM" in upper case only, the
    // first with digits winning, on both sides.
    {"name_mends",
     {
         TextValue("v0", "COM1"),
         TextValue("v1" + std::string(254, 'n'), "COM40"),  // name of 256 characters: skipped
         TextValue("v2", "COM2"),
         {"v3", REG_BINARY, "COM41" + std::string(252, 'x')},  // 257 bytes: skipped
         TextValue("v4", "COMMUNICATIONS PORT (COM3)"),
         TextValue("v5", "STMicroelectronics Virtual COM Port (COM7)"),
         TextValue("v6" + std::string(253, 'n'), "COM5"),    // 255 characters still fit
         {"v7", REG_BINARY, "COM6" + std::string(252, 'x')},  // 256 bytes still fit
         TextValue("v8", "COM8"),
     },
     {
         {"STMicroelectronics Virtual COM Port", "STMicroelectronics Virtual COM Port (COM7)"},
         {"Communications Port", "COMMUNICATIONS PORT (COM3)"},
     },
     {
         {IDC_LIST_PRESENT, "\"Lister\"", {"COM7", "COM3"}},
         {IDC_LIST_ALL, "\"Tous COM\"", {"COM1", "COM2", "COM3", "COM7", "COM5", "COM6", "COM8"}},
     }},
    // Each refresh replaces the list, whichever source it is from.
    {"refreshes",
     TextValues({"COM1", "COM2"}),
     {{"Port", "Communications Port (COM8)"}, {"Port", "USB Serial Port (COM9)"}},
     {
         {IDC_LIST_ALL, "first \"Tous COM\"", {"COM1", "COM2"}},
         {IDC_LIST_ALL, "second \"Tous COM\" replaces the first", {"COM1", "COM2"}},
         {IDC_LIST_PRESENT, "\"Lister\" after \"Tous COM\"", {"COM8", "COM9"}},
         {IDC_LIST_PRESENT, "second \"Lister\" replaces the first", {"COM8", "COM9"}},
         {IDC_LIST_ALL, "\"Tous COM\" after \"Lister\"", {"COM1", "COM2"}},
     }},
    {"system_map", {}, {}, {{IDC_LIST_ALL, "\"Tous COM\" with the map the system filled", {}}}, true},
};

// The scenario of SOURCE_CASES of that name.
void SourceCaseScenario(const char *name, const std::string &path, const Names &parameters)
{
    const SourceCase *found = nullptr;
    for (const SourceCase &c : SOURCE_CASES) {
        if (std::strcmp(c.name, name) == 0) {
            found = &c;
        }
    }
    if (!Expect(found != nullptr, "no source case %s", name)) {
        return;
    }
    const SourceCase &c = *found;
    if (c.system_map) {
        if (!Expect(!parameters.empty(), "no names of the system's map given")) {
            return;
        }
    } else if (!SeedSerialMap(c.map) || !SeedDevices(c.devices)) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    for (const Click &click : c.clicks) {
        program.Click(click.button);
        ExpectList(program.ReadList(), c.system_map ? parameters : click.want, click.what);
    }
    program.Quit();
}

void Capacity(const char *, const std::string &path, const Names &)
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

void NoSerialMap(const char *, const std::string &path, const Names &)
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
    Expect(RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIAL_MAP_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS,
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

void NoDevice(const char *, const std::string &path, const Names &)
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

}  // namespace

// SCENARIOS and MODES: this theme's rows of scenarios.txt.
#include "scenario_tables/source_scenarios.h"

namespace {

// A case without its row would never run: it fails every scenario instead.
void CheckSourceCases()
{
    for (const SourceCase &c : SOURCE_CASES) {
        const bool listed = std::any_of(SCENARIOS.begin(), SCENARIOS.end(), [&c](const Scenario &s) {
            return s.run == SourceCaseScenario && std::strcmp(s.name, c.name) == 0;
        });
        Expect(listed, "source case %s has no row in scenarios.txt", c.name);
    }
}

const RegisteredTheme THEME(SCENARIOS, MODES, CheckSourceCases);

}  // namespace
