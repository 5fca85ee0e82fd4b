/*
 * Counts failed checks and prints each one with the contexts in force. ExpectList compares two
 * lists and reports through Expect, which alone raises g_failures. Context objects push to
 * g_contexts and pop its last entry, so they must end in reverse order of creation, as nested
 * scopes do.
 */
#include "checks.h"

#include <cstdarg>
#include <cstdio>

namespace {

int g_failures = 0;
Names g_contexts;

std::string Format(const char *format, va_list args)
{
    // A longer message is cut to 1,023 characters and its NUL.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

}  // namespace

bool Expect(bool condition, const char *format, ...)
{
    if (condition) {
        return true;
    }
    ++g_failures;
    std::string line = "FAIL: ";
    for (const std::string &context : g_contexts) {
        line += context + ": ";
    }
    va_list args;
    va_start(args, format);
    line += Format(format, args);
    va_end(args);
    std::printf("%s\n", line.c_str());
    return false;
}

bool ExpectList(const Names &got, const Names &want, const char *what)
{
    if (got == want) {
        return true;
    }
    // When one list is the start of the other, this ends as the shorter one's size: [A, B] against
    // [A, B, C] gives 2.
    size_t first = 0;
    while (first < got.size() && first < want.size() && got[first] == want[first]) {
        ++first;
    }
    return Expect(false, "%s: got %zu entries %s, want %zu %s; first difference at %zu", what, got.size(),
                  Join(got).c_str(), want.size(), Join(want).c_str(), first);
}

int Failures()
{
    return g_failures;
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

Context::Context(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_contexts.push_back(Format(format, args));
    va_end(args);
}

Context::~Context()
{
    g_contexts.pop_back();
}
