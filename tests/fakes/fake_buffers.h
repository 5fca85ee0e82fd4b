// What the fakes put in the buffers they fill. By default the bytes past
// those they store hold misleading text ("COM9..."), so a read past the
// stored length shows up as a wrong name.
#ifndef VELBRIN_FAKE_BUFFERS_H
#define VELBRIN_FAKE_BUFFERS_H

#include <string>

#include "platform/platform.h"

namespace fake {

// Fills [begin, begin + size) with the repeating text "COM9".
inline void FillMisleading(void *begin, size_t size)
{
    static const char kPattern[] = "COM9";
    char *p = static_cast<char *>(begin);
    for (size_t i = 0; i < size; ++i) {
        p[i] = kPattern[i % 4];
    }
}

// A text as the system stores it: the text and its NUL.
inline std::string Text(const std::string &s) { return s + std::string(1, '\0'); }

}  // namespace fake

#endif  // VELBRIN_FAKE_BUFFERS_H
