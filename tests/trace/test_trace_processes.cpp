// The call trace of many processes at once, each with many threads, on one
// file: every call's line is there, whole and in its thread's order; a
// process killed in the middle loses no line of a call that had returned;
// a process that comes after a dead one appends after its last line; and
// the tool reads such a file.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/scratch.h"
#include "support/tool_runner.h"
#include "trace/trace_lines.h"

namespace {

// trace_worker FILE DEVICE THREADS CALLS [COUNTS], started.
std::unique_ptr<ChildProcess> StartWorker(const std::vector<std::string> &args,
                                          const Environment &environment = {})
{
    std::string arguments;
    for (const std::string &arg : args)
        arguments += (arguments.empty() ? "" : " ") + QuoteArgument(arg);
    ChildOptions options;
    options.environment = environment;
    return std::make_unique<ChildProcess>("trace_worker.exe", arguments, options);
}

// The values of a process's WriteInteger lines, per thread (offset / 4),
// with the thread ids they came from.
struct Calls {
    std::map<int, std::vector<long>> values;
    std::map<int, std::string> thread;
    bool sameThread = true;
};

Calls CallsOf(const std::vector<TraceLine> &lines, const std::string &device)
{
    Calls calls;
    for (const TraceLine &line : lines) {
        if (!line.whole || line.function != "Pelmora_WriteInteger" ||
            line.fields.at("device") != device)
            continue;
        const int t = std::stoi(line.fields.at("offset"), nullptr, 16) / 4;
        calls.values[t].push_back(std::stol(line.fields.at("value")));
        auto [it, added] = calls.thread.emplace(t, line.fields.at("tid"));
        calls.sameThread &= added || it->second == line.fields.at("tid");
    }
    return calls;
}

// 0, 1, ..., count - 1: every call, in the thread's order.
bool InOrder(const std::vector<long> &values, size_t count)
{
    if (values.size() != count)
        return false;
    for (size_t n = 0; n < count; ++n)
        if (values[n] != static_cast<long>(n))
            return false;
    return true;
}

// The file's bytes from `offset` on.
std::string ReadFrom(const std::string &path, size_t offset)
{
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::stringstream rest;
    rest << file.rdbuf();
    return rest.str();
}

bool Exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

size_t Count(const std::vector<TraceLine> &lines, const std::string &function)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const TraceLine &l) {
        return l.whole && l.function == function;
    }));
}

TEST(TraceProcesses, FourProcessesOfSixteenThreadsLeaveEveryLineWholeAndInOrder)
{
    const ScratchFolder folder("pelmora-trace");
    const std::string path = folder / "four.log";
    constexpr int kProcesses = 4, kThreads = 16, kCalls = 1000;
    std::vector<std::unique_ptr<ChildProcess>> workers;
    for (int p = 0; p < kProcesses; ++p) {
        // Two trace as fast as they can, filling their rings; two pause a
        // millisecond after each call, so that readers look for a while.
        workers.push_back(StartWorker(
            {path, std::to_string(p), std::to_string(kThreads), std::to_string(kCalls)},
            p % 2 == 0 ? Environment{} : Environment{{"PELMORA_TEST_PACE_MS", "1"}}));
        ASSERT_TRUE(workers.back()->started());
    }
    // A reader looking while they trace sees text only: no zero byte, and
    // lines that end, but for the one being written at that moment.
    // Each look reads on from the end of the last whole line seen before.
    int samples = 0;
    size_t seen = 0;
    for (bool running = true; running; ++samples) {
        const std::string added = ReadFrom(path, seen);
        ASSERT_EQ(added.find('\0'), std::string::npos) << "sample " << samples;
        const std::vector<TraceLine> lines = Lines(added);
        for (size_t n = 0; n + 1 < lines.size(); ++n)
            ASSERT_TRUE(lines[n].whole) << "sample " << samples << ", line " << n;
        const size_t end = added.rfind('\n');
        seen += end == std::string::npos ? 0 : end + 1;
        running = false;
        for (auto &worker : workers) {
            worker->Wait(0);
            running |= !worker->ended();
        }
        Sleep(5);
    }
    EXPECT_GT(samples, 3);
    for (auto &worker : workers)
        EXPECT_EQ(worker->Wait(120000), 0) << worker->output();

    // The last to leave deleted the side file.
    EXPECT_FALSE(Exists(path + ".rings"));
    const std::string bytes = ReadBytes(path);
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
    const std::vector<TraceLine> lines = Lines(bytes);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kProcesses * (kThreads * kCalls + 2)));
    EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](const TraceLine &l) { return l.whole; }));
    EXPECT_EQ(Count(lines, "Pelmora_Init"), static_cast<size_t>(kProcesses));
    EXPECT_EQ(Count(lines, "Pelmora_Uninit"), static_cast<size_t>(kProcesses));
    for (int p = 0; p < kProcesses; ++p) {
        SCOPED_TRACE(p);
        const Calls calls = CallsOf(lines, std::to_string(p));
        EXPECT_TRUE(calls.sameThread);
        ASSERT_EQ(calls.values.size(), static_cast<size_t>(kThreads));
        for (const auto &[t, values] : calls.values)
            EXPECT_TRUE(InOrder(values, kCalls)) << "thread " << t << ": " << values.size();
    }
}

// Every call that had returned has its line, once, in its thread's order;
// at most the one call in progress in each thread more.
void ExpectReturnedCalls(const Calls &calls, const std::vector<LONG> &returned)
{
    ASSERT_EQ(calls.values.size(), returned.size());
    for (const auto &[t, values] : calls.values) {
        SCOPED_TRACE(t);
        EXPECT_GE(values.size(), static_cast<size_t>(returned[t]));
        EXPECT_LE(values.size(), static_cast<size_t>(returned[t]) + 1);
        EXPECT_TRUE(InOrder(values, values.size()));
    }
}

TEST(TraceProcesses, AKilledProcessLosesNoReturnedCallOnceTheToolOrTheNextProcessComes)
{
    const ScratchFolder folder("pelmora-trace");
    constexpr int kThreads = 16;
    const std::string countsName = "Local\\pelmora-trace-test-counts-" +
                                   folder.path().substr(folder.path().rfind('\\') + 1);
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(LONG) * kThreads, countsName.c_str());
    ASSERT_NE(section, nullptr);
    auto *counts = static_cast<volatile LONG *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(counts, nullptr);

    // The dead process's lines are written by `pelmora trace`, or by the
    // next process to trace to the file.
    for (const bool byTool : {true, false}) {
        SCOPED_TRACE(byTool ? "pelmora trace" : "the next process");
        const std::string path = folder / (byTool ? "tool.log" : "next.log");
        const std::string rings = path + ".rings";
        std::fill(counts, counts + kThreads, 0);

        // Killed while its threads trace as fast as they can.
        std::vector<LONG> returned(kThreads);
        {
            auto worker = StartWorker({path, "2", std::to_string(kThreads), "0", countsName});
            ASSERT_TRUE(worker->started());
            for (int waited = 0;
                 waited < 600 && *std::min_element(counts, counts + kThreads) < 3000; ++waited)
                Sleep(50);
        }  // killed as it goes
        std::copy(counts, counts + kThreads, returned.begin());
        ASSERT_GE(*std::min_element(returned.begin(), returned.end()), 3000);

        // Before anyone comes: text only, and the rings left in the side file.
        const std::string left = ReadBytes(path);
        EXPECT_EQ(left.find('\0'), std::string::npos);
        EXPECT_TRUE(Exists(rings));

        std::vector<TraceLine> recovered;
        if (byTool) {
            const ToolResult tool = RunTool({"trace", path});
            EXPECT_EQ(tool.exitCode, 0) << tool.err;
            recovered = ReadTrace(path);
            ASSERT_FALSE(recovered.empty());
            EXPECT_EQ(recovered.front().function, "Pelmora_Init");
            for (const TraceLine &line : recovered)
                ASSERT_TRUE(line.whole);
            ExpectReturnedCalls(CallsOf(recovered, "2"), returned);
            // The tool counts the lines it wrote: every one a trace line.
            size_t writes = 0;
            for (const auto &[t, values] : CallsOf(recovered, "2").values)
                writes += values.size();
            EXPECT_EQ(tool.out.substr(0, tool.out.find('\n')),
                      "lines: " + std::to_string(recovered.size()))
                << tool.out;
            EXPECT_NE(tool.out.find(" " + std::to_string(writes) + "\n"), std::string::npos)
                << tool.out;
            EXPECT_FALSE(Exists(rings)) << "no process traces: the side file goes";
        }

        // A second process appends after the dead one's lines.
        auto second = StartWorker({path, "3", "2", "100"});
        ASSERT_TRUE(second->started());
        EXPECT_EQ(second->Wait(60000), 0) << second->output();
        const std::string bytes = ReadBytes(path);
        EXPECT_EQ(bytes.find('\0'), std::string::npos);
        const std::vector<TraceLine> after = Lines(bytes);
        for (const TraceLine &line : after)
            ASSERT_TRUE(line.whole);
        EXPECT_EQ(Count(after, "Pelmora_Init"), 2u);
        EXPECT_EQ(after.back().function, "Pelmora_Uninit");
        ExpectReturnedCalls(CallsOf(after, "2"), returned);
        if (byTool) {
            ASSERT_EQ(after.size(), recovered.size() + 2 + 200);
            EXPECT_EQ(after[recovered.size()].function, "Pelmora_Init");
        }
        const Calls next = CallsOf(after, "3");
        ASSERT_EQ(next.values.size(), 2u);
        for (const auto &[t, values] : next.values)
            EXPECT_TRUE(InOrder(values, 100)) << t;
        EXPECT_FALSE(Exists(rings));
    }

    UnmapViewOfFile(const_cast<LONG *>(counts));
    CloseHandle(section);
}

// Waits until the file holds `count` lines of the function; false after 30 s.
bool WaitForLines(const std::string &path, const std::string &function, size_t count)
{
    for (int waited = 0; waited < 600; ++waited) {
        if (Count(ReadTrace(path), function) >= count)
            return true;
        Sleep(50);
    }
    return false;
}

TEST(TraceProcesses, TheLastProcessToStopTracingDeletesTheSideFileThoughAnEarlierOneStillRuns)
{
    const ScratchFolder folder("pelmora-trace");
    const std::string path = folder / "linger.log";
    // Stops tracing, then keeps running.
    auto lingering = StartWorker({path, "1", "1", "5"}, {{"PELMORA_TEST_LINGER_MS", "60000"}});
    ASSERT_TRUE(lingering->started());
    ASSERT_TRUE(WaitForLines(path, "Pelmora_Uninit", 1));
    auto second = StartWorker({path, "2", "1", "5"});
    ASSERT_TRUE(second->started());
    EXPECT_EQ(second->Wait(60000), 0) << second->output();
    EXPECT_EQ(Count(ReadTrace(path), "Pelmora_Uninit"), 2u);
    EXPECT_FALSE(Exists(path + ".rings")) << "no process traces to the file";
}

TEST(TraceProcesses, ManyInitUninitCyclesBesideAnotherTracerNeverReachTheProcessLimit)
{
    // Each cycle joins the file's processes and leaves them again: twice the
    // limit of 128 cycles, while another process traces all along.
    const ScratchFolder folder("pelmora-trace");
    const std::string path = folder / "cycles.log";
    auto steady = StartWorker({path, "1", "1", "0"}, {{"PELMORA_TEST_PACE_MS", "2"}});
    ASSERT_TRUE(steady->started());
    ASSERT_TRUE(WaitForLines(path, "Pelmora_WriteInteger", 10));
    constexpr int kCycles = 300;
    auto cycling = StartWorker({path, "2", "1", "1"}, {{"PELMORA_TEST_CYCLES", "300"}});
    ASSERT_TRUE(cycling->started());
    EXPECT_EQ(cycling->Wait(120000), 0) << cycling->output();
    const Calls calls = CallsOf(ReadTrace(path), "2");
    size_t traced = 0;
    for (const auto &[t, values] : calls.values)
        traced += values.size();
    EXPECT_EQ(traced, static_cast<size_t>(kCycles)) << "every cycle's call has its line";
    steady.reset();
    EXPECT_TRUE(WaitForLines(path, "Pelmora_WriteInteger", 10));
}

TEST(TraceProcesses, AFileWhoseLastLineHasNoEndGetsTheNextLinesOnLinesOfTheirOwn)
{
    const ScratchFolder folder("pelmora-trace");
    const std::string path = folder / "unended.log";
    const std::string unended = "an editor's last line, without its end";
    {
        std::ofstream(path, std::ios::binary) << "2026-12-22T18:59:04.177 tid=1 Pelmora_Uninit "
                                                 "status=0\r\n" << unended;
    }
    auto worker = StartWorker({path, "1", "1", "3"});
    ASSERT_TRUE(worker->started());
    EXPECT_EQ(worker->Wait(60000), 0) << worker->output();
    const std::string bytes = ReadBytes(path);
    const size_t at = bytes.find(unended);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.substr(at + unended.size(), 2), "\r\n") << bytes.substr(0, 400);
    const std::vector<TraceLine> lines = Lines(bytes.substr(at + unended.size() + 2));
    ASSERT_EQ(lines.size(), 5u) << bytes.substr(0, 400);
    EXPECT_EQ(lines.front().function, "Pelmora_Init");
    for (const TraceLine &line : lines)
        EXPECT_TRUE(line.whole);
}

TEST(TraceProcesses, ADeadProcesssLinesAreFoundUnderAnySpellingOfTheFilesPath)
{
    // A process traces to the file by its long name and dies with lines in
    // its rings; the tool, or the next process, names the file otherwise.
    const ScratchFolder folder("pelmora-trace");
    const std::string countsName = "Local\\pelmora-trace-test-spelling-" +
                                   folder.path().substr(folder.path().rfind('\\') + 1);
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(LONG), countsName.c_str());
    ASSERT_NE(section, nullptr);
    auto *count = static_cast<volatile LONG *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(count, nullptr);
    int n = 0;
    for (const bool byTool : {true, false}) {
        const std::string path = folder / ("a long trace name " + std::to_string(++n) + ".log");
        { std::ofstream created(path, std::ios::binary); }
        char shortName[MAX_PATH];
        const DWORD length = GetShortPathNameA(path.c_str(), shortName, MAX_PATH);
        ASSERT_TRUE(length > 0 && length < MAX_PATH);
        std::string upper = path;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        for (const std::string &other : {std::string(shortName), upper}) {
            SCOPED_TRACE((byTool ? "pelmora trace " : "the next process, ") + other);
            ASSERT_NE(other, path);
            *count = 0;
            {
                // Slowly, so that the flusher has lines left when it dies.
                auto dying = StartWorker({path, "2", "1", "0", countsName},
                                         {{"PELMORA_TEST_PACE_MS", "1"}});
                ASSERT_TRUE(dying->started());
                for (int waited = 0; waited < 600 && *count < 200; ++waited)
                    Sleep(50);
            }  // killed as it goes
            const LONG returned = *count;
            ASSERT_GE(returned, 200);
            ASSERT_TRUE(Exists(path + ".rings"));
            if (byTool) {
                const ToolResult tool = RunTool({"trace", other});
                EXPECT_EQ(tool.exitCode, 0) << tool.err;
            } else {
                auto next = StartWorker({other, "3", "1", "1"});
                ASSERT_TRUE(next->started());
                EXPECT_EQ(next->Wait(60000), 0) << next->output();
            }
            EXPECT_FALSE(Exists(path + ".rings"));
            EXPECT_FALSE(Exists(other + ".rings"));
            ExpectReturnedCalls(CallsOf(ReadTrace(path), "2"), {returned});
            ASSERT_TRUE(DeleteFileA(path.c_str()));
            { std::ofstream created(path, std::ios::binary); }
        }
    }
    UnmapViewOfFile(const_cast<LONG *>(count));
    CloseHandle(section);
}

TEST(TraceProcesses, AProgramEndingWithoutUninitWhileItTracesEndsAndWritesItsLines)
{
    // Its threads end in the middle of their lines: leaving the file must
    // not wait for them, and a line that was not placed whole is not there.
    const ScratchFolder folder("pelmora-trace");
    const std::string path = folder / "exit.log";
    auto worker = StartWorker({path, "0", "4", "0"}, {{"PELMORA_TEST_EXIT_AFTER_MS", "200"}});
    ASSERT_TRUE(worker->started());
    ASSERT_EQ(worker->Wait(30000), 0) << "it did not end";
    // Hundreds of MB, more than a 32-bit process may hold in one string:
    // read in pieces, every line end checked, the last lines parsed.
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file.is_open());
    constexpr size_t kPiece = 1 << 20, kKept = 4 << 20;  // 2,000 lines fit in the last 4 MiB
    std::string piece(kPiece, '\0'), last;
    size_t size = 0, ends = 0;
    char before = '\0';
    while (file.read(&piece[0], kPiece) || file.gcount() > 0) {
        const size_t got = static_cast<size_t>(file.gcount());
        const char *const begin = piece.data(), *const end = begin + got;
        const void *zero = std::memchr(begin, '\0', got);
        ASSERT_EQ(zero, nullptr) << "a zero byte at " << size + (static_cast<const char *>(zero) - begin);
        for (const char *at = begin;
             (at = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at))));
             ++at, ++ends)
            ASSERT_EQ(at > begin ? at[-1] : before, '\r') << "a line cut at " << size + (at - begin);
        before = end[-1];
        size += got;
        last.append(piece, 0, got);
        if (last.size() > 2 * kKept)
            last.erase(0, last.size() - kKept);
    }
    ASSERT_GT(size, 100000u);
    EXPECT_EQ(last.back(), '\n');
    EXPECT_GT(ends, 1000u);
    const std::string &bytes = last;
    size_t tail = bytes.size() - 1;
    for (int n = 0; n < 2000 && tail != std::string::npos && tail > 0; ++n)
        tail = bytes.rfind('\n', tail - 1);
    ASSERT_TRUE(tail != std::string::npos || size == bytes.size()) << "2,000 lines past 4 MiB";
    const std::vector<TraceLine> lines = Lines(bytes.substr(tail == std::string::npos ? 0 : tail + 1));
    for (const TraceLine &line : lines)
        ASSERT_TRUE(line.whole);
    EXPECT_EQ(Count(lines, "Pelmora_WriteInteger"), lines.size());
    EXPECT_FALSE(Exists(path + ".rings"));
}

TEST(TraceProcesses, FollowingAFileBeingTracedShowsItsNewLines)
{
    // The lines come as the flusher writes them, a few milliseconds after
    // their calls: a follower sees every one, in order.
    const ScratchFolder folder("pelmora-trace");
    const std::string path = folder / "follow.log";
    auto worker = StartWorker({path, "1", "1", "0"}, {{"PELMORA_TEST_PACE_MS", "1"}});
    ASSERT_TRUE(worker->started());
    for (int waited = 0; waited < 200 && ReadBytes(path).size() < 2000; ++waited)
        Sleep(50);
    ToolResult tool = RunningTool({"trace", "--follow", "--duration", "1500ms", path}, {}).Finish();
    worker.reset();
    EXPECT_EQ(tool.exitCode, 0) << tool.err;
    const size_t start = tool.out.find("new lines:\n");
    ASSERT_NE(start, std::string::npos) << tool.out;
    std::string followed = tool.out.substr(start + 11);
    // The tool prints LF line ends, and its runner drops CRs.
    for (size_t at = 0; (at = followed.find('\n', at)) != std::string::npos; at += 2)
        followed.replace(at, 1, "\r\n");
    EXPECT_EQ(followed.find('\0'), std::string::npos);
    const std::vector<TraceLine> lines = Lines(followed);
    ASSERT_GT(lines.size(), 50u) << tool.out.substr(0, 2000);
    long previous = -1;
    for (const TraceLine &line : lines) {
        ASSERT_TRUE(line.whole);
        const long value = std::stol(line.fields.at("value"));
        if (previous >= 0) {
            ASSERT_EQ(value, previous + 1);
        }
        previous = value;
    }
}

}  // namespace
