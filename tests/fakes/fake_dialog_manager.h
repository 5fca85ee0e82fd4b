// The dialog manager: DialogBoxParamA sends WM_INITDIALOG, then the script's
// messages until EndDialog is called; dialog_fails makes it return -1 at once.
#ifndef VELBRIN_FAKE_DIALOG_MANAGER_H
#define VELBRIN_FAKE_DIALOG_MANAGER_H

#include <utility>
#include <vector>

#include "platform/platform.h"

namespace fake {

struct DialogManager {
    bool dialog_fails = false;
    std::vector<std::pair<UINT, WPARAM>> dialog_script;
    std::vector<INT_PTR> proc_results;    // what the procedure returned, per message
    HINSTANCE dialog_instance = nullptr;
    LPCSTR dialog_template = nullptr;
    HWND dialog_owner = nullptr;
    DLGPROC dialog_proc = nullptr;
    LPARAM dialog_param = 0;
    std::vector<int> dlg_item_ids;
    std::vector<INT_PTR> end_dialog_results;
};

HWND DialogWindow();

DialogManager &dialog_manager();
void ResetDialogManager();

}  // namespace fake

#endif  // VELBRIN_FAKE_DIALOG_MANAGER_H
