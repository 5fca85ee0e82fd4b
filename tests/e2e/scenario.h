// What the driver can run. The rows of scenarios.txt, its scenarios and the
// modes they and the scripts start it in, are written out in C++ for each
// theme file (scenario_table.cmake), which includes them at its end and
// registers them with a RegisteredTheme; main.cpp runs what was registered.
// The host build registers the tests from the same rows.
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
    constexpr Table() = default;
    template <size_t N>
    constexpr Table(const T (&entries)[N]) : begin_(entries), end_(entries + N) {}
    const T *begin() const { return begin_; }
    const T *end() const { return end_; }

private:
    const T *begin_ = nullptr;
    const T *end_ = nullptr;
};

// One a theme file, at namespace scope after its rows:
//   const RegisteredTheme THEME(SCENARIOS, MODES);
// CHECK, if given, runs before whatever the driver runs: a failed check
// fails every scenario.
class RegisteredTheme {
public:
    RegisteredTheme(Table<Scenario> scenarios, Table<Mode> modes, void (*check)() = nullptr);
    RegisteredTheme(const RegisteredTheme &) = delete;
    RegisteredTheme &operator=(const RegisteredTheme &) = delete;

    // The themes registered, in no order but their link's.
    static const RegisteredTheme *First();
    const RegisteredTheme *Next() const { return next_; }

    const Table<Scenario> scenarios;
    const Table<Mode> modes;
    void (*const check)();

private:
    const RegisteredTheme *next_;
};
