#include "process.h"

#include <cstdio>

StartedProcess::~StartedProcess()
{
    Kill();
}

bool StartedProcess::Start(const std::string &path, const std::string &arguments, bool capture_output)
{
    Kill();
    printed_.clear();
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    HANDLE write_end = nullptr;
    if (capture_output) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&output_, &write_end, &inherit, 0)) {
            std::printf("process: CreatePipe failed (error %lu)\n", GetLastError());
            output_ = nullptr;
            return false;
        }
        // Only the write end goes to the child.
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write_end;
        startup.hStdError = write_end;
    }
    std::string command = "\"" + path + "\"" + (arguments.empty() ? "" : " " + arguments);
    const BOOL started = CreateProcessA(path.c_str(), &command[0], nullptr, nullptr, capture_output, 0, nullptr,
                                        nullptr, &startup, &info_);
    const DWORD error = GetLastError();
    if (write_end != nullptr) {
        // Closed here too, so the pipe ends when the child does.
        CloseHandle(write_end);
    }
    if (!started) {
        std::printf("process: could not start %s (error %lu)\n", path.c_str(), error);
        info_ = {};
        Close();
        return false;
    }
    return true;
}

bool StartedProcess::Wait(DWORD milliseconds, DWORD *exit_code)
{
    if (info_.hProcess == nullptr) {
        return false;
    }
    const DWORD start = GetTickCount();
    bool ended = false;
    do {
        ended = WaitForSingleObject(info_.hProcess, output_ != nullptr ? 20 : milliseconds) == WAIT_OBJECT_0;
        ReadOutput();
    } while (!ended && GetTickCount() - start < milliseconds);
    if (!ended) {
        return false;
    }
    GetExitCodeProcess(info_.hProcess, exit_code);
    Close();
    return true;
}

bool StartedProcess::Running() const
{
    return info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

void StartedProcess::Kill()
{
    if (Running()) {
        TerminateProcess(info_.hProcess, 1);
        WaitForSingleObject(info_.hProcess, 5000);
    }
    Close();
}

void StartedProcess::Detach()
{
    Close();
}

void StartedProcess::ReadOutput()
{
    DWORD available = 0;
    while (output_ != nullptr && PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr) &&
           available != 0) {
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(output_, buffer, sizeof buffer, &got, nullptr) || got == 0) {
            break;
        }
        printed_.append(buffer, got);
    }
}

void StartedProcess::Close()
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

bool StartDriverChild(StartedProcess &child, const std::string &arguments)
{
    char self[MAX_PATH];
    if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) {
        std::printf("process: GetModuleFileName failed (error %lu)\n", GetLastError());
        return false;
    }
    return child.Start(self, arguments, true);
}
