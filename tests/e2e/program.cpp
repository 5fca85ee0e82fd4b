#include "program.h"

#include <cstdio>

#include "dialog_layout.h"
#include "wine_paths.h"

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

bool Program::Start()
{
    const std::string windows_path = WindowsPath(path_);
    if (!Expect(!windows_path.empty(), "program %s has no Windows path", path_.c_str())) {
        return false;
    }
    const bool found = GetFileAttributesA(windows_path.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!Expect(found, "program %s not found; build the Windows presets first", path_.c_str())) {
        return false;
    }
    const bool started = process_.Start(windows_path, "");
    if (!Expect(started, "program did not start")) {
        return false;
    }
    const char *caption = MainDialogLayout().caption;
    WaitForInputIdle(process_.Handle(), TIMEOUT_MS);
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < TIMEOUT_MS) {
        dialog_ = FindVisibleWindow(process_.Id(), caption);
        if (dialog_ != nullptr) {
            return true;
        }
        const bool running = WaitForSingleObject(process_.Handle(), 50) != WAIT_OBJECT_0;
        if (!Expect(running, "program ended before its dialog showed")) {
            return false;
        }
    }
    Expect(false, "program showed no dialog \"%s\" in %lu ms", caption, TIMEOUT_MS);
    process_.Kill();
    return false;
}

void Program::Click(int id) const
{
    SendMessageA(Item(id), BM_CLICK, 0, 0);
}

Names Program::ReadList() const
{
    // The W messages: Wine converts the text across processes.
    const HWND list = Item(IDC_PORT_LIST);
    Names names;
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
    if (!GetGUIThreadInfo(process_.ThreadId(), &gui)) {
        return nullptr;
    }
    return gui.hwndFocus;
}

void Program::Quit()
{
    Click(IDCANCEL);
    DWORD code = 1;
    const bool ended = WaitForExit(TIMEOUT_MS, &code);
    Expect(ended, "program still running %lu ms after \"Quitter\"", TIMEOUT_MS);
    Expect(!ended || code == 0, "exit code %lu after \"Quitter\"", code);
}
