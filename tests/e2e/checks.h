// How a scenario checks what it sees: a failed check prints FAIL, the context
// lines in force and why, and counts; the run fails if any did.
#pragma once

#include <string>
#include <vector>

using Names = std::vector<std::string>;

// Counts a failure and prints the message (printf style) unless condition
// holds; gives the condition, so a check that the rest depends on ends the
// scenario: if (!Expect(started, "...")) return;
bool Expect(bool condition, const char *format, ...);
bool ExpectList(const Names &got, const Names &want, const char *what);
// Failed checks so far in this process.
int Failures();
// At most the first 12 names, then how many there are.
std::string Join(const Names &names);

// While it lives, every failure names this context (printf style) before its
// message, outer contexts first: the case a loop is at, said once.
class Context {
public:
    explicit Context(const char *format, ...);
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
};
