// What a filled port list region must hold, shared by the writer's and the
// sources' tests.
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

// The names packed from offset 0, the closing NUL behind them, and every
// later byte of the region as it was.
inline void ExpectPackedList(const char *region, DWORD count, const Names &names, const std::string &what = "")
{
    EXPECT_EQ(count, names.size()) << what;
    const std::string expected = PackedNames(names);
    ASSERT_LE(expected.size(), PORT_LIST_CAPACITY) << what;
    EXPECT_EQ(std::string(region, expected.size()), expected) << what;
    for (size_t i = expected.size(); i < PORT_LIST_CAPACITY; ++i) {
        ASSERT_EQ(region[i], kUntouched) << what << ": offset " << i;
    }
}

#endif  // VELBRIN_PORT_LIST_CHECKS_H
