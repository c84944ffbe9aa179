// Initialisation, shutdown and the library entry, seen through the seam.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library_lock.h"
#include "provider_table.h"
#include "registry_api.h"
#include "pelmora.h"
#include "support/seam_recorder.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

using namespace pelmora;

namespace {

const std::vector<std::string> kProviderExports = {
    "PeekBlockByName", "PokeBlockByName", "MemorySizeByName", "MMDPeekL",  "MMDPeekFS",
    "MMDPeekFD",       "MMDPeekW",        "MMDPeekB",         "MMDPokeL",  "MMDPokeW",
    "MMDPokeB",        "MMDPokeFS",       "MMDPokeFD",        "MMDAQNumOfUserDevRegs",
};

class Lifecycle : public testing::Test {
protected:
    void SetUp() override
    {
        Pelmora_Uninit();  // before the recorder: start unbound, log nothing
        recorder_ = new SeamRecorder;
        SetOsVariable("PharLap");
    }
    void TearDown() override
    {
        delete recorder_;
        Pelmora_Uninit();
        SetOsVariable(nullptr);
    }
    SeamRecorder &rec() { return *recorder_; }
    SeamRecorder *recorder_ = nullptr;
};

TEST_F(Lifecycle, PharLapLoadsByBareNameAndBindsInOrder)
{
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    EXPECT_EQ(rec().Texts(SeamFunction::Load), std::vector<std::string>{"gaverth.dll"});
    EXPECT_EQ(rec().Texts(SeamFunction::Lookup), kProviderExports);
    EXPECT_EQ(rec().Texts(SeamFunction::Environment), std::vector<std::string>{"OS"});
    EXPECT_EQ(rec().Count(SeamFunction::Free), 0u);
    // Phar Lap never touches the registry library.
    EXPECT_EQ(g_registryApi.module, nullptr);
    EXPECT_NE(g_providerTable.module.load(), nullptr);
}

TEST_F(Lifecycle, SecondInitLoadsNothingAndOneUninitUnloads)
{
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    EXPECT_EQ(rec().Count(SeamFunction::Load), 1u);
    EXPECT_EQ(rec().Count(SeamFunction::Environment), 1u);
    EXPECT_EQ(rec().Count(SeamFunction::Lookup), 14u);
    EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    EXPECT_EQ(rec().Count(SeamFunction::Free), 1u);
    // One load took one reference: one free unloads it.
    EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
}

TEST_F(Lifecycle, InitAfterUninitRunsTheWholeSequenceAgain)
{
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    // The setting is chosen anew: the second attempt is a desktop one.
    SetOsVariable("Windows_NT");
    rec().shouldFail = [](const SeamCall &c) {
        return c.function == SeamFunction::Load && c.text == "advapi32.dll";
    };
    EXPECT_EQ(Pelmora_Init(), StatusLoadLibraryFailed);
    EXPECT_EQ(rec().Count(SeamFunction::Environment), 2u);
    // Only the registry library was asked for, and it did not load.
    EXPECT_EQ(rec().Texts(SeamFunction::Load),
              (std::vector<std::string>{"gaverth.dll", "advapi32.dll"}));
    EXPECT_EQ(g_providerTable.module.load(), nullptr);
}

TEST_F(Lifecycle, UninitWithoutInitOrTwiceFreesNothing)
{
    EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    EXPECT_EQ(Pelmora_Uninit(), StatusOk);
    EXPECT_EQ(rec().Count(SeamFunction::Free), 1u);
}

TEST_F(Lifecycle, OsVariableChoosesTheSetting)
{
    const std::string longPharLap = "PharLap" + std::string(252, 'x');  // 259: fits the buffer
    const std::string tooLong = "PharLap" + std::string(253, 'x');     // 260: needs 261
    const struct {
        const char *name;
        const char *value;  // nullptr: unset
        bool pharLap;
    } cases[] = {
        {"unset", nullptr, false},
        {"empty", "", false},
        {"lower case", "pharlap", false},
        {"upper case", "PHARLAP", false},
        {"five characters", "PharL", false},
        {"six characters", "PharLa", true},
        {"seven characters", "PharLap", true},
        {"different seventh", "PharLaX", true},
        {"longer", "PharLap ETS 13", true},
        {"sixth differs", "PharLb", false},
        {"leading blank", " PharLap", false},
        {"desktop value", "Windows_NT", false},
        {"259 characters", longPharLap.c_str(), true},
        {"too long for the buffer", tooLong.c_str(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetOsVariable(c.value);
        rec().calls.clear();
        // Phar Lap loads the provider by bare name first; the desktop setting
        // asks for the registry library first, whose load fails here to keep
        // it off the machine's registry.
        rec().shouldFail = [](const SeamCall &call) {
            return call.function == SeamFunction::Load && call.text == "advapi32.dll";
        };
        int status = Pelmora_Init();
        std::vector<std::string> loads = rec().Texts(SeamFunction::Load);
        ASSERT_FALSE(loads.empty());
        EXPECT_EQ(loads.front(), c.pharLap ? "gaverth.dll" : "advapi32.dll");
        EXPECT_EQ(status, c.pharLap ? StatusOk : StatusLoadLibraryFailed);
        Pelmora_Uninit();
    }
}

TEST_F(Lifecycle, EnvironmentReadFailureMeansDesktop)
{
    rec().shouldFail = [](const SeamCall &c) {
        return c.function == SeamFunction::Environment ||
               (c.function == SeamFunction::Load && c.text == "advapi32.dll");
    };
    EXPECT_EQ(Pelmora_Init(), StatusLoadLibraryFailed);
    EXPECT_EQ(rec().Texts(SeamFunction::Load), std::vector<std::string>{"advapi32.dll"});
}

TEST_F(Lifecycle, ProviderThatCannotLoadGivesLoadLibraryFailed)
{
    rec().shouldFail = [](const SeamCall &c) { return c.function == SeamFunction::Load; };
    EXPECT_EQ(Pelmora_Init(), StatusLoadLibraryFailed);
    EXPECT_EQ(rec().Count(SeamFunction::Lookup), 0u);
    EXPECT_EQ(rec().Count(SeamFunction::Free), 0u);
    EXPECT_EQ(g_providerTable.module.load(), nullptr);
    // A later call starts afresh and succeeds.
    rec().shouldFail = nullptr;
    EXPECT_EQ(Pelmora_Init(), StatusOk);
}

TEST_F(Lifecycle, ProviderLackingTheLastExportIsFreedAfterThirteenFinds)
{
    rec().loadRedirects["gaverth.dll"] = StandinPath("no-size");
    EXPECT_EQ(Pelmora_Init(), StatusEntryPointMissing);
    EXPECT_EQ(rec().Texts(SeamFunction::Lookup), kProviderExports);
    ASSERT_EQ(rec().Count(SeamFunction::Free), 1u);
    HMODULE loaded = nullptr;
    for (const SeamCall &c : rec().calls)
        if (c.function == SeamFunction::Load)
            loaded = c.module;
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(rec().calls.back().function, SeamFunction::Free);
    EXPECT_EQ(rec().calls.back().module, loaded);
    EXPECT_EQ(g_providerTable.module.load(), nullptr);
    EXPECT_EQ(GetModuleHandleA(StandinPath("no-size").c_str()), nullptr);
}

TEST_F(Lifecycle, ProviderLackingTheFirstExportHasNoOtherNameLookedUp)
{
    rec().loadRedirects["gaverth.dll"] = StandinPath("no-peek-block");
    EXPECT_EQ(Pelmora_Init(), StatusEntryPointMissing);
    EXPECT_EQ(rec().Texts(SeamFunction::Lookup), std::vector<std::string>{"PeekBlockByName"});
    EXPECT_EQ(rec().Count(SeamFunction::Free), 1u);
    EXPECT_EQ(g_providerTable.module.load(), nullptr);
    // Nothing is left bound: a second attempt loads again.
    EXPECT_EQ(Pelmora_Init(), StatusEntryPointMissing);
    EXPECT_EQ(rec().Count(SeamFunction::Load), 2u);
}

TEST_F(Lifecycle, EveryMissingExportStopsTheBindingThere)
{
    for (size_t missing = 0; missing < kProviderExports.size(); ++missing) {
        SCOPED_TRACE(kProviderExports[missing]);
        rec().calls.clear();
        rec().shouldFail = [missing](const SeamCall &c) {
            return c.function == SeamFunction::Lookup && c.text == kProviderExports[missing];
        };
        EXPECT_EQ(Pelmora_Init(), StatusEntryPointMissing);
        std::vector<std::string> expected(kProviderExports.begin(),
                                          kProviderExports.begin() + missing + 1);
        EXPECT_EQ(rec().Texts(SeamFunction::Lookup), expected);
        EXPECT_EQ(rec().Count(SeamFunction::Free), 1u);
        EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
    }
}

// The library entry. The test program's main ran the process attach.
TEST_F(Lifecycle, ProcessDetachDeletesTheLockAndKeepsTheProviderLoaded)
{
    ASSERT_EQ(Pelmora_Init(), StatusOk);
    HMODULE self = GetModuleHandleA(nullptr);
    EXPECT_TRUE(DllMain(self, DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(DllMain(self, DLL_THREAD_DETACH, nullptr));
    EXPECT_TRUE(LibraryLockCreated());
    EXPECT_TRUE(DllMain(self, DLL_PROCESS_DETACH, nullptr));
    EXPECT_FALSE(LibraryLockCreated());
    EXPECT_EQ(rec().Count(SeamFunction::Free), 0u);
    EXPECT_NE(GetModuleHandleA("gaverth.dll"), nullptr);
    // A detach with no attach before it deletes nothing and still says yes.
    EXPECT_TRUE(DllMain(self, DLL_PROCESS_DETACH, nullptr));
    EXPECT_FALSE(LibraryLockCreated());
    EXPECT_TRUE(DllMain(self, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_TRUE(LibraryLockCreated());
}

// Readers that call access operations while another thread runs the first
// Pelmora_Init, slowed down at every look-up of the binding, must see an
// unbound library or a complete table, never a half-bound one: every result
// is -1002 or the provider's, and nothing crashes.
class Publication : public Lifecycle {
protected:
    struct Counts {
        long unbound = 0;
        long provider = 0;
        long other = 0;
    };

    // Runs the readers around one slowed Pelmora_Init and returns its status.
    int InitWhileReading(Counts &counts)
    {
        rec().shouldFail = [](const SeamCall &c) {
            if (c.function == SeamFunction::Lookup)
                Sleep(1);
            return false;
        };
        std::atomic<bool> stop{false};
        std::atomic<int> running{0};
        std::atomic<long> unbound{0}, provider{0}, other{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < kReaders; ++t) {
            readers.emplace_back([&, t] {
                ++running;
                while (!stop.load()) {
                    int value = 0;
                    unsigned int size = 0;
                    int status = (t % 2) ? Pelmora_ReadInteger(0, 0, &value)
                                         : Pelmora_ReadIntegerByName("daq0", 0, &value);
                    if (status == StatusOk)
                        status = (t % 2) ? Pelmora_SharedMemorySize(1, &size)
                                         : Pelmora_SharedMemorySizeByName("daq1", &size);
                    (status == StatusLoadLibraryFailed ? unbound
                     : status == StatusOk              ? provider
                                                       : other)++;
                }
            });
        }
        while (running.load() < kReaders)
            Sleep(0);
        Sleep(2);  // the readers are in their loops before the binding starts
        int status = Pelmora_Init();
        Sleep(5);  // and go on for a while after it
        stop = true;
        for (std::thread &reader : readers)
            reader.join();
        rec().shouldFail = nullptr;
        counts.unbound += unbound;
        counts.provider += provider;
        counts.other += other;
        return status;
    }

    static constexpr int kReaders = 4;
};

TEST_F(Publication, ReadersSeeAnUnboundLibraryOrACompleteTable)
{
    Counts success;
    Counts failure;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(InitWhileReading(success), StatusOk);
        EXPECT_EQ(Pelmora_Uninit(), StatusOk);

        // A provider that lacks its last export: bound for no reader, ever.
        rec().loadRedirects["gaverth.dll"] = StandinPath("no-size");
        Counts failed;
        EXPECT_EQ(InitWhileReading(failed), StatusEntryPointMissing);
        EXPECT_EQ(failed.provider, 0);
        failure.unbound += failed.unbound;
        failure.other += failed.other;
        rec().loadRedirects.clear();
    }
    EXPECT_EQ(success.other, 0);
    EXPECT_EQ(failure.other, 0);
    // The window was really exercised: readers saw both sides of it.
    EXPECT_GT(success.unbound, 0);
    EXPECT_GT(success.provider, 0);
    EXPECT_GT(failure.unbound, 0);
    std::printf("[ figure   ] during a successful Init: %ld unbound, %ld provider results; "
                "during a failing one: %ld unbound\n",
                success.unbound, success.provider, failure.unbound);
}

}  // namespace
