// The one place where the program sees the platform.
// On Windows it is the system headers; elsewhere (the host test build) it
// declares just the types, constants and ANSI calls the program uses, so the
// same sources link against the in-memory fakes under tests/.
#ifndef VELBRIN_PLATFORM_H
#define VELBRIN_PLATFORM_H

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>

#else  // host build

#include <stdint.h>

#define WINAPI
#define CALLBACK
#define DECLSPEC_NORETURN [[noreturn]]

typedef unsigned char BYTE;
typedef uint16_t WORD;
// Fixed widths, because long is 32 bits on Windows even in 64-bit builds but 64 bits on many
// hosts; DWORD arithmetic must wrap at the same point in both.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef char CHAR;
typedef const char *LPCSTR;
typedef char *LPSTR;
typedef BYTE *LPBYTE;
typedef DWORD *LPDWORD;
typedef void *LPVOID;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t SIZE_T;
typedef UINT_PTR WPARAM;
// Pointer-sized, since messages carry addresses in it: RefreshPortList casts the text of
// LB_ADDSTRING to an LPARAM, which a 32-bit type would cut on a 64-bit host.
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

// Handles point to distinct incomplete structs, so passing an HKEY where an HWND is wanted does
// not compile. HANDLE and HDEVINFO are void pointers and lack that check.
typedef struct HWND__ *HWND;
typedef struct HKEY__ *HKEY;
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HICON__ *HICON;
typedef void *HANDLE;
typedef void *HDEVINFO;
typedef HKEY *PHKEY;

typedef INT_PTR(CALLBACK *DLGPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;

typedef struct _SP_DEVINFO_DATA {
    // The caller sets this to the struct's size before the first call, as EnumDevicePorts does: 28
    // bytes with 4-byte pointers, 32 with 8-byte ones.
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

#define TRUE 1
#define FALSE 0

// Widened through LONG_PTR so that all pointer bits are set. SetupDiGetClassDevsA reports failure
// with this value, so a test for null would miss it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Puts a numeric id where a name pointer is expected: only the low 16 bits stay, so 101 becomes
// the pointer value 0x65.
#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)((WORD)(i)))
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)

// The cast to LONG makes the number negative, so the widening sign-extends it: 0xFFFFFFFF80000002
// on a 64-bit host, as with the Windows headers.
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define KEY_READ 0x20019
#define ERROR_SUCCESS 0L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L

#define DIGCF_PRESENT 0x00000002
#define DIGCF_DEVICEINTERFACE 0x00000010
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_FRIENDLYNAME 0x0000000C

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_TOP_DOWN 0x00100000
// VirtualFree with this flag needs the base address and a size of 0, and gives back the whole
// reservation.
#define MEM_RELEASE 0x00008000
#define PAGE_READWRITE 0x04

#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_CLOSE 0x0010
#define IDOK 1
#define IDCANCEL 2
#define GCL_HICON (-14)
#define LB_ADDSTRING 0x0180
#define LB_RESETCONTENT 0x0184
#define LB_ERR (-1)
#define LB_ERRSPACE (-2)

extern "C" {
// KERNEL32
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
DECLSPEC_NORETURN void WINAPI ExitProcess(UINT uExitCode);
LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
// USER32
INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam);
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem);
HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
DWORD WINAPI SetClassLongA(HWND hWnd, int nIndex, LONG dwNewLong);
LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// ADVAPI32
LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                          LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LONG WINAPI RegCloseKey(HKEY hKey);
// SETUPAPI
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, LPCSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, LPDWORD PropertyRegDataType,
                                              LPBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              LPDWORD RequiredSize);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
}

#endif  // _WIN32

#endif  // VELBRIN_PLATFORM_H
