/*
 * Turns a dialog description into an extended dialog template in memory, as an array of WORDs.
 * BuildDialogTemplate appends the header, then the controls in layout order. The format has no
 * field names, so a field added, dropped or moved here shifts the meaning of what follows it.
 */
#include "dialog_layout.h"

#include "main_dialog.h"
#include "resource.h"

DialogLayout MainDialogLayout()
{
    return MAIN_DIALOG_LAYOUT;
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
            // Through BYTE, so a negative char would not be sign-extended.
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
    word(MAKEWORD(layout.font_italic, layout.font_charset));
    text(layout.font);
    for (const ControlLayout &c : layout.controls) {
        // The size counts WORDs, so an odd one is 2 bytes off: after 33 WORDs one zero is added
        // and the control starts at byte 68.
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
