/*
 * Gives out a fixed module handle and turns process exit into a jump back to the test, keeping the
 * exit code.
 */
#include "fakes/fake_process.h"

#include <cstdlib>

#include "fakes/fake_call_log.h"

namespace fake {
namespace {

Process g_process;

}  // namespace

HINSTANCE ModuleHandle() { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x400000)); }

Process &process() { return g_process; }
void ResetProcess() { g_process = Process(); }

}  // namespace fake

using namespace fake;

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    call_log().push_back(lpModuleName == nullptr ? "GetModuleHandleA(NULL)" : "GetModuleHandleA(name)");
    return ModuleHandle();
}

void WINAPI ExitProcess(UINT uExitCode)
{
    call_log().push_back("ExitProcess");
    g_process.exit_code = uExitCode;
    if (g_process.exit_jump == nullptr) {
        std::abort();
    }
    // The function that called setjmp must still be running; its setjmp then returns a second
    // time, with 1.
    std::longjmp(*g_process.exit_jump, 1);
}
