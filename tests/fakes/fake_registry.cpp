/*
 * Serves a single registry key from a scripted vector of values. Opening hands out a fixed handle
 * and sets a flag, reads and closes check both, and closing clears the flag. The script and the
 * record of calls live in one global object, so a reset drops both.
 */
#include "fakes/fake_registry.h"

#include <cstring>

#include "fakes/fake_buffers.h"

namespace fake {
namespace {

Registry g_registry;
HKEY const kOpenKey = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x4b3e));
bool g_key_open = false;

}  // namespace

Registry &registry() { return g_registry; }

void ResetRegistry()
{
    g_registry = Registry();
    g_key_open = false;
}

}  // namespace fake

using namespace fake;

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    ++g_registry.opens;
    g_registry.open_root = hKey;
    g_registry.open_path = lpSubKey != nullptr ? lpSubKey : "";
    g_registry.open_options = ulOptions;
    g_registry.open_access = samDesired;
    // A scripted failure leaves the caller's key and the open flag unchanged, so a later close
    // counts as a bad handle call unless a key was already open.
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
    // Both size fields are copied now because a successful read overwrites them with the stored
    // sizes.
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
        // Only the data size is reported back; a name that is too long leaves its own size field
        // alone.
        if (value.data.size() > *lpcbData) {
            *lpcbData = static_cast<DWORD>(value.data.size());
        }
        return ERROR_MORE_DATA;
    }
    // The fill takes its lengths from the caller's size fields, so it has to run before they are
    // updated below.
    if (!g_registry.keep_buffer_tail) {
        FillMisleading(lpValueName, *lpcchValueName);
        FillMisleading(lpData, *lpcbData);
    }
    // The name is copied with its NUL but reported without it: COM3 writes 5 bytes and reports 4.
    // Data gets no added NUL.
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
