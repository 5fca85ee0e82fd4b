/*
 * Answers SendMessageA for a single list box window, keeping its entries in a vector. Messages it
 * does not handle, or sent to other windows, get LB_ERR but are still recorded.
 */
#include "fakes/fake_list_box.h"

#include <algorithm>

#include "fakes/fake_call_log.h"

namespace fake {
namespace {

ListBox g_list_box;

}  // namespace

HWND ListBoxWindow() { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1b0c)); }

ListBox &list_box() { return g_list_box; }
void ResetListBox() { g_list_box = ListBox(); }

}  // namespace fake

using namespace fake;

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Message message = {hWnd, Msg, wParam, lParam, {}};
    LRESULT result = 0;
    if (hWnd == ListBoxWindow() && Msg == LB_RESETCONTENT) {
        // The add counter is not reset, so refuse_adds keeps counting across a cleared list.
        g_list_box.entries.clear();
    } else if (hWnd == ListBoxWindow() && Msg == LB_ADDSTRING) {
        message.text = reinterpret_cast<const char *>(lParam);  // the list box copies up to the NUL
        // Refused adds count too: with refuse_adds holding 1, the second add fails and the third
        // returns index 1.
        const int call = g_list_box.adds++;
        if (std::find(g_list_box.refuse_adds.begin(), g_list_box.refuse_adds.end(), call) !=
            g_list_box.refuse_adds.end()) {
            result = LB_ERRSPACE;
        } else {
            g_list_box.entries.push_back(message.text);
            result = static_cast<LRESULT>(g_list_box.entries.size() - 1);
        }
    } else {
        result = LB_ERR;
    }
    call_log().push_back("SendMessageA");
    g_list_box.messages.push_back(message);
    return result;
}
