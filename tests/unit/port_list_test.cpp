// The port name search and the writer's capacity rule, on their own.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "port_list_checks.h"
#include "ports/port_list.h"

namespace {

using namespace std::string_literals;

struct Found {
    std::string name;
    size_t position;
};

// Searches exactly `size` bytes held in a heap block of exactly `storage`
// bytes, so a read past the block trips the address sanitizer.
std::optional<Found> Extract(const std::string &storage, DWORD size)
{
    std::unique_ptr<char[]> block(new char[storage.size()]);
    std::memcpy(block.get(), storage.data(), storage.size());
    const char *name = nullptr;
    const DWORD length = ExtractPortName(block.get(), size, &name);
    if (length == 0) {
        return std::nullopt;
    }
    EXPECT_GE(name, block.get());
    EXPECT_LE(name + length, block.get() + size);
    return Found{std::string(name, length), static_cast<size_t>(name - block.get())};
}

std::optional<Found> Extract(const std::string &text) { return Extract(text, static_cast<DWORD>(text.size())); }

std::optional<std::string> NameOf(const std::optional<Found> &found)
{
    return found ? std::optional<std::string>(found->name) : std::nullopt;
}

TEST(ExtractPortNameTest, FirstComWithDigitsElseFirstBareCom)
{
    const struct {
        std::string text;
        std::optional<std::string> name;
        size_t position;
    } cases[] = {
        {"Communications Port (COM1)", "COM1", 21},
        {"USB Serial Port (COM12)", "COM12", 17},
        {"COMMUNICATIONS PORT (COM3)", "COM3", 21},
        {"STMicroelectronics Virtual COM Port (COM7)", "COM7", 37},
        {"xCOM12COM3", "COM12", 1},
        {"COMCOM3", "COM3", 3},
        {"COM COM5 COM6", "COM5", 4},
        {"CCOM12", "COM12", 1},
        {"COCOM7", "COM7", 2},
        {"CCOCOM9", "COM9", 3},
        {"COM007x", "COM007", 0},
        {"COM1234567890", "COM1234567890", 0},
        {"COM/ COM: COM09", "COM09", 10},  // '/' and ':' border the digits
        // No "COM" with a digit: the first bare one.
        {"COM 5", "COM", 0},
        {"Virtual COM Port", "COM", 8},
        {"xCOM yCOM", "COM", 1},
        {"COM\xB9", "COM", 0},
        {"COM\xB9" "1", "COM", 0},
        {"COM", "COM", 0},
        {"Port COM", "COM", 5},
        // Upper case only, and a whole "COM".
        {"com4", std::nullopt, 0},
        {"Com4", std::nullopt, 0},
        {"cOM4 CoM5 COm6", std::nullopt, 0},
        {"ECP Printer Port (LPT1)", std::nullopt, 0},
        {"CO", std::nullopt, 0},
        {"C", std::nullopt, 0},
        {"C O M1", std::nullopt, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const std::optional<Found> found = Extract(c.text);
        EXPECT_EQ(NameOf(found), c.name);
        if (found && c.name) {
            EXPECT_EQ(found->position, c.position);
        }
    }
}

TEST(ExtractPortNameTest, TextEndsAtItsFirstNulOrAtItsSize)
{
    const struct {
        std::string storage;
        DWORD size;
        std::optional<std::string> name;
    } cases[] = {
        // No NUL: searched to the size and not a byte further.
        {"COM42", 5, "COM42"},
        {"COM12", 4, "COM1"},
        {"COM12", 3, "COM"},
        {"COM12", 2, std::nullopt},
        {"xCOM", 3, std::nullopt},
        {"PortCOM9COM9", 4, std::nullopt},
        {"COMCOM9", 3, "COM"},
        {"", 0, std::nullopt},
        {"COM9", 0, std::nullopt},
        // Nothing after the first NUL counts, not even as digits.
        {"COM\0" "12"s, 6, "COM"},
        {"COM\0COM5"s, 8, "COM"},
        {"Port\0COM3"s, 9, std::nullopt},
        {"x\0COM1"s, 6, std::nullopt},
        {"\0COM1"s, 5, std::nullopt},
        {"C\0OM1"s, 5, std::nullopt},
        {"CO\0M1"s, 5, std::nullopt},
        {"COM7\0\0"s, 6, "COM7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.storage.substr(0, c.size)) + " /" + std::to_string(c.size));
        EXPECT_EQ(NameOf(Extract(c.storage, c.size)), c.name);
    }
}

class PortListWriterTest : public testing::Test {
protected:
    void SetUp() override { Reset(); }

    // Every fake empty, the region untouched and a writer begun on it: where
    // each test, and each case of a table, starts.
    void Reset()
    {
        fake::Reset();
        region_.fill(kUntouched);
        BeginPortList(&writer_, region_.data());
    }

    // Offers the names one by one as a source does, stopping at the first false.
    std::vector<bool> Offer(const std::vector<std::string> &names)
    {
        std::vector<bool> results;
        for (const std::string &name : names) {
            results.push_back(AppendPortName(&writer_, name.data(), static_cast<DWORD>(name.size())));
            if (!results.back()) {
                break;
            }
        }
        return results;
    }

    // The accepted names packed from offset 0, the closing NUL behind them,
    // and every byte after it as it was.
    void ExpectRegion(const Names &accepted, DWORD count) { ExpectPackedList(region_.data(), count, accepted); }

    std::array<char, PORT_LIST_CAPACITY> region_;
    PortListWriter writer_;
};

TEST_F(PortListWriterTest, SettingUpWritesNothingAndAnEmptyListIsOneNul)
{
    ExpectUntouchedFrom(region_.data(), 0);
    EXPECT_EQ(ClosePortList(&writer_), 0u);
    ExpectRegion({}, 0);
}

TEST_F(PortListWriterTest, AppendsOnlyTheNamesBytesAndANul)
{
    // The name is handed on as a view into a longer text.
    const std::string text = "USB Serial Port (COM12) COM9";
    const char *name = nullptr;
    const DWORD length = ExtractPortName(text.data(), static_cast<DWORD>(text.size()), &name);
    ASSERT_EQ(length, 5u);
    EXPECT_TRUE(AppendPortName(&writer_, name, length));
    EXPECT_TRUE(AppendPortName(&writer_, "COM3", 4));
    EXPECT_TRUE(AppendPortName(&writer_, "COM3", 4));
    EXPECT_TRUE(AppendPortName(&writer_, "COM", 3));
    ExpectRegion({"COM12", "COM3", "COM3", "COM"}, ClosePortList(&writer_));
}

TEST_F(PortListWriterTest, StopsWhenANameDoesNotFitOrLessThanFiveBytesRemain)
{
    const auto repeat = [](const std::string &name, size_t times) { return std::vector<std::string>(times, name); };
    const auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto digits = [](size_t n) { return "COM" + std::string(n, '7'); };
    const struct {
        const char *what;
        std::vector<std::string> offered;
        size_t accepted;   // names written
        size_t results;    // appends made until the first false
        DWORD closing;     // offset of the closing NUL
    } cases[] = {
        {"819 x COM1 end on the last byte", join(repeat("COM1", 819), {"COM2"}), 819, 819, 4095},
        {"1023 x COM leave 4 bytes", join(repeat("COM", 1023), {"COM"}), 1023, 1023, 4092},
        {"COM10 needs 6 of 6 left", join(repeat("COM1", 818), {"COM10", "COM"}), 818, 819, 818 * 5},
        {"COM still fits in 6 left", join(repeat("COM1", 818), {"COM", "COM"}), 819, 819, 4094},
        {"5 left goes on", {digits(4087), "COM"}, 2, 2, 4095},
        {"4 left stops", {digits(4088), "COM"}, 1, 1, 4092},
        {"one name of 4095 bytes", {digits(4091), "COM"}, 1, 1, 4095},
        {"one name of 4096 bytes", {digits(4092), "COM"}, 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        // Offer stops at the first refusal: every append but the last was
        // accepted.
        const std::vector<bool> results = Offer(c.offered);
        EXPECT_EQ(results.size(), c.results) << "appends made up to the first refused one";
        EXPECT_TRUE(!results.empty() && !results.back()) << "no append was refused";
        const std::vector<std::string> accepted(c.offered.begin(), c.offered.begin() + c.accepted);
        ExpectRegion(accepted, ClosePortList(&writer_));
        EXPECT_EQ(region_[c.closing], '\0');
    }
}

}  // namespace
