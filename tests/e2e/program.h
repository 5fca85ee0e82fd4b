// Velbrin.exe as a user meets it: started, its dialog found by its caption,
// clicked, read back, ended.
#pragma once

#include <windows.h>

#include "checks.h"
#include "process.h"
#include "resource.h"

class Program {
public:
    explicit Program(const std::string &path) : path_(path) {}

    // Starts it and waits for its dialog; a failure counts, with why.
    bool Start();
    HWND Dialog() const { return dialog_; }
    HWND Item(int id) const { return GetDlgItem(dialog_, id); }
    const StartedProcess &Process() const { return process_; }

    // BM_CLICK on a button; the refresh has ended when it returns.
    void Click(int id) const;
    Names ReadList() const;
    HWND Focus() const;

    bool Running() const { return process_.Running(); }
    // Waits for the process to end; false on timeout.
    bool WaitForExit(DWORD milliseconds, DWORD *exit_code) { return process_.Wait(milliseconds, exit_code); }
    // Clicks "Quitter"; the program must then end within TIMEOUT_MS with exit code 0.
    void Quit();
    // Leaves the program running past this object.
    void Detach() { process_.Detach(); }

private:
    std::string path_;
    StartedProcess process_;
    HWND dialog_ = nullptr;
};

// The visible top-level window of that process with that caption, or null.
HWND FindVisibleWindow(DWORD process_id, const char *caption);
