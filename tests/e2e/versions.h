// Velbrin under each Windows version Wine can report, and the child that
// tells which one a fresh process sees.
#pragma once

#include <string>

// Sets the prefix's HKCU\Software\Wine "Version" to Wine's name of a version
// ("winxp", "win10"...), checks what the system reports in processes started
// after the change and that Velbrin lists both sources, then puts the value
// back as it was.
void WindowsVersionScenario(const char *wine_name, const std::string &program);
// velbrin_e2e os_version: prints what RtlGetVersion and GetVersionEx give.
int OsVersionChild();
