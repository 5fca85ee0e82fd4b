// Shared by the fuzz targets: an input decoder, a reference model of the port
// rules written independently of the product, and a guarded region whose
// checks abort on any broken invariant.
#ifndef VELBRIN_FUZZ_SUPPORT_H
#define VELBRIN_FUZZ_SUPPORT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ports/port_list.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void Check(bool ok, const char *what)
{
    if (!ok) {
        Fail(what);
    }
}

// Reads the fuzz input front to back; past its end every byte is 0.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    bool Empty() const { return left_ == 0; }
    uint8_t Byte()
    {
        if (left_ == 0) {
            return 0;
        }
        --left_;
        return *p_++;
    }
    std::string Bytes(size_t n)
    {
        if (n > left_) {
            n = left_;
        }
        std::string s(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        left_ -= n;
        return s;
    }

private:
    const uint8_t *p_;
    size_t left_;
};

// A text of `length` bytes: an explicit prefix from the input, the rest a
// pattern, so long worst-case texts cost a few input bytes.
inline std::string PatternText(Reader &in, size_t length, unsigned pattern)
{
    static const char *const kPatterns[] = {"CO", "COM", "5", "\0"};
    static const size_t kSizes[] = {2, 3, 1, 1};
    std::string s = in.Bytes(std::min<size_t>(length, in.Byte()));
    for (size_t i = 0; s.size() < length; ++i) {
        s.push_back(kPatterns[pattern & 3][i % kSizes[pattern & 3]]);
    }
    return s;
}

// The rules, plainly: the text ends at its first NUL or after `size` bytes;
// the name is the first "COM" with a digit after it, with all its digits, or
// else the first "COM" alone. Returns the offset, or npos for no name.
inline size_t ModelPortName(const char *text, size_t size, std::string *name)
{
    const std::string s(text, strnlen(text, size));
    auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    for (size_t i = s.find("COM"); i != std::string::npos; i = s.find("COM", i + 1)) {
        if (digit(i + 3)) {
            size_t j = i + 3;
            while (digit(j)) {
                ++j;
            }
            *name = s.substr(i, j - i);
            return i;
        }
    }
    const size_t bare = s.find("COM");
    *name = bare == std::string::npos ? "" : "COM";
    return bare;
}

inline std::string ModelPortName(const std::string &text)
{
    std::string name;
    ModelPortName(text.data(), text.size(), &name);
    return name;
}

// The capacity rule: a name goes in when its size is below the room left;
// the source stops when it did not, or when fewer than 5 bytes remain.
struct ModelList {
    std::vector<std::string> names;
    size_t room = PORT_LIST_CAPACITY;
    bool Append(const std::string &name)
    {
        if (name.size() + 1 >= room) {
            return false;
        }
        names.push_back(name);
        room -= name.size() + 1;
        return room >= PORT_LIST_MIN_ROOM;
    }
};

inline bool IsPortName(const char *s, size_t n)
{
    if (n < 3 || std::memcmp(s, "COM", 3) != 0) {
        return false;
    }
    for (size_t i = 3; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// The region sits between two canary zones of one heap block (ASan guards
// beyond it); every byte starts as kFill, which is never NUL.
class GuardedRegion {
public:
    static constexpr size_t kGuard = 64;
    static constexpr unsigned char kFill = 0xA5;

    GuardedRegion() : block_(kGuard + PORT_LIST_CAPACITY + kGuard, kFill) {}
    char *region() { return reinterpret_cast<char *>(block_.data() + kGuard); }

    // Checks the region against the model after a source returned `count`.
    void Verify(DWORD count, bool opened, const ModelList &model) const
    {
        for (size_t i = 0; i < kGuard; ++i) {
            Check(block_[i] == kFill, "write before the region");
            Check(block_[kGuard + PORT_LIST_CAPACITY + i] == kFill, "write after the region");
        }
        const unsigned char *r = block_.data() + kGuard;
        if (!opened) {
            Check(count == 0, "count after a failed open");
            for (size_t i = 0; i < PORT_LIST_CAPACITY; ++i) {
                Check(r[i] == kFill, "region touched after a failed open");
            }
            return;
        }
        Check(count <= (PORT_LIST_CAPACITY - 4) / 4, "count over its bound");
        Check(count == model.names.size(), "count differs from the model");
        size_t at = 0;
        for (DWORD k = 0; k < count; ++k) {
            const char *name = reinterpret_cast<const char *>(r + at);
            const size_t n = strnlen(name, PORT_LIST_CAPACITY - at);
            Check(at + n < PORT_LIST_CAPACITY, "name without a NUL in the region");
            Check(IsPortName(name, n), "name is not COM and digits");
            Check(model.names[k] == std::string(name, n), "name differs from the model");
            at += n + 1;
        }
        Check(at <= PORT_LIST_CAPACITY - 1, "closing text outside the region");
        Check(at == PORT_LIST_CAPACITY - model.room, "closing text not at the names' total size");
        Check(r[at] == '\0', "closing empty text missing");
        for (size_t i = at + 1; i < PORT_LIST_CAPACITY; ++i) {
            Check(r[i] == kFill, "byte after the closing text written");
        }
    }

private:
    std::vector<unsigned char> block_;
};

}  // namespace fuzz

#endif  // VELBRIN_FUZZ_SUPPORT_H
