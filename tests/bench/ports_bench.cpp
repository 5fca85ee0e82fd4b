// Host benchmarks of the port rules and both sources over the fakes. The
// source figures include the fakes' own work (logging each call, copying the
// stored bytes); the fakes leave buffer tails alone, as the system does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "ports/device_ports.h"
#include "ports/port_list.h"
#include "ports/registry_ports.h"

namespace {

constexpr size_t kItems = 1000;
// Repeats PROPERTY_BUFFER_SIZE, which is local to device_ports.cpp; the two must change together
// for the worst cases to fill a real buffer.
constexpr size_t kPropertyBuffer = 264;

void ExtractTexts(benchmark::State &state, const std::vector<std::string> &texts)
{
    size_t bytes = 0;
    for (const std::string &t : texts) {
        bytes += t.size();
    }
    for (auto _ : state) {
        for (const std::string &t : texts) {
            const char *name;
            DWORD length = ExtractPortName(t.data(), static_cast<DWORD>(t.size()), &name);
            benchmark::DoNotOptimize(length);
            benchmark::DoNotOptimize(name);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ExtractPortName_FriendlyNames(benchmark::State &state)
{
    ExtractTexts(state, {fake::Text("Communications Port (COM1)"), fake::Text("USB Serial Device (COM12)"),
                         fake::Text("Prolific USB-to-Serial Comm Port (COM3)"),
                         fake::Text("Standard Serial over Bluetooth link (COM15)"),
                         fake::Text("Silicon Labs CP210x USB to UART Bridge (COM7)"), fake::Text("COM4")});
}
BENCHMARK(BM_ExtractPortName_FriendlyNames);

// Worst cases: a full property buffer with no NUL.
std::string Repeat(const std::string &unit, size_t size)
{
    std::string s;
    // Appends whole units, then cuts: 259 bytes of "COM " take 65 units, 260 bytes, and lose the
    // last space. An empty unit would never end the loop.
    while (s.size() < size) {
        s += unit;
    }
    s.resize(size);
    return s;
}

void BM_ExtractPortName_Worst(benchmark::State &state, const std::string &text)
{
    ExtractTexts(state, {text});
}
// A 'C' here has its 'O' but no 'M', so the scan still moves one byte at a time through all 264.
BENCHMARK_CAPTURE(BM_ExtractPortName_Worst, cococo_264, Repeat("CO", kPropertyBuffer));
// 88 bare names: the first is kept while the scan, three bytes at a step, looks in vain for a
// digit up to the end.
BENCHMARK_CAPTURE(BM_ExtractPortName_Worst, comcomcom_264, Repeat("COM", kPropertyBuffer));
BENCHMARK_CAPTURE(BM_ExtractPortName_Worst, com_then_261_digits, "COM" + Repeat("7", kPropertyBuffer - 3));
// 259 bytes of bare names, then the 5 of "COM12" make 264; the numbered name wins although it
// comes last.
BENCHMARK_CAPTURE(BM_ExtractPortName_Worst, comcom_then_port_at_end,
                  Repeat("COM ", kPropertyBuffer - 5) + "COM12");
BENCHMARK_CAPTURE(BM_ExtractPortName_Worst, ccc_264, Repeat("C", kPropertyBuffer));

// Every fourth item names a port, so all 1,000 are visited and 250 names fit.
bool HasPort(size_t i) { return i % 4 == 0; }

void BM_EnumRegistryPorts(benchmark::State &state)
{
    // The library may call this function several times to settle the iteration count, so the
    // values of an earlier call must go first.
    fake::Reset();
    fake::Registry &reg = fake::registry();
    reg.keep_buffer_tail = true;
    // Names run COM1, COM5 up to COM997: 3 of 5 bytes, 22 of 6 and 225 of 7 with their NULs, 1,722
    // in all, well below PORT_LIST_CAPACITY, so the source does not stop early.
    for (size_t i = 0; i < kItems; ++i) {
        const std::string data = HasPort(i) ? "COM" + std::to_string(i + 1) : "LPT" + std::to_string(i + 1);
        reg.values.push_back({"\\Device\\Serial" + std::to_string(i), fake::Text(data)});
    }
    std::vector<char> region(PORT_LIST_CAPACITY);
    DWORD count = 0;
    for (auto _ : state) {
        // Keeps the fake's log from growing with the iterations; this clearing is itself timed.
        reg.reads.clear();
        count = EnumRegistryPorts(region.data());
        benchmark::DoNotOptimize(count);
    }
    state.counters["names"] = count;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
    fake::Reset();
}
BENCHMARK(BM_EnumRegistryPorts);

void BM_EnumDevicePorts(benchmark::State &state)
{
    fake::Reset();
    fake::DeviceSet &set = fake::devices();
    set.keep_buffer_tail = true;
    for (size_t i = 0; i < kItems; ++i) {
        fake::Device device;
        device.description = fake::Text("USB Serial Device");
        // The ')' ends the digits, so "(COM5)" gives COM5; "Converter" holds no "COM" in capitals
        // and yields no name, after both properties were read.
        device.friendly_name = fake::Text(HasPort(i) ? "USB Serial Device (COM" + std::to_string(i + 1) + ")"
                                                     : "USB Serial Converter");
        set.devices.push_back(device);
    }
    std::vector<char> region(PORT_LIST_CAPACITY);
    DWORD count = 0;
    for (auto _ : state) {
        set.fetches.clear();
        set.property_reads.clear();
        count = EnumDevicePorts(region.data());
        benchmark::DoNotOptimize(count);
    }
    state.counters["names"] = count;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
    fake::Reset();
}
BENCHMARK(BM_EnumDevicePorts);

}  // namespace

BENCHMARK_MAIN();
