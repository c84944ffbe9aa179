// The simulator's own controls, reached by loading its gaverth.dll: its
// devices, config and data folder, resetting a device, and the reason it
// refuses to load, from the config code that the simulator itself runs.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "pelmora_sim.h"

namespace pelmora::tool {

// Why the simulator at dllPath refuses its config, as the simulator says it
// ("FILE, line N: REASON"); empty when its config is fine.
std::string SimulatorRefusal(const std::string &dllPath);

// The simulator's DLL: 'given' when not empty, else the one at
// <folder of pelmora.exe>\..\sim\gaverth.dll, as a full path.
std::string SimulatorPath(const std::string &given);

// Failure unless the file at 'path' is a DLL with the simulator's
// controls. The DLL is mapped without running its code, so that a config
// refused in this environment does not matter. 'named': --sim-dll named it.
void CheckIsSimulator(const std::string &path, bool named);

// The simulator, loaded for the length of one command. Failure when the
// file is missing, does not load or lacks the simulator's controls.
class Simulator {
public:
    Simulator(const std::string &path, bool named);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // The devices, their names in the active code page as the simulator
    // gives them to every caller.
    std::vector<PelmoraSimDevice> Devices() const;
    // Its texts, in UTF-8.
    std::string Source() const;
    std::string DataFolder() const;
    // 0 done, 1 no such device, anything else: its memory cannot be mapped.
    int Reset(int number) const { return reset_(number); }
    // Why the device's memory cannot be mapped, found from its data folder
    // and file and, when its file exists, a read of its first byte (which
    // maps it, as any access does); empty when nothing is wrong.
    std::string MappingFault(const PelmoraSimDevice &device) const;
    // The lines that name each device that cannot be mapped, with 'indent';
    // empty when all map.
    std::string MappingFaults(const std::string &indent) const;

private:
    HMODULE module_ = nullptr;
    PelmoraSimDeviceCountFn count_ = nullptr;
    PelmoraSimGetDeviceFn get_ = nullptr;
    PelmoraSimConfigSourceFn source_ = nullptr;
    PelmoraSimDataFolderFn folder_ = nullptr;
    PelmoraSimResetDeviceFn reset_ = nullptr;
    int(__cdecl *peek_)(int, unsigned int, char *) = nullptr;
};

// True when the loaded module has the simulator's controls.
bool IsSimulatorModule(HMODULE module);

}  // namespace pelmora::tool
