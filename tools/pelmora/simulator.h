// The simulator's own controls, reached by loading its gaverth.dll: its
// devices, config and data folder, resetting a device, and the reason it
// refuses to load, from the config code that the simulator itself runs.
#pragma once

#include <string>

namespace pelmora::tool {

// Why the simulator at dllPath refuses its config, as the simulator says it
// ("FILE, line N: REASON"); empty when its config is fine.
std::string SimulatorRefusal(const std::string &dllPath);

// The simulator's DLL: 'given' when not empty, else the one at
// <folder of pelmora.exe>\..\sim\gaverth.dll, as a full path.
std::string SimulatorPath(const std::string &given);

void RunSimShow(const std::string &simDll);
void RunSimReset(const std::string &device, const std::string &simDll);

}  // namespace pelmora::tool
