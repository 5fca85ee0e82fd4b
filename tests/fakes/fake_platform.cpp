#include "fakes/fake_platform.h"

#include "resource.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace fake {
namespace {

Registry g_registry;
DeviceSet g_devices;
Allocator g_allocator;
Ui g_ui;

HKEY const kOpenKey = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x4b3e));
HDEVINFO const kDeviceSet = reinterpret_cast<HDEVINFO>(static_cast<uintptr_t>(0xde51));
constexpr size_t kPageSize = 4096;
std::vector<void *> g_live_regions;  // handed out and not yet released
bool g_key_open = false;
bool g_set_open = false;

}  // namespace

void FillMisleading(void *begin, size_t size)
{
    static const char kPattern[] = "COM9";
    char *p = static_cast<char *>(begin);
    for (size_t i = 0; i < size; ++i) {
        p[i] = kPattern[i % 4];
    }
}

HWND DialogWindow() { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0xd1a1)); }
HWND ListBoxWindow() { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1b0c)); }
HINSTANCE ModuleHandle() { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x400000)); }
HICON ApplicationIcon() { return reinterpret_cast<HICON>(static_cast<uintptr_t>(0x1c0a)); }

Registry &registry() { return g_registry; }
DeviceSet &devices() { return g_devices; }
Allocator &allocator() { return g_allocator; }
Ui &ui() { return g_ui; }

void Reset()
{
    for (void *base : g_live_regions) {
        munmap(base, kPageSize);
    }
    g_live_regions.clear();
    g_registry = Registry();
    g_devices = DeviceSet();
    g_allocator = Allocator();
    g_ui = Ui();
    g_key_open = false;
    g_set_open = false;
}

}  // namespace fake

using namespace fake;

// ---- ADVAPI32 ---------------------------------------------------------------

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    ++g_registry.opens;
    g_registry.open_root = hKey;
    g_registry.open_path = lpSubKey != nullptr ? lpSubKey : "";
    g_registry.open_options = ulOptions;
    g_registry.open_access = samDesired;
    if (g_registry.open_result != ERROR_SUCCESS) {
        return g_registry.open_result;
    }
    g_key_open = true;
    *phkResult = kOpenKey;
    return ERROR_SUCCESS;
}

LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                          LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    RegistryCall call = {dwIndex, *lpcchValueName, lpcbData != nullptr ? *lpcbData : 0, lpReserved == nullptr,
                         lpType == nullptr};
    g_registry.reads.push_back(call);
    if (hKey != kOpenKey || !g_key_open) {
        ++g_registry.bad_handle_calls;
        return 6;  // ERROR_INVALID_HANDLE
    }
    if (dwIndex >= g_registry.values.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    const RegistryValue &value = g_registry.values[dwIndex];
    if (value.result != ERROR_SUCCESS) {
        return value.result;
    }
    // Like the real call: the name with its NUL must fit in the name buffer,
    // and the data in the data buffer.
    if (value.name.size() + 1 > *lpcchValueName || value.data.size() > *lpcbData) {
        if (value.data.size() > *lpcbData) {
            *lpcbData = static_cast<DWORD>(value.data.size());
        }
        return ERROR_MORE_DATA;
    }
    if (!g_registry.keep_buffer_tail) {
        FillMisleading(lpValueName, *lpcchValueName);
        FillMisleading(lpData, *lpcbData);
    }
    std::memcpy(lpValueName, value.name.c_str(), value.name.size() + 1);
    std::memcpy(lpData, value.data.data(), value.data.size());
    *lpcchValueName = static_cast<DWORD>(value.name.size());
    *lpcbData = static_cast<DWORD>(value.data.size());
    return ERROR_SUCCESS;
}

LONG WINAPI RegCloseKey(HKEY hKey)
{
    ++g_registry.closes;
    if (hKey != kOpenKey || !g_key_open) {
        ++g_registry.bad_handle_calls;
        return 6;
    }
    g_key_open = false;
    return ERROR_SUCCESS;
}

// ---- SETUPAPI ---------------------------------------------------------------

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    ++g_devices.creates;
    g_devices.class_guid = *ClassGuid;
    g_devices.enumerator_null = Enumerator == nullptr;
    g_devices.parent_null = hwndParent == nullptr;
    g_devices.flags = Flags;
    if (g_devices.create_fails) {
        return INVALID_HANDLE_VALUE;
    }
    g_set_open = true;
    return kDeviceSet;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    g_devices.fetches.push_back(MemberIndex);
    if (DeviceInfoSet != kDeviceSet || !g_set_open) {
        ++g_devices.bad_handle_calls;
        return FALSE;
    }
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        ++g_devices.bad_record_calls;
        return FALSE;
    }
    if (MemberIndex >= g_devices.devices.size() || g_devices.devices[MemberIndex].fetch_fails) {
        return FALSE;
    }
    DeviceInfoData->DevInst = MemberIndex;  // which member the property reads are about
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, LPDWORD PropertyRegDataType,
                                              LPBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              LPDWORD RequiredSize)
{
    g_devices.property_reads.push_back(
        {DeviceInfoData->DevInst, Property, PropertyBufferSize, PropertyRegDataType == nullptr});
    if (DeviceInfoSet != kDeviceSet || !g_set_open) {
        ++g_devices.bad_handle_calls;
        return FALSE;
    }
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) || DeviceInfoData->DevInst >= g_devices.devices.size()) {
        ++g_devices.bad_record_calls;
        return FALSE;
    }
    const Device &device = g_devices.devices[DeviceInfoData->DevInst];
    const std::optional<std::string> *value = nullptr;
    if (Property == SPDRP_DEVICEDESC) {
        value = &device.description;
    } else if (Property == SPDRP_FRIENDLYNAME) {
        value = &device.friendly_name;
    }
    if (value == nullptr || !value->has_value()) {
        return FALSE;  // ERROR_INVALID_DATA: the device has no such property
    }
    const std::string &bytes = **value;
    if (RequiredSize != nullptr) {
        *RequiredSize = static_cast<DWORD>(bytes.size());
    }
    if (bytes.size() > PropertyBufferSize) {
        return FALSE;  // ERROR_INSUFFICIENT_BUFFER
    }
    // The real call changes only the stored bytes; by default the fake also
    // fills the rest with misleading text so that a read past them shows.
    if (!g_devices.keep_buffer_tail) {
        FillMisleading(PropertyBuffer, PropertyBufferSize);
    }
    std::memcpy(PropertyBuffer, bytes.data(), bytes.size());
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    ++g_devices.destroys;
    if (DeviceInfoSet != kDeviceSet || !g_set_open) {
        ++g_devices.bad_handle_calls;
        return FALSE;
    }
    g_set_open = false;
    return TRUE;
}

// ---- KERNEL32 ---------------------------------------------------------------

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    g_allocator.allocations.push_back({dwSize, flAllocationType, flProtect, lpAddress == nullptr});
    g_ui.calls.push_back("VirtualAlloc");
    if (g_allocator.fail || dwSize != kPageSize) {
        return nullptr;
    }
    void *base = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        std::abort();
    }
    FillMisleading(base, kPageSize);  // a new region's content is not to be relied on
    if (g_allocator.no_access) {
        mprotect(base, kPageSize, PROT_NONE);
    }
    g_allocator.bases.push_back(base);
    g_live_regions.push_back(base);
    ++g_allocator.live;
    return base;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    g_ui.calls.push_back("VirtualFree");
    const auto live = std::find(g_live_regions.begin(), g_live_regions.end(), lpAddress);
    if (live == g_live_regions.end() || dwSize != 0 || dwFreeType != MEM_RELEASE) {
        ++g_allocator.bad_frees;
        return FALSE;
    }
    g_live_regions.erase(live);
    g_allocator.frees.push_back(lpAddress);
    --g_allocator.live;
    munmap(lpAddress, kPageSize);
    return TRUE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    g_ui.calls.push_back(lpModuleName == nullptr ? "GetModuleHandleA(NULL)" : "GetModuleHandleA(name)");
    return ModuleHandle();
}

void WINAPI ExitProcess(UINT uExitCode)
{
    g_ui.calls.push_back("ExitProcess");
    g_ui.exit_code = uExitCode;
    if (g_ui.exit_jump == nullptr) {
        std::abort();
    }
    std::longjmp(*g_ui.exit_jump, 1);
}

// ---- USER32 -----------------------------------------------------------------

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Message message = {hWnd, Msg, wParam, lParam, {}};
    LRESULT result = 0;
    if (hWnd == ListBoxWindow() && Msg == LB_RESETCONTENT) {
        g_ui.entries.clear();
    } else if (hWnd == ListBoxWindow() && Msg == LB_ADDSTRING) {
        message.text = reinterpret_cast<const char *>(lParam);  // the list box copies up to the NUL
        const int call = g_ui.adds++;
        if (std::find(g_ui.refuse_adds.begin(), g_ui.refuse_adds.end(), call) != g_ui.refuse_adds.end()) {
            result = LB_ERRSPACE;
        } else {
            g_ui.entries.push_back(message.text);
            result = static_cast<LRESULT>(g_ui.entries.size() - 1);
        }
    } else {
        result = LB_ERR;
    }
    g_ui.calls.push_back("SendMessageA");
    g_ui.messages.push_back(message);
    return result;
}

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    g_ui.calls.push_back("DialogBoxParamA");
    g_ui.dialog_instance = hInstance;
    g_ui.dialog_template = lpTemplateName;
    g_ui.dialog_owner = hWndParent;
    g_ui.dialog_proc = lpDialogFunc;
    g_ui.dialog_param = dwInitParam;
    if (g_ui.dialog_fails) {
        return -1;
    }
    g_ui.proc_results.push_back(lpDialogFunc(DialogWindow(), WM_INITDIALOG, 0, dwInitParam));
    for (const auto &step : g_ui.dialog_script) {
        if (!g_ui.end_dialog_results.empty()) {
            break;
        }
        g_ui.proc_results.push_back(lpDialogFunc(DialogWindow(), step.first, step.second, 0));
    }
    return g_ui.end_dialog_results.empty() ? 0 : g_ui.end_dialog_results.front();
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    g_ui.calls.push_back("EndDialog");
    if (hDlg != DialogWindow()) {
        return FALSE;
    }
    g_ui.end_dialog_results.push_back(nResult);
    return TRUE;
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    g_ui.calls.push_back("GetDlgItem");
    g_ui.dlg_item_ids.push_back(nIDDlgItem);
    return hDlg == DialogWindow() && nIDDlgItem == IDC_PORT_LIST ? ListBoxWindow() : nullptr;
}

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName)
{
    g_ui.calls.push_back("LoadIconA");
    g_ui.load_icon_instance = hInstance;
    g_ui.load_icon_name = lpIconName;
    return ApplicationIcon();
}

DWORD WINAPI SetClassLongA(HWND hWnd, int nIndex, LONG dwNewLong)
{
    g_ui.calls.push_back("SetClassLongA");
    g_ui.set_class_window = hWnd;
    g_ui.set_class_index = nIndex;
    g_ui.set_class_value = dwNewLong;
    return 0;
}
