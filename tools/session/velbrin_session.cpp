// velbrin_session: what a Wine session runs of its own, under Wine.
//   velbrin_session hold                 prints "ready", then waits forever
//   velbrin_session show <Velbrin.exe>   starts the program, clicks "Tous COM",
//                                        prints the list and the dialog's frame,
//                                        and leaves the program running
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "resource.h"

namespace {

// How long the program may take to show its dialog.
constexpr DWORD TIMEOUT_MS = 10000;

int Hold()
{
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

struct Search {
    DWORD process_id;
    HWND found;
};

// The program's dialog: a visible top-level dialog of its process. By its
// class, not its caption, so that the caption is said in res/ alone.
BOOL CALLBACK FindDialog(HWND window, LPARAM param)
{
    auto *search = reinterpret_cast<Search *>(param);
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    char class_name[16] = "";
    GetClassNameA(window, class_name, sizeof class_name);
    if (process_id == search->process_id && std::strcmp(class_name, "#32770") == 0 && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The list's names, as the e2e driver prints them: the first 12, then how
// many there are. The W messages: Wine converts the text across processes.
std::string ReadList(HWND dialog)
{
    const HWND list = GetDlgItem(dialog, IDC_PORT_LIST);
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    std::string text;
    for (LRESULT i = 0; i < count && i < 12; ++i) {
        wchar_t name[256] = L"";
        const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, i, 0);
        if (length >= 0 && length < 256) {
            SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(name));
        }
        text += i ? ", " : "";
        for (const wchar_t *c = name; *c != L'\0'; ++c) {
            text += *c < 0x80 ? static_cast<char>(*c) : '?';
        }
    }
    if (count > 12) {
        text += ", ... (" + std::to_string(count) + ")";
    }
    return "[" + text + "]";
}

// Wine's own name of a Unix path, as the scripts give one: on the nearest
// drive above it (the session maps one to the tree's top), where Z: would
// put the whole Unix path in and could pass MAX_PATH. kernel32 exports it
// under Wine. Empty, after a line that says why, where there is none.
std::string WindowsPath(const std::string &path)
{
    if (path.empty() || path[0] != '/') {
        return path;
    }
    using DosFileName = WCHAR *(CDECL *)(const char *);
    const auto dos_file_name = reinterpret_cast<DosFileName>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    WCHAR *name = dos_file_name != nullptr ? dos_file_name(path.c_str()) : nullptr;
    if (name == nullptr) {
        std::printf("Wine has no Windows name of %s\n", path.c_str());
        return "";
    }
    char result[MAX_PATH];
    BOOL lossy = FALSE;
    const int length =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, result, sizeof result, nullptr, &lossy);
    HeapFree(GetProcessHeap(), 0, name);
    if (length == 0 || lossy) {
        std::printf("the Windows name of %s is over %d characters, or has letters that the ANSI code page lacks\n",
                    path.c_str(), MAX_PATH - 1);
        return "";
    }
    return result;
}

// The arguments after the program's own name, in UTF-8, the charset in
// which the session's Wine reads Unix names: a path reaches WindowsPath
// whole, where argv, in the ANSI code page, would lose the letters that it
// lacks.
std::vector<std::string> Arguments()
{
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; wide != nullptr && i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 1 ? size - 1 : 0, '\0');
        if (size > 1) {
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &text[0], size, nullptr, nullptr);
        }
        arguments.push_back(text);
    }
    LocalFree(wide);
    return arguments;
}

int Show(const std::string &program)
{
    const std::string path = WindowsPath(program);
    if (path.empty()) {
        return 1;
    }
    std::string command = "\"" + path + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(path.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::printf("could not start %s (error %lu)\n", path.c_str(), GetLastError());
        return 1;
    }
    WaitForInputIdle(process.hProcess, TIMEOUT_MS);
    Search search = {process.dwProcessId, nullptr};
    const DWORD start = GetTickCount();
    while (search.found == nullptr && GetTickCount() - start < TIMEOUT_MS &&
           WaitForSingleObject(process.hProcess, 50) == WAIT_TIMEOUT) {
        EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
    }
    if (search.found == nullptr) {
        std::printf("the program showed no dialog in %lu ms\n", TIMEOUT_MS);
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    SendMessageA(GetDlgItem(search.found, IDC_LIST_ALL), BM_CLICK, 0, 0);
    RECT frame;
    GetWindowRect(search.found, &frame);
    std::printf("shown: %s\n", ReadList(search.found).c_str());
    // For the screenshot's crop: left, top, width, height in pixels.
    std::printf("frame %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::vector<std::string> arguments = Arguments();
    if (arguments.size() == 1 && arguments[0] == "hold") {
        return Hold();
    }
    if (arguments.size() == 2 && arguments[0] == "show") {
        return Show(arguments[1]);
    }
    std::printf("usage: velbrin_session hold\n"
                "       velbrin_session show <Velbrin.exe>\n");
    return 2;
}
