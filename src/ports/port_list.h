// The port list: port names packed back to back as NUL-terminated texts in
// one caller-provided region, closed by an empty text. A source fills it with
// a PortListWriter and returns the count; the reader relies on the count.
#ifndef VELBRIN_PORT_LIST_H
#define VELBRIN_PORT_LIST_H

#include "platform/platform.h"

constexpr DWORD PORT_LIST_CAPACITY = 4096;
// After an append, fewer bytes than this left in the region stop the source:
// the shortest name, "COM" and its NUL, is appended only while its 4 bytes are
// fewer than the room left, so below 5 nothing can fit, and the source asks
// the system for no further item.
constexpr DWORD PORT_LIST_MIN_ROOM = 5;

struct PortListWriter {
    char *write_position;
    DWORD room_left;  // PORT_LIST_CAPACITY minus the bytes used by names and their NULs
    DWORD count;
};

// Sets the writer on a region of PORT_LIST_CAPACITY bytes; writes nothing.
void BeginPortList(PortListWriter *writer, char *region);

// Finds the port name in a text held in at most text_size bytes, which ends at
// its first NUL or after the last of those bytes. The name is the first "COM"
// followed by ASCII digits, with all its digits; when no "COM" is followed by a
// digit, the first "COM" alone. Returns the name's length (0: no name) and
// points *name at its first byte. Reads nothing past the text's end.
DWORD ExtractPortName(const char *text, DWORD text_size, const char **name);

// Appends a name and its NUL when its size is smaller than the room left.
// Returns false when the source must stop: the name did not fit, or fewer than
// PORT_LIST_MIN_ROOM bytes are left after it.
bool AppendPortName(PortListWriter *writer, const char *name, DWORD length);

// Writes the closing empty text and returns the count of names.
DWORD ClosePortList(PortListWriter *writer);

#endif  // VELBRIN_PORT_LIST_H
