/*
 * Loads the simulator DLL from a given path, binds its provider and control exports by name, and
 * frees it on destruction; after a failed load nothing is bound, so Devices() needs a successful
 * one.
 */
#include "sim_support.h"

SimModule::SimModule(const std::string &path)
{
    module_ = LoadLibraryA(path.c_str());
    if (module_ == nullptr) {
        // Read at once, before another Windows call can overwrite it.
        loadError_ = GetLastError();
        return;
    }
#define SIM_SUPPORT_BIND(name, ...) name = Get<name##Fn>(#name);
    PELMORA_PROVIDER_EXPORTS(SIM_SUPPORT_BIND)
#undef SIM_SUPPORT_BIND
    deviceCount = Get<PelmoraSimDeviceCountFn>("PelmoraSimDeviceCount");
    getDevice = Get<PelmoraSimGetDeviceFn>("PelmoraSimGetDevice");
    configSource = Get<PelmoraSimConfigSourceFn>("PelmoraSimConfigSource");
    dataFolder = Get<PelmoraSimDataFolderFn>("PelmoraSimDataFolder");
    resetDevice = Get<PelmoraSimResetDeviceFn>("PelmoraSimResetDevice");
}

SimModule::~SimModule()
{
    if (module_ != nullptr)
        FreeLibrary(module_);
}

std::vector<PelmoraSimDevice> SimModule::Devices() const
{
    std::vector<PelmoraSimDevice> devices(deviceCount());
    for (size_t i = 0; i < devices.size(); ++i)
        getDevice(static_cast<int>(i), &devices[i]);
    return devices;
}
