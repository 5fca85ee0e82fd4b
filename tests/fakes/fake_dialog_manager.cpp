/*
 * Runs a dialog without a window or message loop: DialogBoxParamA calls the dialog procedure
 * directly, first for initialisation and then for each scripted message. The procedure calls back
 * into EndDialog and GetDlgItem, which share the same global record, and a result stored by
 * EndDialog is what stops the script.
 */
#include "fakes/fake_dialog_manager.h"

#include "resource.h"

#include "fakes/fake_call_log.h"
#include "fakes/fake_list_box.h"

namespace fake {
namespace {

DialogManager g_dialog;

}  // namespace

HWND DialogWindow() { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0xd1a1)); }

DialogManager &dialog_manager() { return g_dialog; }
void ResetDialogManager() { g_dialog = DialogManager(); }

}  // namespace fake

using namespace fake;

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    call_log().push_back("DialogBoxParamA");
    g_dialog.dialog_instance = hInstance;
    g_dialog.dialog_template = lpTemplateName;
    g_dialog.dialog_owner = hWndParent;
    g_dialog.dialog_proc = lpDialogFunc;
    g_dialog.dialog_param = dwInitParam;
    if (g_dialog.dialog_fails) {
        return -1;
    }
    g_dialog.proc_results.push_back(lpDialogFunc(DialogWindow(), WM_INITDIALOG, 0, dwInitParam));
    for (const auto &step : g_dialog.dialog_script) {
        // Tested before each message, so ending the dialog during WM_INITDIALOG skips the whole
        // script.
        if (!g_dialog.end_dialog_results.empty()) {
            break;
        }
        g_dialog.proc_results.push_back(lpDialogFunc(DialogWindow(), step.first, step.second, 0));
    }
    // If EndDialog was called more than once, the first result counts; a script that runs out
    // without it gives 0.
    return g_dialog.end_dialog_results.empty() ? 0 : g_dialog.end_dialog_results.front();
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    call_log().push_back("EndDialog");
    if (hDlg != DialogWindow()) {
        return FALSE;
    }
    g_dialog.end_dialog_results.push_back(nResult);
    return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    call_log().push_back("GetDlgItem");
    g_dialog.dlg_item_ids.push_back(nIDDlgItem);
    return hDlg == DialogWindow() && nIDDlgItem == IDC_PORT_LIST ? ListBoxWindow() : nullptr;
}
