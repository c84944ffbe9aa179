// bench_bridge: what a call from a 64-bit program through the helper costs,
// beside what bounds it, measured side by side in one run.
//
//   bench_bridge [calls-per-round] [--pin CLIENT-CPU PEER-CPU] [--before FOLDER]
//
// Prints, per call (median of five rounds): Pelmora_ReadInteger from this
// 64-bit process through pelmora-host.exe; the same call in process in a
// 32-bit program (bench_peer32 inproc); a 16-byte round trip over a named
// pipe to a 32-bit process, the usual bridge; and a bare round trip of one
// cache line in shared memory with a 32-bit process that answers by
// spinning, the least any hand-over between the two can cost. Then the
// throughput of 1, 2, 4 and 8 threads calling at once, and the CPU time the
// helper spends over an idle second. The provider is the stand-in with its
// call log off, on the Phar Lap setting. With --pin the per-call figures are
// taken with this thread on one processor and the helper, and each 32-bit
// peer, on another, so that all four cross the same distance; otherwise the
// system places them, and the figures vary with where it does.
//
// With --before, the figures of the library go side by side with those of
// another build's pelmora.dll (and the pelmora-host.exe beside it) in
// FOLDER, measured in the same run: the call, the throughput of 1, 8, 16,
// 64, 65, 100, 200 and 500 threads and each against 64, the least-served
// of 100 threads against the most-served, a call after a 2 ms pause, the
// helper's commit charge and working set with 1, 64 and 200 threads that
// have called, and the longest single call of 200 items on the system
// thread pool. Then, for each build, rounds of Init, callers of which 30
// are ended by TerminateThread 2 ms apart, and Uninit: a single thread's
// call before and after, and the process's handles before Init and after
// Uninit, round by round.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/handle_count.h"

namespace {

typedef int (*VoidFn)(void);
typedef int (*ReadIntegerFn)(short, unsigned int, int *);

double Seconds()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::string X86Bin(const char *file)
{
    std::string path = std::string("Z:") + PELMORA_X86_BIN + "/" + file;
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// Starts the 32-bit peer with these arguments; stdout into *output when
// given. Waits for it unless wait is false.
// The processor the 32-bit side runs on, when pinned (0: anywhere).
DWORD_PTR g_peerMask;
DWORD_PTR g_clientMask;  // this thread's processor, when pinned

HANDLE StartPeer(const std::string &arguments, std::string *output, bool inherit = false)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (output != nullptr) {
        CreatePipe(&readEnd, &writeEnd, &inheritable, 0);
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    std::string commandLine = "\"" + X86Bin("bench_peer32.exe") + "\" " + arguments;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, output != nullptr || inherit,
                        CREATE_SUSPENDED, nullptr, X86Bin("").c_str(), &startup, &process)) {
        std::fprintf(stderr, "bench_bridge: cannot start %s (error %lu)\n", commandLine.c_str(),
                     GetLastError());
        std::exit(1);
    }
    if (g_peerMask != 0)
        SetProcessAffinityMask(process.hProcess, g_peerMask);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    if (output != nullptr) {
        CloseHandle(writeEnd);
        char buffer[256];
        DWORD got;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
            output->append(buffer, got);
        CloseHandle(readEnd);
    }
    return process.hProcess;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr int kRounds = 5;

double ThroughHelper(ReadIntegerFn read, long calls)
{
    std::vector<double> rounds;
    int value = 0;
    for (int r = 0; r < kRounds; ++r) {
        double start = Seconds();
        for (long i = 0; i < calls; ++i)
            read(0, 0, &value);
        rounds.push_back((Seconds() - start) * 1e9 / static_cast<double>(calls));
    }
    return Median(rounds);
}

double InProcess32(long calls)
{
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        std::string out;
        HANDLE peer = StartPeer("inproc " + std::to_string(calls), &out);
        WaitForSingleObject(peer, INFINITE);
        CloseHandle(peer);
        rounds.push_back(std::atof(out.c_str()));
    }
    return Median(rounds);
}

double NamedPipe(long trips)
{
    const std::string name = "\\\\.\\pipe\\pelmora-bench-" + std::to_string(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 64,
                                   64, 0, nullptr);
    HANDLE peer = StartPeer("pipe " + name, nullptr);
    ConnectNamedPipe(pipe, nullptr);
    char message[16] = "0123456789abcde";
    DWORD moved;
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r) {
        double start = Seconds();
        for (long i = 0; i < trips; ++i) {
            WriteFile(pipe, message, sizeof message, &moved, nullptr);
            ReadFile(pipe, message, sizeof message, &moved, nullptr);
        }
        rounds.push_back((Seconds() - start) * 1e9 / static_cast<double>(trips));
    }
    CloseHandle(pipe);
    WaitForSingleObject(peer, 5000);
    CloseHandle(peer);
    return Median(rounds);
}

double CacheLine(long trips)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, &inheritable, PAGE_READWRITE, 0, 64,
                                        nullptr);
    auto *word = static_cast<std::atomic<uint32_t> *>(
        MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 64));
    HANDLE peer = StartPeer(
        "line " + std::to_string(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(section))),
        nullptr, true);
    uint32_t n = 1;
    std::vector<double> rounds;
    // The first answer shows the peer runs.
    word->store(n, std::memory_order_release);
    while (word->load(std::memory_order_acquire) != n + 1)
        YieldProcessor();
    n += 2;
    for (int r = 0; r < kRounds; ++r) {
        double start = Seconds();
        for (long i = 0; i < trips; ++i, n += 2) {
            word->store(n, std::memory_order_release);
            while (word->load(std::memory_order_acquire) != n + 1)
                YieldProcessor();
        }
        rounds.push_back((Seconds() - start) * 1e9 / static_cast<double>(trips));
    }
    word->store(0xFFFFFFFFu, std::memory_order_release);
    WaitForSingleObject(peer, 5000);
    CloseHandle(peer);
    UnmapViewOfFile(word);
    CloseHandle(section);
    return Median(rounds);
}

// Calls per second of this many threads calling at once for a while; the
// least-served thread's calls over the most-served one's in *fairness.
double Throughput(ReadIntegerFn read, int threadCount, double seconds, double *fairness = nullptr)
{
    std::atomic<bool> go{false}, stop{false};
    std::vector<long> counts(static_cast<size_t>(threadCount) * 16, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            int value;
            long n = 0;
            while (!go.load())
                Sleep(0);
            while (!stop.load(std::memory_order_relaxed)) {
                read(static_cast<short>(t % 4), static_cast<unsigned>(t % 256) * 64, &value);
                ++n;
            }
            counts[static_cast<size_t>(t) * 16] = n;
        });
    }
    Sleep(50 + threadCount / 4);
    double start = Seconds();
    go = true;
    Sleep(static_cast<DWORD>(seconds * 1000));
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    double elapsed = Seconds() - start;
    long total = 0, least = LONG_MAX, most = 0;
    for (int t = 0; t < threadCount; ++t) {
        const long c = counts[static_cast<size_t>(t) * 16];
        total += c;
        least = std::min(least, c);
        most = std::max(most, c);
    }
    if (fairness != nullptr)
        *fairness = most > 0 ? static_cast<double>(least) / static_cast<double>(most) : 0;
    return static_cast<double>(total) / elapsed;
}

double CpuMilliseconds(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(process, &created, &exited, &kernel, &user);
    auto ticks = [](FILETIME t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;
}

HANDLE HelperProcess()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    DWORD pid = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId() &&
            _stricmp(entry.szExeFile, "pelmora-host.exe") == 0)
            pid = entry.th32ProcessID;
    CloseHandle(snapshot);
    return pid != 0 ? OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_SET_INFORMATION | SYNCHRONIZE,
                                  FALSE, pid)
                    : nullptr;
}

// A call after the caller paused for 2 ms, as a program that samples now
// and then makes it: the median of 200.
double AfterAPause(ReadIntegerFn read)
{
    std::vector<double> calls;
    int value;
    for (int n = 0; n < 200; ++n) {
        Sleep(2);
        const double start = Seconds();
        read(0, 0, &value);
        calls.push_back((Seconds() - start) * 1e9);
    }
    return Median(calls);
}

// The helper's commit charge and working set, in MB.
void HelperMemory(HANDLE helper, double *commit, double *workingSet)
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(helper, &counters, sizeof counters);
    *commit = static_cast<double>(counters.PagefileUsage) / (1024.0 * 1024.0);
    *workingSet = static_cast<double>(counters.WorkingSetSize) / (1024.0 * 1024.0);
}

// The longest single call, in ms, of 200 items on the system thread pool
// that stay on their threads until all have called, or 5 s have passed.
double LongestPoolCall(ReadIntegerFn read)
{
    constexpr int kItems = 200;
    struct Item {
        ReadIntegerFn read;
        HANDLE leave;
        std::atomic<int> *done;
        std::atomic<long long> *longest;  // in microseconds
    };
    HANDLE leave = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> done{0};
    std::atomic<long long> longest{0};
    std::vector<Item> items(kItems, Item{read, leave, &done, &longest});
    for (Item &item : items)
        TrySubmitThreadpoolCallback(
            [](PTP_CALLBACK_INSTANCE, PVOID parameter) {
                Item &item = *static_cast<Item *>(parameter);
                int value;
                const double start = Seconds();
                item.read(0, 0, &value);
                const long long took = static_cast<long long>((Seconds() - start) * 1e6);
                long long seen = item.longest->load();
                while (took > seen && !item.longest->compare_exchange_weak(seen, took)) {
                }
                ++*item.done;
                WaitForSingleObject(item.leave, 5000);
            },
            &item, nullptr);
    for (int wait = 0; wait < 1000 && done.load() < kItems; ++wait)
        Sleep(10);
    SetEvent(leave);
    for (int wait = 0; wait < 1000 && done.load() < kItems; ++wait)
        Sleep(10);
    Sleep(100);
    CloseHandle(leave);
    return static_cast<double>(longest.load()) / 1000.0;
}

// Rounds of Init, `workers` threads calling without pause of which 30 are
// ended by TerminateThread 2 ms apart while the others go on, then the
// others stopped, and Uninit: a single thread's call (median of 2,000)
// before the workers and after, and the handles before Init and after
// Uninit. Each round is given 60 s; a round that does not end in time is
// said to hang, and no more are made.
void KillRounds(const std::string &library, const char *name, int workers, int rounds)
{
    HMODULE pelmora = LoadLibraryA(library.c_str());
    if (pelmora == nullptr)
        return;
    auto init = reinterpret_cast<VoidFn>(reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_Init")));
    auto uninit = reinterpret_cast<VoidFn>(reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_Uninit")));
    auto read = reinterpret_cast<ReadIntegerFn>(
        reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_ReadInteger")));
    auto single = [read] {
        std::vector<double> calls;
        int value;
        for (int n = 0; n < 2000; ++n) {
            const double start = Seconds();
            read(0, 0, &value);
            calls.push_back((Seconds() - start) * 1e9);
        }
        return Median(calls);
    };
    std::printf("%s: %d callers, 30 of them ended by TerminateThread, per round\n", name, workers);
    for (int round = 0; round < rounds; ++round) {
        struct Round {
            VoidFn init, uninit;
            ReadIntegerFn read;
            std::function<double()> single;
            int workers;
            double before = 0, after = 0;
            long handlesBefore = 0, handlesAfter = 0;
            std::atomic<bool> stop{false};
            std::atomic<int> running{0};
        } r{init, uninit, read, single, workers};
        HANDLE runner = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                Round &r = *static_cast<Round *>(parameter);
                r.handlesBefore = OpenHandleCount();
                if (r.init() != 0)
                    return 1;
                r.before = r.single();
                std::vector<HANDLE> threads;
                for (int t = 0; t < r.workers; ++t)
                    threads.push_back(CreateThread(
                        nullptr, 64 * 1024,
                        [](LPVOID p) -> DWORD {
                            Round &r = *static_cast<Round *>(p);
                            int value;
                            ++r.running;
                            while (!r.stop.load(std::memory_order_relaxed))
                                r.read(0, 0, &value);
                            return 0;
                        },
                        &r, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
                // Ended only once all call: a thread ended while the system
                // starts it may hold the loader's lock for good.
                for (int wait = 0; wait < 2000 && r.running.load() < r.workers; ++wait)
                    Sleep(5);
                Sleep(200);
                for (int k = 0; k < 30; ++k) {
                    TerminateThread(threads[static_cast<size_t>(k) * 3], 9);
                    Sleep(2);
                }
                Sleep(100);
                r.stop = true;
                for (HANDLE thread : threads) {
                    WaitForSingleObject(thread, INFINITE);
                    CloseHandle(thread);
                }
                r.after = r.single();
                r.uninit();
                r.handlesAfter = OpenHandleCount();
                return 0;
            },
            &r, 0, nullptr);
        const bool ended = WaitForSingleObject(runner, 60000) == WAIT_OBJECT_0;
        if (!ended) {
            std::printf("  round %d: hangs (no end within 60 s)\n", round + 1);
            std::fflush(stdout);
            return;  // the runner is left where it hangs
        }
        CloseHandle(runner);
        std::printf("  round %d: a call %.3f us before, %.3f us after (x%.1f); handles %ld before Init, "
                    "%ld after Uninit (%+ld)\n",
                    round + 1, r.before / 1000, r.after / 1000, r.before > 0 ? r.after / r.before : 0.0,
                    r.handlesBefore, r.handlesAfter, r.handlesAfter - r.handlesBefore);
        std::fflush(stdout);
    }
}

// The figures of one build's library.
struct Figures {
    double call = 0;                  // ns, through the helper
    double rate1 = 0, rate8 = 0, rate16 = 0;  // calls per second
    double rate64 = 0, rate65 = 0, rate100 = 0, rate200 = 0, rate500 = 0;
    double fairness100 = 0;           // least-served / most-served of 100
    double commit200 = 0, working200 = 0;  // MB
    double afterPause = 0;            // ns
    double commit1 = 0, working1 = 0, commit64 = 0, working64 = 0;  // MB
    double longestPool = 0;           // ms
    bool measured = false;
};

Figures Measure(const std::string &library, long calls, bool uninitialise)
{
    Figures figures;
    HMODULE pelmora = LoadLibraryA(library.c_str());
    if (pelmora == nullptr) {
        std::fprintf(stderr, "bench_bridge: %s does not load\n", library.c_str());
        return figures;
    }
    auto init = reinterpret_cast<VoidFn>(reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_Init")));
    auto uninit = reinterpret_cast<VoidFn>(reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_Uninit")));
    auto read = reinterpret_cast<ReadIntegerFn>(
        reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_ReadInteger")));
    if (init() != 0) {
        std::fprintf(stderr, "bench_bridge: Pelmora_Init of %s failed\n", library.c_str());
        return figures;
    }
    HANDLE helper = HelperProcess();
    // The call where --pin puts the two sides, the rest where the system does.
    DWORD_PTR processMask = 0, systemMask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
    if (g_peerMask != 0) {
        SetThreadAffinityMask(GetCurrentThread(), g_clientMask);
        SetProcessAffinityMask(helper, g_peerMask);
    }
    ThroughHelper(read, calls / 10);  // warm
    figures.call = ThroughHelper(read, calls);
    if (g_peerMask != 0) {
        SetThreadAffinityMask(GetCurrentThread(), processMask);
        SetProcessAffinityMask(helper, systemMask);
    }
    HelperMemory(helper, &figures.commit1, &figures.working1);
    figures.afterPause = AfterAPause(read);
    figures.rate1 = Throughput(read, 1, 1.0);
    figures.rate8 = Throughput(read, 8, 1.0);
    figures.rate16 = Throughput(read, 16, 1.0);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 64; ++t)
            threads.emplace_back([read] {
                int value;
                for (int n = 0; n < 100; ++n)
                    read(0, 0, &value);
            });
        for (std::thread &thread : threads)
            thread.join();
    }
    HelperMemory(helper, &figures.commit64, &figures.working64);
    // Each after a short run of its own, so that the slots new to it have
    // their threads in the helper before it is measured.
    auto warm = [read](int threadCount, double *fairness = nullptr) {
        Throughput(read, threadCount, 0.3);
        return Throughput(read, threadCount, 2.0, fairness);
    };
    figures.rate64 = warm(64);
    figures.rate65 = warm(65);
    figures.rate100 = warm(100, &figures.fairness100);
    figures.rate200 = warm(200);
    HelperMemory(helper, &figures.commit200, &figures.working200);
    figures.rate500 = warm(500);
    figures.longestPool = LongestPoolCall(read);
    CloseHandle(helper);
    if (uninitialise)
        uninit();
    figures.measured = true;
    return figures;
}

void PrintSideBySide(const Figures &before, const Figures &after, double line)
{
    std::printf("before and after, in this run (before: --before's library)\n");
    std::printf("  %-46s %12s %12s\n", "", "before", "after");
    auto row = [&](const char *what, double b, double a, const char *format) {
        char left[32], right[32];
        std::snprintf(left, sizeof left, format, b);
        std::snprintf(right, sizeof right, format, a);
        std::printf("  %-46s %12s %12s\n", what, before.measured ? left : "-", right);
    };
    row("call through the helper, us", before.call / 1000, after.call / 1000, "%.3f");
    row("  / bare cache-line round trip (goal <= 1.5)", before.call / line, after.call / line, "%.2f");
    row("throughput, 1 thread, calls/s", before.rate1, after.rate1, "%.0f");
    row("throughput, 8 threads, calls/s", before.rate8, after.rate8, "%.0f");
    row("throughput, 16 threads, calls/s", before.rate16, after.rate16, "%.0f");
    row("throughput, 64 threads, calls/s", before.rate64, after.rate64, "%.0f");
    row("throughput, 65 threads, calls/s", before.rate65, after.rate65, "%.0f");
    row("throughput, 100 threads, calls/s", before.rate100, after.rate100, "%.0f");
    row("throughput, 200 threads, calls/s", before.rate200, after.rate200, "%.0f");
    row("throughput, 500 threads, calls/s", before.rate500, after.rate500, "%.0f");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    row("  65 / 64 threads (goal >= 0.8)", ratio(before.rate65, before.rate64), ratio(after.rate65, after.rate64), "%.2f");
    row("  100 / 64 threads", ratio(before.rate100, before.rate64), ratio(after.rate100, after.rate64), "%.2f");
    row("  200 / 64 threads", ratio(before.rate200, before.rate64), ratio(after.rate200, after.rate64), "%.2f");
    row("  500 / 64 threads", ratio(before.rate500, before.rate64), ratio(after.rate500, after.rate64), "%.2f");
    row("least / most served of 100 threads (goal >= 0.1)", before.fairness100, after.fairness100, "%.3f");
    row("a call after a 2 ms pause, us (median)", before.afterPause / 1000, after.afterPause / 1000, "%.1f");
    row("helper's commit charge, 1 thread, MB", before.commit1, after.commit1, "%.1f");
    row("helper's working set, 1 thread, MB", before.working1, after.working1, "%.1f");
    row("helper's commit charge, 64 threads, MB", before.commit64, after.commit64, "%.1f");
    row("helper's working set, 64 threads, MB", before.working64, after.working64, "%.1f");
    row("helper's commit charge, 200 threads, MB", before.commit200, after.commit200, "%.1f");
    row("helper's working set, 200 threads, MB", before.working200, after.working200, "%.1f");
    row("longest call of 200 pool items, ms (cap 5000)", before.longestPool, after.longestPool, "%.1f");
}

}  // namespace

int main(int argc, char **argv)
{
    long calls = 200000;
    int pinClient = -1, pinPeer = -1;
    std::string beforeFolder;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--before" && i + 1 < argc) {
            beforeFolder = argv[++i];
        } else if (std::string(argv[i]) == "--pin" && i + 2 < argc) {
            pinClient = std::atoi(argv[++i]);
            pinPeer = std::atoi(argv[++i]);
        } else {
            calls = std::atol(argv[i]);
        }
    }
    SetEnvironmentVariableA("OS", "PharLap");
    SetEnvironmentVariableA("STANDIN_RECORDING", "0");
    // The helper starts in the 32-bit build's folder, where the stand-in is.
    SetCurrentDirectoryA(X86Bin("").c_str());
    if (!beforeFolder.empty()) {
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        std::string after = self;
        after = after.substr(0, after.find_last_of('\\') + 1) + "pelmora.dll";
        DWORD_PTR processMask = 0, systemMask = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
        if (pinClient >= 0) {
            g_peerMask = DWORD_PTR{1} << pinPeer;
            g_clientMask = DWORD_PTR{1} << pinClient;
            SetThreadAffinityMask(GetCurrentThread(), g_clientMask);
        }
        const double line = CacheLine(calls);
        SetThreadAffinityMask(GetCurrentThread(), processMask);
        const Figures now = Measure(after, calls, true);
        // The earlier build last; the process ends without running its
        // detach, wherever its threads are.
        const Figures before = Measure(beforeFolder + "\\pelmora.dll", calls, true);
        PrintSideBySide(before, now, line);
        std::fflush(stdout);
        // This build's first: the earlier one may hang in them.
        KillRounds(after, "after", 100, 3);
        KillRounds(after, "after", 600, 3);
        KillRounds(beforeFolder + "\\pelmora.dll", "before", 100, 3);
        TerminateProcess(GetCurrentProcess(), now.measured ? 0 : 1);
    }
    HMODULE pelmora = LoadLibraryA("pelmora.dll");
    if (pelmora == nullptr) {
        std::fprintf(stderr, "bench_bridge: pelmora.dll does not load\n");
        return 1;
    }
    auto init = reinterpret_cast<VoidFn>(reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_Init")));
    auto uninit = reinterpret_cast<VoidFn>(reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_Uninit")));
    auto read = reinterpret_cast<ReadIntegerFn>(
        reinterpret_cast<void *>(GetProcAddress(pelmora, "Pelmora_ReadInteger")));
    int status = init();
    if (status != 0) {
        std::fprintf(stderr, "bench_bridge: Pelmora_Init returned %d\n", status);
        return 1;
    }
    HANDLE helperProcess = HelperProcess();
    DWORD_PTR processMask = 0, systemMask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
    if (pinClient >= 0) {
        g_peerMask = DWORD_PTR{1} << pinPeer;
        SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << pinClient);
        SetProcessAffinityMask(helperProcess, g_peerMask);
    }
    ThroughHelper(read, calls / 10);  // warm

    std::printf("per call, median of %d rounds of %ld calls", kRounds, calls);
    if (pinClient >= 0)
        std::printf(", this thread on processor %d, the 32-bit side on %d", pinClient, pinPeer);
    std::printf("\n");
    const double helper = ThroughHelper(read, calls);
    const double inProcess = InProcess32(calls);
    const double pipe = NamedPipe(calls / 100 > 200 ? calls / 100 : 200);
    const double line = CacheLine(calls);
    std::printf("  64-bit client through the helper      %10.3f us\n", helper / 1000);
    std::printf("  32-bit in-process call                %10.3f us\n", inProcess / 1000);
    std::printf("  named pipe, 16-byte round trip        %10.3f us\n", pipe / 1000);
    std::printf("  bare cache-line round trip (64/32)    %10.3f us\n", line / 1000);
    std::printf("  helper / cache line   %8.2f   (goal: at most 4)\n", helper / line);
    std::printf("  helper / named pipe   %8.4f   (goal: below 0.01)\n", helper / pipe);
    std::printf("  helper / in process   %8.2f\n", helper / inProcess);

    // The throughput where the system places the threads.
    if (pinClient >= 0) {
        SetThreadAffinityMask(GetCurrentThread(), processMask);
        SetProcessAffinityMask(helperProcess, systemMask);
    }
    const double busyBefore = CpuMilliseconds(helperProcess);
    std::printf("throughput, calls per second, threads calling at once for 1 s\n");
    double one = 0;
    for (int threads : {1, 2, 4, 8}) {
        double rate = Throughput(read, threads, 1.0);
        if (threads == 1)
            one = rate;
        std::printf("  %d thread%s %12.0f   x%.2f of one\n", threads, threads > 1 ? "s" : " ", rate,
                    rate / one);
    }
    std::printf("  (goal: 8 threads at least x4 of one; the helper's CPU time meanwhile %.0f ms)\n",
                CpuMilliseconds(helperProcess) - busyBefore);

    Sleep(200);  // the spins of the last calls end
    const double before = CpuMilliseconds(helperProcess);
    const double selfBefore = CpuMilliseconds(GetCurrentProcess());
    Sleep(1000);
    const double helperIdle = CpuMilliseconds(helperProcess) - before;
    const double selfIdle = CpuMilliseconds(GetCurrentProcess()) - selfBefore;
    std::printf("idle second: the helper's CPU time %.3f ms, this process's %.3f ms "
                "(goal: helper under 10 ms)\n", helperIdle, selfIdle);
    CloseHandle(helperProcess);
    uninit();
    return 0;
}
