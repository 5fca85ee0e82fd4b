// velbrin_session: what a Wine session runs of its own, under Wine.
//   velbrin_session hold                 prints "ready", then waits forever
//   velbrin_session show <Velbrin.exe>   starts the program, clicks "Tous COM",
//                                        prints the list and the dialog's frame,
//                                        and leaves the program running
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "resource.h"
#include "wine_paths.h"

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
    const std::vector<std::string> arguments = Utf8Arguments();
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
