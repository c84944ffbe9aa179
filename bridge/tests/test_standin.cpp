// A 64-bit client through the helper to the stand-in provider on the Phar
// Lap setting, where the helper loads "gaverth.dll" by bare name: every
// type by number and by name, the provider's results translated as in
// process, the helper's lifetime, and many threads at once.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "standin/standin.h"
#include "support/wine_env.h"

namespace {

class X64Standin : public Pelmora64Test {};

TEST_F(X64Standin, EveryTypeByNumberAndByNameComesBackAsWritten)
{
    ASSERT_EQ(e().Init(), StatusOk);
    EXPECT_EQ(e().WriteInteger(1, 0, -123456789), 0);
    EXPECT_EQ(e().WriteShort(1, 8, -12345), 0);
    EXPECT_EQ(e().WriteByte(1, 12, 'x'), 0);
    EXPECT_EQ(e().WriteFloat(1, 16, 1.5f), 0);
    EXPECT_EQ(e().WriteDouble(1, 24, -2.25e300), 0);
    int i = 0;
    short s = 0;
    char c = 0;
    float f = 0;
    double d = 0;
    EXPECT_EQ(e().ReadInteger(1, 0, &i), 0);
    EXPECT_EQ(e().ReadShort(1, 8, &s), 0);
    EXPECT_EQ(e().ReadByte(1, 12, &c), 0);
    EXPECT_EQ(e().ReadFloat(1, 16, &f), 0);
    EXPECT_EQ(e().ReadDouble(1, 24, &d), 0);
    EXPECT_EQ(i, -123456789);
    EXPECT_EQ(s, -12345);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -2.25e300);

    // By name, "daq1" is the same device.
    EXPECT_EQ(e().ReadIntegerByName("daq1", 0, &i), 0);
    EXPECT_EQ(i, -123456789);
    EXPECT_EQ(e().WriteIntegerByName("daq2", 0, 77), 0);
    EXPECT_EQ(e().WriteShortByName("daq2", 8, 7), 0);
    EXPECT_EQ(e().WriteByteByName("daq2", 12, 'q'), 0);
    EXPECT_EQ(e().WriteFloatByName("daq2", 16, -0.5f), 0);
    EXPECT_EQ(e().WriteDoubleByName("daq2", 24, 3.0), 0);
    EXPECT_EQ(e().ReadIntegerByName("daq2", 0, &i), 0);
    EXPECT_EQ(e().ReadShortByName("daq2", 8, &s), 0);
    EXPECT_EQ(e().ReadByteByName("daq2", 12, &c), 0);
    EXPECT_EQ(e().ReadFloatByName("daq2", 16, &f), 0);
    EXPECT_EQ(e().ReadDoubleByName("daq2", 24, &d), 0);
    EXPECT_EQ(i, 77);
    EXPECT_EQ(s, 7);
    EXPECT_EQ(c, 'q');
    EXPECT_EQ(f, -0.5f);
    EXPECT_EQ(d, 3.0);
    EXPECT_EQ(e().ReadInteger(2, 0, &i), 0);
    EXPECT_EQ(i, 77);

    unsigned size = 0;
    EXPECT_EQ(e().SharedMemorySize(0, &size), 0);
    EXPECT_EQ(size, STANDIN_MEMORY_BYTES);
    size = 0;
    EXPECT_EQ(e().SharedMemorySizeByName("daq3", &size), 0);
    EXPECT_EQ(size, STANDIN_MEMORY_BYTES);
}

TEST_F(X64Standin, TheProvidersAnswersAreTranslatedAndAFailedReadLeavesTheValue)
{
    ASSERT_EQ(e().Init(), StatusOk);
    int value = 0x0BADF00D;
    EXPECT_EQ(e().ReadInteger(STANDIN_DEVICE_COUNT, 0, &value), StatusDeviceNotFound);
    EXPECT_EQ(e().ReadInteger(-1, 0, &value), StatusDeviceNotFound);
    EXPECT_EQ(e().ReadInteger(0, STANDIN_MEMORY_BYTES - 3, &value), StatusOffsetInvalid);
    EXPECT_EQ(e().ReadIntegerByName("daq9", 0, &value), StatusDeviceNotFound);
    EXPECT_EQ(e().ReadIntegerByName("", 0, &value), StatusDeviceNotFound);
    EXPECT_EQ(value, 0x0BADF00D);
    EXPECT_EQ(e().WriteDouble(0, STANDIN_MEMORY_BYTES - 7, 1.0), StatusOffsetInvalid);
    EXPECT_EQ(e().WriteDoubleByName("daq0", STANDIN_MEMORY_BYTES - 8, 1.0), 0);
}

TEST_F(X64Standin, ANameUpToTheLongestIsCarriedAndALongerOneReachesNoProvider)
{
    ASSERT_EQ(e().Init(), StatusOk);
    // "daq0" followed by a terminator inside the longest name: carried whole.
    std::string longest(255, 'n');
    std::memcpy(&longest[0], "daq0", 5);
    int value = 0;
    EXPECT_EQ(e().WriteIntegerByName("daq0", 0, 5), 0);
    EXPECT_EQ(e().ReadIntegerByName(longest.c_str(), 0, &value), 0);
    EXPECT_EQ(value, 5);
    std::string tooLong(256, 'n');
    EXPECT_EQ(e().ReadIntegerByName(std::string(255, 'n').c_str(), 0, &value), StatusDeviceNotFound);
    EXPECT_EQ(e().ReadIntegerByName(tooLong.c_str(), 0, &value), StatusDeviceNotFound);
    EXPECT_EQ(e().WriteIntegerByName(tooLong.c_str(), 0, 1), StatusDeviceNotFound);
}

TEST_F(X64Standin, EveryProviderResultReachesTheCallerAsInProcess)
{
    const struct {
        const char *forced;
        int status;
    } kCases[] = {{"1", StatusDeviceNotFound}, {"2", StatusOffsetInvalid},
                  {"7", StatusProviderUnknownError}, {"-77", -77}, {"-1003", -1003}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.forced);
        // The helper's stand-in reads this when it loads.
        ScopedVariable forced("STANDIN_FORCE_RESULT", c.forced);
        ASSERT_EQ(e().Init(), StatusOk);
        int i;
        double d;
        unsigned size;
        EXPECT_EQ(e().ReadInteger(0, 0, &i), c.status);
        EXPECT_EQ(e().WriteDouble(0, 0, 1.0), c.status);
        EXPECT_EQ(e().SharedMemorySize(0, &size), c.status);
        EXPECT_EQ(e().ReadDoubleByName("daq0", 0, &d), c.status);
        EXPECT_EQ(e().WriteShortByName("daq0", 0, 1), c.status);
        EXPECT_EQ(e().SharedMemorySizeByName("daq0", &size), c.status);
        EXPECT_EQ(e().Uninit(), StatusOk);
    }
}

TEST_F(X64Standin, OneHelperWhileBoundAndNoneAfterUninit)
{
    ASSERT_EQ(e().Init(), StatusOk);
    std::vector<DWORD> helpers = HelpersOf(GetCurrentProcessId());
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_EQ(e().Init(), StatusOk);
    EXPECT_EQ(HelpersOf(GetCurrentProcessId()), helpers);

    EXPECT_EQ(e().Uninit(), StatusOk);
    // Uninit waited for the helper to end.
    EXPECT_TRUE(ProcessEnds(helpers[0], 0));
    int value;
    EXPECT_EQ(e().ReadInteger(0, 0, &value), StatusLoadLibraryFailed);
    EXPECT_EQ(e().Uninit(), StatusOk);

    ASSERT_EQ(e().Init(), StatusOk);
    EXPECT_EQ(e().WriteInteger(0, 0, 9), 0);
    EXPECT_EQ(e().ReadInteger(0, 0, &value), 0);
    EXPECT_EQ(value, 9);
}

TEST_F(X64Standin, SixteenThreadsInitialisingAtOnceStartOneHelper)
{
    const int kThreads = 16;
    std::atomic<bool> go{false};
    std::vector<int> results(kThreads, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            results[t] = e().Init();
        });
    }
    go = true;
    for (std::thread &thread : threads)
        thread.join();
    for (int result : results)
        EXPECT_EQ(result, StatusOk);
    EXPECT_EQ(HelpersOf(GetCurrentProcessId()).size(), 1u);
}

TEST_F(X64Standin, InitFailsWithTheHelpersStatusAndLeavesNoHelper)
{
    // Phar Lap's bare name finds no provider in a folder without one.
    ASSERT_TRUE(SetCurrentDirectoryA(X86Bin("standin").c_str()));
    EXPECT_EQ(e().Init(), StatusLoadLibraryFailed);
    EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
    int value;
    EXPECT_EQ(e().ReadInteger(0, 0, &value), StatusLoadLibraryFailed);
}

// Every cycle starts a helper with its section and 128 events and ends it
// again: nothing of it may stay behind in this process.
TEST_F(X64Standin, CyclesOfInitCallsAndUninitLeaveNoHelperAndNoHandleBehind)
{
    ASSERT_EQ(e().Init(), StatusOk);
    ASSERT_EQ(e().Uninit(), StatusOk);
    // The value of a new handle shows how far the handle table reaches: a
    // link left open would push it up by its 130 handles every cycle.
    auto nextHandleValue = [] {
        HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        CloseHandle(probe);
        return reinterpret_cast<uintptr_t>(probe);
    };
    const uintptr_t handlesBefore = nextHandleValue();
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(e().Init(), StatusOk);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                int value;
                for (int n = 0; n < 500; ++n)
                    if (e().WriteInteger(0, 4u * t, n) != 0 || e().ReadInteger(0, 4u * t, &value) != 0 ||
                        value != n)
                        ++failures;
            });
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0);
        ASSERT_EQ(e().Uninit(), StatusOk);
        EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
    }
    const uintptr_t handlesAfter = nextHandleValue();
    // A few handles of the system's own may come and go (4 apart each).
    EXPECT_LT(handlesAfter, handlesBefore + 4 * 64) << handlesBefore << " -> " << handlesAfter;
}

// Threads with slots of their own, and more threads than slots, at once:
// every call answers its own thread.
TEST_F(X64Standin, ManyThreadsCallAtOnceAndEachGetsItsOwnAnswers)
{
    ASSERT_EQ(e().Init(), StatusOk);
    for (int threadCount : {8, 100}) {
        SCOPED_TRACE(threadCount);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                const unsigned offset = 4u * static_cast<unsigned>(t);
                const short device = static_cast<short>(t % STANDIN_DEVICE_COUNT);
                for (int n = 0; n < (threadCount > 8 ? 50 : 2000); ++n) {
                    const int written = t * 100000 + n;
                    int read = -1;
                    if (e().WriteInteger(device, offset, written) != 0 ||
                        e().ReadInteger(device, offset, &read) != 0 || read != written)
                        ++failures;
                    double d = 0;
                    if (e().ReadDoubleByName("nowhere", 0, &d) != StatusDeviceNotFound)
                        ++failures;
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0);
    }
}

}  // namespace
