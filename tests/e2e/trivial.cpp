// The least a program does to show a window, built like Velbrin (no runtime,
// own entry point): the benchmark's measure of what Wine costs to start one.
// With TRIVIAL_EXIT it ends at once, the cost of a process alone.
#include <windows.h>

#ifndef TRIVIAL_EXIT
namespace {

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

}  // namespace
#endif

extern "C" void WINAPI TrivialEntry(void)
{
#ifndef TRIVIAL_EXIT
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
#endif
    ExitProcess(0);
}
