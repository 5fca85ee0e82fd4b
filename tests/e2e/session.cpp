// The driver as the scripts start it: "hold" keeps the Wine session's server
// up (wine_session.sh), "show" leaves the dialog open with the registry's
// ports for a screenshot (scripts/run.sh), "visible" tells whether a window
// is up (tests/scripts, which would otherwise read xwininfo's wording).
#include <windows.h>

#include <cstdio>
#include <utility>

#include "program.h"
#include "scenario.h"

namespace {

int Hold(const Names &)
{
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(INFINITE);
    return 0;
}

int Show(const Names &arguments)
{
    if (arguments.size() != 1) {
        std::printf("usage: velbrin_e2e show <Velbrin.exe>\n");
        return 2;
    }
    Program program(arguments[0]);
    if (!program.Start()) {
        return 1;
    }
    program.Click(IDC_LIST_ALL);
    RECT frame;
    GetWindowRect(program.Dialog(), &frame);
    std::printf("shown: %s\n", Join(program.ReadList()).c_str());
    // For the screenshot's crop: left, top, width, height in pixels.
    std::printf("frame %ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
    program.Detach();
    return 0;
}

BOOL CALLBACK FindCaption(HWND window, LPARAM param)
{
    auto *search = reinterpret_cast<std::pair<const char *, bool> *>(param);
    char caption[64] = "";
    GetWindowTextA(window, caption, sizeof caption);
    if (lstrcmpA(caption, search->first) == 0 && IsWindowVisible(window)) {
        search->second = true;
        return FALSE;
    }
    return TRUE;
}

// Exit code 0 when a visible top-level window of this desktop, of any
// process, has the caption given, 1 when none has.
int Visible(const Names &arguments)
{
    if (arguments.size() != 1) {
        std::printf("usage: velbrin_e2e visible <caption>\n");
        return 2;
    }
    std::pair<const char *, bool> search(arguments[0].c_str(), false);
    EnumWindows(FindCaption, reinterpret_cast<LPARAM>(&search));
    return search.second ? 0 : 1;
}

const Mode MODES[] = {
    {"hold", "", Hold},
    {"show", "<Velbrin.exe>", Show},
    {"visible", "<caption>", Visible},
};

}  // namespace

Theme SessionTheme()
{
    return {{}, MODES};
}
