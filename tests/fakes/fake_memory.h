// Virtual memory: each region is a mapping of whole pages of its own, so a
// test can make it fault on any access and see that each one is released.
#ifndef VELBRIN_FAKE_MEMORY_H
#define VELBRIN_FAKE_MEMORY_H

#include <vector>

#include "platform/platform.h"

namespace fake {

struct Allocation {
    SIZE_T size;                          // as asked, not rounded
    DWORD type;
    DWORD protect;
    bool address_null;
};

struct Allocator {
    bool fail = false;
    bool no_access = false;               // the region faults on any read or write
    std::vector<Allocation> allocations;
    std::vector<void *> bases;            // every base handed out
    std::vector<void *> frees;            // bases given to VirtualFree with size 0, MEM_RELEASE
    int bad_frees = 0;                    // any other VirtualFree call
    int live = 0;
};

Allocator &allocator();
void ResetMemory();  // releases what a test left allocated

}  // namespace fake

#endif  // VELBRIN_FAKE_MEMORY_H
