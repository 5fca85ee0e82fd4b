#include "ui/list_refresh.h"

#include "ports/device_ports.h"
#include "ports/port_list.h"
#include "ports/registry_ports.h"

void RefreshPortList(HWND list_box, PortSource source)
{
    // Emptied first, so every failure below leaves the list empty.
    SendMessageA(list_box, LB_RESETCONTENT, 0, 0);
    // A fresh region for each refresh, committed at once and released whole
    // below; top-down keeps it out of the low addresses that longer-lived
    // allocations use. Nothing relies on where it lies or what it held.
    char *const region = static_cast<char *>(
        VirtualAlloc(nullptr, PORT_LIST_CAPACITY, MEM_TOP_DOWN | MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (region == nullptr) {
        return;
    }
    // Any non-zero source is the registry (see PortSource).
    DWORD names_left = source == PORT_SOURCE_DEVICES ? EnumDevicePorts(region) : EnumRegistryPorts(region);
    const char *const region_end = region + PORT_LIST_CAPACITY;
    const char *text = region;
    while (names_left != 0) {
        // A text is handed on only when its NUL lies inside the region.
        const char *nul = text;
        while (nul < region_end && *nul != '\0') {
            ++nul;
        }
        if (nul == region_end) {
            break;
        }
        SendMessageA(list_box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
        text = nul + 1;
        --names_left;
    }
    VirtualFree(region, 0, MEM_RELEASE);
}
