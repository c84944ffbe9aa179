// Pelmora_Init and Pelmora_Uninit cycled thousands of times on one thread,
// on the Phar Lap setting and on the desktop setting, with the simulator as
// the provider. Afterwards no handle and no module is left behind, and
// every reference the library took is given back.
//
// Loading a DLL costs Wine a few milliseconds, so most cycles run while the
// test holds a reference of its own to the simulator (and on a desktop to
// advapi32.dll): they cost the library's own work, and when the test lets
// go of its reference, the module must unload, or one of those cycles kept
// one. The remaining cycles unload both every time, and every sixteenth of
// them meets a config the simulator refuses.
#include <stdio.h>

#include <gtest/gtest.h>

#include "support/registry_scratch.h"
#include "stress_support.h"
#include "support/wine_env.h"

namespace {

const char kConfig[] = "1 daq1 4096\ndata-folder mem\n";
// Refused: the device number is listed twice.
const char kRefusedConfig[] = "1 daq1 4096\n1 again 64\ndata-folder mem\n";
const int kHeldCycles = 4000;       // per round
const int kUnloadingCycles = 200;   // per round
const int kRefusedEvery = 16;

struct Setting {
    const char *name;
    int refusedStatus;     // Pelmora_Init's status when the simulator refuses to load
    bool registryLibrary;  // advapi32.dll is loaded from Init to Uninit
};

// Whether a module is still mapped at base. GetModuleHandle of a name that
// is not loaded makes Wine search the DLL path, which costs milliseconds.
bool LoadedAt(HMODULE base)
{
    HMODULE found = nullptr;
    return base != nullptr &&
           GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(base), &found) &&
           found == base;
}

struct Figures {
    long held = 0, unloading = 0, refused = 0;
};

class StressCycles : public testing::Test {
protected:
    // One cycle: Init, a write and a read back, Uninit, and nothing bound
    // afterwards. Where the modules were loaded goes to *sim and *advapi.
    void Cycle(const Setting &setting, long n, bool refused, HMODULE *sim, HMODULE *advapi)
    {
        const PelmoraApi &api = library_.api();
        if (refused) {
            ScopedVariable config("PELMORA_SIM_CONFIG", refusedConfig_.c_str());
            ASSERT_EQ(api.Pelmora_Init(), setting.refusedStatus) << "cycle " << n;
            ASSERT_EQ(GetModuleHandleA("gaverth.dll"), nullptr) << "cycle " << n;
        } else {
            ASSERT_EQ(api.Pelmora_Init(), 0) << "cycle " << n;
            *sim = GetModuleHandleA("gaverth.dll");
            ASSERT_NE(*sim, nullptr) << "cycle " << n;
            unsigned offset = static_cast<unsigned>(n % 1024) * 4;
            int value = 0;
            ASSERT_EQ(api.Pelmora_WriteInteger(1, offset, static_cast<int>(n)), 0);
            ASSERT_EQ(api.Pelmora_ReadIntegerByName("daq1", offset, &value), 0);
            ASSERT_EQ(value, n) << "cycle " << n;
        }
        if (setting.registryLibrary) {
            *advapi = GetModuleHandleA("advapi32.dll");
            ASSERT_NE(*advapi, nullptr) << "cycle " << n;
        }
        ASSERT_EQ(api.Pelmora_Uninit(), 0) << "cycle " << n;
        int value = 0;
        ASSERT_EQ(api.Pelmora_ReadInteger(1, 0, &value), StatusLoadLibraryFailed);
    }

    // Cycles while this test holds a reference to the simulator and the
    // registry library; they must unload once it lets go.
    void HeldCycles(const Setting &setting, Figures &figures)
    {
        HMODULE ownSim = LoadLibraryA(SimDllPath().c_str());
        HMODULE ownAdvapi = setting.registryLibrary ? LoadLibraryA("advapi32.dll") : nullptr;
        ASSERT_NE(ownSim, nullptr);
        HMODULE sim = nullptr, advapi = nullptr;
        for (int i = 0; i < kHeldCycles; ++i) {
            ASSERT_NO_FATAL_FAILURE(Cycle(setting, ++figures.held, false, &sim, &advapi));
            ASSERT_EQ(sim, ownSim);
            ASSERT_EQ(advapi, ownAdvapi);
        }
        FreeLibrary(ownSim);
        EXPECT_FALSE(LoadedAt(ownSim)) << "the simulator stayed loaded: a cycle kept a reference";
        if (ownAdvapi != nullptr) {
            FreeLibrary(ownAdvapi);
            EXPECT_FALSE(LoadedAt(ownAdvapi))
                << "advapi32.dll stayed loaded: a cycle kept a reference";
        }
    }

    // Cycles that load and unload the modules each time.
    void UnloadingCycles(const Setting &setting, Figures &figures)
    {
        for (int i = 0; i < kUnloadingCycles; ++i) {
            bool refuse = (i + 1) % kRefusedEvery == 0;
            HMODULE sim = nullptr, advapi = nullptr;
            ASSERT_NO_FATAL_FAILURE(Cycle(setting, ++figures.unloading, refuse, &sim, &advapi));
            ASSERT_FALSE(LoadedAt(sim)) << "cycle " << figures.unloading
                                        << ": the simulator stayed loaded";
            ASSERT_FALSE(LoadedAt(advapi)) << "cycle " << figures.unloading
                                           << ": advapi32.dll stayed loaded";
            figures.refused += refuse;
        }
    }

    void Run(const Setting &setting)
    {
        std::vector<std::string> modulesBefore = LoadedModules();
        ASSERT_FALSE(modulesBefore.empty());
        ASSERT_TRUE(library_.Load());

        // A first good and a first refused cycle make what is made once per
        // process (the data folder, the registry's root key handle).
        HMODULE sim = nullptr, advapi = nullptr;
        ASSERT_NO_FATAL_FAILURE(Cycle(setting, 0, false, &sim, &advapi));
        ASSERT_NO_FATAL_FAILURE(Cycle(setting, 0, true, &sim, &advapi));
        const char *how = nullptr;
        long handlesBefore = OpenHandleCount(&how);
        ASSERT_GT(handlesBefore, 0);
        std::vector<std::string> modulesBound = LoadedModules();

        // One round in CI; in a soak, rounds until the time is up.
        double seconds = StressSeconds(0);
        double start = Now();
        Figures figures;
        do {
            ASSERT_NO_FATAL_FAILURE(HeldCycles(setting, figures));
            ASSERT_NO_FATAL_FAILURE(UnloadingCycles(setting, figures));
        } while (Now() - start < seconds);
        double elapsed = Now() - start;

        long handlesAfter = OpenHandleCount();
        std::vector<std::string> modulesAfter = LoadedModules();
        library_.Unload();
        std::vector<std::string> modulesUnloaded = LoadedModules();
        long cycles = figures.held + figures.unloading;
        printf("[ figure   ] %s: %ld Init/Uninit cycles in %.2f s (%ld with the modules held, "
               "%ld unloading them, %ld of those refused by the simulator); handles %ld before, "
               "%ld after: %ld leaked (%s); modules left behind: %zu\n",
               setting.name, cycles, elapsed, figures.held, figures.unloading, figures.refused,
               handlesBefore, handlesAfter, handlesAfter - handlesBefore, how,
               modulesUnloaded.size() - modulesBefore.size());
        EXPECT_EQ(handlesAfter, handlesBefore) << "handles leaked over " << cycles << " cycles";
        EXPECT_EQ(modulesAfter, modulesBound) << ModulesAdded(modulesBound, modulesAfter);
        // With pelmora.dll freed, the process holds what it held before.
        EXPECT_EQ(modulesUnloaded, modulesBefore) << ModulesAdded(modulesBefore, modulesUnloaded);
    }

    StressRig rig_{kConfig};
    std::string refusedConfig_ = rig_.WriteConfig("refused.ini", kRefusedConfig);
    SimOnSearchPath search_;
    StressLibrary library_;
};

TEST_F(StressCycles, PharLap)
{
    ASSERT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);
    Run({"Phar Lap", StatusLoadLibraryFailed, false});
    EXPECT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);
    // The refusals said why.
    EXPECT_NE(rig_.RefusalText().find("refused.ini, line 2"), std::string::npos)
        << rig_.RefusalText();
}

// The installation names the simulator's folder; the library loads it from
// there by full path.
TEST_F(StressCycles, Desktop)
{
    RegistryScratch registry;
    std::string why;
    if (!registry.Prepare(why))
        GTEST_SKIP() << why;
    registry.AddRuntimeKey();
    registry.AddVersion("1.0", SimFolder());
    SetOsVariable("Windows_NT");
    ASSERT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);
    Run({"desktop", StatusProviderFileNotFound, true});
    registry.Remove();
}

}  // namespace
