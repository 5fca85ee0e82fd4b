/*
 * Hands out one fixed icon handle and keeps the arguments of the latest icon calls in a single
 * global record.
 */
#include "fakes/fake_class_icon.h"

#include "fakes/fake_call_log.h"

namespace fake {
namespace {

ClassIcon g_class_icon;

}  // namespace

HICON ApplicationIcon() { return reinterpret_cast<HICON>(static_cast<uintptr_t>(0x1c0a)); }

ClassIcon &class_icon() { return g_class_icon; }
void ResetClassIcon() { g_class_icon = ClassIcon(); }

}  // namespace fake

using namespace fake;

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName)
{
    call_log().push_back("LoadIconA");
    g_class_icon.load_icon_instance = hInstance;
    // Only the pointer is kept: a resource name may be a number in pointer form, which cannot be
    // read as text.
    g_class_icon.load_icon_name = lpIconName;
    return ApplicationIcon();
}

DWORD WINAPI SetClassLongA(HWND hWnd, int nIndex, LONG dwNewLong)
{
    call_log().push_back("SetClassLongA");
    g_class_icon.set_class_window = hWnd;
    g_class_icon.set_class_index = nIndex;
    g_class_icon.set_class_value = dwNewLong;
    return 0;
}
