// The records a traced call leaves in its ring, and the lines made of them:
// every field's edges as text, records as a process that died leaves them
// in a side file, and calls whose records wrap around their ring.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora.h"
#include "support/wine_env.h"
#include "trace.h"
#include "trace/trace_lines.h"
#include "trace_file.h"
#include "trace_line.h"
#include "trace_record.h"
#include "trace_rings.h"

namespace {

namespace rings = pelmora::trace_rings;
using pelmora::kTraceRingBytes;
using pelmora::TraceClock;
using pelmora::TraceOp;
using pelmora::TraceRecord;

std::string TempPath(const char *name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + name;
}

bool Exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void Write(const std::string &path, const std::string &bytes)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(written, bytes.size());
}

// The clock of the records below: a reading at 2027-01-03 12:34:56.000 UTC
// and a rate of a billion counts a second.
constexpr std::uint64_t kClockUtc = 134434532960000000ull;
constexpr std::uint64_t kClockCount = 5000000000ull;
constexpr TraceClock kClock{kClockUtc, kClockCount, 1000000000ull};

// The local time text of a UTC file time, as the system converts it.
std::string LocalText(std::uint64_t utc)
{
    FILETIME universal{static_cast<DWORD>(utc), static_cast<DWORD>(utc >> 32)}, local;
    SYSTEMTIME t;
    FileTimeToLocalFileTime(&universal, &local);
    FileTimeToSystemTime(&local, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

TraceRecord Record(TraceOp op, std::int32_t device, std::uint32_t offset, std::int32_t result,
                   std::uint64_t bits, bool hasValue = true)
{
    TraceRecord record{};
    record.mark = pelmora::kRecordMark;
    record.op = static_cast<std::uint8_t>(op);
    record.flags = hasValue ? pelmora::kRecordHasValue : 0;
    record.thread = 77;
    record.count = kClockCount + 1500000;  // 1.5 ms after the reading
    record.device = device;
    record.offset = offset;
    record.result = result;
    record.value[0] = static_cast<std::uint32_t>(bits);
    record.value[1] = static_cast<std::uint32_t>(bits >> 32);
    return record;
}

// A record with its name bytes, as it lies in a ring.
std::string Entry(TraceRecord record, const std::string &name = "", bool goesOn = false)
{
    record.nameBytes = static_cast<std::uint8_t>(name.size());
    if (goesOn)
        record.flags |= pelmora::kRecordNameGoesOn;
    std::string bytes(reinterpret_cast<const char *>(&record), sizeof record);
    return bytes + name;
}

std::string Text(const TraceRecord &record, const std::string &name = "")
{
    char line[pelmora::kTraceLineRoom];
    pelmora::TraceTimeText time;
    return std::string(line, pelmora::RecordText(record, name.data(), kClock, time, line));
}

TEST(TraceRecords, EachFieldsEdgesAreWrittenAsTheToolShowsThem)
{
    const std::string name64(64, 'n');
    const std::string escaped64(64, '\xE9');
    const struct {
        const char *what;
        TraceRecord record;
        std::string name;
        bool goesOn;
        std::string expected;  // after the time and the thread
    } cases[] = {
        {"an int's ends", Record(TraceOp::ReadInteger, 1, 0x10, 0, 0x80000000u),
         "", false, "Pelmora_ReadInteger device=1 offset=0x10 value=-2147483648 status=0"},
        {"a short's sign", Record(TraceOp::WriteShort, 2, 0, 0, 0x8000u), "", false,
         "Pelmora_WriteShort device=2 offset=0x0 value=-32768 status=0"},
        {"a byte as 0 to 255", Record(TraceOp::ReadByte, 3, 7, 0, 0xFFu), "", false,
         "Pelmora_ReadByte device=3 offset=0x7 value=255 status=0"},
        {"a size past 2^31", Record(TraceOp::SizeByNumber, 0, 0, 0, 0xFFFFFFFFu), "", false,
         "Pelmora_SharedMemorySize device=0 value=4294967295 status=0"},
        {"a float's -0", Record(TraceOp::WriteFloat, 0, 8, 0, 0x80000000u), "", false,
         "Pelmora_WriteFloat device=0 offset=0x8 value=-0 status=0"},
        {"the least float denormal", Record(TraceOp::ReadFloat, 0, 8, 0, 0x00000001u), "", false,
         "Pelmora_ReadFloat device=0 offset=0x8 value=1e-45 status=0"},
        {"the largest float denormal", Record(TraceOp::ReadFloat, 0, 8, 0, 0x807FFFFFu), "",
         false, "Pelmora_ReadFloat device=0 offset=0x8 value=-1.1754942e-38 status=0"},
        {"a signalling float NaN with a payload", Record(TraceOp::ReadFloat, 0, 8, 0, 0x7F800001u),
         "", false, "Pelmora_ReadFloat device=0 offset=0x8 value=nan status=0"},
        {"a negative float NaN", Record(TraceOp::ReadFloat, 0, 8, 0, 0xFFC12345u), "", false,
         "Pelmora_ReadFloat device=0 offset=0x8 value=-nan status=0"},
        {"a double's -0", Record(TraceOp::WriteDouble, 0, 16, 0, 0x8000000000000000u), "", false,
         "Pelmora_WriteDouble device=0 offset=0x10 value=-0 status=0"},
        {"the least double denormal", Record(TraceOp::ReadDouble, 0, 16, 0, 1), "", false,
         "Pelmora_ReadDouble device=0 offset=0x10 value=5e-324 status=0"},
        {"the largest double denormal",
         Record(TraceOp::ReadDouble, 0, 16, 0, 0x000FFFFFFFFFFFFFu), "", false,
         "Pelmora_ReadDouble device=0 offset=0x10 value=2.225073858507201e-308 status=0"},
        {"seventeen digits", Record(TraceOp::ReadDouble, 0, 16, 0, 0x3FD5555555555555u), "",
         false, "Pelmora_ReadDouble device=0 offset=0x10 value=0.3333333333333333 status=0"},
        {"a signalling double NaN with a payload",
         Record(TraceOp::ReadDouble, 0, 16, 0, 0x7FF0000000000001u), "", false,
         "Pelmora_ReadDouble device=0 offset=0x10 value=nan status=0"},
        {"a negative double NaN", Record(TraceOp::ReadDouble, 0, 16, 0, 0xFFF8000000000001u), "",
         false, "Pelmora_ReadDouble device=0 offset=0x10 value=-nan status=0"},
        // By name: the width says the type, four bytes shown both ways.
        {"four bytes by name", Record(TraceOp::PeekBlock, 4, 0x20, 0, 0x7FC00001u), "daq1", false,
         "Pelmora_ReadIntegerByName|Pelmora_ReadFloatByName device=\"daq1\" offset=0x20 "
         "value=2143289345 float=nan status=0"},
        {"eight bytes by name", Record(TraceOp::PokeBlock, 8, 0x28, 0, 0xBFF8000000000000u),
         "daq0", false, "Pelmora_WriteDoubleByName device=\"daq0\" offset=0x28 value=-1.5 status=0"},
        {"another width by name", Record(TraceOp::PeekBlock, 3, 0, 0, 0), "daq0", false,
         "PeekBlockByName device=\"daq0\" offset=0x0 status=0"},
        // The name: its longest, cut, escaped.
        {"the longest name", Record(TraceOp::SizeByName, 0, 0, 0, 4096), name64, false,
         "Pelmora_SharedMemorySizeByName device=\"" + name64 + "\" value=4096 status=0"},
        {"a longer name", Record(TraceOp::SizeByName, 0, 0, 1, 0, false), name64, true,
         "Pelmora_SharedMemorySizeByName device=\"" + name64 + "...\" status=-1005"},
        {"the longest name, every byte escaped", Record(TraceOp::SizeByName, 0, 0, 1, 0, false),
         escaped64, true, [] {
             std::string text = "Pelmora_SharedMemorySizeByName device=\"";
             for (int i = 0; i < 64; ++i)
                 text += "\\xE9";
             return text + "...\" status=-1005";
         }()},
        {"quotes and backslashes", Record(TraceOp::SizeByName, 0, 0, 1, 0, false), "a\"b\\c", false,
         "Pelmora_SharedMemorySizeByName device=\"a\\\"b\\\\c\" status=-1005"},
        // Statuses are the library's; a failed read has no value.
        {"a provider's failure", Record(TraceOp::ReadInteger, 1, 0xFFFFFFFFu, 2, 0, false), "",
         false, "Pelmora_ReadInteger device=1 offset=0xffffffff status=-1004"},
        {"a provider's own negative code", Record(TraceOp::ReadInteger, -1, 0, -7, 0, false), "",
         false, "Pelmora_ReadInteger device=-1 offset=0x0 status=-7"},
    };
    const std::string time = LocalText(kClockUtc + 15000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TraceRecord record = c.record;
        record.nameBytes = static_cast<std::uint8_t>(c.name.size());
        if (c.goesOn)
            record.flags |= pelmora::kRecordNameGoesOn;
        EXPECT_TRUE(pelmora::RecordValid(record));
        EXPECT_EQ(Text(record, c.name), time + " tid=77 " + c.expected + "\r\n");
    }
}

TEST(TraceRecords, ATimeIsWorkedOutFromTheClockReadingOnEitherSideOfIt)
{
    const struct {
        const char *what;
        std::int64_t counts;    // the record's count from the reading's
        std::int64_t expected;  // 100 ns units from the reading
    } cases[] = {
        {"at the reading", 0, 0},
        {"just under a millisecond after", 999999, 9999},
        {"two seconds after", 2000000000, 20000000},
        {"a second and a half before", -1500000000, -15000000},
        {"an hour after", 3600000000000, 36000000000},
    };
    // One writer of times across all of them: the text of the second kept
    // from one line to the next is never that of another second.
    pelmora::TraceTimeText time;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TraceRecord record = Record(TraceOp::ReadInteger, 0, 0, 0, 0);
        record.count = kClockCount + static_cast<std::uint64_t>(c.counts);
        char line[pelmora::kTraceLineRoom];
        const std::string text(line, pelmora::RecordText(record, "", kClock, time, line));
        EXPECT_EQ(text.substr(0, 23), LocalText(kClockUtc + static_cast<std::uint64_t>(c.expected)));
    }
}

TEST(TraceRecords, AClockOfNonsenseFromASideFileStillGivesWholeLines)
{
    const TraceClock clocks[] = {
        {kClockUtc, kClockCount, 1},                 // a rate of one count a second
        {~0ull, 0, 1000000000ull},                   // a time past any calendar
        {kClockUtc, ~0ull, ~0ull},                   // counts and rate at their ends
        {1, kClockCount + 1500000, 1000000000ull},   // the first instant of file time
    };
    const TraceRecord record = Record(TraceOp::ReadInteger, 1, 0, 0, 5);
    for (const TraceClock &clock : clocks) {
        SCOPED_TRACE(clock.utc);
        char line[pelmora::kTraceLineRoom];
        pelmora::TraceTimeText time;
        const std::string text(line, pelmora::RecordText(record, "", clock, time, line));
        ASSERT_GT(text.size(), 23u);
        EXPECT_EQ(text.substr(23), " tid=77 Pelmora_ReadInteger device=1 offset=0x0 value=5 status=0\r\n");
        EXPECT_EQ(text.find('\0'), std::string::npos);
    }
}

TEST(TraceRecords, FieldsThisLibraryNeverWritesAreNotARecord)
{
    const TraceRecord good = Record(TraceOp::ReadInteger, 0, 0, 0, 0);
    const struct {
        const char *what;
        void (*spoil)(TraceRecord &);
    } cases[] = {
        {"another mark", [](TraceRecord &r) { r.mark = '2'; }},
        {"an operation past the last", [](TraceRecord &r) { r.op = static_cast<std::uint8_t>(TraceOp::Count); }},
        {"a name longer than is kept", [](TraceRecord &r) { r.nameBytes = 65; }},
        {"an unknown flag", [](TraceRecord &r) { r.flags = 4; }},
    };
    EXPECT_TRUE(pelmora::RecordValid(good));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TraceRecord record = good;
        c.spoil(record);
        EXPECT_FALSE(pelmora::RecordValid(record));
    }
}

// This process's id with a creation time it does not have: a process that
// is gone, whose id a later one got.
rings::ProcessId Gone() { return rings::ProcessId{GetCurrentProcessId(), 1, 0}; }

// A side file of one ring of a process that died: `entries` from position
// `tail` on, the ring's head `published` bytes on (by default all of them).
std::string SideBytes(const std::string &entries, std::uint32_t tail, std::uint32_t version,
                      std::size_t published)
{
    std::string bytes(rings::kRingsAt + kTraceRingBytes, '\0');
    rings::SideHeader header{};
    header.magic = rings::kMagic;
    header.version = version;
    header.ringBytes = kTraceRingBytes;
    header.maxRings = rings::kMaxRings;
    header.rings = 1;
    header.processes[0] = Gone();
    std::memcpy(&bytes[0], &header, sizeof header);
    rings::RingHeader ring{};
    ring.head = static_cast<LONG>(tail + static_cast<std::uint32_t>(published));
    ring.tail = static_cast<LONG>(tail);
    ring.owner = Gone();
    ring.thread = 1;
    ring.clock = kClock;
    std::memcpy(&bytes[rings::kRingHeadersAt], &ring, sizeof ring);
    for (std::size_t i = 0; i < entries.size(); ++i)
        bytes[rings::kRingsAt + (tail + i) % kTraceRingBytes] = entries[i];
    return bytes;
}

std::string ReadAll(const std::string &path) { return ReadBytes(path); }

TEST(TraceRecords, ADeadProcesssRecordsAreWrittenAsTheirLines)
{
    const std::string path = TempPath("pelmora-trace-records.log");
    const std::string sidePath = path + pelmora::kTraceRingsSuffix;
    const TraceRecord read = Record(TraceOp::ReadInteger, 1, 4, 0, 42);
    const TraceRecord write = Record(TraceOp::WriteDouble, 0, 8, 0, 0x3FF0000000000000u);
    const TraceRecord byName = Record(TraceOp::PeekBlock, 8, 16, 0, 0x4000000000000000u);
    const std::string longest(64, 'x');
    const std::string three = Entry(read) + Entry(byName, longest, true) + Entry(write);
    const std::string lines = Text(read) + Text([&] {
        TraceRecord r = byName;
        r.nameBytes = 64;
        r.flags |= pelmora::kRecordNameGoesOn;
        return r;
    }(), longest) + Text(write);
    const std::string initLine = "2027-01-03T12:00:00.000 tid=1 Pelmora_Init status=0\r\n";
    TraceRecord spoiled = read;
    spoiled.op = 200;
    const struct {
        const char *what;
        std::string entries;
        std::uint32_t tail;
        std::size_t published;  // of the entries' bytes; npos: all
        std::string expected;   // after "A\r\n", what the trace file held
    } cases[] = {
        {"records and a line of text", initLine + three, 0, std::string::npos, initLine + lines},
        // The by-name record, its name the longest kept, straddles the end.
        {"a record across the ring's end", three, kTraceRingBytes - sizeof(TraceRecord) - 20,
         std::string::npos, lines},
        {"a record's header across the ring's end", three, kTraceRingBytes - sizeof(TraceRecord) / 2,
         std::string::npos, lines},
        {"positions that wrap around 2^32", three, 0xFFFFFFF0u, std::string::npos, lines},
        // Killed after a record was written but before the head moved past
        // it: the call had not returned, and has no line.
        {"a record written, the ring not yet moved on", three, 0,
         sizeof(TraceRecord) + sizeof(TraceRecord) + 64, Text(read) + Text([&] {
             TraceRecord r = byName;
             r.nameBytes = 64;
             r.flags |= pelmora::kRecordNameGoesOn;
             return r;
         }(), longest)},
        {"half a record published", three, 0, 10, ""},
        // Damage: what comes before it is written, nothing after.
        {"a record this library never writes after good ones", Entry(read) + Entry(spoiled) +
         Entry(write), 0, std::string::npos, Text(read)},
        {"a name running past the head", Entry(read) + Entry(byName, "daq0"), 0,
         2 * sizeof(TraceRecord) + 2, Text(read)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Write(path, "A\r\n");
        const std::size_t published = c.published == std::string::npos ? c.entries.size() : c.published;
        Write(sidePath, SideBytes(c.entries, c.tail, rings::kVersion, published));
        EXPECT_TRUE(pelmora::FlushLeftTraceLines(path.c_str()));
        EXPECT_EQ(ReadAll(path), "A\r\n" + c.expected);
        EXPECT_FALSE(Exists(sidePath));
        DeleteFileA(sidePath.c_str());
    }
    DeleteFileA(path.c_str());
}

class TraceRecordCalls : public testing::Test {
protected:
    void SetUp() override
    {
        Pelmora_Uninit();
        SetOsVariable("PharLap");
        path_ = TempPath("pelmora-trace-record-calls.log");
        DeleteFileA(path_.c_str());
        SetEnvironmentVariableA("PELMORA_TRACE", path_.c_str());
    }
    void TearDown() override
    {
        Pelmora_Uninit();
        SetEnvironmentVariableA("PELMORA_TRACE", nullptr);
        SetOsVariable(nullptr);
        DeleteFileA(path_.c_str());
        DeleteFileA((path_ + pelmora::kTraceRingsSuffix).c_str());
    }
    std::string path_;
};

TEST_F(TraceRecordCalls, ASideFileOfTheOldLayoutOrNotOursIsStartedAnewByTheNextToTrace)
{
    // Lines of text as the earlier layout kept them, of a process that
    // died: a reader leaves them to the build that wrote them; the next
    // process to trace starts the side file anew, and traces.
    const std::string sidePath = path_ + pelmora::kTraceRingsSuffix;
    const std::string old = "2026-12-01T10:00:00.000 tid=1 Pelmora_ReadInteger device=1 "
                            "offset=0x0 value=1 status=0\r\n";
    const struct {
        const char *what;
        std::string side;
    } cases[] = {
        {"the old layout", SideBytes(old, 0, 1, old.size())},
        {"not a side file", std::string(rings::kRingsAt + kTraceRingBytes, 'x')},
        {"a side file cut short", SideBytes(old, 0, rings::kVersion, old.size()).substr(0, rings::kRingsAt + 100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Write(path_, "A\r\n");
        Write(sidePath, c.side);
        EXPECT_TRUE(pelmora::FlushLeftTraceLines(path_.c_str()));
        EXPECT_EQ(ReadAll(path_), "A\r\n");
        EXPECT_TRUE(Exists(sidePath));

        ASSERT_EQ(Pelmora_Init(), StatusOk);
        int value = 0;
        EXPECT_EQ(Pelmora_WriteInteger(1, 0, 5), StatusOk);
        EXPECT_EQ(Pelmora_ReadInteger(1, 0, &value), StatusOk);
        ASSERT_EQ(Pelmora_Uninit(), StatusOk);
        const std::string text = ReadAll(path_);
        EXPECT_EQ(text.find("2026-12-01"), std::string::npos);
        const std::vector<TraceLine> lines = Lines(text);
        ASSERT_EQ(lines.size(), 5u) << text;
        EXPECT_EQ(lines[1].function, "Pelmora_Init");
        EXPECT_EQ(lines[2].function, "Pelmora_WriteInteger");
        EXPECT_EQ(lines[3].fields.at("value"), "5");
        EXPECT_EQ(lines[4].function, "Pelmora_Uninit");
        EXPECT_FALSE(Exists(sidePath));
    }
}

TEST_F(TraceRecordCalls, ASideFileOfAnotherLayoutInUseIsLeftAsItIs)
{
    // A process of another build maps its side file while it traces: this
    // build does not clear it under that process, and traces nothing.
    const std::string sidePath = path_ + pelmora::kTraceRingsSuffix;
    const std::string old = "2026-12-01T10:00:00.000 tid=1 Pelmora_Init status=0\r\n";
    const std::string side = SideBytes(old, 0, 1, old.size());
    Write(sidePath, side);
    HANDLE file = CreateFileA(sidePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE section = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    ASSERT_NE(section, nullptr);
    void *view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr);

    ASSERT_EQ(Pelmora_Init(), StatusOk);
    EXPECT_EQ(Pelmora_WriteInteger(1, 0, 5), StatusOk);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    EXPECT_EQ(std::memcmp(view, side.data(), side.size()), 0) << "the side file was changed";
    EXPECT_EQ(ReadAll(path_), "");
    UnmapViewOfFile(view);
    CloseHandle(section);
    CloseHandle(file);
}

TEST_F(TraceRecordCalls, NamesAtTheLengthKeptAreWholeAndLongerOnesCut)
{
    const struct {
        std::string name;
        std::string shown;  // unescaped
        bool cut;
    } cases[] = {
        {std::string(63, 'a'), std::string(63, 'a'), false},
        {std::string(64, 'b'), std::string(64, 'b'), false},
        {std::string(65, 'c'), std::string(64, 'c'), true},
        {std::string(64, '\xE9'), std::string(64, '\xE9'), false},
        {std::string(64, '"') + "x", std::string(64, '"'), true},
        {"", "", false},
    };
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    for (const auto &c : cases) {
        unsigned int size;
        EXPECT_EQ(Pelmora_SharedMemorySizeByName(c.name.c_str(), &size), StatusDeviceNotFound);
    }
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    const std::string text = ReadAll(path_);
    const std::vector<TraceLine> lines = Lines(text);
    ASSERT_EQ(lines.size(), std::size(cases) + 2);
    for (size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(n);
        const TraceLine &line = lines[n + 1];
        EXPECT_TRUE(line.whole);
        EXPECT_EQ(line.fields.at("device"), cases[n].shown + (cases[n].cut ? "..." : ""));
    }
}

TEST_F(TraceRecordCalls, ANameIsKeptWholeWhereverItStartsAndWhateverLiesAroundIt)
{
    // A name is copied up to its end or the record's room for it, and read
    // no further: names of every length around that room, starting at each
    // place in a word, with zero bytes or others before them and after
    // their end, and names ending on the last byte of a page whose next
    // page cannot be read.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const DWORD page = system.dwPageSize;
    char *pages = static_cast<char *>(
        VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD was;
    ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &was));
    std::vector<std::string> called;
    auto call = [&called](const char *name, const std::string &bytes) {
        unsigned int size;
        EXPECT_EQ(Pelmora_SharedMemorySizeByName(name, &size), StatusDeviceNotFound);
        called.push_back(bytes);
    };
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    for (size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 200}) {
        std::string name;
        for (size_t i = 0; i < length; ++i)
            name += static_cast<char>(i % 2 == 0 ? 'a' + i % 26 : '\xE0' + i % 16);
        for (unsigned start = 0; start < 4; ++start)
            for (char around : {'\0', '\xFF', 'z'}) {
                alignas(4) char buffer[4 + 200 + 8];
                std::memset(buffer, around, sizeof buffer);
                std::memcpy(buffer + start, name.data(), length);
                buffer[start + length] = '\0';
                call(buffer + start, name);
            }
        char *atEnd = pages + page - length - 1;
        std::memcpy(atEnd, name.data(), length);
        atEnd[length] = '\0';
        call(atEnd, name);
    }
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    VirtualFree(pages, 0, MEM_RELEASE);
    const std::vector<TraceLine> lines = ReadTrace(path_);
    ASSERT_EQ(lines.size(), called.size() + 2);
    for (size_t n = 0; n < called.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string &name = called[n];
        ASSERT_TRUE(lines[n + 1].whole);
        EXPECT_EQ(lines[n + 1].fields.at("device"),
                  name.substr(0, 64) + (name.size() > 64 ? "..." : ""));
    }
}

TEST_F(TraceRecordCalls, CallsGoingOnWhileTheTraceClosesAndOpensLeaveWholeLinesInTheirOrder)
{
    // Threads trace without a pause while this one closes the trace and
    // opens it again, over and over: a record being placed as the trace
    // closes is waited for and written, a call that finds it closed leaves
    // none, and none lands in a ring the process has let go (which would
    // crash, or tear a line).
    constexpr int kThreads = 4;
    constexpr int kCycles = 20;
    // Held here, so that the calls under way never find it unloaded.
    HMODULE provider = LoadLibraryA("gaverth.dll");
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &stop] {
            for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                Pelmora_WriteInteger(2, 4u * t, n);
                Pelmora_WriteDoubleByName(t % 2 == 0 ? "daq0" : "daq1", 8u * t, n + 0.5);
            }
        });
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        Sleep(3);
        ASSERT_EQ(Pelmora_Uninit(), StatusOk);
        ASSERT_EQ(Pelmora_Init(), StatusOk);
    }
    Sleep(3);
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    FreeLibrary(provider);
    const std::vector<TraceLine> lines = ReadTrace(path_);
    // Each thread's values only ever go up, by-number and by-name lines in
    // turn where both calls of one round were traced.
    std::map<std::string, std::pair<int, int>> last;  // tid: last integer, last double's n
    size_t calls = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        const TraceLine &line = lines[k];
        ASSERT_TRUE(line.whole) << k;
        if (line.function == "Pelmora_Init" || line.function == "Pelmora_Uninit")
            continue;
        ++calls;
        ASSERT_EQ(line.fields.at("status"), "0") << k;
        auto seen = last.emplace(line.fields.at("tid"), std::make_pair(-1, -1)).first;
        const std::string value = line.fields.at("value");
        if (line.function == "Pelmora_WriteInteger") {
            const int n = std::stoi(value);
            ASSERT_GT(n, seen->second.first) << k;
            ASSERT_GE(n, seen->second.second) << k;
            seen->second.first = n;
        } else {
            ASSERT_EQ(line.function, "Pelmora_WriteDoubleByName") << k;
            ASSERT_EQ(value.substr(value.size() - 2), ".5") << k;
            const int n = std::stoi(value);
            ASSERT_GT(n, seen->second.second) << k;
            ASSERT_GE(n, seen->second.first) << k;
            seen->second.second = n;
        }
    }
    EXPECT_EQ(last.size(), static_cast<size_t>(kThreads));
    EXPECT_GT(calls, 0u);
}

TEST_F(TraceRecordCalls, CallsWhoseRecordsWrapAroundTheRingManyTimesKeepEveryValueAndName)
{
    // Records of by-name calls with names of 1 to 70 bytes: their lengths
    // vary, so that they fall across the ring's end at every point, far
    // more of them than the ring holds.
    constexpr int kCalls = 40000;
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    std::string name(70, 'd');
    for (int n = 0; n < kCalls; ++n) {
        const std::string called = name.substr(0, 1 + n % 70);
        ASSERT_EQ(Pelmora_WriteDoubleByName(called.c_str(), 8, n * 0.25), StatusDeviceNotFound);
        ASSERT_EQ(Pelmora_WriteInteger(1, 4, n), StatusOk);
    }
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    const std::vector<TraceLine> lines = ReadTrace(path_);
    ASSERT_EQ(lines.size(), 2u * kCalls + 2);
    for (int n = 0; n < kCalls; ++n) {
        SCOPED_TRACE(n);
        const TraceLine &byName = lines[1 + 2 * n];
        const TraceLine &byNumber = lines[2 + 2 * n];
        ASSERT_TRUE(byName.whole && byNumber.whole);
        ASSERT_EQ(byName.function, "Pelmora_WriteDoubleByName");
        const size_t length = 1 + n % 70;
        ASSERT_EQ(byName.fields.at("device"),
                  name.substr(0, length < 64 ? length : 64) + (length > 64 ? "..." : ""));
        // n / 4 in its shortest text.
        static const char *const kQuarters[] = {"", ".25", ".5", ".75"};
        const std::string value = std::to_string(n / 4) + kQuarters[n % 4];
        ASSERT_EQ(byName.fields.at("value"), value);
        ASSERT_EQ(byNumber.fields.at("value"), std::to_string(n));
    }
}

TEST_F(TraceRecordCalls, ThreadsFasterThanTheFlusherLoseNoLineAndKeepTheirOrder)
{
    // Each thread fills its ring many times over: the flusher and the
    // threads whose rings are full make the lines side by side.
    constexpr int kThreads = 4;
    constexpr int kCalls = 60000;
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int n = 0; n < kCalls; ++n)
                if (Pelmora_WriteDoubleByName(t % 2 == 0 ? "daq0" : "daq1", 8u * t, n + 0.5) != 0 ||
                    Pelmora_WriteInteger(2, 4u * t, n) != 0)
                    ++failures;
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    const std::vector<TraceLine> lines = ReadTrace(path_);
    ASSERT_EQ(lines.size(), 2u * kThreads * kCalls + 2);
    std::map<std::string, int> next;  // each thread's next value
    for (size_t k = 1; k + 1 < lines.size(); ++k) {
        const TraceLine &line = lines[k];
        ASSERT_TRUE(line.whole) << k;
        int &expected = next[line.fields.at("tid")];
        const int call = expected / 2;
        if (expected % 2 == 0) {
            ASSERT_EQ(line.function, "Pelmora_WriteDoubleByName") << k;
            ASSERT_EQ(line.fields.at("value"), std::to_string(call) + ".5") << k;
        } else {
            ASSERT_EQ(line.function, "Pelmora_WriteInteger") << k;
            ASSERT_EQ(line.fields.at("value"), std::to_string(call)) << k;
        }
        ++expected;
    }
    ASSERT_EQ(next.size(), static_cast<size_t>(kThreads));
    for (const auto &entry : next)
        EXPECT_EQ(entry.second, 2 * kCalls) << entry.first;
}

DWORD WINAPI ReadOnce(void *id)
{
    *static_cast<DWORD *>(id) = GetCurrentThreadId();
    int value;
    Pelmora_ReadInteger(1, 0, &value);
    return 0;
}

TEST_F(TraceRecordCalls, ALineShowsTheThreadIdSetForItsThread)
{
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    const std::string own = std::to_string(GetCurrentThreadId());
    int value = 0;
    const struct {
        std::uint32_t set;
        std::string shown;
    } cases[] = {{4242, "4242"}, {7, "7"}, {0, own}};
    for (const auto &c : cases) {
        pelmora::SetTraceThreadId(c.set);
        EXPECT_EQ(Pelmora_ReadInteger(1, 0, &value), StatusOk);
        EXPECT_EQ(Pelmora_ReadIntegerByName("daq1", 0, &value), StatusOk);
    }
    // Another thread's lines keep their own id.
    pelmora::SetTraceThreadId(99);
    DWORD otherId = 0;
    HANDLE thread = CreateThread(nullptr, 0, ReadOnce, &otherId, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    pelmora::SetTraceThreadId(0);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    const std::vector<TraceLine> lines = ReadTrace(path_);
    ASSERT_EQ(lines.size(), 2 * std::size(cases) + 3);
    for (size_t n = 0; n < std::size(cases); ++n) {
        EXPECT_EQ(lines[1 + 2 * n].fields.at("tid"), cases[n].shown);
        EXPECT_EQ(lines[2 + 2 * n].fields.at("tid"), cases[n].shown);
    }
    EXPECT_EQ(lines[1 + 2 * std::size(cases)].fields.at("tid"), std::to_string(otherId));
}

}  // namespace
