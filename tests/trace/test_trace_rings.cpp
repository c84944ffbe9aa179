// The side file a tracing process leaves when it dies: its rings' lines are
// written to the trace file once, whatever point a flush had reached. Each
// case is a trace file and a side file as a process killed at that point
// leaves them.
#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "trace_file.h"
#include "trace_rings.h"

namespace {

namespace rings = pelmora::trace_rings;
using pelmora::kTraceRingBytes;

std::string TempPath(const char *name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + name;
}

std::string Read(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream all;
    all << file.rdbuf();
    return all.str();
}

void Write(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool Exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// This process's id with a creation time it does not have: a process that
// is gone, whose id a later one got.
rings::ProcessId Gone() { return rings::ProcessId{GetCurrentProcessId(), 1, 0}; }

// A side file of one ring holding `lines` from position `tail` on, and a
// flush record.
struct Side {
    std::uint32_t magic = rings::kMagic;
    std::uint32_t tail = 0;
    std::uint32_t extra = 0;  // added to head: past the ring's size is damage
    bool flushing = false;
    std::uint64_t from = 0, end = 0;
    bool pending = false;
};

std::string SideBytes(const Side &side, const std::string &lines)
{
    std::string bytes(rings::kRingsAt + kTraceRingBytes, '\0');
    rings::SideHeader header{};
    header.magic = side.magic;
    header.version = rings::kVersion;
    header.ringBytes = kTraceRingBytes;
    header.maxRings = rings::kMaxRings;
    header.rings = 1;
    header.flushing = side.flushing;
    header.flushFrom = static_cast<LONG64>(side.from);
    header.flushEnd = static_cast<LONG64>(side.end);
    header.processes[0] = Gone();
    std::memcpy(&bytes[0], &header, sizeof header);
    rings::RingHeader ring{};
    const std::uint32_t head = side.tail + static_cast<std::uint32_t>(lines.size()) + side.extra;
    ring.head = static_cast<LONG>(head);
    ring.tail = static_cast<LONG>(side.tail);
    ring.pending = side.pending;
    ring.pendingTail = static_cast<LONG>(head);
    ring.owner = Gone();
    ring.thread = 1;
    std::memcpy(&bytes[rings::kRingHeadersAt], &ring, sizeof ring);
    for (size_t i = 0; i < lines.size(); ++i)
        bytes[rings::kRingsAt + (side.tail + i) % kTraceRingBytes] = lines[i];
    return bytes;
}

TEST(TraceRings, TheLinesADeadProcessLeftAreWrittenOnceWhereverItsFlushStopped)
{
    const std::string path = TempPath("pelmora-trace-rings.log");
    const std::string sidePath = path + pelmora::kTraceRingsSuffix;
    const std::string ring = "B\r\nC\r\n";
    const std::string all = "A\r\n" + ring;
    const struct {
        const char *what;
        std::string trace;  // as the dead process left it
        Side side;
        std::string expected;
        bool sideStays;
    } cases[] = {
        {"no flush under way", "A\r\n", {}, all, false},
        {"a flush recorded, nothing written yet", "A\r\n",
         {.flushing = true, .from = 3, .end = 9, .pending = true}, all, false},
        {"a flush cut short in the middle of a line", "A\r\nB\r\nC",
         {.flushing = true, .from = 3, .end = 9, .pending = true}, all, false},
        {"a flush written whole, its ring not yet moved on", all,
         {.flushing = true, .from = 3, .end = 9, .pending = true}, all, false},
        {"lines across the ring's end", "A\r\n", {.tail = kTraceRingBytes - 4}, all, false},
        {"positions that wrap around 2^32", "A\r\n", {.tail = 0xFFFFFFFEu}, all, false},
        // Damage: nothing is trusted that points outside what was written.
        {"a flush record that ends before it starts", "A\r\n",
         {.flushing = true, .from = 9, .end = 3, .pending = true}, all, false},
        {"a ring holding more than its size", "A\r\n", {.extra = kTraceRingBytes}, "A\r\n", false},
        {"a side file of something else", "A\r\n", {.magic = 0x12345678}, "A\r\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Write(path, c.trace);
        Write(sidePath, SideBytes(c.side, ring));
        EXPECT_TRUE(pelmora::FlushLeftTraceLines(path.c_str()));
        EXPECT_EQ(Read(path), c.expected);
        EXPECT_EQ(Exists(sidePath), c.sideStays);
        // Done once: a second reader finds nothing left to write.
        EXPECT_TRUE(pelmora::FlushLeftTraceLines(path.c_str()));
        EXPECT_EQ(Read(path), c.expected);
        DeleteFileA(sidePath.c_str());
    }
    DeleteFileA(path.c_str());
}

TEST(TraceRings, ALineAppendedFromOutsideIsWholeAfterWhateverWasLeft)
{
    const std::string path = TempPath("pelmora-trace-outside.log");
    const std::string sidePath = path + pelmora::kTraceRingsSuffix;
    const struct {
        const char *what;
        std::string trace;
        bool side;  // a side file with a flush cut short after "A\r\n"
        std::string expected;
    } cases[] = {
        {"a file of whole lines", "A\r\n", false, "A\r\nL\r\n"},
        {"a file that ends inside a line", "A\r\nB", false, "A\r\nB\r\nL\r\n"},
        {"a dead process's flush cut short", "A\r\nB\r\nC", true, "A\r\nB\r\nC\r\nL\r\n"},
        {"no file yet", "", false, "L\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileA(path.c_str());
        if (!c.trace.empty())
            Write(path, c.trace);
        if (c.side)
            Write(sidePath, SideBytes({.flushing = true, .from = 3, .end = 9, .pending = true},
                                      "B\r\nC\r\n"));
        EXPECT_TRUE(pelmora::AppendTraceLineTo(path.c_str(), "L\r\n", 3));
        EXPECT_EQ(Read(path), c.expected);
        EXPECT_FALSE(Exists(sidePath));
    }
    DeleteFileA(path.c_str());
}

}  // namespace
