// velbrin_e2e: the Win32 driver of the end-to-end tests, run under Wine.
//   velbrin_e2e <scenario> <Velbrin.exe> [parameters...]
//   velbrin_e2e <mode> [arguments...]
// The scenarios and modes are the rows of scenarios.txt, which the theme
// files register (scenario.h); run it without arguments for the list.
#include <windows.h>

#include <cstdio>

#include "fixtures.h"
#include "scenario.h"
#include "wine_paths.h"

namespace {

// Constant-initialized, so set before any theme registers itself.
const RegisteredTheme *first_theme = nullptr;

int Usage()
{
    std::printf("usage: velbrin_e2e <scenario> <Velbrin.exe> [parameters...]\n"
                "       velbrin_e2e <mode> [arguments...]\n"
                "scenarios:\n");
    for (const RegisteredTheme *theme = RegisteredTheme::First(); theme; theme = theme->Next()) {
        for (const Scenario &scenario : theme->scenarios) {
            std::printf("  %s <Velbrin.exe> %s\n", scenario.name, scenario.parameters);
        }
    }
    std::printf("modes:\n");
    for (const RegisteredTheme *theme = RegisteredTheme::First(); theme; theme = theme->Next()) {
        for (const Mode &mode : theme->modes) {
            std::printf("  %s %s\n", mode.name, mode.arguments);
        }
    }
    return 2;
}

}  // namespace

RegisteredTheme::RegisteredTheme(Table<Scenario> scenarios, Table<Mode> modes, void (*check)())
    : scenarios(scenarios), modes(modes), check(check), next_(first_theme)
{
    first_theme = this;
}

const RegisteredTheme *RegisteredTheme::First()
{
    return first_theme;
}

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    for (const RegisteredTheme *theme = RegisteredTheme::First(); theme; theme = theme->Next()) {
        if (theme->check) {
            theme->check();
        }
    }
    const Names all = Utf8Arguments();
    const std::string command = all.empty() ? "" : all[0];
    const Names arguments(all.begin() + (all.empty() ? 0 : 1), all.end());
    for (const RegisteredTheme *theme = RegisteredTheme::First(); theme; theme = theme->Next()) {
        for (const Mode &mode : theme->modes) {
            if (command == mode.name) {
                return mode.run(arguments);
            }
        }
        for (const Scenario &scenario : theme->scenarios) {
            if (command != scenario.name) {
                continue;
            }
            const Names parameters(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
            if (arguments.empty() || (*scenario.parameters == '\0' && !parameters.empty())) {
                return Usage();
            }
            const DWORD start = GetTickCount();
            scenario.run(scenario.name, arguments[0], parameters);
            {
                Context context("after the scenario");
                RemoveSeededFixtures();
            }
            std::printf("%s: %s in %lu ms\n", scenario.name, Failures() ? "FAILED" : "passed",
                        GetTickCount() - start);
            return Failures() ? 1 : 0;
        }
    }
    if (!command.empty()) {
        std::printf("unknown scenario or mode \"%s\"\n", command.c_str());
    }
    return Usage();
}
