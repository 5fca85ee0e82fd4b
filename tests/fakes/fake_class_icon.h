// The dialog's icon: LoadIconA hands out a fixed icon, SetClassLongA records
// what is set on the window class.
#ifndef VELBRIN_FAKE_CLASS_ICON_H
#define VELBRIN_FAKE_CLASS_ICON_H

#include "platform/platform.h"

namespace fake {

struct ClassIcon {
    HINSTANCE load_icon_instance = nullptr;
    LPCSTR load_icon_name = nullptr;
    HWND set_class_window = nullptr;
    int set_class_index = 0;
    LONG set_class_value = 0;
};

HICON ApplicationIcon();

ClassIcon &class_icon();
void ResetClassIcon();

}  // namespace fake

#endif  // VELBRIN_FAKE_CLASS_ICON_H
