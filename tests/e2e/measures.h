// Runs that measure the program rather than check one behaviour. Each prints
// its figures and returns the number of failed checks.
#pragma once

#include <string>

// Hundreds of refreshes in one running program; fails if its committed
// private memory or its handles grew.
int Soak(const std::string &program);
// Reports times and never fails on one: a refresh against the same calls made
// directly, and the start against a trivial program's.
int Bench(const std::string &program);
