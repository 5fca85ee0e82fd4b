// EnumRegistryPorts over a fake registry decoded from the input, compared
// with a model of the source. Input: one flags byte (bit 0 open fails,
// bit 1 the fake keeps the buffers' tails), then values:
//   h: bits 0-2 result (0-4 success, 5 ERROR_MORE_DATA, 6 ERROR_NO_MORE_ITEMS,
//      7 ERROR_ACCESS_DENIED), bit 3 name around the 255-character limit,
//      bit 4 data around the 256-byte limit, bits 5-6 fill pattern, bit 7 repeat
//   [name length byte if bit 3] data length byte, prefix length byte, prefix
//   [two repeat bytes if bit 7]
#include "fakes/fake_platform.h"
#include "fuzz/fuzz_support.h"
#include "ports/registry_ports.h"

namespace {

constexpr size_t kMaxValues = 4096;  // keeps one run short

void Decode(fuzz::Reader &in, fake::Registry &reg)
{
    const uint8_t flags = in.Byte();
    if (flags & 1) {
        reg.open_result = 2;  // ERROR_FILE_NOT_FOUND
    }
    reg.keep_buffer_tail = flags & 2;  // an earlier value's bytes stay behind the data
    while (!in.Empty() && reg.values.size() < kMaxValues) {
        const uint8_t h = in.Byte();
        fake::RegistryValue value;
        static const LONG kResults[] = {ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS,
                                        ERROR_SUCCESS, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS, 5};
        value.result = kResults[h & 7];
        // The name is never searched, so it reads like a port.
        const size_t name_length = (h & 8) ? 250 + in.Byte() % 12 : 4;
        for (size_t i = 0; i < name_length; ++i) {
            value.name.push_back("COM7"[i % 4]);
        }
        const size_t data_length = (h & 16) ? 250 + in.Byte() % 12 : in.Byte();
        value.data = fuzz::PatternText(in, data_length, (h >> 5) & 3);
        size_t repeat = 1;
        if (h & 128) {
            const size_t high = in.Byte();
            repeat = 1 + (high << 8 | in.Byte()) % 1200;
        }
        while (repeat-- != 0 && reg.values.size() < kMaxValues) {
            reg.values.push_back(value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fake::Reset();
    fake::Registry &reg = fake::registry();
    fuzz::Reader in(data, size);
    Decode(in, reg);
    const std::vector<fake::RegistryValue> values = reg.values;

    fuzz::GuardedRegion guarded;
    const DWORD count = EnumRegistryPorts(guarded.region());

    const bool opened = reg.open_result == ERROR_SUCCESS;
    fuzz::ModelList model;
    size_t reads = 0;
    if (opened) {
        for (size_t i = 0;; ++i) {
            ++reads;
            if (i >= values.size()) {
                break;
            }
            const fake::RegistryValue &v = values[i];
            const bool too_long = v.name.size() + 1 > 256 || v.data.size() > 256;
            if (v.result == ERROR_MORE_DATA || (v.result == ERROR_SUCCESS && too_long)) {
                continue;  // skipped, the values after it still count
            }
            if (v.result != ERROR_SUCCESS) {
                break;
            }
            const std::string name = fuzz::ModelPortName(v.data);
            if (!name.empty() && !model.Append(name)) {
                break;
            }
        }
    }
    guarded.Verify(count, opened, model);

    fuzz::Check(reg.opens == 1, "key not opened exactly once");
    fuzz::Check(reg.open_root == HKEY_LOCAL_MACHINE && reg.open_path == "HARDWARE\\DEVICEMAP\\SERIALCOMM" &&
                    reg.open_options == 0 && reg.open_access == KEY_READ,
                "key opened with the wrong arguments");
    fuzz::Check(reg.closes == (opened ? 1 : 0), "key not closed exactly once");
    fuzz::Check(reg.bad_handle_calls == 0, "call with a key that is not open");
    fuzz::Check(reg.reads.size() == reads, "values read differ from the model");
    for (size_t i = 0; i < reg.reads.size(); ++i) {
        const fake::RegistryCall &call = reg.reads[i];
        fuzz::Check(call.index == i, "values not read in index order");
        fuzz::Check(call.name_chars_in == 256 && call.data_bytes_in == 256, "size fields not set before a read");
        fuzz::Check(call.reserved_null && call.type_null, "reserved or type not NULL");
    }
    return 0;
}
