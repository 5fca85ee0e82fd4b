// ExtractPortName on arbitrary bytes, compared with the reference model. The
// text lies in a block of exactly its size, so ASan reports any read past it.
#include <memory>

#include "fuzz/fuzz_support.h"

namespace {

void CheckOne(const char *text, DWORD size)
{
    const std::string before(text, size);
    const char *name = nullptr;
    const DWORD length = ExtractPortName(text, size, &name);
    fuzz::Check(before == std::string(text, size), "text changed");
    std::string expected;
    const size_t offset = fuzz::ModelPortName(text, size, &expected);
    fuzz::Check(length == expected.size(), "length differs from the model");
    if (length != 0) {
        fuzz::Check(name >= text && name + length <= text + size, "name outside the text");
        fuzz::Check(static_cast<size_t>(name - text) == offset, "name not at the model's offset");
        fuzz::Check(fuzz::IsPortName(name, length), "name is not COM and digits");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size]);
    std::memcpy(text.get(), data, size);
    CheckOne(text.get(), static_cast<DWORD>(size));
    // A shorter text in the same bytes: what lies behind its end must not count.
    if (size != 0) {
        CheckOne(text.get(), static_cast<DWORD>(data[0] % (size + 1)));
    }
    return 0;
}
