#include "dialog_layout.h"

#include "resource.h"

namespace {

constexpr WORD BUTTON = 0x0080;
constexpr WORD LIST_BOX = 0x0083;
constexpr DWORD PUSH_BUTTON_STYLE = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;

}  // namespace

DialogLayout MainDialogLayout()
{
    return {
        "Velbrin",
        WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_MODALFRAME | DS_SHELLFONT,
        0, 0, 158, 125,
        8, FW_NORMAL, DEFAULT_CHARSET, "MS Shell Dlg",
        {
            {"Button", BUTTON, IDC_LIST_PRESENT, "Lister", 86, 11, 50, 17, PUSH_BUTTON_STYLE},
            {"Button", BUTTON, IDC_LIST_ALL, "Tous COM", 86, 52, 50, 17, PUSH_BUTTON_STYLE},
            {"Button", BUTTON, IDCANCEL, "Quitter", 86, 97, 50, 17, PUSH_BUTTON_STYLE},
            {"ListBox", LIST_BOX, IDC_PORT_LIST, "", 0, 0, 62, 124,
             WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY},
        },
    };
}

std::vector<WORD> BuildDialogTemplate(const DialogLayout &layout)
{
    std::vector<WORD> t;
    const auto word = [&t](unsigned value) { t.push_back(static_cast<WORD>(value)); };
    const auto dword = [&t](DWORD value) {
        t.push_back(LOWORD(value));
        t.push_back(HIWORD(value));
    };
    const auto text = [&t](const char *s) {
        while (*s != '\0') {
            t.push_back(static_cast<BYTE>(*s++));  // ASCII
        }
        t.push_back(0);
    };
    word(1);       // DLGTEMPLATEEX version
    word(0xFFFF);  // and signature
    dword(0);      // help id
    dword(0);      // extended style
    dword(layout.style);
    word(static_cast<unsigned>(layout.controls.size()));
    word(layout.x);
    word(layout.y);
    word(layout.cx);
    word(layout.cy);
    word(0);  // no menu
    word(0);  // the predefined dialog class
    text(layout.caption);
    word(layout.font_points);
    word(layout.font_weight);
    word(MAKEWORD(FALSE, layout.font_charset));
    text(layout.font);
    for (const ControlLayout &c : layout.controls) {
        if (t.size() % 2 != 0) {
            word(0);  // each control starts on a DWORD
        }
        dword(0);  // help id
        dword(0);  // extended style
        dword(c.style);
        word(c.x);
        word(c.y);
        word(c.cx);
        word(c.cy);
        dword(static_cast<DWORD>(c.id));
        word(0xFFFF);
        word(c.class_ordinal);
        text(c.text);
        word(0);  // no creation data
    }
    return t;
}
