#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "measures.h"
#include "program.h"

namespace {

using Names = std::vector<std::string>;

constexpr int WARM_UP_REFRESHES = 10;
constexpr int SOAK_REFRESHES = 600;
// Committed memory moves in pages: one page of slack in case the heap commits
// one more while it settles. A region kept by every refresh is 600 pages.
constexpr SIZE_T MEMORY_SLACK = 4096;

int g_failures = 0;

void Fail(const char *what)
{
    ++g_failures;
    std::printf("FAIL: %s\n", what);
}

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

// Wine 8's GetProcessHandleCount answers TRUE with 0 for every process; the
// system's handle table, which Wine's server does fill, gives the real count.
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
    long handles;           // from the system's handle table
    DWORD reported_handles;  // GetProcessHandleCount, for the record
};

Figures Measure(const Program &program)
{
    // Let the program finish painting what the last refresh changed.
    Sleep(100);
    DWORD_PTR ignored;
    SendMessageTimeoutA(program.Dialog(), WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored);
    Figures figures = {CommittedPrivateBytes(program.Process()), HandlesInSystemTable(program.ProcessId()), 0};
    if (!GetProcessHandleCount(program.Process(), &figures.reported_handles)) {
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

}  // namespace

int Soak(const std::string &path)
{
    g_failures = 0;
    std::vector<SerialMapValue> values;
    const Names registry = {"COM1", "COM2", "COM3"};
    for (size_t i = 0; i < registry.size(); ++i) {
        values.push_back(TextValue("v" + std::to_string(i), registry[i]));
    }
    const Names devices = {"COM8", "COM9"};
    if (!SeedSerialMap(values) ||
        !SeedDevices({{"Port", "Communications Port (COM8)"}, {"Port", "USB Serial Port (COM9)"}})) {
        Fail("could not seed the fixtures");
        return g_failures;
    }
    Program program(path);
    if (!program.Start()) {
        Fail("program did not start");
        return g_failures;
    }
    // Both sources once with the list checked, so the soak refreshes for real.
    program.Click(ID_LISTER);
    if (program.ReadList() != devices) {
        Fail("\"Lister\" does not list the two devices");
    }
    program.Click(ID_TOUS_COM);
    if (program.ReadList() != registry) {
        Fail("\"Tous COM\" does not list the three values");
    }
    // Whatever the platform sets up on first use stays out of the figures.
    for (int i = 2; i < WARM_UP_REFRESHES; ++i) {
        program.Click(i % 2 ? ID_TOUS_COM : ID_LISTER);
    }
    const Figures before = Measure(program);
    const DWORD start = GetTickCount();
    for (int i = 0; i < SOAK_REFRESHES; ++i) {
        program.Click(i % 2 ? ID_TOUS_COM : ID_LISTER);
    }
    const DWORD elapsed = GetTickCount() - start;
    const Figures after = Measure(program);

    Print("before", before);
    Print("after", after);
    std::printf("soak: %d refreshes in %lu ms; committed private %+ld bytes, handles %+ld\n", SOAK_REFRESHES,
                static_cast<unsigned long>(elapsed),
                static_cast<long>(after.committed_private) - static_cast<long>(before.committed_private),
                after.handles - before.handles);

    if (before.committed_private == 0 || before.handles <= 0) {
        Fail("no figures from the program's process");
    }
    if (after.committed_private > before.committed_private + MEMORY_SLACK) {
        Fail("committed private memory grew by more than a page");
    }
    if (after.handles > before.handles) {
        Fail("the program holds more handles than before");
    }
    if (before.reported_handles != 0 && after.reported_handles > before.reported_handles) {
        Fail("GetProcessHandleCount grew");
    }
    if (program.ReadList() != registry) {
        Fail("the last \"Tous COM\" does not list the three values");
    }
    program.Click(IDCANCEL);
    DWORD code = 1;
    if (!program.WaitForExit(10000, &code) || code != 0) {
        Fail("program did not end with 0 after \"Quitter\"");
    }
    RemoveDevices();
    return g_failures;
}
