// The refresh over scripted sources: what reaches the list box, in which
// order, and that the region is obtained and released around each refresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_sources.h"
#include "fakes/fake_platform.h"
#include "port_list_checks.h"
#include "ports/port_list.h"
#include "ui/list_refresh.h"

namespace {

class ListRefreshTest : public testing::Test {
protected:
    // gtest builds a new fixture for each test, but the fakes are statics that outlive it, so they
    // are reset here.
    void SetUp() override { Reset(); }

    // Every fake empty, the list box holding an earlier refresh's names:
    // where each test, and each case of a table, starts.
    void Reset()
    {
        fake::Reset();
        // The script is a static of its own, replaced whole so that the calls and regions of an
        // earlier case go too.
        fake::sources() = fake::SourceScript();
        fake::list_box().entries = {"OLD1", "OLD2"};  // what the previous refresh left
    }

    // The closing empty text is in the bytes but not in the count: {"COM1"} gives the 6 bytes
    // "COM1\0\0" and count 1. The recorded calls and regions are left alone, so they add up when a
    // test scripts twice.
    void Script(const Names &names)
    {
        fake::sources().region_bytes = PackedNames(names);
        fake::sources().count = static_cast<DWORD>(names.size());
    }

    // Every region handed out went back exactly once, with its base.
    void ExpectRegionsReleased()
    {
        // Compares addresses and order, so the first region obtained must also be the first freed.
        // Two empty lists are equal as well, which is why tests that need a region check the
        // number of bases themselves.
        EXPECT_EQ(fake::allocator().frees, fake::allocator().bases);
        EXPECT_EQ(fake::allocator().bad_frees, 0);
        EXPECT_EQ(fake::allocator().live, 0);
    }

    std::vector<char *> RegionsHandedOut()
    {
        std::vector<char *> regions;
        for (void *base : fake::allocator().bases) {
            regions.push_back(static_cast<char *>(base));
        }
        return regions;
    }

    std::vector<LPARAM> AddedAddresses()
    {
        std::vector<LPARAM> addresses;
        for (const fake::Message &m : fake::list_box().messages) {
            // The lparam of LB_ADDSTRING is the address of the text, so it shows where the
            // caller's string lay.
            if (m.message == LB_ADDSTRING) {
                addresses.push_back(m.lparam);
            }
        }
        return addresses;
    }

    // Each text was handed over where it lies in the one region, no copy.
    void ExpectAddedFromTheRegion(const Names &names)
    {
        // Guards bases[0] below; a failure here leaves only this helper, and the calling test goes
        // on.
        ASSERT_EQ(fake::allocator().bases.size(), 1u);
        const LPARAM base = reinterpret_cast<LPARAM>(fake::allocator().bases[0]);
        std::vector<LPARAM> expected;
        LPARAM offset = 0;
        for (const std::string &name : names) {
            expected.push_back(base + offset);
            // One more than the length steps over the NUL: COM3, COM1, COM3 are expected at
            // offsets 0, 5 and 10 from the base.
            offset += static_cast<LPARAM>(name.size() + 1);
        }
        EXPECT_EQ(AddedAddresses(), expected);
    }
};

TEST_F(ListRefreshTest, SourceZeroIsTheDeviceSourceEveryOtherValueTheRegistry)
{
    const struct {
        PortSource source;
        const char *called;
    } cases[] = {
        {0, "devices"},  {1, "registry"},          {2, "registry"},
        {0x100, "registry"}, {0x80000000u, "registry"}, {0xFFFFFFFFu, "registry"},
    };
    // 0x100 has a zero low byte and 0x80000000 only its top bit set, so a comparison that looked
    // at part of the value would pick the wrong source.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << c.source);
        Reset();
        Script({"COM1"});
        RefreshPortList(fake::ListBoxWindow(), c.source);
        EXPECT_EQ(fake::sources().calls, std::vector<std::string>{c.called});
        // One region, and the source wrote into it.
        EXPECT_EQ(fake::allocator().bases.size(), 1u);
        // The source must be given the base address itself, not a place further into the region.
        EXPECT_EQ(fake::sources().regions, RegionsHandedOut());
        EXPECT_EQ(fake::list_box().entries, Names{"COM1"});
        ExpectRegionsReleased();
    }
}

TEST_F(ListRefreshTest, EmptiesTheListBeforeObtainingTheRegion)
{
    Script({"COM4"});
    RefreshPortList(fake::ListBoxWindow(), PORT_SOURCE_REGISTRY);
    // Stops the test before the two indexed reads below if fewer calls were logged.
    ASSERT_GE(fake::call_log().size(), 2u);
    EXPECT_EQ(fake::call_log()[0], "SendMessageA");
    EXPECT_EQ(fake::call_log()[1], "VirtualAlloc");
    ASSERT_FALSE(fake::list_box().messages.empty());
    const fake::Message &first = fake::list_box().messages.front();
    EXPECT_EQ(first.window, fake::ListBoxWindow());
    // The reset has to come first because a refresh that gets no region still has to leave the old
    // names gone.
    EXPECT_EQ(first.message, static_cast<UINT>(LB_RESETCONTENT));
    EXPECT_EQ(first.wparam, 0u);
    EXPECT_EQ(first.lparam, 0);
    ASSERT_EQ(fake::allocator().allocations.size(), 1u);
    const fake::Allocation &a = fake::allocator().allocations[0];
    EXPECT_TRUE(a.address_null);
    EXPECT_EQ(a.size, PORT_LIST_CAPACITY);
    // The fake hands out any size; the one the program is built for is stated here.
    EXPECT_EQ(a.size, 4096u) << "the port list region is no longer one page of 4096 bytes";
    EXPECT_EQ(a.type, 0x103000u);
    EXPECT_EQ(a.protect, 4u);
}

TEST_F(ListRefreshTest, NoRegionLeavesTheListEmptyAndCallsNoSource)
{
    // The failure stays set for both refreshes of the loop, so each source value is tried without
    // a region.
    fake::allocator().fail = true;
    Script({"COM1"});
    for (PortSource source : {PORT_SOURCE_DEVICES, PORT_SOURCE_REGISTRY}) {
        RefreshPortList(fake::ListBoxWindow(), source);
    }
    // OLD1 and OLD2 from the fixture are gone, so the list was emptied although nothing could be
    // added.
    EXPECT_TRUE(fake::list_box().entries.empty());
    EXPECT_TRUE(fake::sources().calls.empty());
    // With bad_frees at 0 below, this shows that no release is attempted for a region that was
    // never obtained.
    EXPECT_TRUE(fake::allocator().frees.empty());
    EXPECT_EQ(fake::allocator().bad_frees, 0);
}

TEST_F(ListRefreshTest, CountZeroReadsNoByteOfTheRegion)
{
    fake::allocator().no_access = true;  // any read of the region faults
    // Script({}) would not do here: PackedNames gives one NUL even for no names, and copying it
    // into the inaccessible region would fault in the fake source itself. With region_bytes left
    // empty, nothing is copied.
    fake::sources().count = 0;
    RefreshPortList(fake::ListBoxWindow(), PORT_SOURCE_DEVICES);
    EXPECT_TRUE(fake::list_box().entries.empty());
    EXPECT_EQ(fake::list_box().adds, 0);
    ExpectRegionsReleased();
}

TEST_F(ListRefreshTest, AddsTheNamesInRegionOrderStraightFromTheRegion)
{
    const struct {
        const char *what;
        Names names;
    } cases[] = {
        {"one name", {"COM1"}},
        {"order kept, equal names kept", {"COM3", "COM1", "COM3"}},
        {"bare and long names", {"COM", "COM007", "COM", "COM1234567890"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        Script(c.names);
        RefreshPortList(fake::ListBoxWindow(), PORT_SOURCE_REGISTRY);
        EXPECT_EQ(fake::list_box().entries, c.names);
        // Equal entries alone would also pass if the names were copied first; the addresses rule
        // that out.
        ExpectAddedFromTheRegion(c.names);
        ExpectRegionsReleased();
    }
}

TEST_F(ListRefreshTest, TheLongestListGivesEveryName)
{
    // (4096 - 4) / 4 = 1023 names of 4 bytes each, NUL included. They fill offsets 0 to 4091, the
    // closing NUL is at 4092, and the 3 bytes left cannot hold another name.
    Names names((PORT_LIST_CAPACITY - 4) / 4, "COM");
    Script(names);
    RefreshPortList(fake::ListBoxWindow(), PORT_SOURCE_DEVICES);
    EXPECT_EQ(fake::list_box().entries.size(), 1023u);
    EXPECT_EQ(fake::list_box().entries, names);
    ExpectRegionsReleased();
}

TEST_F(ListRefreshTest, ARefusedEntryDoesNotStopTheWalk)
{
    // The numbers count the adds from 0, so COM1 and COM3 are refused.
    fake::list_box().refuse_adds = {0, 2};
    Script({"COM1", "COM2", "COM3", "COM4"});
    RefreshPortList(fake::ListBoxWindow(), PORT_SOURCE_REGISTRY);
    // Refused adds are counted too: all four names were offered though two were kept.
    EXPECT_EQ(fake::list_box().adds, 4);
    EXPECT_EQ(fake::list_box().entries, (Names{"COM2", "COM4"}));
    ExpectRegionsReleased();
}

TEST_F(ListRefreshTest, TheWalkStopsAtTheRegionsEnd)
{
    // A count beyond the names written: the region past them holds no NUL,
    // so no text may be handed on from there.
    fake::sources().region_bytes = std::string("COM1\0", 5);
    // The scripted bytes lack the closing empty text, so after COM1 neither the count of 50 nor a
    // NUL ends the walk, only the region's size.
    fake::sources().count = 50;
    RefreshPortList(fake::ListBoxWindow(), PORT_SOURCE_REGISTRY);
    EXPECT_EQ(fake::list_box().entries, Names{"COM1"});
    ExpectRegionsReleased();
}

TEST_F(ListRefreshTest, TwoRefreshesLeaveOnlyTheSecondsNames)
{
    Script({"COM1", "COM2"});
    RefreshPortList(fake::ListBoxWindow(), PORT_SOURCE_REGISTRY);
    // Only the bytes and the count are replaced, so the call list checked below still holds the
    // first refresh's "registry".
    Script({"COM7"});
    RefreshPortList(fake::ListBoxWindow(), PORT_SOURCE_DEVICES);
    EXPECT_EQ(fake::list_box().entries, Names{"COM7"});
    EXPECT_EQ(fake::sources().calls, (std::vector<std::string>{"registry", "devices"}));
    EXPECT_EQ(fake::allocator().bases.size(), 2u);
    ExpectRegionsReleased();
}

}  // namespace
