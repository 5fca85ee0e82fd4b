// What the driver can run. Each theme file gives a table of its scenarios,
// and of the modes its scenarios start the driver in; main.cpp joins them.
// tests/e2e/CMakeLists.txt reads the scenario names from each theme's
// SCENARIOS table, one entry a line, to register one test for each.
#pragma once

#include <cstddef>
#include <string>

#include "checks.h"

// velbrin_e2e <name> <Velbrin.exe> [parameters...]: passes when no check failed.
// The runner (main.cpp) removes what the scenario seeded once it returns, by
// whatever path: a body seeds what it needs and leaves the rest to it.
struct Scenario {
    const char *name;
    const char *parameters;  // what may follow the program's path, for the usage text; "" for nothing
    // Given the scenario's own name, so that the rows of a table of cases
    // can share one body.
    void (*run)(const char *name, const std::string &program, const Names &parameters);
};

// velbrin_e2e <name> [arguments...]: the driver as a helper process of a
// scenario or of a script; its exit code is its own.
struct Mode {
    const char *name;
    const char *arguments;
    int (*run)(const Names &arguments);
};

template <typename T>
class Table {
public:
    Table() = default;
    template <size_t N>
    Table(const T (&entries)[N]) : begin_(entries), end_(entries + N) {}
    const T *begin() const { return begin_; }
    const T *end() const { return end_; }

private:
    const T *begin_ = nullptr;
    const T *end_ = nullptr;
};

struct Theme {
    Table<Scenario> scenarios;
    Table<Mode> modes;
};

Theme DialogTheme();          // the dialog, its keys and its template
Theme SourceTheme();          // the two sources and their limits
Theme WindowsVersionTheme();  // each Windows version Wine presents
Theme HotplugTheme();         // ports coming and going during refreshes
Theme SoakTheme();            // hundreds of refreshes in one program
Theme TimingTheme();          // the benchmark
Theme SessionTheme();         // what the test scripts start
