// What the harness's two programs (velbrin_session and the e2e driver) both
// need under Wine to take a Unix path from the command line and open it.
#pragma once

#include <string>
#include <vector>

// The arguments after the program's own name, in UTF-8, the charset in which
// the session's Wine reads Unix names: a path reaches WindowsPath whole, where
// argv, in the ANSI code page, would lose the letters that it lacks.
std::vector<std::string> Utf8Arguments();

// The Windows path of a file given as a Unix path, as Wine names it (a
// Windows path is returned as it is); empty, after a line that says why,
// where there is none within MAX_PATH.
std::string WindowsPath(const std::string &path);
