// The least a program does to show a window, built like Velbrin (no runtime,
// own entry point): the benchmark's measure of what Wine costs to start one.
//   TRIVIAL_WINDOW  registers a class and shows one window
//   TRIVIAL_DIALOG  runs Velbrin's own template under a procedure that
//                   leaves everything to the dialog manager
//   TRIVIAL_DIALOG_IMPORTS  the same, importing Velbrin's calls of ADVAPI32
//                   and SETUPAPI too, never made: the loader maps those DLLs
//                   and the ones they bring, as for Velbrin
//   TRIVIAL_EXIT    ends at once: the cost of a process alone
#include <windows.h>
#if defined(TRIVIAL_DIALOG_IMPORTS)
#include <setupapi.h>
#endif

#include "resource.h"

namespace {

#if defined(TRIVIAL_WINDOW)
LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// Static, so zeroed without a memset that no runtime would provide.
WNDCLASSA g_class;
MSG g_message;
#elif defined(TRIVIAL_DIALOG) || defined(TRIVIAL_DIALOG_IMPORTS)
INT_PTR CALLBACK DefaultOnlyProc(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}
#endif

#if defined(TRIVIAL_DIALOG_IMPORTS)
// Each address is read from the import table into a volatile: the imports
// stay in the image, and nothing is called. void (*)() is the pointer type
// that any function's converts to without a warning.
void (*volatile g_import)();
template <typename Function>
void Keep(Function *function)
{
    g_import = reinterpret_cast<void (*)()>(function);
}

void KeepImports()
{
    Keep(RegOpenKeyExA);
    Keep(RegEnumValueA);
    Keep(RegCloseKey);
    Keep(SetupDiGetClassDevsA);
    Keep(SetupDiEnumDeviceInfo);
    Keep(SetupDiGetDeviceRegistryPropertyA);
    Keep(SetupDiDestroyDeviceInfoList);
}
#endif

}  // namespace

extern "C" void WINAPI TrivialEntry(void)
{
#if defined(TRIVIAL_WINDOW)
    g_class.lpfnWndProc = WindowProc;
    g_class.hInstance = GetModuleHandleA(nullptr);
    g_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    g_class.lpszClassName = "VelbrinTrivial";
    RegisterClassA(&g_class);
    // About the size of Velbrin's dialog, away from its place in the centre.
    CreateWindowExA(0, "VelbrinTrivial", "Trivial", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 0, 245,
                    230, nullptr, nullptr, g_class.hInstance, nullptr);
    while (GetMessageA(&g_message, nullptr, 0, 0) > 0) {
        DispatchMessageA(&g_message);
    }
#elif defined(TRIVIAL_DIALOG) || defined(TRIVIAL_DIALOG_IMPORTS)
#if defined(TRIVIAL_DIALOG_IMPORTS)
    KeepImports();
#endif
    // Nothing ends it: the benchmark ends the process once it is measured.
    DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_MAIN), nullptr, DefaultOnlyProc, 0);
#endif
    ExitProcess(0);
}
