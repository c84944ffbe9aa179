// The version table and the provider path: parsing, ordering, keeping the
// highest versions, composing the path. Allocations and the lead-byte test
// are watched and steered through the seam.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_path.h"
#include "runtime_api.h"
#include "version_table.h"
#include "pelmora.h"
#include "support/seam_recorder.h"

using namespace pelmora;

namespace {

struct Version {
    int major, minor, patch;
};

std::vector<int> Indices(const VersionTable &table)
{
    std::vector<int> indices;
    for (const VersionEntry &row : table.rows)
        indices.push_back(row.subKeyIndex);
    return indices;
}

// A table whose rows hold these versions at enumeration indices 0, 1, ...;
// the rest empty.
VersionTable TableOf(const std::vector<Version> &versions)
{
    VersionTable table;
    std::memset(&table, 0x5A, sizeof table);
    ClearVersionTable(table);
    for (size_t i = 0; i < versions.size(); ++i)
        table.rows[i] = {versions[i].major, versions[i].minor, versions[i].patch,
                         static_cast<int>(i)};
    return table;
}

TEST(ClearVersionTable, ZeroesEveryFieldOfEveryRow)
{
    VersionTable table;
    std::memset(&table, 0xA5, sizeof table);
    ClearVersionTable(table);
    for (const VersionEntry &row : table.rows) {
        EXPECT_EQ(row.major, 0);
        EXPECT_EQ(row.minor, 0);
        EXPECT_EQ(row.patch, 0);
        EXPECT_EQ(row.subKeyIndex, 0);
    }
}

TEST(ParseVersionName, ReadsUpToThreeNumbersFromThePieces)
{
    const struct {
        const char *name;
        Version expected;
    } cases[] = {
        {"3.1.4", {3, 1, 4}},
        {"12", {12, 0, 0}},
        {"7.x", {7, 0, 0}},
        {"8.5b.2", {8, 5, 2}},
        // The major number comes from the start of the whole name, minor
        // and patch from the second and third non-empty pieces.
        {".5.2", {0, 2, 0}},
        {"..5.2.9", {0, 2, 9}},
        {"1..2", {1, 2, 0}},
        {"1.2.", {1, 2, 0}},
        {"1.2.3.4", {1, 2, 3}},
        {"beta", {0, 0, 0}},
        {"", {0, 0, 0}},
        {".", {0, 0, 0}},
        {"...", {0, 0, 0}},
        // strtol in base 10: white space and a sign before the digits,
        // nothing between the sign and them, no base prefix.
        {" 4. 5.\t6", {4, 5, 6}},
        {"\n\v\f\r9", {9, 0, 0}},
        {"+3.-1.+2", {3, -1, 2}},
        {"-2.0", {-2, 0, 0}},
        {"- 5.1", {0, 1, 0}},
        {"-.3", {0, 3, 0}},
        {"0x10.2", {0, 2, 0}},
        {"010.08", {10, 8, 0}},
        {"\xA0" "5.1", {0, 1, 0}},  // a high byte is no white space
        // Numbers beyond 32 bits saturate as strtol's do with a 32-bit long.
        {"2147483647.2147483647", {INT_MAX, INT_MAX, 0}},
        {"2147483648.1", {INT_MAX, 1, 0}},
        {"99999999999999999999999.1.1", {INT_MAX, 1, 1}},
        {"-2147483648.0.-2147483648", {INT_MIN, 0, INT_MIN}},
        {"-2147483649.1.-99999999999999999999", {INT_MIN, 1, INT_MIN}},
        {"1.4294967296.4294967295", {1, INT_MAX, INT_MAX}},
    };
    SeamRecorder rec;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        const std::string before = c.name;
        VersionEntry row = {0, 0, 0, 42};
        rec.calls.clear();
        EXPECT_EQ(ParseVersionName(c.name, row), 0);
        EXPECT_EQ(row.major, c.expected.major);
        EXPECT_EQ(row.minor, c.expected.minor);
        EXPECT_EQ(row.patch, c.expected.patch);
        EXPECT_EQ(row.subKeyIndex, 42);
        EXPECT_EQ(before, c.name);
        // The pieces are cut from a copy of the name, freed at once.
        ASSERT_EQ(rec.Count(SeamFunction::Allocate), 1u);
        EXPECT_EQ(rec.calls.front().bytes, std::strlen(c.name) + 1);
        EXPECT_EQ(rec.OutstandingBlocks(), 0);
    }
}

TEST(ParseVersionName, MissingPiecesKeepWhatTheRowHeld)
{
    SeamRecorder rec;
    VersionEntry row = {70, 71, 72, 73};
    EXPECT_EQ(ParseVersionName("5", row), 0);
    EXPECT_EQ(row.major, 5);
    EXPECT_EQ(row.minor, 71);
    EXPECT_EQ(row.patch, 72);
    EXPECT_EQ(ParseVersionName(".6", row), 0);  // no major number: that one is always written
    EXPECT_EQ(row.major, 0);
    EXPECT_EQ(row.minor, 71);
    EXPECT_EQ(row.patch, 72);
}

TEST(ParseVersionName, WithoutMemoryForTheCopyItIsOutOfMemoryAndTheNumbersAreZero)
{
    SeamRecorder rec;
    rec.shouldFail = [](const SeamCall &c) { return c.function == SeamFunction::Allocate; };
    VersionEntry row = {70, 71, 72, 73};
    EXPECT_EQ(ParseVersionName("3.1.4", row), StatusOutOfMemory);
    EXPECT_EQ(row.major, 0);
    EXPECT_EQ(row.minor, 0);
    EXPECT_EQ(row.patch, 0);
    EXPECT_EQ(row.subKeyIndex, 73);
    EXPECT_EQ(rec.Count(SeamFunction::Release), 0u);
}

TEST(SortVersionTable, OrdersFromTheHighestVersionDown)
{
    const struct {
        const char *name;
        std::vector<Version> versions;  // at indices 0, 1, ...; then empty rows
        std::vector<int> expected;      // subKeyIndex of each row after the sort
    } cases[] = {
        {"all empty", {}, std::vector<int>(16, 0)},
        {"three", {{9, 5, 1}, {10, 0, 0}, {10, 0, 2}}, {2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"minor and patch decide in turn",
         {{1, 2, 3}, {1, 3, 0}, {1, 2, 4}, {2, 0, 0}, {1, 2, 3}},
         {3, 1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Equal rows keep their order: the earlier enumeration is tried first.
        {"ties keep enumeration order",
         {{10, 0, 0}, {4, 0, 0}, {10, 0, 0}, {10, 0, 0}},
         {0, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Empty rows come after every positive major, negative majors after
        // the empty rows; a zero major with a minor sits just above them.
        {"empty, zero and negative rows",
         {{-1, 5, 0}, {0, 2, 0}, {3, 0, 0}, {-7, 0, 0}, {0, 0, 1}},
         {2, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
        {"sixteen ascending: the worst case still ends sorted",
         {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {6, 0, 0}, {7, 0, 0}, {8, 0, 0},
          {9, 0, 0}, {10, 0, 0}, {11, 0, 0}, {12, 0, 0}, {13, 0, 0}, {14, 0, 0}, {15, 0, 0},
          {16, 0, 0}},
         {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
        {"signed comparison at the extremes",
         {{INT_MIN, 0, 0}, {INT_MAX, INT_MIN, 0}, {INT_MAX, INT_MAX, INT_MIN}, {1, 0, 0}},
         {2, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VersionTable table = TableOf(c.versions);
        VersionTable before = table;
        SortVersionTable(table);
        EXPECT_EQ(Indices(table), c.expected);
        // Every row moved whole: its numbers still belong to its index.
        for (const VersionEntry &row : table.rows) {
            bool found = false;
            for (const VersionEntry &old : before.rows)
                found |= std::memcmp(&old, &row, sizeof row) == 0;
            EXPECT_TRUE(found) << "row of index " << row.subKeyIndex;
        }
    }
}

TEST(KeepHigherVersion, AHigherEntryReplacesTheLowestAndTheOrderStays)
{
    auto sixteen = [](std::vector<Version> head) {
        while (head.size() < 16)
            head.push_back({5, 0, 0});
        return head;
    };
    const struct {
        const char *name;
        std::vector<Version> table;  // at indices 0..15
        Version entry;               // at index 16
        std::vector<int> expected;   // subKeyIndex of each row afterwards
    } cases[] = {
        {"lowest in the middle leaves",
         sixteen({{7, 0, 0}, {7, 0, 0}, {1, 2, 3}}), {6, 0, 0},
         {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"of equal lowest rows the last enumerated leaves",
         sixteen({}), {5, 0, 1},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16}},
        {"an entry equal to the lowest stays out",
         sixteen({}), {5, 0, 0},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"a lower entry stays out",
         sixteen({}), {4, 9, 9},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"a named version beats a row without a major number",
         sixteen({{0, 0, 0}, {-3, 0, 0}}), {0, 0, 1},
         {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VersionTable table = TableOf(c.table);
        VersionEntry entry = {c.entry.major, c.entry.minor, c.entry.patch, 16};
        KeepHigherVersion(table, entry);
        EXPECT_EQ(Indices(table), c.expected);
    }
}

TEST(KeepHigherVersion, TheSixteenHighestOfManyInAnyOrderAreKept)
{
    // Forty subkeys 1.0 .. 40.0, listed highest first, lowest first and
    // interleaved: the table ends with 40.0 .. 25.0 whatever the order.
    const std::vector<std::vector<int>> orders = {
        [] { std::vector<int> v; for (int i = 40; i >= 1; --i) v.push_back(i); return v; }(),
        [] { std::vector<int> v; for (int i = 1; i <= 40; ++i) v.push_back(i); return v; }(),
        [] { std::vector<int> v; for (int i = 1; i <= 20; ++i) { v.push_back(i); v.push_back(41 - i); } return v; }(),
    };
    for (const auto &order : orders) {
        VersionTable table;
        ClearVersionTable(table);
        for (size_t i = 0; i < order.size(); ++i) {
            VersionEntry entry = {order[i], 0, 0, static_cast<int>(i)};
            if (i < 16)
                table.rows[i] = entry;
            else
                KeepHigherVersion(table, entry);
        }
        SortVersionTable(table);
        for (int row = 0; row < 16; ++row)
            EXPECT_EQ(table.rows[row].major, 40 - row) << "first subkey " << order.front();
    }
}

class ComposeProviderPathTest : public testing::Test {
protected:
    SeamRecorder rec;
    char sentinel_[1] = {0};
    char *path_ = sentinel_;
    void TearDown() override
    {
        if (path_ != sentinel_)
            g_runtimeApi.Release(path_);
        EXPECT_EQ(rec.OutstandingBlocks(), 0);
    }
};

TEST_F(ComposeProviderPathTest, AppendsTheFileNameWithOneSeparator)
{
    // Code page 932: 0x95 0x5C is one character whose second byte is a
    // backslash. The lead-byte answers are code page 932's, from the test,
    // not the system.
    rec.leadByte = [](unsigned int byte) {
        return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC) ? 1 : 0;
    };
    const struct {
        const char *name;
        std::string text;
        size_t limit;
        std::string expected;
        std::vector<unsigned int> leadTests;  // bytes asked about
        size_t allocated;  // the text's length + 13, whichever suffix follows
    } cases[] = {
        {"folder", "C:\\Run", 7, "C:\\Run\\gaverth.dll", {}, 19},
        {"folder with separator", "C:\\Run\\", 8, "C:\\Run\\gaverth.dll", {'n'}, 20},
        {"lone backslash", "\\", 2, "\\gaverth.dll", {}, 14},
        {"double-byte character ending in 0x5C", "C:\\\x95\x5C", 6,
         "C:\\\x95\x5C\\gaverth.dll", {0x95, '\\'}, 18},
        // 0x9F is a lead byte too, but here the second byte of 0x88 0x9F:
        // the final backslash is a separator of its own.
        {"double-byte character whose second byte looks like a lead byte, then a separator",
         "C:\\\x88\x9F\\", 7, "C:\\\x88\x9F\\gaverth.dll", {0x9F, 0x88, '\\'}, 19},
        {"the same character, then 0x95 0x5C", "C:\\\x88\x9F\x95\x5C", 8,
         "C:\\\x88\x9F\x95\x5C\\gaverth.dll", {0x95, 0x9F, 0x88, '\\'}, 20},
        {"0x5C after a single-byte character", "C:\\A\x5C", 6, "C:\\A\\gaverth.dll", {'A'}, 18},
        {"double-byte character then a separator", "C:\\\x95\x5C\\", 7,
         "C:\\\x95\x5C\\gaverth.dll", {0x5C}, 19},
        // The text ends at its first zero or at the limit, whichever is first.
        {"zero inside the limit", std::string("C:\\A\0junk", 9), 9, "C:\\A\\gaverth.dll", {}, 17},
        {"no zero within the limit", "C:\\Run\\more", 6, "C:\\Run\\gaverth.dll", {}, 19},
        {"260 bytes without a zero", std::string(259, 'a') + "\\", 260,
         std::string(259, 'a') + "\\gaverth.dll", {'a'}, 273},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec.calls.clear();
        char *path = sentinel_;
        ASSERT_EQ(ComposeProviderPath(c.text.data(), c.limit, &path), 0);
        ASSERT_NE(path, sentinel_);
        EXPECT_EQ(std::string(path), c.expected);
        std::vector<unsigned int> asked;
        std::vector<size_t> allocated;
        for (const SeamCall &call : rec.calls) {
            if (call.function == SeamFunction::LeadByte)
                asked.push_back(call.byte);
            if (call.function == SeamFunction::Allocate)
                allocated.push_back(call.bytes);
        }
        EXPECT_EQ(asked, c.leadTests);
        EXPECT_EQ(allocated, std::vector<size_t>{c.allocated});
        g_runtimeApi.Release(path);
    }
}

TEST_F(ComposeProviderPathTest, NullOrEmptyTextYieldsNoPathAndAllocatesNothing)
{
    const struct {
        const char *name;
        const char *text;
        size_t limit;
    } cases[] = {
        {"null", nullptr, 260},
        {"empty", "", 260},
        {"zero limit", "C:\\Run", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComposeProviderPath(c.text, c.limit, &path_), 0);
        EXPECT_EQ(path_, sentinel_);
    }
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(ComposeProviderPathTest, FailedAllocationIsOutOfMemoryAndLeavesThePath)
{
    rec.shouldFail = [](const SeamCall &c) { return c.function == SeamFunction::Allocate; };
    EXPECT_EQ(ComposeProviderPath("C:\\Run", 7, &path_), StatusOutOfMemory);
    EXPECT_EQ(path_, sentinel_);
}


TEST(IsAbsolutePath, ADriveWithASeparatorOrAUncPathIsAbsolute)
{
    const struct {
        const char *path;
        bool absolute;
    } cases[] = {
        {"C:\\Run\\gaverth.dll", true},
        {"z:/Run/gaverth.dll", true},
        {"\\\\server\\share\\gaverth.dll", true},
        {"//server/share/gaverth.dll", true},
        {"C:Run\\gaverth.dll", false},  // relative to the drive's current folder
        {"\\Run\\gaverth.dll", false},  // relative to the current drive
        {"Run\\gaverth.dll", false},
        {"1:\\Run\\gaverth.dll", false},
        {"\\gaverth.dll", false},
        {"C:", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
}

}  // namespace
