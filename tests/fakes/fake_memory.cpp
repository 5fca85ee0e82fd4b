#include "fakes/fake_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "fakes/fake_buffers.h"
#include "fakes/fake_call_log.h"

namespace fake {
namespace {

constexpr size_t kPageSize = 4096;  // the x86 page of Windows

struct Region {
    void *base;
    size_t mapped;  // whole pages
};

Allocator g_allocator;
std::vector<Region> g_live_regions;  // handed out and not yet released

}  // namespace

Allocator &allocator() { return g_allocator; }

void ResetMemory()
{
    for (const Region &region : g_live_regions) {
        munmap(region.base, region.mapped);
    }
    g_live_regions.clear();
    g_allocator = Allocator();
}

}  // namespace fake

using namespace fake;

// The system commits whole pages: the request is rounded up to them, and the
// bytes past the size asked for, up to the page end, are there as it gives
// them (zeros, as mmap gives them too). The tests check the size asked for;
// refusing other sizes here would turn a changed capacity into a missing
// region with no hint why.
LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    g_allocator.allocations.push_back({dwSize, flAllocationType, flProtect, lpAddress == nullptr});
    call_log().push_back("VirtualAlloc");
    if (g_allocator.fail || dwSize == 0 || dwSize > SIZE_MAX - (kPageSize - 1)) {
        return nullptr;  // the system refuses a size of 0 too
    }
    const size_t mapped = (dwSize + kPageSize - 1) / kPageSize * kPageSize;
    void *base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;  // out of memory, as the system would say
    }
    FillMisleading(base, dwSize);  // a new region's content is not to be relied on
    if (g_allocator.no_access) {
        mprotect(base, mapped, PROT_NONE);
    }
    g_allocator.bases.push_back(base);
    g_live_regions.push_back({base, mapped});
    ++g_allocator.live;
    return base;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    call_log().push_back("VirtualFree");
    const auto live = std::find_if(g_live_regions.begin(), g_live_regions.end(),
                                   [lpAddress](const Region &region) { return region.base == lpAddress; });
    if (live == g_live_regions.end() || dwSize != 0 || dwFreeType != MEM_RELEASE) {
        ++g_allocator.bad_frees;
        return FALSE;
    }
    const size_t mapped = live->mapped;
    g_live_regions.erase(live);
    g_allocator.frees.push_back(lpAddress);
    --g_allocator.live;
    munmap(lpAddress, mapped);
    return TRUE;
}
