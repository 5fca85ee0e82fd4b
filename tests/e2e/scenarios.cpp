// The end-to-end scenarios: each seeds its fixtures, drives Velbrin.exe as a
// user would and checks what the user sees. Run under Wine:
//   velbrin_e2e <scenario> <path of Velbrin.exe>
//   velbrin_e2e hold         keeps the Wine session up until killed
//   velbrin_e2e show <path>  starts the program, clicks "Tous COM", leaves it open
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program.h"

namespace {

using Names = std::vector<std::string>;

int g_failures = 0;

void Expect(bool condition, const char *format, ...)
{
    if (condition) {
        return;
    }
    ++g_failures;
    std::printf("FAIL: ");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

std::string Join(const Names &names)
{
    std::string text;
    for (size_t i = 0; i < names.size() && i < 12; ++i) {
        text += (i ? ", " : "") + names[i];
    }
    if (names.size() > 12) {
        text += ", ... (" + std::to_string(names.size()) + ")";
    }
    return "[" + text + "]";
}

void ExpectList(const Names &got, const Names &want, const char *what)
{
    if (got == want) {
        return;
    }
    size_t first = 0;
    while (first < got.size() && first < want.size() && got[first] == want[first]) {
        ++first;
    }
    Expect(false, "%s: got %zu entries %s, want %zu %s; first difference at %zu", what, got.size(),
           Join(got).c_str(), want.size(), Join(want).c_str(), first);
}

Names Repeat(const std::string &name, size_t count)
{
    return Names(count, name);
}

// Values named so that Wine's sorted enumeration keeps them in this order.
std::string OrderedName(size_t index)
{
    char name[16];
    std::snprintf(name, sizeof name, "v%05u", static_cast<unsigned>(index));
    return name;
}

std::vector<SerialMapValue> TextValues(const Names &texts)
{
    std::vector<SerialMapValue> values;
    for (size_t i = 0; i < texts.size(); ++i) {
        values.push_back(TextValue(OrderedName(i), texts[i]));
    }
    return values;
}

bool Seed(bool ok, const char *what)
{
    Expect(ok, "could not seed %s", what);
    return ok;
}

// Ends the program with "Quitter" and checks that it leaves with 0.
void Quit(Program &program)
{
    program.Click(IDCANCEL);
    DWORD code = 1;
    Expect(program.WaitForExit(10000, &code), "program still running 10 s after \"Quitter\"");
    Expect(code == 0, "exit code %lu after \"Quitter\"", code);
}

// ---------------------------------------------------------------------------

void StartState(const std::string &path)
{
    // Both sources hold a port, so a list filled at start would show.
    if (!Seed(SeedSerialMap(TextValues({"COM1"})), "the serial-port map") ||
        !Seed(SeedDevices({{"Communications Port", "Communications Port (COM1)"}}), "a device")) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        Expect(false, "program did not start");
        return;
    }
    ExpectList(program.ReadList(), {}, "list right after start");
    const HWND focus = program.Focus();
    char text[32] = "";
    GetWindowTextA(focus, text, sizeof text);
    Expect(focus == program.Item(ID_LISTER), "focus on %p \"%s\", want \"Lister\" %p", focus, text,
           program.Item(ID_LISTER));
    Quit(program);
}

void ExitActions(const std::string &path)
{
    struct Case {
        const char *action;
        std::function<void(Program &)> act;
    };
    const Case cases[] = {
        {"click on \"Quitter\"", [](Program &p) { p.Click(IDCANCEL); }},
        // The modal loop's IsDialogMessage turns Escape on the focused control into IDCANCEL.
        {"Escape", [](Program &p) {
             const HWND target = p.Focus() ? p.Focus() : p.Dialog();
             PostMessageA(target, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
             PostMessageA(target, WM_KEYUP, VK_ESCAPE, 0xC0010001);
         }},
        {"close box (WM_SYSCOMMAND SC_CLOSE)", [](Program &p) { PostMessageA(p.Dialog(), WM_SYSCOMMAND, SC_CLOSE, 0); }},
        {"WM_CLOSE", [](Program &p) { PostMessageA(p.Dialog(), WM_CLOSE, 0, 0); }},
    };
    for (const Case &c : cases) {
        Program program(path);
        if (!program.Start()) {
            Expect(false, "%s: program did not start", c.action);
            continue;
        }
        const HWND dialog = program.Dialog();
        c.act(program);
        DWORD code = 1;
        const bool ended = program.WaitForExit(10000, &code);
        Expect(ended, "%s: program still running after 10 s", c.action);
        Expect(!ended || code == 0, "%s: exit code %lu, want 0", c.action, code);
        Expect(!IsWindow(dialog), "%s: dialog still exists", c.action);
        std::printf("%s: ended=%d exit code %lu\n", c.action, ended, code);
    }
}

void RegistrySource(const std::string &path)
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
    };
    if (!Seed(SeedSerialMap(values), "the serial-port map") || !Seed(SeedDevices({}), "no device")) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        Expect(false, "program did not start");
        return;
    }
    program.Click(ID_TOUS_COM);
    ExpectList(program.ReadList(), {"COM3", "COM1", "COM3", "COM8", "COM12", "COM5", "COM2", "COM12", "COM10", "COM007"},
               "\"Tous COM\"");
    Quit(program);
}

void DeviceSource(const std::string &path)
{
    const std::string long_text = std::string(280, 'd');
    const std::string long_friendly = std::string(270, 'f') + " (COM23)";
    const std::vector<DeviceFixture> devices = {
        {"Communications Port", "Communications Port (COM1)"},
        {"USB Serial Device", "USB Serial Port (COM12)"},
        {nullptr, "No Description (COM20)"},              // skipped: no description
        {"Description only (COM21)", nullptr},            // skipped: no friendly name
        {long_text.c_str(), "Long Description (COM22)"},  // skipped: description over 264 bytes
        {"Printer", "ECP Printer Port (LPT1)"},           // no port
        {"Communications Port", "Communications Port (COM3)"},
        {"Port", long_friendly.c_str()},                  // skipped: friendly name over 264 bytes
        {"Communications Port", "Communications Port (COM1)"},  // duplicate kept
    };
    // The map holds other ports, so a mix-up of the sources would show.
    if (!Seed(SeedSerialMap(TextValues({"COM77"})), "the serial-port map") || !Seed(SeedDevices(devices), "devices")) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        Expect(false, "program did not start");
        return;
    }
    program.Click(ID_LISTER);
    ExpectList(program.ReadList(), {"COM1", "COM12", "COM3", "COM1"}, "\"Lister\"");
    Quit(program);
    RemoveDevices();
}

// ---------------------------------------------------------------------------

struct Scenario {
    const char *name;
    void (*run)(const std::string &path);
};

const Scenario SCENARIOS[] = {
    {"start_state", StartState},
    {"exit_actions", ExitActions},
    {"registry_source", RegistrySource},
    {"device_source", DeviceSource},
};

// For scripts/run.sh: the dialog with the registry's ports, left open.
int Show(const std::string &path)
{
    Program program(path);
    if (!program.Start()) {
        return 1;
    }
    program.Click(ID_TOUS_COM);
    std::printf("shown: %s\n", Join(program.ReadList()).c_str());
    program.Detach();
    return 0;
}

int Hold()
{
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "hold") {
        return Hold();
    }
    if (argc != 3) {
        std::printf("usage: velbrin_e2e <scenario>|show <Velbrin.exe>  or  velbrin_e2e hold\n");
        return 2;
    }
    if (command == "show") {
        return Show(argv[2]);
    }
    for (const Scenario &scenario : SCENARIOS) {
        if (command == scenario.name) {
            const DWORD start = GetTickCount();
            scenario.run(argv[2]);
            std::printf("%s: %s in %lu ms\n", scenario.name, g_failures ? "FAILED" : "passed",
                        GetTickCount() - start);
            return g_failures ? 1 : 0;
        }
    }
    std::printf("unknown scenario %s\n", command.c_str());
    return 2;
}
