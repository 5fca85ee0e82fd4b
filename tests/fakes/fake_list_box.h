// The list box, the one window that answers SendMessageA.
#ifndef VELBRIN_FAKE_LIST_BOX_H
#define VELBRIN_FAKE_LIST_BOX_H

#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

struct Message {
    HWND window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    std::string text;                     // LB_ADDSTRING: the text as the list box copied it
};

struct ListBox {
    std::vector<std::string> entries;     // the list box's content
    std::vector<int> refuse_adds;         // 0-based LB_ADDSTRING calls to answer with LB_ERRSPACE
    int adds = 0;
    std::vector<Message> messages;        // every SendMessageA, to any window, in order
};

HWND ListBoxWindow();

ListBox &list_box();
void ResetListBox();

}  // namespace fake

#endif  // VELBRIN_FAKE_LIST_BOX_H
