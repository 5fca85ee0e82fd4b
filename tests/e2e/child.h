// The driver started again as a child, for work that needs a process of its
// own: a view of the system taken after a change, or a second writer.
#pragma once

#include <windows.h>

#include <string>

class DriverChild {
public:
    DriverChild() = default;
    // Kills the child if it is still running.
    ~DriverChild();
    DriverChild(const DriverChild &) = delete;
    DriverChild &operator=(const DriverChild &) = delete;

    // Starts "velbrin_e2e <arguments>" with its output going to a pipe.
    bool Start(const std::string &arguments);
    // Waits for the child to end and gives all it printed; false on timeout.
    bool Finish(DWORD milliseconds, std::string *output, DWORD *exit_code);

private:
    void Drain();
    void Close();

    PROCESS_INFORMATION info_ = {};
    HANDLE output_ = nullptr;  // read end of the child's stdout
    std::string printed_;
};
