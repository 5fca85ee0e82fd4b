// How a scenario checks what it sees: a failed check prints why and counts,
// and the run fails if any did.
#pragma once

#include <string>
#include <vector>

#include "program.h"

using Names = std::vector<std::string>;

// Counts a failure and prints the message (printf style) unless condition holds.
void Expect(bool condition, const char *format, ...);
// At most the first 12 names, then how many there are.
std::string Join(const Names &names);
void ExpectList(const Names &got, const Names &want, const char *what);
// Failed checks so far; a measure that counts its own adds them here.
int Failures();
void AddFailures(int count);

// Counts a failure if fixtures could not be seeded; gives ok back.
bool Seed(bool ok, const char *what);

// Ends the program with "Quitter" and checks that it leaves with 0.
void Quit(Program &program);
