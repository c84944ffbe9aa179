// The real pelmora.dll with the real stand-in provider, loaded by bare
// name on the Phar Lap setting.
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pelmora_library.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

namespace {

// The calling convention must match the exports, which remove their own 12 argument bytes; a cdecl
// type would make the caller remove them again.
typedef int(__stdcall *ReadIntegerFn)(short, unsigned int, int *);
typedef int(__stdcall *WriteIntegerFn)(short, unsigned int, int);

class E2ePharLap : public testing::Test {
protected:
    void SetUp() override
    {
        // Set before any Init, because Pelmora_Init reads the variable to choose the setting.
        SetOsVariable("PharLap");
        ASSERT_TRUE(library_.Load());
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so this can be reached
        // when Load failed.
        library_.Unload();
        SetOsVariable(nullptr);
    }
    PelmoraLibrary library_;
};

TEST_F(E2ePharLap, LoadsTheProviderNextToTheProgramAndCallsIt)
{
    // Without this starting point, the null handle expected after Uninit would prove nothing about
    // who loaded the provider.
    ASSERT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
    ASSERT_EQ(library_.Init(), 0);
    StandinClient standin = StandinClient::Loaded();
    ASSERT_TRUE(standin.valid());
    EXPECT_EQ(standin.Identity(), "complete");
    standin.Reset();

    auto write = library_.Export<WriteIntegerFn>("Pelmora_WriteInteger");
    auto read = library_.Export<ReadIntegerFn>("Pelmora_ReadInteger");
    ASSERT_NE(write, nullptr);
    ASSERT_NE(read, nullptr);
    int value = 0;
    EXPECT_EQ(write(3, 100, 0x5A5A1234), 0);
    EXPECT_EQ(read(3, 100, &value), 0);
    EXPECT_EQ(value, 0x5A5A1234);
    EXPECT_EQ(read(-1, 0, &value), -1005);  // the stand-in knows no device -1
    auto calls = standin.Calls();
    ASSERT_EQ(calls.size(), 3u);
    // The refused read is in the log, so the refusal came from the provider and the sign survived
    // the trip.
    EXPECT_EQ(calls[2].deviceNumber, -1);

    EXPECT_EQ(library_.Uninit(), 0);
    // GetModuleHandleA takes no reference, so null means the last one is gone.
    EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
    // Unbound again: no provider is reached, and the status says so.
    EXPECT_EQ(read(3, 100, &value), -1002);
}

TEST_F(E2ePharLap, SixteenThreadsInitialisingAtOnceLoadTheProviderOnce)
{
    const int kThreads = 16;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Starting at 1 makes a missing result fail the check for 0. Each thread writes only its own
    // element, so no lock is needed.
    std::vector<int> results(kThreads, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            results[t] = library_.Init();
        });
    }
    // Raising the flag only once all 16 threads are counted makes them enter Init as close
    // together as possible.
    while (ready.load() < kThreads)
        std::this_thread::yield();
    go = true;
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[t], 0) << "thread " << t;
    ASSERT_NE(GetModuleHandleA("gaverth.dll"), nullptr);
    // One reference in all: one Pelmora_Uninit unloads the provider.
    EXPECT_EQ(library_.Uninit(), 0);
    // Had two threads each loaded it, one reference would remain and the handle would not be null.
    EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
}

}  // namespace
