#include "ports/port_list.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void BeginPortList(PortListWriter *writer, char *region)
{
    writer->write_position = region;
    writer->room_left = PORT_LIST_CAPACITY;
    writer->count = 0;
}

DWORD ExtractPortName(const char *text, DWORD text_size, const char **name)
{
    // One pass. A NUL matches none of 'C', 'O', 'M' or a digit, so every test
    // below stops at the text's end without a separate length scan.
    const char *end = text + text_size;
    const char *first_bare = nullptr;
    const char *p = text;
    while (p < end && *p != '\0') {
        if (p[0] == 'C' && end - p >= 3 && p[1] == 'O' && p[2] == 'M') {
            const char *digits_end = p + 3;
            while (digits_end < end && IsDigit(*digits_end)) {
                ++digits_end;
            }
            if (digits_end != p + 3) {
                *name = p;
                return static_cast<DWORD>(digits_end - p);
            }
            if (first_bare == nullptr) {
                first_bare = p;
            }
            p += 3;  // 'O' and 'M' cannot start another "COM"
        } else {
            ++p;
        }
    }
    if (first_bare == nullptr) {
        return 0;
    }
    *name = first_bare;
    return 3;
}

bool AppendPortName(PortListWriter *writer, const char *name, DWORD length)
{
    const DWORD size = length + 1;
    if (size >= writer->room_left) {
        return false;
    }
    char *out = writer->write_position;
    for (DWORD i = 0; i < length; ++i) {
        out[i] = name[i];
    }
    out[length] = '\0';
    writer->write_position = out + size;
    writer->room_left -= size;
    ++writer->count;
    return writer->room_left >= PORT_LIST_MIN_ROOM;
}

DWORD ClosePortList(PortListWriter *writer)
{
    *writer->write_position = '\0';
    return writer->count;
}
