// The end-to-end scenarios: each seeds its fixtures, drives Velbrin.exe as a
// user would and checks what the user sees. Run under Wine:
//   velbrin_e2e <scenario> <path of Velbrin.exe>
//   velbrin_e2e hold         keeps the Wine session up until killed
//   velbrin_e2e show <path>  starts the program, clicks "Tous COM", leaves it
//                            open and prints its frame
//   velbrin_e2e system_map <path> <names...>   "Tous COM" must list these
//                            names, which the system put in the map
// The soak and the benchmark (measures.h) run the same way, as "soak" and
// "bench", and so do the Windows versions (versions.h), as "version_winxp",
// "version_winxp64", "version_vista", "version_win7", "version_win81" and
// "version_win10", and the ports coming and going during refreshes
// (hotplug.h), as "hotplug". The driver starts itself again as a child:
//   velbrin_e2e os_version   prints what RtlGetVersion and GetVersionEx give
//   velbrin_e2e churn <event>  changes the map and the devices until the
//                            named event is set
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "checks.h"
#include "fixtures.h"
#include "hotplug.h"
#include "measures.h"
#include "program.h"
#include "versions.h"

namespace {

Names Repeat(const std::string &name, size_t count)
{
    return Names(count, name);
}

// Starts the program and fills the list from one source; false if it did not start.
bool StartAndClick(Program &program, int button)
{
    if (!program.Start()) {
        Expect(false, "program did not start");
        return false;
    }
    if (button != 0) {
        program.Click(button);
    }
    return true;
}

// Seeds only the serial-port map, starts the program and clicks "Tous COM".
bool StartWithSerialMap(Program &program, const Names &texts)
{
    return Seed(SeedSerialMap(TextValues(texts)), "the serial-port map") && Seed(SeedDevices({}), "no device") &&
           StartAndClick(program, ID_TOUS_COM);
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
    RemoveDevices();
}

// Posts a key press to a control, as the keyboard would deliver it: the
// modal loop's IsDialogMessage sees it first.
void PressKey(HWND control, UINT key)
{
    const UINT scan = MapVirtualKeyA(key, 0);
    PostMessageA(control, WM_KEYDOWN, key, 1 | (scan << 16));
    PostMessageA(control, WM_KEYUP, key, 1 | (scan << 16) | 0xC0000000);
}

// Polls until the condition holds, for up to 5 s.
bool WaitFor(const std::function<bool()> &condition)
{
    for (int i = 0; i < 250; ++i) {
        if (condition()) {
            return true;
        }
        Sleep(20);
    }
    return condition();
}

void Keyboard(const std::string &path)
{
    if (!Seed(SeedSerialMap(TextValues({"COM2"})), "the serial-port map") ||
        !Seed(SeedDevices({{"Communications Port", "Communications Port (COM1)"}}), "a device")) {
        return;
    }
    Program program(path);
    if (!StartAndClick(program, 0)) {
        return;
    }
    const auto name = [&program](HWND window) {
        char text[32] = "?";
        GetWindowTextA(window, text, sizeof text);
        return std::string(text) + (window == program.Item(ID_PORT_LIST) ? "list box" : "");
    };
    // Space on the focused "Lister" clicks it.
    PressKey(program.Focus(), VK_SPACE);
    Expect(WaitFor([&] { return program.ReadList() == Names{"COM1"}; }), "space on \"Lister\": list %s, want [COM1]",
           Join(program.ReadList()).c_str());
    // Tab walks the controls in template order and wraps around.
    const int order[] = {ID_TOUS_COM, IDCANCEL, ID_PORT_LIST, ID_LISTER, ID_TOUS_COM};
    for (int id : order) {
        const HWND from = program.Focus();
        PressKey(from, VK_TAB);
        const bool moved = WaitFor([&] { return program.Focus() == program.Item(id); });
        Expect(moved, "Tab from \"%s\" went to \"%s\", want control %d", name(from).c_str(),
               name(program.Focus()).c_str(), id);
        if (!moved) {
            break;
        }
    }
    // Space on "Tous COM", now focused, lists the registry's ports.
    PressKey(program.Focus(), VK_SPACE);
    Expect(WaitFor([&] { return program.ReadList() == Names{"COM2"}; }), "space on \"Tous COM\": list %s, want [COM2]",
           Join(program.ReadList()).c_str());
    Quit(program);
    RemoveDevices();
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
        {"Escape", [](Program &p) { PressKey(p.Focus() ? p.Focus() : p.Dialog(), VK_ESCAPE); }},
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
        TextValue("a14", "COM\xB9"),                   // superscript one (code page 1252) is no digit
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
    ExpectList(program.ReadList(), {"COM3", "COM1", "COM3", "COM8", "COM12", "COM5", "COM2", "COM12", "COM10", "COM007", "COM"},
               "\"Tous COM\"");
    Quit(program);
}

void DeviceSource(const std::string &path)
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
    if (!Seed(SeedSerialMap(TextValues({"COM77"})), "the serial-port map") || !Seed(SeedDevices(devices), "devices")) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        Expect(false, "program did not start");
        return;
    }
    program.Click(ID_LISTER);
    ExpectList(program.ReadList(), {"COM1", "COM12", "COM26", "COM3", "COM24", "COM1"}, "\"Lister\"");
    Quit(program);
    RemoveDevices();
}

void IgnoredCommands(const std::string &path)
{
    Program program(path);
    if (!StartWithSerialMap(program, {"COM1", "COM2"})) {
        return;
    }
    const Names before = program.ReadList();
    ExpectList(before, {"COM1", "COM2"}, "\"Tous COM\"");
    // New fixtures on both sides: any refresh from here on would show.
    if (!Seed(SeedSerialMap(TextValues({"COM9"})), "the serial-port map") ||
        !Seed(SeedDevices({{"Port", "Communications Port (COM8)"}}), "a device")) {
        return;
    }
    struct Case {
        const char *what;
        WPARAM wparam;
        int control;
    };
    const Case cases[] = {
        {"IDOK (Enter with no default button)", IDOK, 0},
        {"\"Tous COM\" with notification code 1", MAKEWPARAM(ID_TOUS_COM, 1), ID_TOUS_COM},
        {"\"Lister\" with notification code 1", MAKEWPARAM(ID_LISTER, 1), ID_LISTER},
        {"\"Quitter\" with notification code 1", MAKEWPARAM(IDCANCEL, 1), IDCANCEL},
        {"\"Tous COM\" BN_DOUBLECLICKED", MAKEWPARAM(ID_TOUS_COM, BN_DOUBLECLICKED), ID_TOUS_COM},
        {"list box LBN_DBLCLK", MAKEWPARAM(ID_PORT_LIST, LBN_DBLCLK), ID_PORT_LIST},
        {"list box LBN_SELCHANGE", MAKEWPARAM(ID_PORT_LIST, LBN_SELCHANGE), ID_PORT_LIST},
        {"identifier 0", 0, 0},
        {"unknown identifier 1004", 1004, 0},
    };
    for (const Case &c : cases) {
        const HWND control = c.control ? program.Item(c.control) : nullptr;
        SendMessageA(program.Dialog(), WM_COMMAND, c.wparam, reinterpret_cast<LPARAM>(control));
        Expect(program.Running() && IsWindow(program.Dialog()), "%s: the dialog ended", c.what);
        if (!program.Running()) {
            return;
        }
        ExpectList(program.ReadList(), before, c.what);
    }
    // The new fixtures were there all along.
    program.Click(ID_TOUS_COM);
    ExpectList(program.ReadList(), {"COM9"}, "\"Tous COM\" afterwards");
    program.Click(ID_LISTER);
    ExpectList(program.ReadList(), {"COM8"}, "\"Lister\" afterwards");
    Quit(program);
    RemoveDevices();
}

void ListSelection(const std::string &path)
{
    Program program(path);
    if (!StartWithSerialMap(program, {"COM1", "COM2", "COM3"})) {
        return;
    }
    const Names before = program.ReadList();
    ExpectList(before, {"COM1", "COM2", "COM3"}, "\"Tous COM\"");
    if (!Seed(SeedSerialMap(TextValues({"COM9"})), "the serial-port map")) {
        return;
    }
    const HWND list = program.Item(ID_PORT_LIST);
    const LRESULT height = SendMessageA(list, LB_GETITEMHEIGHT, 0, 0);
    // The middle of the second entry, in the list box's client area.
    const LPARAM at = MAKELPARAM(8, height + height / 2);
    // Mouse input straight to the list box, which notifies the dialog
    // (LBS_NOTIFY): focus, selection change, double-click.
    SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageA(list, WM_LBUTTONUP, 0, at);
    Expect(SendMessageA(list, LB_GETCURSEL, 0, 0) == 1, "a click did not select the second entry");
    SendMessageA(list, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    SendMessageA(list, WM_LBUTTONUP, 0, at);
    SendMessageA(list, WM_KEYDOWN, VK_DOWN, 0x01500001);
    SendMessageA(list, WM_KEYUP, VK_DOWN, 0xC1500001);
    Expect(SendMessageA(list, LB_GETCURSEL, 0, 0) == 2, "the down key did not select the third entry");
    // Enter, through the modal loop's keyboard interface: with the focus in
    // the list box and no default button, the dialog gets IDOK.
    Expect(program.Focus() == list, "the focus did not move to the list box");
    PostMessageA(list, WM_KEYDOWN, VK_RETURN, 0x001C0001);
    PostMessageA(list, WM_KEYUP, VK_RETURN, 0xC01C0001);
    // Posted messages are taken in order: once this one is handled, so is Enter.
    PostMessageA(list, LB_SETCURSEL, 0, 0);
    for (int i = 0; i < 100 && program.Running() && SendMessageA(list, LB_GETCURSEL, 0, 0) != 0; ++i) {
        Sleep(20);
    }
    Expect(SendMessageA(list, LB_GETCURSEL, 0, 0) == 0, "the posted keys were not handled");
    Expect(program.Running(), "the dialog ended");
    if (!program.Running()) {
        return;
    }
    ExpectList(program.ReadList(), before, "after selecting, double-clicking and Enter");
    Quit(program);
}

void NameMends(const std::string &path)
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
    if (!Seed(SeedSerialMap(values), "the serial-port map") || !Seed(SeedDevices(devices), "devices")) {
        return;
    }
    Program program(path);
    if (!StartAndClick(program, ID_LISTER)) {
        return;
    }
    ExpectList(program.ReadList(), {"COM7", "COM3"}, "\"Lister\"");
    program.Click(ID_TOUS_COM);
    ExpectList(program.ReadList(), {"COM1", "COM2", "COM3", "COM7", "COM5", "COM6", "COM8"}, "\"Tous COM\"");
    Quit(program);
    RemoveDevices();
}

void Capacity(const std::string &path)
{
    struct Case {
        const char *what;
        Names data;
        Names want;
    };
    Names full_com1 = Repeat("COM1", 819);
    Names bare = Repeat("COM", 1023);
    Names cut = Repeat("COM1", 818);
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
    if (!Seed(SeedDevices({}), "no device")) {
        return;
    }
    Program program(path);
    if (!StartAndClick(program, 0)) {
        return;
    }
    for (const Case &c : cases) {
        if (!Seed(SeedSerialMap(TextValues(c.data)), "the serial-port map")) {
            return;
        }
        const DWORD start = GetTickCount();
        program.Click(ID_TOUS_COM);
        std::printf("%s: refresh took %lu ms\n", c.what, GetTickCount() - start);
        ExpectList(program.ReadList(), c.want, c.what);
    }
    Quit(program);
}

void NoSerialMap(const std::string &path)
{
    Program program(path);
    if (!StartWithSerialMap(program, {"COM1", "COM2"})) {
        return;
    }
    ExpectList(program.ReadList(), {"COM1", "COM2"}, "\"Tous COM\" with the map");
    if (!Seed(RemoveSerialMap(), "no serial-port map")) {
        return;
    }
    HKEY key;
    Expect(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS,
           "the serial-port map is still there");
    program.Click(ID_TOUS_COM);
    ExpectList(program.ReadList(), {}, "\"Tous COM\" with no map");
    // A map that holds no value lists nothing either.
    if (Seed(SeedSerialMap({}), "an empty serial-port map")) {
        program.Click(ID_TOUS_COM);
        ExpectList(program.ReadList(), {}, "\"Tous COM\" with an empty map");
    }
    Quit(program);
}

void NoDevice(const std::string &path)
{
    if (!Seed(SeedSerialMap(TextValues({"COM1"})), "the serial-port map") ||
        !Seed(SeedDevices({{"Communications Port", "Communications Port (COM5)"}}), "a device")) {
        return;
    }
    Program program(path);
    if (!StartAndClick(program, ID_LISTER)) {
        return;
    }
    ExpectList(program.ReadList(), {"COM5"}, "\"Lister\" with a device");
    if (!Seed(RemoveDevices(), "no device")) {
        return;
    }
    program.Click(ID_LISTER);
    ExpectList(program.ReadList(), {}, "\"Lister\" with no device present");
    Quit(program);
}

void Refreshes(const std::string &path)
{
    if (!Seed(SeedSerialMap(TextValues({"COM1", "COM2"})), "the serial-port map") ||
        !Seed(SeedDevices({{"Port", "Communications Port (COM8)"}, {"Port", "USB Serial Port (COM9)"}}),
              "devices")) {
        return;
    }
    Program program(path);
    if (!StartAndClick(program, 0)) {
        return;
    }
    const Names registry = {"COM1", "COM2"};
    const Names devices = {"COM8", "COM9"};
    const struct {
        int button;
        const Names &want;
        const char *what;
    } steps[] = {
        {ID_TOUS_COM, registry, "first \"Tous COM\""},
        {ID_TOUS_COM, registry, "second \"Tous COM\" replaces the first"},
        {ID_LISTER, devices, "\"Lister\" after \"Tous COM\""},
        {ID_LISTER, devices, "second \"Lister\" replaces the first"},
        {ID_TOUS_COM, registry, "\"Tous COM\" after \"Lister\""},
    };
    for (const auto &step : steps) {
        program.Click(step.button);
        ExpectList(program.ReadList(), step.want, step.what);
    }
    Quit(program);
    RemoveDevices();
}

// Dialog units to pixels as the dialog manager converts them, from the base
// units of a dialog with the template's font.
struct BaseUnits {
    int x = 0;  // pixels per 4 horizontal units
    int y = 0;  // pixels per 8 vertical units
};

INT_PTR CALLBACK ProbeProc(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}

// A dialog of our own with the same font: Wine's MapDialogRect works only
// on a dialog of the calling process.
BaseUnits ProbeBaseUnits()
{
    std::vector<WORD> t;
    auto dword = [&t](DWORD v) {
        t.push_back(LOWORD(v));
        t.push_back(HIWORD(v));
    };
    auto text = [&t](const wchar_t *s) {
        do {
            t.push_back(static_cast<WORD>(*s));
        } while (*s++);
    };
    t.push_back(1);        // dlgVer
    t.push_back(0xFFFF);   // signature
    dword(0);              // helpID
    dword(0);              // exStyle
    dword(WS_POPUP | DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME);
    t.push_back(0);        // no controls
    t.push_back(0);        // x, y, cx, cy
    t.push_back(0);
    t.push_back(158);
    t.push_back(125);
    t.push_back(0);        // no menu
    t.push_back(0);        // predefined class
    text(L"probe");
    t.push_back(8);        // point size
    t.push_back(FW_NORMAL);
    t.push_back(MAKEWORD(FALSE, DEFAULT_CHARSET));
    text(L"MS Shell Dlg");
    BaseUnits units;
    const HWND probe = CreateDialogIndirectParamW(GetModuleHandleW(nullptr),
                                                  reinterpret_cast<const DLGTEMPLATE *>(t.data()), nullptr,
                                                  ProbeProc, 0);
    if (probe != nullptr) {
        RECT unit = {0, 0, 4, 8};
        if (MapDialogRect(probe, &unit)) {
            units.x = unit.right;
            units.y = unit.bottom;
        }
        DestroyWindow(probe);
    }
    return units;
}

int ToUnits(int pixels, int base, int per)
{
    return (pixels * per + base / 2) / base;
}

void Template(const std::string &path)
{
    Program program(path);
    if (!StartAndClick(program, 0)) {
        return;
    }
    const HWND dialog = program.Dialog();
    BaseUnits units;
    {
        // The live dialog first, in case the platform maps across processes.
        RECT unit = {0, 0, 4, 8};
        if (MapDialogRect(dialog, &unit)) {
            units = {static_cast<int>(unit.right), static_cast<int>(unit.bottom)};
            std::printf("base units from the live dialog\n");
        } else {
            units = ProbeBaseUnits();
            std::printf("base units from a probe dialog with the same font\n");
        }
    }
    Expect(units.x > 0 && units.y > 0, "no dialog base units");
    if (units.x <= 0 || units.y <= 0) {
        return;
    }
    std::printf("base units: %d x %d pixels per 4 x 8 dialog units\n", units.x, units.y);

    char text[64] = "";
    GetClassNameA(dialog, text, sizeof text);
    Expect(lstrcmpA(text, "#32770") == 0, "dialog class \"%s\", want the predefined dialog class", text);
    GetWindowTextA(dialog, text, sizeof text);
    Expect(lstrcmpA(text, "Velbrin") == 0, "caption \"%s\"", text);
    // The dialog manager adds WS_CLIPSIBLINGS and DS_3DLOOK to every dialog.
    const DWORD style = static_cast<DWORD>(GetWindowLongA(dialog, GWL_STYLE));
    const DWORD platform_bits = WS_CLIPSIBLINGS | DS_3DLOOK;
    Expect(style == (0x90C808C8 | platform_bits), "dialog style %#lx, want 0x90C808C8 (with %#lx)", style,
           platform_bits);
    RECT client;
    GetClientRect(dialog, &client);
    Expect(ToUnits(client.right, units.x, 4) == 158 && ToUnits(client.bottom, units.y, 8) == 125,
           "client area %ldx%ld pixels = %dx%d units, want 158x125", client.right, client.bottom,
           ToUnits(client.right, units.x, 4), ToUnits(client.bottom, units.y, 8));
    // Centred in the work area (DS_CENTER), give or take a pixel of rounding.
    RECT frame, work;
    GetWindowRect(dialog, &frame);
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    const long dx = (frame.left + frame.right) - (work.left + work.right);
    const long dy = (frame.top + frame.bottom) - (work.top + work.bottom);
    Expect(dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2, "dialog at (%ld,%ld)-(%ld,%ld) is not centred in (%ld,%ld)-(%ld,%ld)",
           frame.left, frame.top, frame.right, frame.bottom, work.left, work.top, work.right, work.bottom);

    struct Control {
        const char *kind;
        int id;
        const char *text;
        int x, y, cx, cy;
        DWORD style;
    };
    const Control want[] = {
        {"Button", ID_LISTER, "Lister", 86, 11, 50, 17, 0x50010000},
        {"Button", ID_TOUS_COM, "Tous COM", 86, 52, 50, 17, 0x50010000},
        {"Button", IDCANCEL, "Quitter", 86, 97, 50, 17, 0x50010000},
        {"ListBox", ID_PORT_LIST, "", 0, 0, 62, 124, 0x50A10101},
    };
    HWND child = GetWindow(dialog, GW_CHILD);
    for (const Control &c : want) {
        Expect(child != nullptr, "no control for \"%s\" (%d)", c.text, c.id);
        if (child == nullptr) {
            break;
        }
        char kind[32] = "";
        GetClassNameA(child, kind, sizeof kind);
        char label[32] = "";
        GetWindowTextA(child, label, sizeof label);
        const int id = GetDlgCtrlID(child);
        DWORD live_style = static_cast<DWORD>(GetWindowLongA(child, GWL_STYLE));
        RECT r;
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT *>(&r), 2);
        const int x = ToUnits(r.left, units.x, 4), y = ToUnits(r.top, units.y, 8);
        const int cx = ToUnits(r.right - r.left, units.x, 4), cy = ToUnits(r.bottom - r.top, units.y, 8);
        std::printf("control %d: %s \"%s\" at %d,%d size %dx%d style %#lx\n", id, kind, label, x, y, cx, cy,
                    live_style);
        // What the platform does to a template's style: a focused push
        // button shows as the default one; Wine's dialog manager draws
        // WS_BORDER as a client edge; a list box shows WS_VSCROLL only while
        // its entries do not fit (checked below with a full list).
        if (child == program.Focus() && lstrcmpiA(kind, "Button") == 0) {
            live_style &= ~static_cast<DWORD>(BS_DEFPUSHBUTTON);
        }
        const DWORD ex_style = static_cast<DWORD>(GetWindowLongA(child, GWL_EXSTYLE));
        if ((ex_style & WS_EX_CLIENTEDGE) != 0) {
            live_style |= WS_BORDER;
        }
        if (c.id == ID_PORT_LIST) {
            live_style |= WS_VSCROLL;
        }
        Expect(lstrcmpiA(kind, c.kind) == 0, "control %d: class %s, want %s", c.id, kind, c.kind);
        Expect(lstrcmpA(label, c.text) == 0, "control %d: text \"%s\", want \"%s\"", c.id, label, c.text);
        Expect(id == c.id, "control \"%s\": id %d, want %d", c.text, id, c.id);
        Expect(x == c.x && y == c.y && cx == c.cx && cy == c.cy, "control %d: at %d,%d size %dx%d, want %d,%d %dx%d",
               c.id, x, y, cx, cy, c.x, c.y, c.cx, c.cy);
        Expect(live_style == c.style, "control %d: style %#lx, want %#lx", c.id, live_style, c.style);
        child = GetWindow(child, GW_HWNDNEXT);
    }
    Expect(child == nullptr, "more than four controls");

    // The scroll bar shows once the names do not fit, and goes with them.
    const HWND list = program.Item(ID_PORT_LIST);
    Names many;
    for (int i = 1; i <= 40; ++i) {
        many.push_back("COM" + std::to_string(i));
    }
    if (Seed(SeedDevices({}), "no device") && Seed(SeedSerialMap(TextValues(many)), "the serial-port map")) {
        program.Click(ID_TOUS_COM);
        ExpectList(program.ReadList(), many, "40 names");
        Expect((GetWindowLongA(list, GWL_STYLE) & WS_VSCROLL) != 0, "no scroll bar with 40 names");
    }
    if (Seed(SeedSerialMap(TextValues({"COM1"})), "the serial-port map")) {
        program.Click(ID_TOUS_COM);
        Expect((GetWindowLongA(list, GWL_STYLE) & WS_VSCROLL) == 0, "a scroll bar with one name");
    }
    Quit(program);
}

// The serial-port map as the system filled it, which this driver does not
// touch: "Tous COM" must show the names another client read from it, in
// that order (given after the program's path).
Names g_system_map;

void SystemMap(const std::string &path)
{
    Expect(!g_system_map.empty(), "no names of the system's map given");
    Program program(path);
    if (!StartAndClick(program, ID_TOUS_COM)) {
        return;
    }
    ExpectList(program.ReadList(), g_system_map, "\"Tous COM\" with the map the system filled");
    Quit(program);
}

// ---------------------------------------------------------------------------

struct Scenario {
    const char *name;
    void (*run)(const std::string &path);
};

const Scenario SCENARIOS[] = {
    {"start_state", StartState},
    {"exit_actions", ExitActions},
    {"keyboard", Keyboard},
    {"registry_source", RegistrySource},
    {"device_source", DeviceSource},
    {"ignored_commands", IgnoredCommands},
    {"list_selection", ListSelection},
    {"name_mends", NameMends},
    {"capacity", Capacity},
    {"no_serial_map", NoSerialMap},
    {"no_device", NoDevice},
    {"refreshes", Refreshes},
    {"template", Template},
    {"system_map", SystemMap},
    {"version_winxp", [](const std::string &path) { WindowsVersionScenario("winxp", path); }},
    {"version_winxp64", [](const std::string &path) { WindowsVersionScenario("winxp64", path); }},
    {"version_vista", [](const std::string &path) { WindowsVersionScenario("vista", path); }},
    {"version_win7", [](const std::string &path) { WindowsVersionScenario("win7", path); }},
    {"version_win81", [](const std::string &path) { WindowsVersionScenario("win81", path); }},
    {"version_win10", [](const std::string &path) { WindowsVersionScenario("win10", path); }},
    {"hotplug", Hotplug},
    {"soak", [](const std::string &path) { AddFailures(Soak(path)); }},
    {"bench", [](const std::string &path) { AddFailures(Bench(path)); }},
};

// For scripts/run.sh: the dialog with the registry's ports, left open.
int Show(const std::string &path)
{
    Program program(path);
    if (!program.Start()) {
        return 1;
    }
    program.Click(ID_TOUS_COM);
    RECT frame;
    GetWindowRect(program.Dialog(), &frame);
    std::printf("shown: %s\n", Join(program.ReadList()).c_str());
    // For the screenshot's crop: left, top, width, height in pixels.
    std::printf("frame %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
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
    if (command == "os_version") {
        return OsVersionChild();
    }
    if (command == "churn" && argc == 3) {
        return ChurnChild(argv[2]);
    }
    if (argc < 3 || (argc > 3 && command != "system_map")) {
        std::printf("usage: velbrin_e2e <scenario>|show <Velbrin.exe>\n"
                    "       velbrin_e2e system_map <Velbrin.exe> <names the map holds...>\n"
                    "       velbrin_e2e hold|os_version|churn <event>\n"
                    "scenarios:");
        for (const Scenario &scenario : SCENARIOS) {
            std::printf(" %s", scenario.name);
        }
        std::printf("\n");
        return 2;
    }
    if (command == "show") {
        return Show(argv[2]);
    }
    g_system_map.assign(argv + 3, argv + argc);
    for (const Scenario &scenario : SCENARIOS) {
        if (command == scenario.name) {
            const DWORD start = GetTickCount();
            scenario.run(argv[2]);
            std::printf("%s: %s in %lu ms\n", scenario.name, Failures() ? "FAILED" : "passed",
                        GetTickCount() - start);
            return Failures() ? 1 : 0;
        }
    }
    std::printf("unknown scenario %s\n", command.c_str());
    return 2;
}
