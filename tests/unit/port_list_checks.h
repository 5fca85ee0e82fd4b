// What a filled port list region must hold, shared by the writer's and the
// sources' tests. The checks name no case: each table's loop says which
// case it is at with SCOPED_TRACE.
#ifndef VELBRIN_PORT_LIST_CHECKS_H
#define VELBRIN_PORT_LIST_CHECKS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ports/port_list.h"

using Names = std::vector<std::string>;

// What a region holds before a source writes to it.
constexpr char kUntouched = static_cast<char>(0xAA);

// The names with their NULs, back to back, and the closing empty text.
inline std::string PackedNames(const Names &names)
{
    std::string bytes;
    for (const std::string &name : names) {
        bytes += name;
        bytes += '\0';
    }
    return bytes + '\0';
}

// Every byte of the region from offset `from` on as it was. One failure at
// the first byte written, not one for each of thousands.
inline void ExpectUntouchedFrom(const char *region, size_t from)
{
    size_t written = from;
    while (written < PORT_LIST_CAPACITY && region[written] == kUntouched) {
        ++written;
    }
    EXPECT_EQ(written, PORT_LIST_CAPACITY) << "the region was written at offset " << written << " (from "
                                           << from << " on it must be as it was)";
}

// The names packed from offset 0, the closing NUL behind them, and every
// later byte of the region as it was.
inline void ExpectPackedList(const char *region, DWORD count, const Names &names)
{
    EXPECT_EQ(count, names.size());
    const std::string expected = PackedNames(names);
    // Reading that many bytes would run past the region.
    ASSERT_LE(expected.size(), PORT_LIST_CAPACITY);
    EXPECT_EQ(std::string(region, expected.size()), expected);
    ExpectUntouchedFrom(region, expected.size());
}

#endif  // VELBRIN_PORT_LIST_CHECKS_H
