#include "stress_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <psapi.h>
#include <winternl.h>

#include <algorithm>

#include "support/wine_env.h"

std::string PelmoraDllPath() { return FullPath(ProgramFolder() + "..\\bin\\pelmora.dll"); }

std::string SimFolder()
{
    std::string path = SimDllPath();
    return path.substr(0, path.find_last_of('\\'));
}

bool StressLibrary::Load()
{
    module_ = LoadLibraryA(PelmoraDllPath().c_str());
    if (module_ == nullptr)
        return false;
    bool all = true;
// A missing export does not end the binding: the others are still looked up, Load returns false,
// and the module stays loaded until Unload.
#define PELMORA_STRESS_BIND(name)                                                        \
    api_.name = reinterpret_cast<decltype(&::name)>(                                     \
        reinterpret_cast<void *>(GetProcAddress(module_, #name)));                       \
    all = all && api_.name != nullptr;
    PELMORA_STRESS_EXPORTS(PELMORA_STRESS_BIND)
#undef PELMORA_STRESS_BIND
    return all;
}

void StressLibrary::Unload()
{
    if (module_ != nullptr)
        FreeLibrary(module_);
    module_ = nullptr;
    // Clearing the table leaves no pointer into the freed DLL. A second Unload, such as the
    // destructor's, then does nothing more.
    api_ = PelmoraApi();
}

SimOnSearchPath::SimOnSearchPath()
{
    SetDllDirectoryA(SimFolder().c_str());
    SetOsVariable("PharLap");
}

SimOnSearchPath::~SimOnSearchPath()
{
    SetOsVariable(nullptr);
    // Null restores the default search order, not a directory set earlier, so these objects should
    // not be nested.
    SetDllDirectoryA(nullptr);
}

// folder_ is declared first and so is built first; both variables need its path, and WriteConfig
// already writes into it here.
StressRig::StressRig(const std::string &configText)
    : localAppData_("LOCALAPPDATA", folder_.path().c_str()),
      config_("PELMORA_SIM_CONFIG", WriteConfig("sim.ini", configText).c_str())
{
}

std::string StressRig::WriteConfig(const std::string &name, const std::string &text) const
{
    WriteFileBytes(folder_ / name, text);
    return folder_ / name;
}

std::string StressRig::RefusalText() const
{
    return ReadFileBytes(folder_ / "Pelmora\\Simulator\\pelmora-sim-error.txt");
}

double StressSeconds(double ciSeconds)
{
    char text[32];
    DWORD length = GetEnvironmentVariableA("PELMORA_STRESS_SECONDS", text, sizeof text);
    if (length == 0 || length >= sizeof text)
        return ciSeconds;
    double seconds = atof(text);
    // atof gives 0 for text that is no number, so such a setting falls back to ciSeconds.
    return seconds > 0 ? seconds : ciSeconds;
}

// The -1 comes back unless the variable holds a positive time, so this tells whether one was set.
bool Soaking() { return StressSeconds(-1) > 0; }

double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::vector<std::string> LoadedModules()
{
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    for (;;) {
        DWORD bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!EnumProcessModules(GetCurrentProcess(), modules.data(), bytes, &needed))
            return {};
        // needed is in bytes. With 4-byte handles the first list takes 1024; 300 modules need
        // 1200, so the list grows and the question is asked again, as more modules may have loaded
        // meanwhile.
        if (needed <= bytes)
            break;
        modules.resize(needed / sizeof(HMODULE));
    }
    modules.resize(needed / sizeof(HMODULE));
    std::vector<std::string> names;
    for (HMODULE module : modules) {
        char path[MAX_PATH];
        DWORD length = GetModuleFileNameA(module, path, sizeof path);
        names.push_back(std::string(path, length));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ModulesAdded(const std::vector<std::string> &before,
                         const std::vector<std::string> &after)
{
    std::string added;
    // The binary search relies on before being sorted; the result keeps the order of after.
    for (const std::string &name : after)
        if (!std::binary_search(before.begin(), before.end(), name))
            added += name + "\n";
    return added;
}
