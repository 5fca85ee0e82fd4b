#include "program.h"

#include <cstdio>

namespace {

struct Search {
    DWORD process_id;
    const char *caption;
    HWND found;
};

BOOL CALLBACK FindVisibleWindowOf(HWND window, LPARAM param)
{
    auto *search = reinterpret_cast<Search *>(param);
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    char caption[64] = "";
    GetWindowTextA(window, caption, sizeof caption);
    if (process_id == search->process_id && lstrcmpA(caption, search->caption) == 0 && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

HWND FindVisibleWindow(DWORD process_id, const char *caption)
{
    Search search = {process_id, caption, nullptr};
    EnumWindows(FindVisibleWindowOf, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::string WindowsPath(const std::string &path)
{
    if (path.empty() || path[0] != '/') {
        return path;
    }
    std::string result = "Z:" + path;
    for (char &c : result) {
        if (c == '/') {
            c = '\\';
        }
    }
    return result;
}

Program::~Program()
{
    Kill();
}

bool Program::Start()
{
    const std::string windows_path = WindowsPath(path_);
    if (GetFileAttributesA(windows_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::printf("program: %s not found; build the win32 preset first\n", path_.c_str());
        return false;
    }
    std::string command = "\"" + windows_path + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    if (!CreateProcessA(windows_path.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info_)) {
        std::printf("program: CreateProcess failed (error %lu)\n", GetLastError());
        info_ = {};
        return false;
    }
    WaitForInputIdle(info_.hProcess, 10000);
    for (int i = 0; i < 200; ++i) {
        dialog_ = FindVisibleWindow(info_.dwProcessId, "Velbrin");
        if (dialog_ != nullptr) {
            return true;
        }
        if (WaitForSingleObject(info_.hProcess, 50) == WAIT_OBJECT_0) {
            std::printf("program: ended before its dialog showed\n");
            return false;
        }
    }
    std::printf("program: no dialog \"Velbrin\" after 10 s\n");
    Kill();
    return false;
}

void Program::Click(int id) const
{
    SendMessageA(Item(id), BM_CLICK, 0, 0);
}

std::vector<std::string> Program::ReadList() const
{
    // The W messages: Wine converts the text across processes.
    const HWND list = Item(ID_PORT_LIST);
    std::vector<std::string> names;
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, i, 0);
        if (length < 0) {
            names.push_back("<LB_ERR>");
            continue;
        }
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        const LRESULT got = SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(&text[0]));
        std::string name;
        for (LRESULT k = 0; k < got && k < length; ++k) {
            const wchar_t c = text[static_cast<size_t>(k)];
            name += c < 0x80 ? static_cast<char>(c) : '?';
        }
        names.push_back(name);
    }
    return names;
}

HWND Program::Focus() const
{
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof gui;
    if (!GetGUIThreadInfo(info_.dwThreadId, &gui)) {
        return nullptr;
    }
    return gui.hwndFocus;
}

bool Program::WaitForExit(DWORD milliseconds, DWORD *exit_code)
{
    if (info_.hProcess == nullptr || WaitForSingleObject(info_.hProcess, milliseconds) != WAIT_OBJECT_0) {
        return false;
    }
    GetExitCodeProcess(info_.hProcess, exit_code);
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
    info_ = {};
    return true;
}

bool Program::Running() const
{
    return info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

void Program::Kill()
{
    if (info_.hProcess == nullptr) {
        return;
    }
    if (Running()) {
        TerminateProcess(info_.hProcess, 1);
        WaitForSingleObject(info_.hProcess, 5000);
    }
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
    info_ = {};
}

void Program::Detach()
{
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
    info_ = {};
}
