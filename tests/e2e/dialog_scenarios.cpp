// The dialog, its keys and its template: what a user sees and does before
// any port is listed, and the commands that must change nothing.
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

#include "dialog_layout.h"
#include "fixtures.h"
#include "program.h"
#include "scenario.h"

namespace {

// Posts a key press to a control, as the keyboard would deliver it: the
// modal loop's IsDialogMessage sees it first. Each message holds a repeat
// count of 1 and the key's scan code; the release also its previous state
// and transition bits.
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

void StartState(const char *, const std::string &path, const Names &)
{
    // Both sources hold a port, so a list filled at start would show.
    if (!SeedSerialMap(TextValues({"COM1"})) ||
        !SeedDevices({{"Communications Port", "Communications Port (COM1)"}})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    ExpectList(program.ReadList(), {}, "list right after start");
    const HWND focus = program.Focus();
    char text[32] = "";
    GetWindowTextA(focus, text, sizeof text);
    Expect(focus == program.Item(IDC_LIST_PRESENT), "focus on %p \"%s\", want \"Lister\" %p", focus, text,
           program.Item(IDC_LIST_PRESENT));
    program.Quit();
}

void Keyboard(const char *, const std::string &path, const Names &)
{
    if (!SeedSerialMap(TextValues({"COM2"})) ||
        !SeedDevices({{"Communications Port", "Communications Port (COM1)"}})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    const auto name = [&program](HWND window) {
        char text[32] = "?";
        GetWindowTextA(window, text, sizeof text);
        return std::string(text) + (window == program.Item(IDC_PORT_LIST) ? "list box" : "");
    };
    // Space on the focused "Lister" clicks it.
    PressKey(program.Focus(), VK_SPACE);
    Expect(WaitFor([&] { return program.ReadList() == Names{"COM1"}; }), "space on \"Lister\": list %s, want [COM1]",
           Join(program.ReadList()).c_str());
    // Tab walks the controls in template order and wraps around.
    const int order[] = {IDC_LIST_ALL, IDCANCEL, IDC_PORT_LIST, IDC_LIST_PRESENT, IDC_LIST_ALL};
    for (int id : order) {
        const HWND from = program.Focus();
        PressKey(from, VK_TAB);
        const bool moved = WaitFor([&] { return program.Focus() == program.Item(id); });
        if (!Expect(moved, "Tab from \"%s\" went to \"%s\", want control %d", name(from).c_str(),
                    name(program.Focus()).c_str(), id)) {
            break;
        }
    }
    // Space on "Tous COM", now focused, lists the registry's ports.
    PressKey(program.Focus(), VK_SPACE);
    Expect(WaitFor([&] { return program.ReadList() == Names{"COM2"}; }), "space on \"Tous COM\": list %s, want [COM2]",
           Join(program.ReadList()).c_str());
    program.Quit();
}

void ExitActions(const char *, const std::string &path, const Names &)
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
        Context context("%s", c.action);
        Program program(path);
        if (!program.Start()) {
            continue;
        }
        const HWND dialog = program.Dialog();
        c.act(program);
        DWORD code = 1;
        const bool ended = program.WaitForExit(TIMEOUT_MS, &code);
        Expect(ended, "program still running after %lu ms", TIMEOUT_MS);
        Expect(!ended || code == 0, "exit code %lu, want 0", code);
        Expect(!IsWindow(dialog), "dialog still exists");
        std::printf("%s: ended=%d exit code %lu\n", c.action, ended, code);
    }
}

void IgnoredCommands(const char *, const std::string &path, const Names &)
{
    if (!SeedSerialMap(TextValues({"COM1", "COM2"})) || !SeedDevices({})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    program.Click(IDC_LIST_ALL);
    const Names before = program.ReadList();
    ExpectList(before, {"COM1", "COM2"}, "\"Tous COM\"");
    // New fixtures on both sides: any refresh from here on would show.
    if (!SeedSerialMap(TextValues({"COM9"})) || !SeedDevices({{"Port", "Communications Port (COM8)"}})) {
        return;
    }
    struct Case {
        const char *what;
        WPARAM wparam;
        int control;
    };
    const Case cases[] = {
        {"IDOK (Enter with no default button)", IDOK, 0},
        {"\"Tous COM\" with notification code 1", MAKEWPARAM(IDC_LIST_ALL, 1), IDC_LIST_ALL},
        {"\"Lister\" with notification code 1", MAKEWPARAM(IDC_LIST_PRESENT, 1), IDC_LIST_PRESENT},
        {"\"Quitter\" with notification code 1", MAKEWPARAM(IDCANCEL, 1), IDCANCEL},
        {"\"Tous COM\" BN_DOUBLECLICKED", MAKEWPARAM(IDC_LIST_ALL, BN_DOUBLECLICKED), IDC_LIST_ALL},
        {"list box LBN_DBLCLK", MAKEWPARAM(IDC_PORT_LIST, LBN_DBLCLK), IDC_PORT_LIST},
        {"list box LBN_SELCHANGE", MAKEWPARAM(IDC_PORT_LIST, LBN_SELCHANGE), IDC_PORT_LIST},
        {"identifier 0", 0, 0},
        {"unknown identifier 1004", 1004, 0},
    };
    for (const Case &c : cases) {
        Context context("%s", c.what);
        const HWND control = c.control ? program.Item(c.control) : nullptr;
        SendMessageA(program.Dialog(), WM_COMMAND, c.wparam, reinterpret_cast<LPARAM>(control));
        if (!Expect(program.Running() && IsWindow(program.Dialog()), "the dialog ended")) {
            return;
        }
        ExpectList(program.ReadList(), before, "the list");
    }
    // The new fixtures were there all along.
    program.Click(IDC_LIST_ALL);
    ExpectList(program.ReadList(), {"COM9"}, "\"Tous COM\" afterwards");
    program.Click(IDC_LIST_PRESENT);
    ExpectList(program.ReadList(), {"COM8"}, "\"Lister\" afterwards");
    program.Quit();
}

void ListSelection(const char *, const std::string &path, const Names &)
{
    if (!SeedSerialMap(TextValues({"COM1", "COM2", "COM3"})) || !SeedDevices({})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    program.Click(IDC_LIST_ALL);
    const Names before = program.ReadList();
    ExpectList(before, {"COM1", "COM2", "COM3"}, "\"Tous COM\"");
    if (!SeedSerialMap(TextValues({"COM9"}))) {
        return;
    }
    const HWND list = program.Item(IDC_PORT_LIST);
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
    const auto selected = [list] { return SendMessageA(list, LB_GETCURSEL, 0, 0); };
    // The down key, through the modal loop, which leaves arrows to the list box.
    PressKey(list, VK_DOWN);
    Expect(WaitFor([&] { return selected() == 2; }), "the down key did not select the third entry");
    // Enter, through the modal loop's keyboard interface: with the focus in
    // the list box and no default button, the dialog gets IDOK.
    Expect(program.Focus() == list, "the focus did not move to the list box");
    PressKey(list, VK_RETURN);
    // Posted messages are taken in order: once this one is handled, so is Enter.
    PostMessageA(list, LB_SETCURSEL, 0, 0);
    WaitFor([&] { return !program.Running() || selected() == 0; });
    Expect(selected() == 0, "the posted keys were not handled");
    if (!Expect(program.Running(), "the dialog ended")) {
        return;
    }
    ExpectList(program.ReadList(), before, "after selecting, double-clicking and Enter");
    program.Quit();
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

// An unseen dialog of our own from the same layout: Wine's MapDialogRect
// works only on a dialog of the calling process.
BaseUnits ProbeBaseUnits()
{
    DialogLayout layout = MainDialogLayout();
    layout.style &= ~static_cast<DWORD>(WS_VISIBLE);
    const std::vector<WORD> probe_template = BuildDialogTemplate(layout);
    BaseUnits units;
    const HWND probe = CreateDialogIndirectParamA(
        GetModuleHandleA(nullptr), reinterpret_cast<LPCDLGTEMPLATEA>(probe_template.data()), nullptr, ProbeProc, 0);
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

void Template(const char *, const std::string &path, const Names &)
{
    Program program(path);
    if (!program.Start()) {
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
    if (!Expect(units.x > 0 && units.y > 0, "no dialog base units")) {
        return;
    }
    std::printf("base units: %d x %d pixels per 4 x 8 dialog units\n", units.x, units.y);

    const DialogLayout want = MainDialogLayout();
    char text[64] = "";
    GetClassNameA(dialog, text, sizeof text);
    Expect(lstrcmpA(text, "#32770") == 0, "dialog class \"%s\", want the predefined dialog class", text);
    GetWindowTextA(dialog, text, sizeof text);
    Expect(lstrcmpA(text, want.caption) == 0, "caption \"%s\", want \"%s\"", text, want.caption);
    // The dialog manager adds WS_CLIPSIBLINGS and DS_3DLOOK to every dialog.
    const DWORD style = static_cast<DWORD>(GetWindowLongA(dialog, GWL_STYLE));
    const DWORD platform_bits = WS_CLIPSIBLINGS | DS_3DLOOK;
    Expect(style == (want.style | platform_bits), "dialog style %#lx, want %#lx (with %#lx)", style, want.style,
           platform_bits);
    RECT client;
    GetClientRect(dialog, &client);
    const int cx = ToUnits(client.right, units.x, 4), cy = ToUnits(client.bottom, units.y, 8);
    Expect(cx == want.cx && cy == want.cy, "client area %ldx%ld pixels = %dx%d units, want %dx%d", client.right,
           client.bottom, cx, cy, want.cx, want.cy);
    // Centred in the work area (DS_CENTER), give or take a pixel of rounding.
    RECT frame, work;
    GetWindowRect(dialog, &frame);
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    const long dx = (frame.left + frame.right) - (work.left + work.right);
    const long dy = (frame.top + frame.bottom) - (work.top + work.bottom);
    Expect(dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2, "dialog at (%ld,%ld)-(%ld,%ld) is not centred in (%ld,%ld)-(%ld,%ld)",
           frame.left, frame.top, frame.right, frame.bottom, work.left, work.top, work.right, work.bottom);

    HWND child = GetWindow(dialog, GW_CHILD);
    for (const ControlLayout &c : want.controls) {
        Context context("control %d \"%s\"", c.id, c.text);
        if (!Expect(child != nullptr, "missing")) {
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
        const int width = ToUnits(r.right - r.left, units.x, 4), height = ToUnits(r.bottom - r.top, units.y, 8);
        std::printf("control %d: %s \"%s\" at %d,%d size %dx%d style %#lx\n", id, kind, label, x, y, width, height,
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
        if (c.id == IDC_PORT_LIST) {
            live_style |= WS_VSCROLL;
        }
        Expect(lstrcmpiA(kind, c.class_name) == 0, "class %s, want %s", kind, c.class_name);
        Expect(lstrcmpA(label, c.text) == 0, "text \"%s\"", label);
        Expect(id == c.id, "id %d", id);
        Expect(x == c.x && y == c.y && width == c.cx && height == c.cy, "at %d,%d size %dx%d, want %d,%d %dx%d", x, y,
               width, height, c.x, c.y, c.cx, c.cy);
        Expect(live_style == c.style, "style %#lx, want %#lx", live_style, c.style);
        child = GetWindow(child, GW_HWNDNEXT);
    }
    Expect(child == nullptr, "more than %zu controls", want.controls.size());

    // The scroll bar shows once the names do not fit, and goes with them.
    const HWND list = program.Item(IDC_PORT_LIST);
    Names many;
    for (int i = 1; i <= 40; ++i) {
        many.push_back("COM" + std::to_string(i));
    }
    if (SeedDevices({}) && SeedSerialMap(TextValues(many))) {
        program.Click(IDC_LIST_ALL);
        ExpectList(program.ReadList(), many, "40 names");
        Expect((GetWindowLongA(list, GWL_STYLE) & WS_VSCROLL) != 0, "no scroll bar with 40 names");
    }
    if (SeedSerialMap(TextValues({"COM1"}))) {
        program.Click(IDC_LIST_ALL);
        Expect((GetWindowLongA(list, GWL_STYLE) & WS_VSCROLL) == 0, "a scroll bar with one name");
    }
    program.Quit();
}

}  // namespace

// SCENARIOS and MODES: this theme's rows of scenarios.txt.
#include "scenario_tables/dialog_scenarios.h"

const RegisteredTheme THEME(SCENARIOS, MODES);
