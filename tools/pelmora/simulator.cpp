#include "simulator.h"

#include "failure.h"
#include "output.h"
#include "sim/config.h"
#include "sim/config_source.h"

namespace pelmora::tool {

namespace {

template <typename Fn>
Fn Lookup(HMODULE module, const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

Simulator::Simulator(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw Failure("no simulator at " + path + " (name it with --sim-dll)");
    module_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) {
        const DWORD error = GetLastError();
        const std::string refusal = SimulatorRefusal(path);
        throw Failure("the simulator " + path + " does not load: " + SystemError(error) +
                      (refusal.empty() ? "" : "\nits config is refused: " + refusal));
    }
    count_ = Lookup<PelmoraSimDeviceCountFn>(module_, "PelmoraSimDeviceCount");
    get_ = Lookup<PelmoraSimGetDeviceFn>(module_, "PelmoraSimGetDevice");
    source_ = Lookup<PelmoraSimConfigSourceFn>(module_, "PelmoraSimConfigSource");
    folder_ = Lookup<PelmoraSimDataFolderFn>(module_, "PelmoraSimDataFolder");
    reset_ = Lookup<PelmoraSimResetDeviceFn>(module_, "PelmoraSimResetDevice");
    if (!count_ || !get_ || !source_ || !folder_ || !reset_) {
        FreeLibrary(module_);
        throw Failure(path + " is a gaverth.dll without the simulator's controls: not the "
                             "simulator");
    }
}

Simulator::~Simulator() { FreeLibrary(module_); }

std::vector<PelmoraSimDevice> Simulator::Devices() const
{
    std::vector<PelmoraSimDevice> devices(static_cast<std::size_t>(count_()));
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (get_(static_cast<int>(i), &devices[i]) != 0)
            throw Failure("the simulator does not describe its device " + std::to_string(i));
    return devices;
}

std::string SimulatorRefusal(const std::string &dllPath)
{
    // Large: a whole device list.
    std::vector<sim::ResolvedConfig> resolved(1);
    sim::ConfigError error{};
    if (sim::ResolveConfig(dllPath.c_str(), resolved.data(), &error))
        return std::string();
    char reason[sim::kPathMax + sim::kReasonMax + 32];
    return sim::FormatConfigError(resolved[0].source, error, reason, sizeof reason);
}

std::string SimulatorPath(const std::string &given)
{
    std::string path = given;
    if (path.empty()) {
        char self[MAX_PATH];
        DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
        std::string folder(self, length);
        path = folder.substr(0, folder.find_last_of('\\') + 1) + "..\\sim\\gaverth.dll";
    }
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH)
        throw BadInput("--sim-dll \"" + path + "\" is not a usable path");
    return std::string(full, length);
}

}  // namespace pelmora::tool
