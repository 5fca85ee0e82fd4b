/*
 * Runs this same executable as a child process and catches its output in a pipe. Start makes the
 * pipe and the process; Finish alternates short waits with Drain, which gathers the text in
 * printed_, until the child ends or time is up. A null handle in info_ or output_ means not held,
 * so Close can run more than once. After a timeout the handles stay open, so Finish can be called
 * again.
 */
#include "child.h"

#include <cstdio>

DriverChild::~DriverChild()
{
    if (info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(info_.hProcess, 1);
        // TerminateProcess only starts the ending, so this gives the child up to 5 s to be gone.
        WaitForSingleObject(info_.hProcess, 5000);
    }
    Close();
}

bool DriverChild::Start(const std::string &arguments)
{
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) {
        std::printf("child: GetModuleFileName failed (error %lu)\n", GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&output_, &write_end, &inherit, 0)) {
        std::printf("child: CreatePipe failed (error %lu)\n", GetLastError());
        output_ = nullptr;
        return false;
    }
    // Only the write end goes to the child.
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::string command = std::string("\"") + self + "\" " + arguments;
    const BOOL started =
        CreateProcessA(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info_);
    // Taken before CloseHandle, which may change the last error.
    const DWORD error = GetLastError();
    // Closed here too, so the pipe ends when the child does.
    CloseHandle(write_end);
    if (!started) {
        std::printf("child: CreateProcess failed (error %lu)\n", error);
        info_ = {};
        Close();
        return false;
    }
    return true;
}

void DriverChild::Drain()
{
    DWORD available = 0;
    // Peeking first matters: ReadFile on an empty pipe would block until the child writes or ends.
    while (PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr) && available != 0) {
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(output_, buffer, sizeof buffer, &got, nullptr) || got == 0) {
            break;
        }
        printed_.append(buffer, got);
    }
}

bool DriverChild::Finish(DWORD milliseconds, std::string *output, DWORD *exit_code)
{
    if (info_.hProcess == nullptr) {
        return false;
    }
    // Read while waiting, so a child that prints much never blocks on a
    // full pipe; a child that hangs cannot block the driver either.
    const DWORD start = GetTickCount();
    bool ended = false;
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32.
    while (!ended && GetTickCount() - start < milliseconds) {
        ended = WaitForSingleObject(info_.hProcess, 20) == WAIT_OBJECT_0;
        Drain();
    }
    *output = printed_;
    if (!ended) {
        return false;
    }
    GetExitCodeProcess(info_.hProcess, exit_code);
    Close();
    return true;
}

void DriverChild::Close()
{
    if (info_.hProcess != nullptr) {
        CloseHandle(info_.hProcess);
        CloseHandle(info_.hThread);
        info_ = {};
    }
    if (output_ != nullptr) {
        CloseHandle(output_);
        output_ = nullptr;
    }
}
