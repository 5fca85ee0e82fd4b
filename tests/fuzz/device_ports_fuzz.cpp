// EnumDevicePorts over a fake device set decoded from the input, compared
// with a model of the source. Input: one flags byte (bit 0 create fails,
// bit 1 the fake keeps the buffer's tail), then devices:
//   h: bit 0 fetch fails, bits 1-2 description (0 short text, 1 absent,
//      2 oversize, 3 264 bytes without NUL), bits 3-4 friendly name (0 text,
//      1 absent, 2 oversize, 3 around the 264-byte limit), bits 5-6 fill
//      pattern, bit 7 repeat
//   [description length byte if 0] [friendly: length byte, prefix length
//   byte, prefix] [two repeat bytes if bit 7]
#include "fakes/fake_platform.h"
#include "fuzz/fuzz_support.h"
#include "ports/device_ports.h"

namespace {

constexpr size_t kMaxDevices = 4096;  // keeps one run short
constexpr size_t kBuffer = 264;

// Description bytes read like a port, so searching them shows.
std::string Description(size_t length)
{
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        s.push_back("COM8"[i % 4]);
    }
    return s;
}

void Decode(fuzz::Reader &in, fake::DeviceSet &set)
{
    const uint8_t flags = in.Byte();
    set.create_fails = flags & 1;
    set.keep_buffer_tail = flags & 2;
    while (!in.Empty() && set.devices.size() < kMaxDevices) {
        const uint8_t h = in.Byte();
        fake::Device device;
        device.fetch_fails = h & 1;
        switch ((h >> 1) & 3) {
        case 0: device.description = fake::Text(Description(in.Byte())); break;
        case 1: break;
        case 2: device.description = Description(kBuffer + 1); break;
        case 3: device.description = Description(kBuffer); break;
        }
        const unsigned friendly = (h >> 3) & 3;
        if (friendly != 1) {
            size_t length = in.Byte();
            if (friendly == 2) {
                length = kBuffer + 1 + length % 8;
            } else if (friendly == 3) {
                length = kBuffer - 8 + length % 9;
            }
            device.friendly_name = fuzz::PatternText(in, length, (h >> 5) & 3);
        }
        size_t repeat = 1;
        if (h & 128) {
            const size_t high = in.Byte();
            repeat = 1 + (high << 8 | in.Byte()) % 1200;
        }
        while (repeat-- != 0 && set.devices.size() < kMaxDevices) {
            set.devices.push_back(device);
        }
    }
}

struct Read {
    size_t index;
    DWORD property;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fake::Reset();
    fake::DeviceSet &set = fake::devices();
    fuzz::Reader in(data, size);
    Decode(in, set);
    const std::vector<fake::Device> devices = set.devices;

    fuzz::GuardedRegion guarded;
    const DWORD count = EnumDevicePorts(guarded.region());

    const bool opened = !set.create_fails;
    fuzz::ModelList model;
    size_t fetches = 0;
    std::vector<Read> reads;
    if (opened) {
        for (size_t i = 0;; ++i) {
            ++fetches;
            if (i >= devices.size() || devices[i].fetch_fails) {
                break;
            }
            const fake::Device &d = devices[i];
            reads.push_back({i, SPDRP_DEVICEDESC});
            if (!d.description || d.description->size() > kBuffer) {
                continue;
            }
            reads.push_back({i, SPDRP_FRIENDLYNAME});
            if (!d.friendly_name || d.friendly_name->size() > kBuffer) {
                continue;
            }
            const std::string name = fuzz::ModelPortName(*d.friendly_name);
            if (!name.empty() && !model.Append(name)) {
                break;
            }
        }
    }
    guarded.Verify(count, opened, model);

    static const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
    fuzz::Check(set.creates == 1, "set not created exactly once");
    fuzz::Check(std::memcmp(&set.class_guid, &kComPort, sizeof kComPort) == 0 && set.enumerator_null &&
                    set.parent_null && set.flags == (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
                "set created with the wrong arguments");
    fuzz::Check(set.destroys == (opened ? 1 : 0), "set not destroyed exactly once");
    fuzz::Check(set.bad_handle_calls == 0 && set.bad_record_calls == 0, "call with a bad set or record");
    fuzz::Check(set.fetches.size() == fetches, "members fetched differ from the model");
    for (size_t i = 0; i < set.fetches.size(); ++i) {
        fuzz::Check(set.fetches[i] == i, "members not fetched in index order");
    }
    fuzz::Check(set.property_reads.size() == reads.size(), "property reads differ from the model");
    for (size_t i = 0; i < reads.size(); ++i) {
        const fake::PropertyRead &r = set.property_reads[i];
        fuzz::Check(r.index == reads[i].index && r.property == reads[i].property, "property read out of order");
        fuzz::Check(r.buffer_size == kBuffer && r.type_null, "property read with the wrong buffer or type");
    }
    return 0;
}
