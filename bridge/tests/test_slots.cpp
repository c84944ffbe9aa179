// The request slots under programs that are large, long-lived or unlucky:
// more threads than slots, threads that hold slots and sleep, threads
// ended with TerminateThread in or out of a call, the system thread pool,
// the helper killed or suspended under many callers, and a thread that
// calls again after Uninit and Init. No call may hang: every wait here has
// a bound, and a call that does not return within it fails the test.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "standin/standin.h"
#include "support/handle_count.h"
#include "support/wine_env.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Threads made with CreateThread, so that a test may end them with
// TerminateThread. A thread that has not ended when the test gives up is
// left running: the test has failed, and the process ends soon after.
class Threads {
public:
    ~Threads()
    {
        for (HANDLE thread : threads_)
            CloseHandle(thread);
    }
    void Start(std::function<void()> body)
    {
        auto *copy = new std::function<void()>(std::move(body));
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                std::unique_ptr<std::function<void()>> run(
                    static_cast<std::function<void()> *>(parameter));
                (*run)();
                return 0;
            },
            copy, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        threads_.push_back(thread);
    }
    // True once every thread ended within timeoutMs.
    bool EndWithin(DWORD timeoutMs)
    {
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        for (HANDLE thread : threads_) {
            const ULONGLONG now = GetTickCount64();
            if (WaitForSingleObject(thread, now < deadline ? static_cast<DWORD>(deadline - now) : 0) !=
                WAIT_OBJECT_0)
                return false;
        }
        return true;
    }
    // Ends `count` of the threads, every `step`th, `gapMs` apart.
    void TerminateSome(int count, int step, DWORD gapMs)
    {
        for (int k = 0; k < count && static_cast<size_t>(k * step) < threads_.size(); ++k) {
            TerminateThread(threads_[static_cast<size_t>(k * step)], 9);
            Sleep(gapMs);
        }
    }
    void TerminateAll()
    {
        for (HANDLE thread : threads_) {
            TerminateThread(thread, 9);
            WaitForSingleObject(thread, INFINITE);
        }
    }
    size_t size() const { return threads_.size(); }
    HANDLE at(size_t i) const { return threads_[i]; }

private:
    std::vector<HANDLE> threads_;
};

// A manual-reset event that holds threads until it is set.
class Gate {
public:
    Gate() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Gate() { CloseHandle(event_); }
    void Open() { SetEvent(event_); }
    void Wait() const { WaitForSingleObject(event_, INFINITE); }

private:
    HANDLE event_;
};

// Runs body on a thread of its own and says whether it returned within
// timeoutMs; a call that hangs shows here, not as a hung test.
bool ReturnsWithin(DWORD timeoutMs, std::function<void()> body)
{
    Threads one;
    one.Start(std::move(body));
    return one.EndWithin(timeoutMs);
}

class X64Slots : public Pelmora64Test {
public:
    // Writes and reads back a value of this caller's own: 0 when both
    // worked and the value is its own.
    int RoundTrip(int caller, int n) const
    {
        const short device = static_cast<short>(caller % STANDIN_DEVICE_COUNT);
        const unsigned offset = 4u * static_cast<unsigned>(caller % 1000);
        const int written = caller * 100000 + n;
        int read = -1;
        int status = e().WriteInteger(device, offset, written);
        if (status == 0)
            status = e().ReadInteger(device, offset, &read);
        return status != 0 ? status : read == written ? 0 : 1;
    }

    std::vector<DWORD> Helper() const { return HelpersOf(GetCurrentProcessId()); }
};

// The threads stay alive until every one of them has made its calls, so
// no slot comes back through a thread's end.
TEST_F(X64Slots, MoreThreadsThanSlotsAllGetThroughWithTheirOwnAnswers)
{
    ASSERT_EQ(e().Init(), StatusOk);
    for (int threadCount : {65, 500}) {
        SCOPED_TRACE(threadCount);
        std::atomic<int> failures{0}, finished{0};
        Gate go, leave;
        Threads threads;
        for (int t = 0; t < threadCount; ++t)
            threads.Start([&, t] {
                go.Wait();
                for (int n = 0; n < 20; ++n)
                    if (RoundTrip(t, n) != 0)
                        ++failures;
                ++finished;
                leave.Wait();
            });
        go.Open();
        for (int wait = 0; wait < 6000 && finished.load() < threadCount; ++wait)
            Sleep(10);
        EXPECT_EQ(finished.load(), threadCount) << "calls hang with " << threadCount << " threads";
        leave.Open();
        ASSERT_TRUE(threads.EndWithin(60000));
        EXPECT_EQ(failures.load(), 0);
    }
}

// Every slot held by a live thread that called once and now sleeps: a new
// thread's call, and Uninit from a thread that never called, still return.
TEST_F(X64Slots, SlotsOfSleepingThreadsServeOthers)
{
    ASSERT_EQ(e().Init(), StatusOk);
    Gate release;
    std::atomic<int> called{0}, failures{0};
    Threads sleepers;
    for (int t = 0; t < 70; ++t)
        sleepers.Start([&, t] {
            if (RoundTrip(t, 0) != 0)
                ++failures;
            ++called;
            release.Wait();
        });
    for (int wait = 0; wait < 3000 && called.load() < 70; ++wait)
        Sleep(10);
    ASSERT_EQ(called.load(), 70);
    int status = -1;
    EXPECT_TRUE(ReturnsWithin(10000, [&] { status = RoundTrip(100, 1); }));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ReturnsWithin(10000, [&] { status = e().Uninit(); }));
    EXPECT_EQ(status, StatusOk);
    release.Open();
    EXPECT_TRUE(sleepers.EndWithin(10000));
    EXPECT_EQ(failures.load(), 0);
}

// 64 threads call without pause, so a slot is almost never out of a call:
// a 65th thread still gets its calls through, promptly.
TEST_F(X64Slots, AThreadIsNotOutrunByThreadsThatCallWithoutPause)
{
    ASSERT_EQ(e().Init(), StatusOk);
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    Threads busy;
    for (int t = 0; t < 64; ++t)
        busy.Start([&, t] {
            ++running;
            for (int n = 0; !stop.load(); ++n)
                RoundTrip(t, n);
        });
    for (int wait = 0; wait < 3000 && running.load() < 64; ++wait)
        Sleep(10);
    Sleep(200);
    int status = -1;
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(ReturnsWithin(10000, [&] {
        status = 0;
        for (int n = 0; n < 20 && status == 0; ++n)
            status = RoundTrip(500, n);
    }));
    std::printf("20 calls of a 65th thread beside 64 busy ones took %lld ms\n",
                MillisecondsSince(start));
    EXPECT_EQ(status, 0);
    stop = true;
    EXPECT_TRUE(busy.EndWithin(10000));
}

// TerminateThread runs no detach: slots of threads ended between calls, and
// of threads ended inside a call, must still come back.
TEST_F(X64Slots, ThreadsEndedByTerminateThreadGiveTheirSlotsBack)
{
    ASSERT_EQ(e().Init(), StatusOk);
    for (bool insideACall : {false, true}) {
        SCOPED_TRACE(insideACall ? "ended inside a call" : "ended between calls");
        std::unique_ptr<ScopedVariable> delay;
        if (insideACall) {
            // The helper reads its environment at start: a new one.
            ASSERT_EQ(e().Uninit(), StatusOk);
            delay = std::make_unique<ScopedVariable>("STANDIN_CALL_DELAY_MS", "100");
            ASSERT_EQ(e().Init(), StatusOk);
        }
        std::atomic<int> called{0};
        Gate never;
        Threads doomed;
        for (int t = 0; t < 64; ++t)
            doomed.Start([&, t] {
                ++called;
                int value;
                for (;;) {
                    e().ReadInteger(static_cast<short>(t % 4), 0, &value);
                    if (!insideACall)
                        never.Wait();
                }
            });
        for (int wait = 0; wait < 3000 && called.load() < 64; ++wait)
            Sleep(10);
        Sleep(insideACall ? 150 : 300);
        doomed.TerminateAll();
        delay.reset();
        int status = -1;
        EXPECT_TRUE(ReturnsWithin(20000, [&] {
            for (int n = 0; n < 10; ++n) {
                Threads fresh;
                for (int t = 0; t < 8; ++t)
                    fresh.Start([&, t] {
                        int got = RoundTrip(200 + t, n);
                        if (got != 0)
                            status = got;
                    });
                fresh.EndWithin(INFINITE);
            }
            if (status == -1)
                status = 0;
        }));
        EXPECT_EQ(status, 0);
    }
}

// The system thread pool runs items on threads it makes and ends as it
// likes: no item waits long for a slot.
TEST_F(X64Slots, ItemsOfTheThreadPoolDoNotWaitForSlots)
{
    ASSERT_EQ(e().Init(), StatusOk);
    struct Item {
        X64Slots *test;
        int index;
        std::atomic<int> *failures;
        std::atomic<long long> *longest;
        std::atomic<int> *done;
        HANDLE leave;
    };
    constexpr int kItems = 200;
    std::atomic<int> failures{0}, done{0};
    std::atomic<long long> longest{0};
    std::vector<Item> items(kItems);
    // Items stay on their threads until all have called (or 30 s have
    // passed), so the pool runs them on many threads at once.
    HANDLE leave = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < kItems; ++i) {
        items[i] = Item{this, i, &failures, &longest, &done, leave};
        ASSERT_TRUE(TrySubmitThreadpoolCallback(
            [](PTP_CALLBACK_INSTANCE, PVOID parameter) {
                Item &item = *static_cast<Item *>(parameter);
                const Clock::time_point start = Clock::now();
                if (item.test->RoundTrip(item.index, 0) != 0)
                    ++*item.failures;
                const long long took = MillisecondsSince(start);
                long long seen = item.longest->load();
                while (took > seen && !item.longest->compare_exchange_weak(seen, took)) {
                }
                ++*item.done;
                WaitForSingleObject(item.leave, 30000);
            },
            &items[i], nullptr));
    }
    for (int wait = 0; wait < 6000 && done.load() < kItems; ++wait)
        Sleep(10);
    SetEvent(leave);
    ASSERT_EQ(done.load(), kItems) << "items of the pool hang";
    EXPECT_EQ(failures.load(), 0);
    std::printf("the longest call of %d pool items took %lld ms\n", kItems, longest.load());
    EXPECT_LT(longest.load(), 2000);
    // The pool's threads leave before the event goes.
    Sleep(100);
    CloseHandle(leave);
}

// The helper killed while 100 threads call, most of them waiting for a
// slot: every call returns, with -1002 once it is dead, and Uninit neither
// hangs nor frees what a call still uses.
TEST_F(X64Slots, AHelperKilledUnderAHundredCallersFailsEveryCallPromptly)
{
    ScopedVariable delay("STANDIN_CALL_DELAY_MS", "5");
    ASSERT_EQ(e().Init(), StatusOk);
    std::vector<DWORD> helper = Helper();
    ASSERT_EQ(helper.size(), 1u);
    std::atomic<bool> killed{false};
    std::atomic<int> wrongAfterKill{0}, okBefore{0}, finished{0};
    Gate leave;
    Threads callers;
    for (int t = 0; t < 100; ++t)
        callers.Start([&, t] {
            for (int n = 0; n < 400; ++n) {
                const bool after = killed.load();
                int value;
                const int status = e().ReadInteger(static_cast<short>(t % 4), 0, &value);
                if (after && status != StatusLoadLibraryFailed)
                    ++wrongAfterKill;
                if (!after && status == 0)
                    ++okBefore;
            }
            ++finished;
            // Alive, holding whatever slot it has, until all have returned.
            leave.Wait();
        });
    Sleep(300);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helper[0]);
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 9);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    killed = true;
    const Clock::time_point start = Clock::now();
    for (int wait = 0; wait < 2000 && finished.load() < 100; ++wait)
        Sleep(10);
    EXPECT_EQ(finished.load(), 100) << "calls hang after the helper died";
    std::printf("100 callers returned %lld ms after the helper died\n", MillisecondsSince(start));
    // Uninit with the callers' threads alive, then they go.
    EXPECT_EQ(e().Uninit(), StatusOk);
    leave.Open();
    EXPECT_TRUE(callers.EndWithin(20000));
    EXPECT_GT(okBefore.load(), 0);
    EXPECT_EQ(wrongAfterKill.load(), 0);
    ASSERT_EQ(e().Init(), StatusOk);
    EXPECT_EQ(RoundTrip(1, 1), 0);
}

// The threads of a process, suspended or resumed.
void SuspendProcess(DWORD pid, bool suspend)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid)
            continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread == nullptr)
            continue;
        if (suspend)
            SuspendThread(thread);
        else
            ResumeThread(thread);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
}

// A suspended helper answers nothing: Uninit still returns within its
// bound, and the calls waiting on the helper return with -1002.
TEST_F(X64Slots, UninitReturnsInTimeWithTheHelperSuspendedAndCallsWaiting)
{
    ASSERT_EQ(e().Init(), StatusOk);
    std::vector<DWORD> helper = Helper();
    ASSERT_EQ(helper.size(), 1u);
    std::atomic<int> running{0};
    Threads callers;
    for (int t = 0; t < 80; ++t)
        callers.Start([&, t] {
            ++running;
            for (int n = 0; n < 1000000; ++n)
                if (RoundTrip(t, n) == StatusLoadLibraryFailed)
                    break;
        });
    for (int wait = 0; wait < 3000 && running.load() < 80; ++wait)
        Sleep(10);
    Sleep(100);
    SuspendProcess(helper[0], true);
    const Clock::time_point start = Clock::now();
    int status = -1;
    // The bound the guide states for Uninit: 8 s.
    EXPECT_TRUE(ReturnsWithin(8000 + 2000, [&] { status = e().Uninit(); }));
    const long long took = MillisecondsSince(start);
    std::printf("Uninit with the helper suspended took %lld ms\n", took);
    EXPECT_EQ(status, StatusOk);
    EXPECT_LE(took, 8500);
    EXPECT_TRUE(callers.EndWithin(10000)) << "calls hang after Uninit";
    EXPECT_TRUE(ProcessEnds(helper[0], 5000));
    ASSERT_EQ(e().Init(), StatusOk);
    EXPECT_EQ(RoundTrip(3, 3), 0);
}

// Uninit while many threads call, each call inside the provider for a
// while: the helper unloads the provider only once no call is inside it,
// ends cleanly, and every call returns 0 or -1002.
TEST_F(X64Slots, UninitWhileThreadsCallEndsTheHelperCleanly)
{
    ScopedVariable delay("STANDIN_CALL_DELAY_MS", "2");
    ASSERT_EQ(e().Init(), StatusOk);
    std::vector<DWORD> helper = Helper();
    ASSERT_EQ(helper.size(), 1u);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, helper[0]);
    ASSERT_NE(process, nullptr);
    std::atomic<int> running{0}, wrong{0};
    Threads callers;
    for (int t = 0; t < 32; ++t)
        callers.Start([&, t] {
            ++running;
            for (int n = 0; n < 100000; ++n) {
                int value;
                const int status = e().ReadInteger(static_cast<short>(t % 4), 0, &value);
                if (status == StatusLoadLibraryFailed)
                    break;
                if (status != 0)
                    ++wrong;
            }
        });
    for (int wait = 0; wait < 3000 && running.load() < 32; ++wait)
        Sleep(10);
    Sleep(100);
    EXPECT_EQ(e().Uninit(), StatusOk);
    EXPECT_TRUE(callers.EndWithin(10000));
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    EXPECT_EQ(code, 0u) << "the helper did not end by itself (0x" << std::hex << code << ")";
}

// A thread keeps its slot across Uninit and Init; the new helper serves it.
TEST_F(X64Slots, AThreadThatCalledBeforeUninitAndInitCallsAgain)
{
    ASSERT_EQ(e().Init(), StatusOk);
    HANDLE turn = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> results[3] = {{-1}, {-1}, {-1}};
    Threads caller;
    caller.Start([&] {
        for (int round = 0; round < 3; ++round) {
            WaitForSingleObject(turn, INFINITE);
            results[round] = RoundTrip(7, round);
            SetEvent(done);
        }
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(e().Uninit(), StatusOk);
            ASSERT_EQ(e().Init(), StatusOk);
        }
        SetEvent(turn);
        ASSERT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0) << "the call hangs";
        EXPECT_EQ(results[round].load(), 0);
    }
    EXPECT_TRUE(caller.EndWithin(5000));
    CloseHandle(turn);
    CloseHandle(done);
}

// Calls per second of this many threads calling without pause for a
// while, and the least-served thread's calls over the most-served one's.
struct Rate {
    double perSecond;
    double fairness;
};
Rate Throughput(const X64Slots &test, int threadCount, DWORD milliseconds)
{
    std::atomic<bool> go{false}, stop{false};
    std::vector<long> counts(static_cast<size_t>(threadCount) * 16, 0);
    std::atomic<int> ready{0};
    Threads threads;
    for (int t = 0; t < threadCount; ++t)
        threads.Start([&, t] {
            ++ready;
            while (!go.load())
                Sleep(1);
            long n = 0;
            int value;
            while (!stop.load(std::memory_order_relaxed)) {
                test.e().ReadInteger(static_cast<short>(t % 4), 4u * static_cast<unsigned>(t % 512),
                                     &value);
                ++n;
            }
            counts[static_cast<size_t>(t) * 16] = n;
        });
    for (int wait = 0; wait < 3000 && ready.load() < threadCount; ++wait)
        Sleep(10);
    const Clock::time_point start = Clock::now();
    go = true;
    Sleep(milliseconds);
    stop = true;
    EXPECT_TRUE(threads.EndWithin(30000)) << "calls hang with " << threadCount << " threads";
    const double seconds = static_cast<double>(MillisecondsSince(start)) / 1000.0;
    long total = 0, least = LONG_MAX, most = 0;
    for (int t = 0; t < threadCount; ++t) {
        const long c = counts[static_cast<size_t>(t) * 16];
        total += c;
        least = std::min(least, c);
        most = std::max(most, c);
    }
    return {static_cast<double>(total) / seconds,
            most > 0 ? static_cast<double>(least) / static_cast<double>(most) : 0.0};
}

// Past 64 threads every thread has a slot of its own, so calls go on at
// the speed of 64 threads, and every thread gets its share. The machine is
// shared: the bounds are well below what the bench shows (about 1.0 and 0.5).
TEST_F(X64Slots, ThroughputPast64ThreadsStaysNearThatOf64AndEveryThreadIsServed)
{
    ASSERT_EQ(e().Init(), StatusOk);
    // Every slot's thread in the helper started first: a thread whose slot
    // is new waits for the helper to start one, which says nothing of the
    // calls once it runs.
    Throughput(*this, 200, 300);
    const Rate base = Throughput(*this, 64, 1000);
    ASSERT_GT(base.perSecond, 0);
    // Under another program's load the scheduler alone can leave one of 100
    // threads with a few percent of the most-served one's calls for a
    // second; a library that starves a thread does so every time. So a
    // figure below its bound is measured again, up to three times.
    for (int threadCount : {65, 100, 200}) {
        SCOPED_TRACE(threadCount);
        const double fairnessBound = threadCount == 100 ? 0.05 : 0.0;
        Rate rate{};
        double ratio = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            rate = Throughput(*this, threadCount, 1000);
            ratio = rate.perSecond / base.perSecond;
            std::printf("%d threads: %.0f calls/s, x%.2f of 64 threads' %.0f; least/most served %.3f\n",
                        threadCount, rate.perSecond, ratio, base.perSecond, rate.fairness);
            if (ratio >= 0.4 && rate.fairness >= fairnessBound)
                break;
        }
        EXPECT_GE(ratio, 0.4);
        EXPECT_GE(rate.fairness, fairnessBound);
    }
}

// A round that hangs ends this program at once, as a failure: a thread
// ended with a lock of the process held leaves nothing of the process that
// could end by itself, not even the program's exit.
[[noreturn]] void FailAsHung(const std::string &what)
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::printf("%s\n[  FAILED  ] %s.%s: %s\n", what.c_str(), test->test_suite_name(), test->name(),
                what.c_str());
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;)
        Sleep(INFINITE);
}

// Rounds of Init, callers of which 30 are ended by TerminateThread 2 ms
// apart while all call, then Uninit: of 100 callers, none of those ended
// waits for a slot; of 600, most do, and are ended while they take one,
// wait for one or hand one on. A single thread's call costs what it did
// before, nothing hangs, and the handles come back round after round: all
// of them with 100 callers; with 600, all but one now and then, which a
// thread ended inside the system call that makes a handle of itself for
// its wait leaves.
TEST_F(X64Slots, CallersEndedByTerminateThreadLeaveNoWaitBrokenRoundAfterRound)
{
    auto single = [this] {
        std::vector<long long> calls;
        int value;
        for (int n = 0; n < 2000; ++n) {
            LARGE_INTEGER a, b;
            QueryPerformanceCounter(&a);
            e().ReadInteger(0, 0, &value);
            QueryPerformanceCounter(&b);
            calls.push_back(b.QuadPart - a.QuadPart);
        }
        std::sort(calls.begin(), calls.end());
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(calls[calls.size() / 2]) * 1e6 / static_cast<double>(frequency.QuadPart);
    };
    for (int callers : {100, 600}) {
        for (int round = 0; round < 3; ++round) {
            const std::string name = std::to_string(callers) + " callers, round " + std::to_string(round + 1);
            SCOPED_TRACE(name);
            const long handlesBefore = OpenHandleCount();
            double before = 0, after = 0;
            // The bounds are far beyond what a round takes on a loaded
            // machine (600 threads start and end in a few seconds): only a
            // hang is this long. The round's thread handle is not closed
            // when it hangs, as closing may be what hangs.
            auto *runner = new Threads;
            runner->Start([&] {
                ASSERT_EQ(e().Init(), StatusOk);
                before = single();
                std::atomic<bool> stop{false};
                std::atomic<int> running{0};
                Threads workers;
                for (int t = 0; t < callers; ++t)
                    workers.Start([&] {
                        int value;
                        ++running;
                        while (!stop.load(std::memory_order_relaxed))
                            e().ReadInteger(0, 0, &value);
                    });
                // Ended only once they all call: a thread ended while the
                // system starts it may hold the loader's lock for good,
                // whatever the library does.
                for (int wait = 0; wait < 12000 && running.load() < callers; ++wait)
                    Sleep(5);
                Sleep(200);
                workers.TerminateSome(30, 3, 2);
                Sleep(100);
                stop = true;
                if (!workers.EndWithin(120000))
                    FailAsHung(name + ": calls hang after callers were ended");
                // The best of a few tries: right after 600 threads have
                // ended, the system may still be busy with them for a
                // moment, where a slow path left behind is slow every time.
                after = single();
                for (int retry = 0; retry < 5 && after > 3 * before + 1.0; ++retry) {
                    Sleep(500);
                    after = std::min(after, single());
                }
                EXPECT_EQ(e().Uninit(), StatusOk);
            });
            if (!runner->EndWithin(180000))
                FailAsHung(name + ": the round hangs");
            delete runner;
            const long handlesAfter = OpenHandleCount();
            std::printf("%d callers, round %d: a call %.3f us before, %.3f us after; handles %ld "
                        "before Init, %ld after Uninit\n",
                        callers, round + 1, before, after, handlesBefore, handlesAfter);
            EXPECT_LE(after, 3 * before + 1.0);
            EXPECT_LE(handlesAfter - handlesBefore, callers <= 512 ? 4 : 12);
        }
    }
}

// 520 threads call at once, each call 100 ms inside the provider, so that
// every slot is in a call nearly all the time and threads wait for one: a
// slot that a call gives back goes to the thread that has waited longest,
// and no thread that is not waiting takes it, so every thread gets about
// its share of the calls.
TEST_F(X64Slots, ThreadsBeyondEverySlotAreServedInTurn)
{
    ScopedVariable delay("STANDIN_CALL_DELAY_MS", "100");
    ASSERT_EQ(e().Init(), StatusOk);
    constexpr int kThreads = 520;
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0}, failures{0};
    std::vector<int> counts(kThreads * 16, 0);
    Threads threads;
    for (int t = 0; t < kThreads; ++t)
        threads.Start([&, t] {
            ++ready;
            while (!go.load())
                Sleep(1);
            int n = 0;
            for (; !stop.load(); ++n) {
                int value;
                if (e().ReadInteger(static_cast<short>(t % 4), 0, &value) != 0)
                    ++failures;
            }
            counts[static_cast<size_t>(t) * 16] = n;
        });
    for (int wait = 0; wait < 3000 && ready.load() < kThreads; ++wait)
        Sleep(10);
    go = true;
    Sleep(5000);
    stop = true;
    EXPECT_TRUE(threads.EndWithin(20000));
    int least = INT_MAX, most = 0;
    for (int t = 0; t < kThreads; ++t) {
        least = std::min(least, counts[static_cast<size_t>(t) * 16]);
        most = std::max(most, counts[static_cast<size_t>(t) * 16]);
    }
    std::printf("%d threads, 100 ms calls for 5 s: calls per thread %d to %d\n", kThreads, least,
                most);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(least * 20, most) << "threads that wait are outrun by others";
}

// Threads of the helper process.
int ThreadsOf(DWORD pid)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == pid)
            ++count;
    CloseHandle(snapshot);
    return count;
}

// Threads that call once and end, ten at a time: each gives its own slot
// and its handle back, so the slots (and the helper's threads behind them)
// do not grow with the threads that have ever called, and no handle stays.
TEST_F(X64Slots, ThreadsThatCallOnceAndEndGiveTheirSlotsAndHandlesBack)
{
    const long handlesBefore = OpenHandleCount();
    ASSERT_EQ(e().Init(), StatusOk);
    ASSERT_EQ(RoundTrip(1, 0), 0);
    const std::vector<DWORD> helper = Helper();
    ASSERT_EQ(helper.size(), 1u);
    const int helperThreadsBefore = ThreadsOf(helper[0]);
    std::atomic<int> failures{0};
    for (int batch = 0; batch < 30; ++batch) {
        Threads threads;
        for (int t = 0; t < 10; ++t)
            threads.Start([&, batch, t] {
                if (RoundTrip(batch * 10 + t, 0) != 0)
                    ++failures;
            });
        ASSERT_TRUE(threads.EndWithin(10000));
    }
    EXPECT_EQ(failures.load(), 0);
    const int helperThreadsAfter = ThreadsOf(helper[0]);
    ASSERT_EQ(e().Uninit(), StatusOk);
    const long handlesAfter = OpenHandleCount();
    std::printf("300 threads that called once: handles %ld before Init, %ld after Uninit; the "
                "helper's threads %d -> %d\n",
                handlesBefore, handlesAfter, helperThreadsBefore, helperThreadsAfter);
    EXPECT_LE(handlesAfter - handlesBefore, 4);
    EXPECT_LE(helperThreadsAfter - helperThreadsBefore, 20);
}

// Uninit while more threads call than there are slots, many of them
// waiting for one: the link is freed only once no call holds a slot or
// waits for one (a freed link's pages are given back, so a waiter that
// still used it would fault), and every call returns 0 or -1002.
TEST_F(X64Slots, UninitWhileThreadsWaitForSlotsFreesNoLinkInUse)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(e().Init(), StatusOk);
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0}, running{0};
        Threads callers;
        for (int t = 0; t < 600; ++t)
            callers.Start([&, t] {
                ++running;
                while (!stop.load()) {
                    int value;
                    const int status = e().ReadInteger(static_cast<short>(t % 4), 0, &value);
                    if (status != 0 && status != StatusLoadLibraryFailed)
                        ++wrong;
                }
            });
        for (int wait = 0; wait < 3000 && running.load() < 600; ++wait)
            Sleep(10);
        Sleep(200);
        EXPECT_EQ(e().Uninit(), StatusOk);
        Sleep(50);
        stop = true;
        EXPECT_TRUE(callers.EndWithin(20000));
        EXPECT_EQ(wrong.load(), 0);
    }
}

// Whether this process's handles reach `count` within timeoutMs.
bool HandlesReach(long count, DWORD timeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (OpenHandleCount() < count) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(1);
    }
    return true;
}

// A waiting thread ended by TerminateThread while a slot is handed to it
// leaves no call inside: Pelmora_Uninit frees the link and gives every
// handle back. The scene is built step by step, each step seen in the
// handles it makes: with the helper suspended, 512 calls hold every slot
// (each makes a handle of its thread and the slot's two events); a 513th
// thread waits in a cell (a handle of itself and the cell's event) and is
// suspended there; the helper is ended, the 512 calls return, and the
// first hands its slot to the suspended waiter, which is then ended.
TEST_F(X64Slots, AWaiterEndedWhileASlotIsHandedToItLeavesNoCallInside)
{
    const long handlesBefore = OpenHandleCount();
    {
        ASSERT_EQ(e().Init(), StatusOk);
        std::vector<DWORD> helper = Helper();
        ASSERT_EQ(helper.size(), 1u);
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, helper[0]);
        ASSERT_NE(process, nullptr);
        SuspendProcess(helper[0], true);
        Gate go;
        std::atomic<int> returned{0};
        Threads holders;
        for (int t = 0; t < 512; ++t)
            holders.Start([&] {
                go.Wait();
                int value;
                e().ReadInteger(0, 0, &value);
                ++returned;
            });
        const long beforeHolders = OpenHandleCount();
        go.Open();
        // One handle short at most: this thread's slot, taken by the last
        // holder when no slot is free, gives its handle up.
        ASSERT_TRUE(HandlesReach(beforeHolders + 3 * 512 - 1, 60000));
        const long beforeWaiter = OpenHandleCount();
        Threads waiter;
        waiter.Start([&] {
            int value;
            e().ReadInteger(0, 0, &value);
        });
        // Its thread, a handle of itself and the cell's event.
        ASSERT_TRUE(HandlesReach(beforeWaiter + 3, 60000));
        SuspendThread(waiter.at(0));
        // The calls wait 10 s for an answer before they end the helper; a
        // machine that took longer than that to get here built another
        // scene.
        if (WaitForSingleObject(process, 0) != WAIT_TIMEOUT || returned.load() != 0) {
            TerminateThread(waiter.at(0), 9);
            CloseHandle(process);
            GTEST_SKIP() << "the calls timed out before the waiter was in place";
        }
        TerminateProcess(process, 9);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        ASSERT_TRUE(holders.EndWithin(60000));
        EXPECT_EQ(returned.load(), 512);
        TerminateThread(waiter.at(0), 9);
        ASSERT_TRUE(waiter.EndWithin(10000));
        EXPECT_EQ(e().Uninit(), StatusOk);
    }
    const long handlesAfter = OpenHandleCount();
    std::printf("a waiter ended with a slot handed to it: handles %ld before Init, %ld after Uninit\n",
                handlesBefore, handlesAfter);
    EXPECT_LE(handlesAfter - handlesBefore, 4);
}

}  // namespace
