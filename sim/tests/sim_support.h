// Helpers of the simulator's tests: the simulator DLL loaded by full path,
// with the shared support of every test program (scratch folders, the
// environment, child processes).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "contract.h"
#include "pelmora_sim.h"
#include "support/child_process.h"
#include "support/scratch.h"
#include "support/wine_env.h"

// A simulator DLL loaded by full path, freed when this goes.
class SimModule {
public:
    explicit SimModule(const std::string &path = SimDllPath());
    ~SimModule();
    SimModule(const SimModule &) = delete;
    SimModule &operator=(const SimModule &) = delete;

    bool loaded() const { return module_ != nullptr; }
    DWORD loadError() const { return loadError_; }
    HMODULE module() const { return module_; }

    template <typename Fn>
    Fn Get(const char *name) const
    {
        return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module_, name)));
    }

    // The provider's exports and the control exports, bound on load.
#define SIM_SUPPORT_MEMBER(name, ...) name##Fn name = nullptr;
    PELMORA_PROVIDER_EXPORTS(SIM_SUPPORT_MEMBER)
#undef SIM_SUPPORT_MEMBER
    PelmoraSimDeviceCountFn deviceCount = nullptr;
    PelmoraSimGetDeviceFn getDevice = nullptr;
    PelmoraSimConfigSourceFn configSource = nullptr;
    PelmoraSimDataFolderFn dataFolder = nullptr;
    PelmoraSimResetDeviceFn resetDevice = nullptr;

    std::vector<PelmoraSimDevice> Devices() const;

private:
    HMODULE module_ = nullptr;
    DWORD loadError_ = 0;
};
