#include "simulator.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "failure.h"
#include "parse.h"
#include "pelmora_sim.h"
#include "sim/config.h"
#include "sim/config_source.h"
#include "system_message.h"

namespace pelmora::tool {

namespace {

template <typename Fn>
Fn Lookup(HMODULE module, const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The simulator, loaded for the length of one command.
class Simulator {
public:
    explicit Simulator(const std::string &path) : path_(path)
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
    ~Simulator() { FreeLibrary(module_); }
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    std::vector<PelmoraSimDevice> Devices() const
    {
        std::vector<PelmoraSimDevice> devices(static_cast<std::size_t>(count_()));
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (get_(static_cast<int>(i), &devices[i]) != 0)
                throw Failure("the simulator does not describe its device " + std::to_string(i));
        return devices;
    }
    std::string Source() const { return source_(); }
    std::string DataFolder() const { return folder_(); }
    int Reset(int number) const { return reset_(number); }

private:
    std::string path_;
    HMODULE module_ = nullptr;
    PelmoraSimDeviceCountFn count_ = nullptr;
    PelmoraSimGetDeviceFn get_ = nullptr;
    PelmoraSimConfigSourceFn source_ = nullptr;
    PelmoraSimDataFolderFn folder_ = nullptr;
    PelmoraSimResetDeviceFn reset_ = nullptr;
};

void Print(const std::string &text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw Failure("cannot write to standard output");
}

}  // namespace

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

void RunSimShow(const std::string &simDll)
{
    const std::string path = SimulatorPath(simDll);
    Simulator simulator(path);
    const std::vector<PelmoraSimDevice> devices = simulator.Devices();
    std::size_t nameWidth = 4;
    for (const PelmoraSimDevice &device : devices)
        nameWidth = std::max(nameWidth, std::string(device.name).size());
    std::string out = "Simulator:   " + path + "\nConfig:      " + simulator.Source() +
                      "\nData folder: " + simulator.DataFolder() + "\nDevices:\n";
    char line[160];
    std::snprintf(line, sizeof line, "  %6s  %-*s  %s\n", "number", static_cast<int>(nameWidth),
                  "name", "bytes");
    out += line;
    for (const PelmoraSimDevice &device : devices) {
        std::snprintf(line, sizeof line, "  %6d  %-*s  %u\n", device.number,
                      static_cast<int>(nameWidth), device.name, device.sizeInBytes);
        out += line;
    }
    Print(out);
}

void RunSimReset(const std::string &deviceText, const std::string &simDll)
{
    const Device device = ParseDevice(deviceText);
    const std::string path = SimulatorPath(simDll);
    Simulator simulator(path);
    int number = device.number;
    if (device.byName) {
        bool found = false;
        for (const PelmoraSimDevice &known : simulator.Devices())
            if (device.name == known.name) {
                number = known.number;
                found = true;
            }
        if (!found)
            throw Failure("the simulator has no " + device.Describe());
    }
    switch (simulator.Reset(number)) {
    case 0:
        return;
    case 1:
        throw Failure("the simulator has no device " + std::to_string(number));
    default:
        throw Failure("the simulator cannot map the memory of device " + std::to_string(number) +
                      " (in " + simulator.DataFolder() + ")");
    }
}

}  // namespace pelmora::tool
