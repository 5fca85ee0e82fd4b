/*
 * Fills a buffer with a repeating four-character text; a size of 6 gives COM9CO.
 */
#include "fakes/fake_buffers.h"

namespace fake {

void FillMisleading(void *begin, size_t size)
{
    static const char kPattern[] = "COM9";
    char *p = static_cast<char *>(begin);
    for (size_t i = 0; i < size; ++i) {
        p[i] = kPattern[i % 4];
    }
}

}  // namespace fake
