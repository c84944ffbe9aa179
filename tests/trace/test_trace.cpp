// The call trace: with PELMORA_TRACE naming a file, every access call and
// every Pelmora_Init and Pelmora_Uninit appends one line; without it the
// provider table holds the provider's own entry points and no file appears.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "locate/search_fixture.h"
#include "parse.h"
#include "pelmora.h"
#include "shortest.h"
#include "provider_table.h"
#include "support/standin_client.h"
#include "support/wine_env.h"
#include "trace/trace_lines.h"

namespace {

// Deletes what an earlier run left under the name, since a trace is appended to an existing file
// and old lines would upset the line counts. An empty name gives the temporary folder itself,
// which DeleteFileA does not delete.
std::string TempFile(const char *name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    std::string path = std::string(folder) + name;
    DeleteFileA(path.c_str());
    return path;
}

// True for a folder as well as for a file, because only the existence of attributes is asked for.
bool FileExists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Each test starts and ends with the library unbound, with OS chosen by the test and path_ naming
// a file that does not exist yet. TraceTo only sets the variable, so a test calls it before the
// Pelmora_Init whose session is to be traced.
class Trace : public testing::Test {
protected:
    void SetUp() override
    {
        // The status is ignored here, as there may be nothing to unbind.
        Pelmora_Uninit();
        SetOsVariable("PharLap");
        path_ = TempFile("pelmora-trace-test.log");
    }
    void TearDown() override
    {
        // Also ends a session that a failed ASSERT left bound, since TearDown runs after an early
        // return too. It comes before the deletion so that the file is no longer in use by the
        // trace.
        Pelmora_Uninit();
        SetEnvironmentVariableA("PELMORA_TRACE", nullptr);
        SetOsVariable(nullptr);
        DeleteFileA(path_.c_str());
    }
    void TraceTo(const std::string &path) { SetEnvironmentVariableA("PELMORA_TRACE", path.c_str()); }
    std::string path_;
};

// Runs a table of calls in order and then compares the trace with the same table, line by line.
// The order of the rows matters: most reads expect the value that the row before them wrote at the
// same device and offset.
TEST_F(Trace, EveryCallIsOneLineWithItsFields)
{
    TraceTo(path_);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    // The second Init succeeds without binding again and still gets a line of its own, checked
    // below by its already-bound flag. One Uninit is enough to undo both.
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    const struct {
        const char *function;
        int status;
        std::map<std::string, std::string> fields;
        // A plain function pointer, so the lambdas in the rows can capture nothing and each holds
        // its own arguments and variables.
        int (*call)();
    } cases[] = {
        {"Pelmora_WriteInteger", 0, {{"device", "1"}, {"offset", "0x10"}, {"value", "-42"}},
         [] { return Pelmora_WriteInteger(1, 16, -42); }},
        {"Pelmora_ReadInteger", 0, {{"device", "1"}, {"offset", "0x10"}, {"value", "-42"}},
         [] { int v; return Pelmora_ReadInteger(1, 16, &v); }},
        {"Pelmora_WriteShort", 0, {{"device", "2"}, {"offset", "0x4"}, {"value", "-300"}},
         [] { return Pelmora_WriteShort(2, 4, -300); }},
        {"Pelmora_ReadShort", 0, {{"device", "2"}, {"offset", "0x4"}, {"value", "-300"}},
         [] { short v; return Pelmora_ReadShort(2, 4, &v); }},
        {"Pelmora_WriteByte", 0, {{"device", "3"}, {"offset", "0x0"}, {"value", "249"}},
         [] { return Pelmora_WriteByte(3, 0, static_cast<char>(-7)); }},
        {"Pelmora_ReadByte", 0, {{"device", "3"}, {"offset", "0x0"}, {"value", "249"}},
         [] { char v; return Pelmora_ReadByte(3, 0, &v); }},
        {"Pelmora_WriteFloat", 0, {{"device", "0"}, {"offset", "0x8"}, {"value", "0.1"}},
         [] { return Pelmora_WriteFloat(0, 8, 0.1f); }},
        {"Pelmora_ReadFloat", 0, {{"device", "0"}, {"offset", "0x8"}, {"value", "0.1"}},
         [] { float v; return Pelmora_ReadFloat(0, 8, &v); }},
        {"Pelmora_WriteDouble", 0,
         {{"device", "0"}, {"offset", "0x18"}, {"value", "0.1"}},
         [] { return Pelmora_WriteDouble(0, 24, 0.1); }},
        {"Pelmora_ReadDouble", 0,
         {{"device", "0"}, {"offset", "0x18"}, {"value", "0.1"}},
         [] { double v; return Pelmora_ReadDouble(0, 24, &v); }},
        {"Pelmora_SharedMemorySize", 0, {{"device", "0"}, {"value", "4096"}},
         [] { unsigned int v; return Pelmora_SharedMemorySize(0, &v); }},
        // A failed read shows no value; the status is the library's.
        {"Pelmora_ReadInteger", -1005, {{"device", "-1"}, {"offset", "0x0"}},
         [] { int v; return Pelmora_ReadInteger(-1, 0, &v); }},
        {"Pelmora_ReadInteger", -1004, {{"device", "0"}, {"offset", "0xffffffff"}},
         [] { int v; return Pelmora_ReadInteger(0, 0xFFFFFFFFu, &v); }},
        {"Pelmora_WriteIntegerByName|Pelmora_WriteFloatByName", 0,
         {{"device", "daq1"}, {"offset", "0x20"}, {"value", "1065353216"}, {"float", "1"}},
         [] { return Pelmora_WriteFloatByName("daq1", 32, 1.0f); }},
        {"Pelmora_ReadIntegerByName|Pelmora_ReadFloatByName", 0,
         {{"device", "daq1"}, {"offset", "0x20"}, {"value", "1065353216"}, {"float", "1"}},
         [] { int v; return Pelmora_ReadIntegerByName("daq1", 32, &v); }},
        {"Pelmora_WriteShortByName", 0, {{"device", "daq2"}, {"offset", "0x2"}, {"value", "12"}},
         [] { return Pelmora_WriteShortByName("daq2", 2, 12); }},
        {"Pelmora_ReadShortByName", 0, {{"device", "daq2"}, {"offset", "0x2"}, {"value", "12"}},
         [] { short v; return Pelmora_ReadShortByName("daq2", 2, &v); }},
        {"Pelmora_WriteByteByName", 0, {{"device", "daq0"}, {"offset", "0x1"}, {"value", "65"}},
         [] { return Pelmora_WriteByteByName("daq0", 1, 'A'); }},
        {"Pelmora_ReadByteByName", 0, {{"device", "daq0"}, {"offset", "0x1"}, {"value", "65"}},
         [] { char v; return Pelmora_ReadByteByName("daq0", 1, &v); }},
        {"Pelmora_WriteDoubleByName", 0, {{"device", "daq0"}, {"offset", "0x28"}, {"value", "-2.5"}},
         [] { return Pelmora_WriteDoubleByName("daq0", 40, -2.5); }},
        {"Pelmora_ReadDoubleByName", 0, {{"device", "daq0"}, {"offset", "0x28"}, {"value", "-2.5"}},
         [] { double v; return Pelmora_ReadDoubleByName("daq0", 40, &v); }},
        {"Pelmora_SharedMemorySizeByName", 0, {{"device", "daq3"}, {"value", "4096"}},
         [] { unsigned int v; return Pelmora_SharedMemorySizeByName("daq3", &v); }},
        // An unknown name is shown escaped; a long one is cut.
        {"Pelmora_SharedMemorySizeByName", -1005, {{"device", "a \"b\"\t\xE9"}},
         [] { unsigned int v; return Pelmora_SharedMemorySizeByName("a \"b\"\t\xE9", &v); }},
        {"Pelmora_SharedMemorySizeByName", -1005, {{"device", std::string(64, 'n') + "..."}},
         [] {
             // Static, because the lambda has no captures to bring the name in. Of these 100
             // characters the line is expected to keep the first 64, followed by three dots.
             static const std::string name(100, 'n');
             unsigned int v;
             return Pelmora_SharedMemorySizeByName(name.c_str(), &v);
         }},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.call(), k.status) << k.function;
    // Null tests and unbound calls never reach the table: no line.
    EXPECT_EQ(Pelmora_ReadInteger(0, 0, nullptr), StatusInvalidParameter);
    // The trace is read only after this. The read that follows finds the library unbound and must
    // fail without adding a line after Uninit's.
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    int value;
    EXPECT_EQ(Pelmora_ReadInteger(0, 0, &value), StatusLoadLibraryFailed);

    std::vector<TraceLine> lines = ReadTrace(path_);
    // The three extra lines are the two Inits and the Uninit. The null-pointer read and the read
    // after Uninit would each raise the count if they were logged.
    ASSERT_EQ(lines.size(), std::size(cases) + 3);
    EXPECT_EQ(lines[0].function, "Pelmora_Init");
    EXPECT_EQ(lines[0].fields["status"], "0");
    EXPECT_EQ(lines[0].fields["setting"], "PharLap");
    EXPECT_EQ(lines[0].fields["os"], "PharLap");
    EXPECT_EQ(lines[0].fields["module"], StandinPath("complete"));
    EXPECT_EQ(lines[1].function, "Pelmora_Init");
    EXPECT_EQ(lines[1].flags, std::vector<std::string>{"already-bound"});
    const std::string thread = std::to_string(GetCurrentThreadId());
    for (size_t n = 0; n < std::size(cases); ++n) {
        // Skips the two Init lines, so that row n stands against line n + 2.
        const TraceLine &line = lines[n + 2];
        SCOPED_TRACE(cases[n].function);
        EXPECT_TRUE(line.whole);
        EXPECT_EQ(line.time.size(), 23u) << line.time;  // 2026-12-22T18:55:01.123
        EXPECT_EQ(line.function, cases[n].function);
        EXPECT_EQ(line.fields.at("tid"), thread);
        EXPECT_EQ(line.fields.at("status"), std::to_string(cases[n].status));
        // With tid and status checked and taken out of a copy, the remaining fields must equal the
        // row's exactly. A surplus field therefore fails as well, such as a value shown for a read
        // that failed.
        std::map<std::string, std::string> fields = line.fields;
        fields.erase("tid");
        fields.erase("status");
        EXPECT_EQ(fields, cases[n].fields);
    }
    EXPECT_EQ(lines.back().function, "Pelmora_Uninit");
    EXPECT_TRUE(lines.back().whole);
}

TEST_F(Trace, ALineTooLongForItsBufferIsCutAndStillEndsItsLine)
{
    // 252 bytes that are each escaped to four: the Init line runs past its
    // buffer, and the Uninit line must still be a line of its own.
    const std::string os = "PharLap" + std::string(252, '\xE9');
    // The value has 7 + 252 = 259 characters, the longest that is still shown as itself and not by
    // its length. Escaped, it takes 7 + 252 * 4 = 1015 characters, and the time, function and
    // other fields before it push the line past 1024.
    SetOsVariable(os.c_str());
    TraceTo(path_);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    const std::string text = ReadBytes(path_);
    // The cut may fall inside an escape, so the cut line is looked at as
    // text: its function and status come before the long value.
    const size_t cut = text.find("\r\n");
    // The 1022 characters and the CR LF after them make up the 1024 bytes.
    EXPECT_EQ(cut, 1022u) << "the cut line fills its 1024 bytes";
    // Must stop the test here: npos + 2 would wrap round to 1, and the Uninit check would then
    // parse the wrong text.
    ASSERT_NE(cut, std::string::npos);
    EXPECT_NE(text.substr(0, cut).find(" Pelmora_Init status=0 setting=PharLap os=\"PharLap\\xE9"),
              std::string::npos);
    TraceLine uninit = Parse(text.substr(cut + 2));
    EXPECT_EQ(uninit.function, "Pelmora_Uninit");
    EXPECT_TRUE(uninit.whole);
}


// Fills a real file system of about 1 MiB with trace lines and checks two things: that the calls
// keep their results and do not stall, and that the file holds an unbroken run of whole lines from
// the start.
TEST_F(Trace, AFullDiskLosesLinesButNoStatusAndLeavesOnlyWholeLines)
{
    const std::string small = SmallFileSystem();
    if (small.empty())
        GTEST_SKIP() << "no file system of 1 MiB (mounting it needs root)";
    const std::string path = small + "\\trace.log";
    // The simulator's full-disk test needs the space afterwards.
    struct Remove {
        // The destructor does the clean-up on each way out of the test, a failed ASSERT included.
        // The trace's side file, named like the trace with .rings added, has to go too for the
        // space to come back.
        std::string path;
        ~Remove()
        {
            DeleteFileA(path.c_str());
            DeleteFileA((path + ".rings").c_str());
        }
    } remove{path};

    // 40,000 lines of about 90 bytes: far more than the file system holds
    // beside the side file's header and one ring.
    TraceTo(path);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    const DWORD began = GetTickCount();
    // Each round writes its own number and reads it back, giving two lines per round. The number
    // later shows which round a line in the file came from.
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(Pelmora_WriteInteger(1, 0, i), StatusOk);
        int value = -1;
        ASSERT_EQ(Pelmora_ReadInteger(1, 0, &value), StatusOk);
        ASSERT_EQ(value, i);
    }
    EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    // Taken from after Init, the span covers all the calls and the Uninit. The unsigned difference
    // stays right even when the tick count wraps round to 0 in between.
    EXPECT_LT(GetTickCount() - began, 20000u) << "the calls waited for a disk that stayed full";

    // What is in the file is Init's line and the first calls' lines, whole
    // and in order, and nothing of a write the disk refused. How many calls
    // made it depends on how the flusher's writes fell: a write refused for
    // want of space is taken back whole, and the lines after it are lost.
    const std::string text = ReadBytes(path);
    ASSERT_FALSE(text.empty());
    // Room that was added to the file but never written would read as zero bytes.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.back(), '\n') << "the file ends inside a line";
    std::vector<TraceLine> lines = Lines(text);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_LT(lines.size(), 40000u) << "the disk never filled";
    EXPECT_EQ(lines[0].function, "Pelmora_Init");
    for (size_t k = 1; k < lines.size(); ++k) {
        SCOPED_TRACE("line " + std::to_string(k + 1));
        ASSERT_TRUE(lines[k].whole);
        ASSERT_EQ(lines[k].function, k % 2 == 1 ? "Pelmora_WriteInteger" : "Pelmora_ReadInteger");
        ASSERT_EQ(lines[k].fields["value"], std::to_string((k - 1) / 2));
    }

    // With space again, the next session traces as if nothing had happened.
    TraceTo(path_);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    int value = -1;
    EXPECT_EQ(Pelmora_ReadInteger(1, 0, &value), StatusOk);
    EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    std::vector<TraceLine> next = ReadTrace(path_);
    // Init, the one read and Uninit: nothing left over from the full session may turn up in the
    // new file.
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[1].function, "Pelmora_ReadInteger");
    EXPECT_TRUE(next[1].whole);
    EXPECT_EQ(next[2].function, "Pelmora_Uninit");
}

// Compares the provider table with the addresses that GetProcAddress gives. Equal addresses prove
// that an untraced call goes straight to the provider, with no wrapper in between. An empty
// variable must count as unset.
TEST_F(Trace, OffLeavesNoFileAndTheProvidersOwnEntryPoints)
{
    const struct {
        const char *name;
        const char *value;  // of PELMORA_TRACE; nullptr: unset
    } cases[] = {{"unset", nullptr}, {"empty", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetEnvironmentVariableA("PELMORA_TRACE", c.value);
        ASSERT_EQ(Pelmora_Init(), StatusOk);
        // Asked for anew in each round and used only while the library is bound, since
        // GetModuleHandleA adds no reference that would keep the module loaded.
        HMODULE provider = GetModuleHandleA("gaverth.dll");
        EXPECT_EQ(reinterpret_cast<void *>(pelmora::g_providerTable.entry.MMDPeekL),
                  reinterpret_cast<void *>(GetProcAddress(provider, "MMDPeekL")));
        EXPECT_EQ(reinterpret_cast<void *>(pelmora::g_providerTable.entry.PeekBlockByName),
                  reinterpret_cast<void *>(GetProcAddress(provider, "PeekBlockByName")));
        int value;
        EXPECT_EQ(Pelmora_ReadInteger(0, 0, &value), StatusOk);
        EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    }
    EXPECT_FALSE(FileExists(path_));

    // On, the table holds the tracing entry points instead.
    TraceTo(path_);
    // This session is left open on purpose of the comparison below; TearDown's Uninit ends it
    // before the file is deleted.
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    EXPECT_NE(reinterpret_cast<void *>(pelmora::g_providerTable.entry.MMDPeekL),
              reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("gaverth.dll"), "MMDPeekL")));
}

TEST_F(Trace, AFileThatCannotBeOpenedChangesNoStatus)
{
    const std::string cases[] = {
        "C:\\no such folder\\trace.log",  // its folder does not exist
        TempFile(""),                     // a folder, not a file
    };
    for (const std::string &path : cases) {
        SCOPED_TRACE(path);
        TraceTo(path);
        ASSERT_EQ(Pelmora_Init(), StatusOk);
        int value;
        EXPECT_EQ(Pelmora_WriteInteger(1, 0, 5), StatusOk);
        EXPECT_EQ(Pelmora_ReadInteger(1, 0, &value), StatusOk);
        EXPECT_EQ(value, 5);
        // A failing call must keep its own status too, so that success is not simply reported for
        // everything when the trace has no file.
        EXPECT_EQ(Pelmora_ReadInteger(9, 0, &value), StatusDeviceNotFound);
        EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    }
    // Only the first path can be asked about: the second is an existing folder, for which
    // FileExists answers true.
    EXPECT_FALSE(FileExists(cases[0]));
}

// Has many threads log at the same time, then counts the lines per thread id. Torn, lost or
// doubled lines show up as a line that is not whole or as a wrong count.
TEST_F(Trace, SixteenThreadsTracingAtOnceWriteOnlyWholeLines)
{
    TraceTo(path_);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    constexpr int kThreads = 16;
    constexpr int kCalls = 500;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, as the loop changes it while the threads run. Each thread has
        // its own 8 bytes at offset 8 * t, so no two threads share a double. Failures are only
        // counted here and are checked after the join.
        threads.emplace_back([t, &failures] {
            for (int n = 0; n < kCalls; ++n) {
                double value;
                if (Pelmora_WriteDoubleByName("daq1", 8 * t, t + n * 0.5) != 0 ||
                    Pelmora_ReadDouble(1, 8 * t, &value) != 0)
                    ++failures;
            }
        });
    }
    // All threads are joined before Uninit, so no call is under way when the library is unbound
    // and each line is in before the file is read.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);

    std::vector<TraceLine> lines = ReadTrace(path_);
    // 16 threads with 500 rounds of two calls make 16,000 lines, and Init and Uninit make it
    // 16,002.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kCalls * 2 + 2));
    std::map<std::string, int> perThread;
    for (const TraceLine &line : lines) {
        ASSERT_TRUE(line.whole) << line.function;
        if (line.function == "Pelmora_WriteDoubleByName" || line.function == "Pelmora_ReadDouble") {
            EXPECT_EQ(line.fields.count("value"), 1u);
            EXPECT_EQ(line.fields.at("status"), "0");
            // Init's and Uninit's lines are not counted, so just the 16 worker threads appear in
            // the map, with 1,000 lines each.
            ++perThread[line.fields.at("tid")];
        }
    }
    EXPECT_EQ(perThread.size(), static_cast<size_t>(kThreads));
    for (const auto &entry : perThread)
        EXPECT_EQ(entry.second, kCalls * 2) << entry.first;
}

// Floats and doubles by their bits: the ends of every range, the special
// values and a spread of random ones. NaNs are quiet: a signalling NaN would
// not pass unchanged through this program's own floating-point code.
template <typename Bits>
std::vector<Bits> BitPatterns(std::initializer_list<Bits> fixed, Bits quietBit, Bits exponentMask)
{
    std::vector<Bits> patterns(fixed);
    // The fixed seed gives the same patterns in each run, so a failure can be repeated.
    std::mt19937_64 random(19);
    for (int i = 0; i < 400; ++i)
        patterns.push_back(static_cast<Bits>(random()));
    // quietBit * 2 - 1 covers the mantissa (0x7FFFFF for a float) and leaves the sign out. So
    // 0xFF800000, an infinity, has no mantissa bit set and stays as it is, while 0x7F800001 is a
    // signalling NaN and becomes 0x7FC00001.
    for (Bits &bits : patterns)
        if ((bits & exponentMask) == exponentMask && (bits & ~exponentMask & (quietBit * 2 - 1)) != 0)
            bits |= quietBit;
    return patterns;
}

template <typename T, typename Bits>
T FromBits(Bits bits)
{
    static_assert(sizeof(T) == sizeof(Bits));
    T value;
    // Copies the bits unchanged, where a cast would convert the number. The assertion above keeps
    // the two sizes equal.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Gives the text that the tool's own formatter makes, which the tests take as the expected one.
// Callers fill the argument that fits the type: integer for Byte, Short and Int, single for Float
// and real for Double.
std::string ToolText(pelmora::tool::ValueType type, std::int32_t integer, float single = 0,
                     double real = 0)
{
    pelmora::tool::Value value;
    value.type = type;
    value.integer = integer;
    value.single = single;
    value.real = real;
    return pelmora::tool::FormatValue(value);
}

// Writes many values through the traced calls and notes beside each call the text the tool would
// show for it. The two lists are compared once the session has ended, so the notes must be added
// in the same order as the calls.
TEST_F(Trace, ValuesAreShownAsTheToolShowsThem)
{
    using pelmora::tool::ValueType;
    const std::vector<std::uint32_t> floats = BitPatterns<std::uint32_t>(
        {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x7F7FFFFFu,
         0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0x3DCCCCCDu, 0x4B800000u,
         0x4B800001u, 0x5F000000u, 0x3EAAAAABu},
        0x00400000u, 0x7F800000u);
    const std::vector<std::uint64_t> doubles = BitPatterns<std::uint64_t>(
        {0x0000000000000000u, 0x8000000000000000u, 0x0000000000000001u, 0x000FFFFFFFFFFFFFu,
         0x0010000000000000u, 0x7FEFFFFFFFFFFFFFu, 0x7FF0000000000000u, 0xFFF0000000000000u,
         0x7FF8000000000000u, 0xFFF8000000000001u, 0x3FB999999999999Au, 0x4340000000000000u,
         0x4340000000000001u, 0x44B52D02C7E14AF6u, 0x3FD5555555555555u},
        0x0008000000000000u, 0x7FF0000000000000u);

    TraceTo(path_);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    // What each line's value must read, in the order of the calls.
    std::vector<std::pair<std::string, std::string>> expected;  // function, value
    for (int b = 0; b < 256; ++b) {
        ASSERT_EQ(Pelmora_WriteByte(0, 0, static_cast<char>(b)), StatusOk);
        ASSERT_EQ(Pelmora_WriteByteByName("daq0", 1, static_cast<char>(b)), StatusOk);
        // The byte goes in as a signed char, as the call's char holds it: 249 becomes -7. Both
        // texts must still read 249, as in the WriteByte row of the first test.
        const std::string text = ToolText(ValueType::Byte, static_cast<signed char>(b));
        expected.push_back({"Pelmora_WriteByte", text});
        expected.push_back({"Pelmora_WriteByteByName", text});
    }
    for (int v : {0, 1, -1, 32767, -32768, 12345}) {
        ASSERT_EQ(Pelmora_WriteShort(0, 2, static_cast<short>(v)), StatusOk);
        expected.push_back({"Pelmora_WriteShort", ToolText(ValueType::Short, v)});
    }
    for (std::int32_t v : {0, 1, -1, INT32_MAX, INT32_MIN, 1000000007}) {
        ASSERT_EQ(Pelmora_WriteInteger(0, 4, v), StatusOk);
        expected.push_back({"Pelmora_WriteInteger", ToolText(ValueType::Int, v)});
    }
    for (std::uint32_t bits : floats) {
        const float v = FromBits<float>(bits);
        ASSERT_EQ(Pelmora_WriteFloat(0, 8, v), StatusOk);
        expected.push_back({"Pelmora_WriteFloat", ToolText(ValueType::Float, 0, v)});
    }
    for (std::uint64_t bits : doubles) {
        const double v = FromBits<double>(bits);
        ASSERT_EQ(Pelmora_WriteDouble(0, 16, v), StatusOk);
        ASSERT_EQ(Pelmora_WriteDoubleByName("daq0", 24, v), StatusOk);
        // One text serves both calls, since the plain and the by-name function must show a double
        // alike.
        const std::string text = ToolText(ValueType::Double, 0, 0, v);
        expected.push_back({"Pelmora_WriteDouble", text});
        expected.push_back({"Pelmora_WriteDoubleByName", text});
    }
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);

    const std::vector<TraceLine> lines = ReadTrace(path_);
    // The calls are 512 for bytes, 6 for shorts, 6 for integers, 415 for floats and 830 for
    // doubles. With Init and Uninit the file has 1,771 lines.
    ASSERT_EQ(lines.size(), expected.size() + 2);
    for (size_t n = 0; n < expected.size(); ++n) {
        const TraceLine &line = lines[n + 1];
        // Stops at the first function that does not match, because from there on each value would
        // be compared with another call's.
        ASSERT_EQ(line.function, expected[n].first) << n;
        EXPECT_EQ(line.fields.at("value"), expected[n].second) << line.function << " #" << n;
    }
}

TEST(TraceNumbers, ShortestTextIsTheToolsForEveryBitPattern)
{
    // The formatter itself, over far more values than go through calls.
    using pelmora::tool::ValueType;
    std::mt19937_64 random(7);
    // One buffer serves all the numbers. The writers return the length, and the strings are built
    // from that, so no terminator is relied on.
    char text[pelmora::kNumberTextBytes];
    int wrong = 0;
    // Ends the loop soon after ten mismatches, so that a broken formatter does not flood the
    // output with failures.
    for (int i = 0; i < 300000 && wrong < 10; ++i) {
        const std::uint64_t bits = random();
        const double d = FromBits<double>(bits);
        // The low 32 bits of the same random number serve as the float.
        const float f = FromBits<float>(static_cast<std::uint32_t>(bits));
        const std::string doubleText(text, pelmora::WriteShortest(text, d));
        const std::string floatText(text, pelmora::WriteShortest(text, f));
        // NaNs are left out because these raw bits are not made quiet as BitPatterns does; quiet
        // ones are compared in the test above.
        if (!std::isnan(d) && doubleText != ToolText(ValueType::Double, 0, 0, d))
            ADD_FAILURE() << std::hex << bits << ": " << doubleText << " wrong " << ++wrong;
        if (!std::isnan(f) && floatText != ToolText(ValueType::Float, 0, f))
            ADD_FAILURE() << std::hex << static_cast<std::uint32_t>(bits) << ": " << floatText
                          << " wrong " << ++wrong;
    }
    for (std::int32_t v : {0, 7, -7, 10, 99, 100, -100, 65535, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(std::string(text, pelmora::WriteDecimal(text, v)), std::to_string(v));
        // The same bits are also written as unsigned: -7 becomes 4294967289 and INT32_MIN becomes
        // 2147483648, so both overloads see their extremes.
        const auto u = static_cast<std::uint32_t>(v);
        EXPECT_EQ(std::string(text, pelmora::WriteDecimal(text, u)), std::to_string(u));
    }
}

// Adds nothing to DesktopSearch; a class of its own gives these tests their own suite name.
class TraceDesktop : public DesktopSearch {};

TEST_F(TraceDesktop, InitNamesTheInstallationUsedOrTheStatusAndItsMessage)
{
    const std::string path = TempFile("pelmora-trace-desktop.log");
    SetEnvironmentVariableA("PELMORA_TRACE", path.c_str());
    reg().AddRuntimeKey();
    reg().AddVersion("9.0", Absent("9.0"));
    // Of the two registered versions this is the one Init must use and name in its line. Compared
    // as plain text, 10.0.1 would sort before 9.0.
    reg().AddVersion("10.0.1", Folder("locate-high"));
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    Restart();
    // Set again for the second session, which traces to the same file. With no run-time registered
    // any more, this Init must fail.
    SetEnvironmentVariableA("PELMORA_TRACE", path.c_str());
    EXPECT_EQ(Pelmora_Init(), StatusRuntimeNotRegistered);
    SetEnvironmentVariableA("PELMORA_TRACE", nullptr);

    std::vector<TraceLine> lines = ReadTrace(path);
    // Init and Uninit of the first session, then the failed Init, appended and not written over
    // them. The failed Init's line is in the file without an Uninit after it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].fields["status"], "0");
    EXPECT_EQ(lines[0].fields["setting"], "desktop");
    EXPECT_EQ(lines[0].fields["os"], "Windows_NT");
    EXPECT_EQ(lines[0].fields["installation"], "10.0.1");
    EXPECT_EQ(lines[0].fields["path"], Folder("locate-high") + "\\gaverth.dll");
    EXPECT_EQ(lines[1].function, "Pelmora_Uninit");
    EXPECT_EQ(lines[2].fields["status"], "-1000");
    EXPECT_EQ(lines[2].fields["message"], "Dravex RT can not be found in registry.");
    // No installation was chosen, so the field must be absent and not merely empty.
    EXPECT_EQ(lines[2].fields.count("installation"), 0u);
    DeleteFileA(path.c_str());
}

TEST_F(TraceDesktop, AnOsTooLongToReadIsShownByItsLength)
{
    const std::string path = TempFile("pelmora-trace-os.log");
    // 259 characters and the terminator fill the buffer exactly.
    const struct {
        size_t length;
        const char *os;  // the field expected; nullptr: the value itself
    } cases[] = {{259, nullptr}, {260, "too-long(260)"}, {4000, "too-long(4000)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // A value made only of W names no known system, so the desktop search is taken; with
        // nothing registered Init fails, but it still logs the OS value. From 260 characters on,
        // the length stands in for the text.
        const std::string os(c.length, 'W');
        SetOsVariable(os.c_str());
        SetEnvironmentVariableA("PELMORA_TRACE", path.c_str());
        EXPECT_EQ(Pelmora_Init(), StatusRuntimeNotRegistered);
        SetEnvironmentVariableA("PELMORA_TRACE", nullptr);
        std::vector<TraceLine> lines = ReadTrace(path);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].fields["setting"], "desktop");
        EXPECT_EQ(lines[0].fields["os"], c.os != nullptr ? std::string(c.os) : os);
        Restart();
        // Deleted in each round, since the next Init would append to it and the count of one line
        // would no longer hold.
        DeleteFileA(path.c_str());
    }
}

}  // namespace
