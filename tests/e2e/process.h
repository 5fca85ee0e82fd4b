// A process the driver started, owned until it ends: on every path out of a
// scenario, the destructor ends one that still runs and closes its handles,
// so no run leaves a process behind.
#pragma once

#include <windows.h>

#include <string>

// How long the driver waits for what should take a moment: a program to
// show its dialog, answer a click or end, a child to give its report.
constexpr DWORD TIMEOUT_MS = 10000;

class StartedProcess {
public:
    StartedProcess() = default;
    ~StartedProcess();
    StartedProcess(const StartedProcess &) = delete;
    StartedProcess &operator=(const StartedProcess &) = delete;

    // Starts the program at a Windows path, with arguments after its quoted
    // path on the command line. With capture_output its stdout and stderr go
    // to a pipe that Wait reads. Prints why on failure.
    bool Start(const std::string &path, const std::string &arguments, bool capture_output = false);
    // Waits for the end, reading what it prints meanwhile, so a child that
    // prints much never blocks on a full pipe. False on timeout: it still runs.
    bool Wait(DWORD milliseconds, DWORD *exit_code);
    // What a capturing process has printed so far.
    const std::string &Output() const { return printed_; }
    bool Running() const;
    // Ends it now (exit code 1) and waits for that.
    void Kill();
    // Leaves it running past this object.
    void Detach();

    HANDLE Handle() const { return info_.hProcess; }
    DWORD Id() const { return info_.dwProcessId; }
    DWORD ThreadId() const { return info_.dwThreadId; }

private:
    void ReadOutput();
    void Close();

    PROCESS_INFORMATION info_ = {};
    HANDLE output_ = nullptr;  // read end of the child's stdout and stderr
    std::string printed_;
};

// Starts this driver again, "velbrin_e2e <arguments>", with its output
// captured: for work that needs a process of its own.
bool StartDriverChild(StartedProcess &child, const std::string &arguments);
