// The driver as the scripts start it: "hold" keeps the Wine session's server
// up (wine_session.sh), "show" leaves the dialog open with the registry's
// ports for a screenshot (scripts/run.sh).
#include <windows.h>

#include <cstdio>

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

const Mode MODES[] = {
    {"hold", "", Hold},
    {"show", "<Velbrin.exe>", Show},
};

}  // namespace

Theme SessionTheme()
{
    return {{}, MODES};
}
