// The process: its module handle and its exit. ExitProcess longjmps to
// exit_jump, so a test can run the entry function to its end.
#ifndef VELBRIN_FAKE_PROCESS_H
#define VELBRIN_FAKE_PROCESS_H

#include <csetjmp>
#include <optional>

#include "platform/platform.h"

namespace fake {

struct Process {
    std::optional<UINT> exit_code;
    std::jmp_buf *exit_jump = nullptr;    // no jump set: ExitProcess aborts
};

HINSTANCE ModuleHandle();

Process &process();
void ResetProcess();

}  // namespace fake

#endif  // VELBRIN_FAKE_PROCESS_H
