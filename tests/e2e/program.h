// Velbrin.exe as a user meets it: started, found by its caption, clicked,
// read back, ended.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

constexpr int ID_PORT_LIST = 1001;
constexpr int ID_LISTER = 1002;
constexpr int ID_TOUS_COM = 1003;

class Program {
public:
    explicit Program(const std::string &path) : path_(path) {}
    // Kills the program if it is still running: no scenario leaves one behind.
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Starts it and waits for its dialog.
    bool Start();
    HWND Dialog() const { return dialog_; }
    HWND Item(int id) const { return GetDlgItem(dialog_, id); }
    DWORD ThreadId() const { return info_.dwThreadId; }
    HANDLE Process() const { return info_.hProcess; }
    DWORD ProcessId() const { return info_.dwProcessId; }

    // BM_CLICK on a button; the refresh has ended when it returns.
    void Click(int id) const;
    std::vector<std::string> ReadList() const;
    HWND Focus() const;

    // Waits for the process to end; false on timeout.
    bool WaitForExit(DWORD milliseconds, DWORD *exit_code);
    bool Running() const;
    void Kill();
    // Leaves the program running past this object.
    void Detach();

private:
    std::string path_;
    PROCESS_INFORMATION info_ = {};
    HWND dialog_ = nullptr;
};

// Windows path of a file given as a Unix path (Wine's Z: drive).
std::string WindowsPath(const std::string &path);
// The visible top-level window of that process with that caption, or null.
HWND FindVisibleWindow(DWORD process_id, const char *caption);
