// The provider table's publication order, on its own: a reader that sees a
// module handle must see fourteen bound entry points with it. The entries
// are cleared before every round, so that a handle published before its
// entries are copied shows as a null entry point (after Pelmora_Uninit the
// old entries would otherwise still be there and hide it).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "provider_table.h"

using namespace pelmora;

namespace {

void Stand() {}

TEST(Publication, AHandleIsNeverSeenWithoutItsFourteenEntryPoints)
{
    ASSERT_EQ(g_providerTable.module.load(), nullptr) << "the test starts unbound";
    const HMODULE module = GetModuleHandleA(nullptr);
    ProviderEntryPoints entries;
    {
        void (*const fake)() = &Stand;
        void (*slots[14])();
        for (auto &slot : slots)
            slot = fake;
        static_assert(sizeof slots == sizeof entries, "one slot per entry point");
        std::memcpy(&entries, slots, sizeof entries);
    }

    constexpr int kRounds = 20000;
    constexpr int kReaders = 3;
    // Counts the rounds unpublished, each before its entries are cleared for
    // the next: a reader whose look spans an unpublishing (and so perhaps a
    // clearing) drops its sample.
    std::atomic<long> unpublished{0};
    std::atomic<bool> stop{false};
    std::atomic<long> seen{0}, halfBound{0};
    std::atomic<int> running{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            ++running;
            while (!stop.load(std::memory_order_relaxed)) {
                const long before = unpublished.load(std::memory_order_acquire);
                if (g_providerTable.module.load(std::memory_order_acquire) == nullptr)
                    continue;
                void (*slots[14])();
                std::memcpy(slots, &g_providerTable.entry, sizeof slots);
                std::atomic_thread_fence(std::memory_order_acquire);
                if (unpublished.load(std::memory_order_acquire) != before)
                    continue;
                ++seen;
                for (auto slot : slots)
                    if (slot == nullptr) {
                        ++halfBound;
                        break;
                    }
            }
        });
    }
    while (running.load() < kReaders)
        Sleep(0);
    // At least kRounds rounds, and on until the readers have looked often
    // enough (a busy machine may leave them little time), for 10 s at most.
    const ULONGLONG start = GetTickCount64();
    long rounds = 0;
    for (; rounds < kRounds || (seen.load() < 10000 && GetTickCount64() - start < 10000);
         ++rounds) {
        std::memset(&g_providerTable.entry, 0, sizeof g_providerTable.entry);
        PublishProviderTable(module, entries);
        for (int spin = 0; spin < 50; ++spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        EXPECT_EQ(UnpublishProviderTable(), module);
        unpublished.fetch_add(1, std::memory_order_seq_cst);
    }
    stop = true;
    for (std::thread &reader : readers)
        reader.join();
    std::memset(&g_providerTable.entry, 0, sizeof g_providerTable.entry);

    EXPECT_EQ(halfBound.load(), 0) << "handles seen with a null entry point";
    EXPECT_GT(seen.load(), 0) << "no reader ever saw the table bound";
    std::printf("[ figure   ] %ld rounds: %ld looks at a bound table, %ld half-bound\n", rounds,
                seen.load(), halfBound.load());
}

}  // namespace
