// The registry source over the scripted serial-port map: which values give a
// name, which reads are made, and that the key is closed.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "port_list_checks.h"
#include "ports/port_list.h"
#include "ports/registry_ports.h"

namespace {

using namespace std::string_literals;
using fake::Text;

// The data is stored byte for byte with no NUL added, so its size is the stored size and NULs may
// stand anywhere in it. The device name holds no "COM", so by default only the data can yield a
// port.
fake::RegistryValue Value(const std::string &data, const std::string &name = "\\Device\\Serial0")
{
    fake::RegistryValue value;
    value.name = name;
    value.data = data;
    return value;
}

// The value still carries COM8, which no test expects, so a source that used the data in spite of
// the error would be caught.
fake::RegistryValue Failing(LONG result)
{
    fake::RegistryValue value = Value(Text("COM8"));
    value.result = result;
    return value;
}

std::vector<fake::RegistryValue> Values(const std::string &data, size_t times)
{
    return std::vector<fake::RegistryValue>(times, Value(data));
}

class RegistryPortsTest : public testing::Test {
protected:
    void SetUp() override { Reset(); }

    // Every fake empty and the region untouched: where each test, and each
    // case of a table, starts.
    void Reset()
    {
        fake::Reset();
        // With a known fill, each byte the source writes or leaves alone can be told apart.
        region_.fill(kUntouched);
    }

    // Does not reset anything, so a test can set open_result first; a table must call Reset before
    // each case, or opens and closes would add up past the 1 that ExpectList wants.
    DWORD Run(std::vector<fake::RegistryValue> values)
    {
        fake::registry().values = std::move(values);
        return EnumRegistryPorts(region_.data());
    }

    std::vector<DWORD> ReadIndexes()
    {
        std::vector<DWORD> indexes;
        for (const fake::RegistryCall &call : fake::registry().reads) {
            indexes.push_back(call.index);
        }
        return indexes;
    }

    // The names packed from offset 0, the closing NUL behind them, every
    // later byte untouched, and the key closed once.
    void ExpectList(DWORD count, const Names &names)
    {
        // A failed assertion inside this helper ends only the helper, so the key checks below
        // still run.
        ExpectPackedList(region_.data(), count, names);
        EXPECT_EQ(fake::registry().opens, 1);
        EXPECT_EQ(fake::registry().closes, 1);
        // Catches reads or closes made with a handle other than the one the open gave.
        EXPECT_EQ(fake::registry().bad_handle_calls, 0);
    }

    // Exactly the size a source may fill. Reset refills it, since names left from an earlier case
    // could hide a missing write.
    std::array<char, PORT_LIST_CAPACITY> region_;
};

TEST_F(RegistryPortsTest, OpensTheSerialMapForReadingAndResetsBothSizesBeforeEachRead)
{
    // RegEnumValueA overwrites both sizes with what it stored, here 1 character for the name "A"
    // and 1 byte for "x". A source that did not set them back would offer too little room to the
    // next value, and the 256-byte one or COM2 would be lost.
    const DWORD count = Run({Value(Text("COM1"), "A"), Value("x"), Value(std::string(256, 'y')), Value(Text("COM2"))});
    ExpectList(count, {"COM1", "COM2"});
    const fake::Registry &reg = fake::registry();
    EXPECT_EQ(reg.open_root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(reg.open_path, "HARDWARE\\DEVICEMAP\\SERIALCOMM");
    EXPECT_EQ(reg.open_options, 0u);
    EXPECT_EQ(reg.open_access, 0x20019u);
    // Four values take five reads: the one at index 4 finds the end of the items.
    EXPECT_EQ(ReadIndexes(), (std::vector<DWORD>{0, 1, 2, 3, 4}));
    for (const fake::RegistryCall &call : reg.reads) {
        SCOPED_TRACE(testing::Message() << "read of value " << call.index);
        EXPECT_EQ(call.name_chars_in, 256u);
        EXPECT_EQ(call.data_bytes_in, 256u);
        EXPECT_TRUE(call.reserved_null);
        EXPECT_TRUE(call.type_null);
    }
}

TEST_F(RegistryPortsTest, NoKeyLeavesTheRegionAsItWasAndCallsNothingElse)
{
    // ERROR_MORE_DATA is among them because it only skips a value when reading; from the open it
    // must end the run like the others.
    for (LONG result : {2L, 5L, ERROR_MORE_DATA}) {
        SCOPED_TRACE(testing::Message() << "RegOpenKeyExA gives " << result);
        Reset();
        fake::registry().open_result = result;
        EXPECT_EQ(Run({Value(Text("COM1"))}), 0u);
        // Not even the closing NUL is written, unlike for a key without values, which gives an
        // empty list.
        ExpectUntouchedFrom(region_.data(), 0);
        EXPECT_EQ(fake::registry().opens, 1);
        EXPECT_TRUE(fake::registry().reads.empty());
        // There is no handle to close when the open failed.
        EXPECT_EQ(fake::registry().closes, 0);
    }
}

TEST_F(RegistryPortsTest, SearchesTheDataOfEachValueUpToItsStoredSize)
{
    // 251 bytes and the 5 of "COM12" make 256, the full data buffer, so the name ends on its last
    // byte with no NUL behind it.
    const std::string filler(251, 'x');
    // "\xFF" stands apart from "COM3" because C is a hex digit and would become part of the
    // escape. The s suffix keeps the embedded NULs, which a plain literal would be cut at.
    const struct {
        const char *what;
        std::vector<fake::RegistryValue> values;
        Names names;
    } cases[] = {
        {"no values", {}, {}},
        {"a port", {Value(Text("COM1"))}, {"COM1"}},
        {"later COM with digits", {Value(Text("Virtual COM Port (COM7)"))}, {"COM7"}},
        {"the name is never searched", {Value(Text("com7"), "COM7"), Value("Port", "COM9")}, {}},
        {"no NUL: searched to the size", {Value("Port"), Value("COM")}, {"COM"}},
        {"256 bytes without NUL", {Value(filler + "COM12", "COM3")}, {"COM12"}},
        {"256 bytes ending in COM", {Value(filler + "xxCOM")}, {"COM"}},
        {"first string only", {Value("Port\0COM5\0\0"s), Value("COM2\0COM5\0\0"s)}, {"COM2"}},
        {"data as bytes", {Value("\x01\0\0\0"s), Value("\xFF" "COM3"), Value("\0COM4"s)}, {"COM3"}},
        {"empty data after a name", {Value(Text("COM1")), Value(""), Value(Text("COM2")), Value("")},
         {"COM1", "COM2"}},
        {"duplicates kept in order", {Value(Text("COM3")), Value(Text("COM1")), Value(Text("COM3"))},
         {"COM3", "COM1", "COM3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const DWORD count = Run(c.values);
        ExpectList(count, c.names);
        // One read more than there are values, the last one meeting the end; values that give no
        // name do not end the walk.
        EXPECT_EQ(fake::registry().reads.size(), c.values.size() + 1);
    }
}

TEST_F(RegistryPortsTest, SkipsAValueTooBigForTheBuffersAndEndsAtAnyOtherFailure)
{
    // The name buffer of 256 must also take a NUL, so 255 characters are the most that fit. Data
    // gets no NUL added and may use all 256 bytes.
    const std::string name_255(255, 'n');
    const std::string name_256(256, 'n');
    const std::string data_256 = std::string(251, 'x') + "COM12";
    // COM12 closes the oversize data, so it would appear in the list if the value were used.
    const std::string data_257 = std::string(252, 'x') + "COM12";
    const struct {
        const char *what;
        std::vector<fake::RegistryValue> values;
        Names names;
        // Shows where the walk ended: a skipped value is followed by the next index, while any
        // other error is the last read. Names found before the error stay, and the list and key
        // are still closed.
        std::vector<DWORD> reads;
    } cases[] = {
        {"name of 255 chars is read", {Value(Text("COM1"), name_255)}, {"COM1"}, {0, 1}},
        {"name of 256 chars is skipped", {Value(Text("COM1"), name_256), Value(Text("COM2"))}, {"COM2"}, {0, 1, 2}},
        {"data of 256 bytes is read", {Value(data_256)}, {"COM12"}, {0, 1}},
        {"data of 257 bytes is skipped", {Value(Text("COM1")), Value(data_257), Value(Text("COM2"))},
         {"COM1", "COM2"}, {0, 1, 2, 3}},
        {"only oversize values", {Value(data_257), Value(Text("COM1"), name_256)}, {}, {0, 1, 2}},
        {"scripted ERROR_MORE_DATA is skipped", {Failing(ERROR_MORE_DATA), Value(Text("COM2"))}, {"COM2"},
         {0, 1, 2}},
        {"another error ends it", {Value(Text("COM1")), Failing(5), Value(Text("COM2"))}, {"COM1"}, {0, 1}},
        {"an early end of items ends it", {Failing(ERROR_NO_MORE_ITEMS), Value(Text("COM2"))}, {}, {0}},
        {"after a skip, an error ends it", {Value(data_257), Failing(6), Value(Text("COM2"))}, {}, {0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const DWORD count = Run(c.values);
        ExpectList(count, c.names);
        EXPECT_EQ(ReadIndexes(), c.reads);
    }
}

TEST_F(RegistryPortsTest, StopsAtTheFullListWithoutReadingMore)
{
    // 818 names of 5 bytes fill 4090 and leave 6. COM10 with its NUL takes those 6 and leaves none
    // for the closing NUL, so it is refused. COM2 would still fit, so its absence shows that the
    // first refusal ends the walk.
    std::vector<fake::RegistryValue> overflow = Values(Text("COM1"), 818);
    overflow.push_back(Value(Text("COM10")));
    overflow.push_back(Value(Text("COM2")));
    // Each case offers more values than are read. 819 x COM1 take 4095 bytes and 1023 x COM take
    // 4092; with 1 or 4 bytes left no further name and closing NUL fit, so the source stops at
    // once.
    const struct {
        const char *what;
        std::vector<fake::RegistryValue> values;
        Names names;
        size_t reads;
    } cases[] = {
        {"819 x COM1", Values(Text("COM1"), 820), Names(819, "COM1"), 819},
        {"1023 x COM", Values(Text("COM"), 1024), Names(1023, "COM"), 1023},
        {"COM10 does not fit", overflow, Names(818, "COM1"), 819},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const DWORD count = Run(c.values);
        ExpectList(count, c.names);
        // For COM10 this is 818 accepted values plus the refused one; in the other cases the last
        // read is the last accepted name, with none made to find the end.
        EXPECT_EQ(fake::registry().reads.size(), c.reads);
        EXPECT_EQ(fake::registry().reads.back().index, c.reads - 1);
    }
}

}  // namespace
