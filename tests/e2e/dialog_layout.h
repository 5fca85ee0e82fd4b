// Velbrin's dialog as tests/main_dialog.txt states it, apart from
// resource.rc: what the template scenario holds the live dialog to, and what
// the driver's own dialogs (the probe of dialog units, the benchmark's direct
// fill) are built from. The image check builds its template from the same
// description.
#pragma once

#include <windows.h>

#include <vector>

struct ControlLayout {
    const char *class_name;  // as GetClassName gives it
    WORD class_ordinal;      // the predefined class in a template
    int id;
    const char *text;
    short x, y, cx, cy;      // dialog units
    DWORD style;
};

struct DialogLayout {
    const char *caption;
    DWORD style;
    short x, y, cx, cy;
    WORD font_points;
    WORD font_weight;
    BYTE font_italic;
    BYTE font_charset;
    const char *font;
    std::vector<ControlLayout> controls;  // in template, creation and tab order
};

// IDD_MAIN.
DialogLayout MainDialogLayout();

// A DLGTEMPLATEEX of a layout, for CreateDialogIndirectParam.
std::vector<WORD> BuildDialogTemplate(const DialogLayout &layout);
