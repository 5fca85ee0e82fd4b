#include "checks.h"

#include <cstdarg>
#include <cstdio>

namespace {

int g_failures = 0;

}  // namespace

void Expect(bool condition, const char *format, ...)
{
    if (condition) {
        return;
    }
    ++g_failures;
    std::printf("FAIL: ");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

std::string Join(const Names &names)
{
    std::string text;
    for (size_t i = 0; i < names.size() && i < 12; ++i) {
        text += (i ? ", " : "") + names[i];
    }
    if (names.size() > 12) {
        text += ", ... (" + std::to_string(names.size()) + ")";
    }
    return "[" + text + "]";
}

void ExpectList(const Names &got, const Names &want, const char *what)
{
    if (got == want) {
        return;
    }
    size_t first = 0;
    while (first < got.size() && first < want.size() && got[first] == want[first]) {
        ++first;
    }
    Expect(false, "%s: got %zu entries %s, want %zu %s; first difference at %zu", what, got.size(),
           Join(got).c_str(), want.size(), Join(want).c_str(), first);
}

int Failures()
{
    return g_failures;
}

void AddFailures(int count)
{
    g_failures += count;
}

bool Seed(bool ok, const char *what)
{
    Expect(ok, "could not seed %s", what);
    return ok;
}

void Quit(Program &program)
{
    program.Click(IDCANCEL);
    DWORD code = 1;
    Expect(program.WaitForExit(10000, &code), "program still running 10 s after \"Quitter\"");
    Expect(code == 0, "exit code %lu after \"Quitter\"", code);
}
