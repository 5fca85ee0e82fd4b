// The device-interface source over the scripted device set: which members
// give a name, what is passed to SetupAPI, and that the set is destroyed.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_platform.h"
#include "ports/device_ports.h"
#include "port_list_checks.h"
#include "ports/port_list.h"

namespace {

using fake::Text;
using std::nullopt;

// Runs EnumDevicePorts over device sets made up by each test and checks both the list it writes
// and the calls it makes. Run puts the members into the fake and hands the fixture's region to the
// source; ExpectList then checks the packed names and the life of the set, and the recorded
// fetches show where the enumeration stopped. The fakes are global, so Reset must come before each
// run, and switches such as keep_buffer_tail must be set between Reset and Run.
fake::Device Member(std::optional<std::string> description, std::optional<std::string> friendly_name)
{
    fake::Device device;
    device.description = std::move(description);
    device.friendly_name = std::move(friendly_name);
    return device;
}

fake::Device Port(const std::string &friendly_name)
{
    // This description has "Com" but no upper-case "COM", so a name found for such a member comes
    // from its friendly name.
    return Member(Text("Communications Port"), Text(friendly_name));
}

std::vector<fake::Device> Ports(const std::string &friendly_name, size_t times)
{
    return std::vector<fake::Device>(times, Port(friendly_name));
}

// The end is excluded: Indexes(0, 3) gives 0, 1, 2.
std::vector<DWORD> Indexes(DWORD first, DWORD end)
{
    std::vector<DWORD> indexes;
    for (DWORD i = first; i < end; ++i) {
        indexes.push_back(i);
    }
    return indexes;
}

class DevicePortsTest : public testing::Test {
protected:
    void SetUp() override { Reset(); }

    // Every fake empty and the region untouched: where each test, and each
    // case of a table, starts.
    void Reset()
    {
        fake::Reset();
        region_.fill(kUntouched);
    }

    DWORD Run(std::vector<fake::Device> members)
    {
        // Replaces only the members; switches already set on the fake stay in force.
        fake::devices().devices = std::move(members);
        return EnumDevicePorts(region_.data());
    }

    // The names packed from offset 0, the closing NUL behind them, every
    // later byte untouched, and the set destroyed once.
    void ExpectList(DWORD count, const Names &names)
    {
        ExpectPackedList(region_.data(), count, names);
        // These counts hold only when the set could be created, so the test of a failed creation
        // makes its own checks.
        EXPECT_EQ(fake::devices().creates, 1);
        EXPECT_EQ(fake::devices().destroys, 1);
        EXPECT_EQ(fake::devices().bad_handle_calls, 0);
        EXPECT_EQ(fake::devices().bad_record_calls, 0);
    }

    // Pairs of member index and property number in the order of the calls, so a test can tell
    // which text was asked for first.
    std::vector<std::pair<DWORD, DWORD>> PropertyReads()
    {
        std::vector<std::pair<DWORD, DWORD>> reads;
        for (const fake::PropertyRead &r : fake::devices().property_reads) {
            reads.emplace_back(r.index, r.property);
        }
        return reads;
    }

    // Has no initial value of its own; Reset fills it, which lets the checks tell written bytes
    // from the rest.
    std::array<char, PORT_LIST_CAPACITY> region_;
};

TEST_F(DevicePortsTest, AsksForThePresentComPortInterfaceDevicesAndBothTexts)
{
    // Member 1 names a port but has no description, so it adds nothing to the list and its
    // friendly name is not asked for.
    const DWORD count = Run({Port("USB Serial Port (COM12)"), Member(nullopt, Text("COM2"))});
    ExpectList(count, {"COM12"});
    const fake::DeviceSet &set = fake::devices();
    EXPECT_EQ(set.class_guid.Data1, 0x86E0D1E0u);
    EXPECT_EQ(set.class_guid.Data2, 0x8089u);
    EXPECT_EQ(set.class_guid.Data3, 0x11D0u);
    EXPECT_EQ(std::vector<BYTE>(set.class_guid.Data4, set.class_guid.Data4 + 8),
              (std::vector<BYTE>{0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}));
    EXPECT_EQ(set.flags, 0x12u);
    EXPECT_TRUE(set.enumerator_null);
    EXPECT_TRUE(set.parent_null);
    // Index 2 is the fetch past the last member, which ends the enumeration.
    EXPECT_EQ(set.fetches, (std::vector<DWORD>{0, 1, 2}));
    // The friendly name is read only after the description was.
    EXPECT_EQ(PropertyReads(), (std::vector<std::pair<DWORD, DWORD>>{{0, 0}, {0, 12}, {1, 0}}));
    for (const fake::PropertyRead &r : set.property_reads) {
        SCOPED_TRACE(testing::Message() << "read of property " << r.property << " of member " << r.index);
        EXPECT_EQ(r.buffer_size, 264u);
        EXPECT_TRUE(r.type_null);
    }
}

TEST_F(DevicePortsTest, NoSetLeavesTheRegionAsItWasAndCallsNothingElse)
{
    fake::devices().create_fails = true;
    EXPECT_EQ(Run({Port("COM1")}), 0u);
    // Not even the closing NUL is written, unlike for a set that opens but has no members.
    ExpectUntouchedFrom(region_.data(), 0);
    EXPECT_EQ(fake::devices().creates, 1);
    EXPECT_TRUE(fake::devices().fetches.empty());
    EXPECT_TRUE(fake::devices().property_reads.empty());
    EXPECT_EQ(fake::devices().destroys, 0);
}

TEST_F(DevicePortsTest, TakesMembersWithBothTextsAndSkipsTheRest)
{
    const std::string long_text(264, 'x');  // 265 bytes with its NUL
    // With its NUL this fills the 264-byte buffer exactly, the longest text that is still
    // accepted.
    const std::string fitting_text(263, 'x');
    // A member that cannot be fetched ends the enumeration, while one that lacks a text is only
    // skipped.
    fake::Device unfetchable = Port("COM5");
    unfetchable.fetch_fails = true;
    const struct {
        const char *what;
        std::vector<fake::Device> members;
        Names names;
        // Includes the failing fetch that ends the set, so a single port takes 2.
        size_t fetches;
    } cases[] = {
        {"no member", {}, {}, 1},
        {"member 0 cannot be fetched", {unfetchable, Port("COM1")}, {}, 1},
        {"a port", {Port("Communications Port (COM1)")}, {"COM1"}, 2},
        {"later COM with digits", {Port("STMicroelectronics Virtual COM Port (COM7)")}, {"COM7"}, 2},
        {"bare COM", {Port("Virtual COM Port")}, {"COM"}, 2},
        {"friendly name without NUL", {Member(Text("d"), std::string("Port COM"))}, {"COM"}, 2},
        {"no description", {Member(nullopt, Text("COM1")), Port("COM2")}, {"COM2"}, 3},
        {"no friendly name", {Member(Text("COM1"), nullopt), Port("COM2")}, {"COM2"}, 3},
        {"description of 265 bytes", {Member(Text(long_text), Text("COM1")), Port("COM2")}, {"COM2"}, 3},
        {"description of 264 bytes", {Member(Text(fitting_text), Text("COM1")), Port("COM2")}, {"COM1", "COM2"}, 3},
        {"friendly name of 265 bytes", {Member(Text("d"), Text("COM1" + long_text.substr(4))), Port("COM2")}, {"COM2"}, 3},
        {"only the description holds COM", {Member(Text("COM1"), Text("Printer")), Port("COM2")}, {"COM2"}, 3},
        {"no upper-case COM", {Port("com4 Com5 (LPT1)"), Port("COM2")}, {"COM2"}, 3},
        {"duplicates kept in order", {Port("COM3"), Port("COM1"), Port("COM3")}, {"COM3", "COM1", "COM3"}, 4},
        {"a later fetch failing ends it", {Port("COM1"), unfetchable, Port("COM2")}, {"COM1"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const DWORD count = Run(c.members);
        ExpectList(count, c.names);
        EXPECT_EQ(fake::devices().fetches, Indexes(0, static_cast<DWORD>(c.fetches)));
    }
}

TEST_F(DevicePortsTest, FriendlyNameEndsWithinTheBytesItsReadStored)
{
    // The description is read into the same buffer first; what it leaves
    // behind a shorter friendly name must not be searched.
    const std::string tail_name = "COM9" + std::string(260, '9');  // 264 bytes, no NUL
    // Each short name is paired with a description whose leftovers would change the result.
    // COM12345 is stored first, COM1 then overwrites 4 bytes, and 2345 stays behind it; a search
    // past those 4 bytes would return COM12345.
    const struct {
        const char *what;
        std::string description;
        std::string friendly_name;
        Names names;
    } cases[] = {
        {"digits behind, no NUL", Text("COM12345"), "COM1", {"COM1"}},
        {"digits behind a bare COM", Text("xxx77"), "COM", {"COM"}},
        {"a port behind, no NUL", Text("PortCOM5"), "Port", {}},
        {"a port behind the NUL", Text("PortxCOM8"), Text("Port"), {}},
        {"digits behind the NUL", Text("COMx5"), Text("COM"), {"COM"}},
        {"the whole buffer, no NUL", Text("d"), tail_name, {tail_name}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        fake::devices().keep_buffer_tail = true;
        const DWORD count = Run({Member(c.description, c.friendly_name)});
        ExpectList(count, c.names);
    }
}

TEST_F(DevicePortsTest, StopsAtTheFullListWithoutFetchingMore)
{
    // 818 names of 5 bytes take 4090 of the region's 4096 bytes. A name must be smaller, NUL
    // included, than the 6 bytes left, so COM10 with 6 is refused. COM2 with 5 would fit, but the
    // first refusal ends the run.
    std::vector<fake::Device> overflow = Ports("(COM1)", 818);
    overflow.push_back(Port("(COM10)"));
    overflow.push_back(Port("COM2"));
    // 819 x COM1 takes 4095 bytes and leaves 1; 1023 x COM takes 4092 and leaves 4. Both are under
    // the 5 bytes the source needs to go on, so the spare members are not fetched.
    const struct {
        const char *what;
        std::vector<fake::Device> members;
        Names names;
        size_t fetches;
    } cases[] = {
        {"819 x COM1", Ports("COM1", 820), Names(819, "COM1"), 819},
        {"1023 x COM", Ports("Virtual COM Port", 1024), Names(1023, "COM"), 1023},
        {"COM10 does not fit", overflow, Names(818, "COM1"), 819},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const DWORD count = Run(c.members);
        ExpectList(count, c.names);
        EXPECT_EQ(fake::devices().fetches, Indexes(0, static_cast<DWORD>(c.fetches)));
        // Both texts are read before a name is tried, so the refused COM10 counts with two reads
        // as well.
        EXPECT_EQ(fake::devices().property_reads.size(), 2 * c.fetches);
    }
}

}  // namespace
