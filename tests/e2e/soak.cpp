// Hundreds of refreshes in one running program: its committed private memory
// and its handles must not grow.
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program.h"
#include "scenario.h"

namespace {

constexpr int WARM_UP_REFRESHES = 10;
constexpr int SOAK_REFRESHES = 600;
// Committed memory moves in pages: one page of slack in case the heap commits
// one more while it settles. A region kept by every refresh is 600 pages.
constexpr SIZE_T MEMORY_SLACK = 4096;

SIZE_T CommittedPrivateBytes(HANDLE process)
{
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char *address = nullptr;
    while (VirtualQueryEx(process, address, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            total += region.RegionSize;
        }
        const char *next = static_cast<const char *>(region.BaseAddress) + region.RegionSize;
        if (next <= address) {
            break;
        }
        address = next;
    }
    return total;
}

// The layout of SystemHandleInformation (class 16), which winternl.h leaves out.
struct HandleEntry {
    ULONG owner_process_id;
    BYTE object_type;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};

// Wine 8's GetProcessHandleCount answers TRUE with 0 for every process, so
// it cannot tell a leak; the system's handle table, which Wine's server does
// fill, gives the real count, and that is the one the soak decides on.
long HandlesInSystemTable(DWORD process_id)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status = NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(16), buffer.data(),
                                                         static_cast<ULONG>(buffer.size()), &needed);
        if (status == static_cast<NTSTATUS>(0xC0000004)) {  // STATUS_INFO_LENGTH_MISMATCH
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) {
            return -1;
        }
        break;
    }
    const ULONG count = *reinterpret_cast<const ULONG *>(buffer.data());
    const auto *entries = reinterpret_cast<const HandleEntry *>(buffer.data() + sizeof(ULONG_PTR));
    long owned = 0;
    for (ULONG i = 0; i < count; ++i) {
        owned += entries[i].owner_process_id == process_id;
    }
    return owned;
}

struct Figures {
    SIZE_T committed_private;
    long handles;            // from the system's handle table
    DWORD reported_handles;  // GetProcessHandleCount, printed for the record only
};

Figures Measure(const Program &program)
{
    // Let the program finish painting what the last refresh changed.
    Sleep(100);
    DWORD_PTR ignored;
    SendMessageTimeoutA(program.Dialog(), WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored);
    const HANDLE process = program.Process().Handle();
    Figures figures = {CommittedPrivateBytes(process), HandlesInSystemTable(program.Process().Id()), 0};
    if (!GetProcessHandleCount(process, &figures.reported_handles)) {
        figures.reported_handles = static_cast<DWORD>(-1);
    }
    return figures;
}

void Print(const char *when, const Figures &f)
{
    std::printf("soak: %-6s committed private %lu bytes, handles %ld (GetProcessHandleCount says %lu)\n", when,
                static_cast<unsigned long>(f.committed_private), f.handles,
                static_cast<unsigned long>(f.reported_handles));
}

void Soak(const char *, const std::string &path, const Names &)
{
    const Names registry = {"COM1", "COM2", "COM3"};
    const Names devices = {"COM8", "COM9"};
    if (!SeedSerialMap(TextValues(registry)) ||
        !SeedDevices({{"Port", "Communications Port (COM8)"}, {"Port", "USB Serial Port (COM9)"}})) {
        return;
    }
    Program program(path);
    if (!program.Start()) {
        return;
    }
    // Both sources once with the list checked, so the soak refreshes for real.
    program.Click(IDC_LIST_PRESENT);
    ExpectList(program.ReadList(), devices, "\"Lister\"");
    program.Click(IDC_LIST_ALL);
    ExpectList(program.ReadList(), registry, "\"Tous COM\"");
    // Whatever the platform sets up on first use stays out of the figures.
    for (int i = 2; i < WARM_UP_REFRESHES; ++i) {
        program.Click(i % 2 ? IDC_LIST_ALL : IDC_LIST_PRESENT);
    }
    const Figures before = Measure(program);
    const DWORD start = GetTickCount();
    for (int i = 0; i < SOAK_REFRESHES; ++i) {
        program.Click(i % 2 ? IDC_LIST_ALL : IDC_LIST_PRESENT);
    }
    const DWORD elapsed = GetTickCount() - start;
    const Figures after = Measure(program);

    Print("before", before);
    Print("after", after);
    std::printf("soak: %d refreshes in %lu ms; committed private %+ld bytes, handles %+ld\n", SOAK_REFRESHES,
                static_cast<unsigned long>(elapsed),
                static_cast<long>(after.committed_private) - static_cast<long>(before.committed_private),
                after.handles - before.handles);

    Expect(before.committed_private != 0 && before.handles > 0, "no figures from the program's process");
    Expect(after.committed_private <= before.committed_private + MEMORY_SLACK,
           "committed private memory grew by more than a page");
    Expect(after.handles <= before.handles, "the program holds more handles than before");
    ExpectList(program.ReadList(), registry, "the last \"Tous COM\"");
    program.Quit();
}

}  // namespace

// SCENARIOS and MODES: this theme's rows of scenarios.txt.
#include "scenario_tables/soak.h"

const RegisteredTheme THEME(SCENARIOS, MODES);
