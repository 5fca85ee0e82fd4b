#include "ui/main_dialog.h"

#include "resource.h"
#include "ui/list_refresh.h"

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM)
{
    INT_PTR result = FALSE;
    switch (message) {
    case WM_INITDIALOG:
        SetClassLongA(dialog, GCL_HICON,
                      static_cast<LONG>(reinterpret_cast<LONG_PTR>(LoadIconA(nullptr, IDI_APPLICATION))));
        result = TRUE;  // the dialog manager focuses "Lister"
        break;
    case WM_COMMAND:
        // The whole WPARAM: a notification code in the high word does nothing.
        switch (wparam) {
        case IDCANCEL:
            EndDialog(dialog, 0);
            break;
        case IDC_LIST_PRESENT:
            RefreshPortList(GetDlgItem(dialog, IDC_PORT_LIST), PORT_SOURCE_DEVICES);
            break;
        case IDC_LIST_ALL:
            RefreshPortList(GetDlgItem(dialog, IDC_PORT_LIST), PORT_SOURCE_REGISTRY);
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return result;
}

// No C runtime: nothing here needs it, and without it the program stays a few KiB.
extern "C" void WINAPI AppEntry(void)
{
    const HINSTANCE instance = GetModuleHandleA(nullptr);
    // The module handle also goes as the creation parameter. MainDialogProc
    // does not read it: keeping no state, it needs nothing from WM_INITDIALOG.
    DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, MainDialogProc,
                    reinterpret_cast<LPARAM>(instance));
    ExitProcess(0);
}
