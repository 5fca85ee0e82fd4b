// Scripted stand-ins for the two port sources: each writes the scripted
// bytes at the region's start and returns the scripted count.
#ifndef VELBRIN_FAKE_SOURCES_H
#define VELBRIN_FAKE_SOURCES_H

#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

struct SourceScript {
    std::string region_bytes;  // written from the region's first byte
    DWORD count = 0;
    std::vector<std::string> calls;  // "devices" or "registry", in order
    std::vector<char *> regions;     // the region each call was given
};

SourceScript &sources();

}  // namespace fake

#endif  // VELBRIN_FAKE_SOURCES_H
