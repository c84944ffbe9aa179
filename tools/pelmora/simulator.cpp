/*
 * Loads the simulator DLL, calls the functions it exports, and explains in words why the DLL or a
 * device's file cannot be used. CheckIsSimulator only inspects a DLL, while the Simulator
 * constructor loads it to run and keeps its function pointers until the destructor frees the
 * module. Paths are held as UTF-8 and widened for Windows calls; text that comes from the DLL is
 * converted from the active code page.
 */
#include "simulator.h"

#include "code_page.h"
#include "failure.h"
#include "output.h"
#include "sim/config.h"
#include "sim/config_source.h"

namespace pelmora::tool {

namespace {

// A missing export gives a null pointer, which the caller must test. Nothing checks Fn against the
// real function, so its signature and calling convention must match the DLL's.
template <typename Fn>
Fn Lookup(HMODULE module, const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The Simulator constructor picks these by index, so a change of order here must be made there
// too.
const char *const kControls[] = {"PelmoraSimDeviceCount", "PelmoraSimGetDevice",
                                 "PelmoraSimConfigSource", "PelmoraSimDataFolder",
                                 "PelmoraSimResetDevice"};

// Any failure to read the attributes, not just a missing file, counts as no file.
bool IsFile(const std::string &path)
{
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Why a DLL that lacks the simulator's controls is not the simulator.
std::string NotTheSimulator(const std::string &path)
{
    const std::size_t slash = path.find_last_of("\\/");
    const std::string file = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return path + " is not the simulator: " +
           (_stricmp(file.c_str(), "gaverth.dll") == 0
                ? "a gaverth.dll without the simulator's controls"
                : "it lacks the simulator's controls (the simulator is the gaverth.dll in the sim "
                  "folder)");
}

// Refused when no file is there, with a hint when none was named.
void CheckFile(const std::string &path, bool named, const char *after)
{
    if (!IsFile(path))
        throw Failure("no simulator at " + path + (named ? "" : " (name it with --sim-dll)") +
                      after);
}

}  // namespace

// The DLL is mapped without running its DllMain or loading its imports. Its exports can therefore
// be looked up but must not be called.
void CheckIsSimulator(const std::string &path, bool named)
{
    CheckFile(path, named, "; nothing was changed");
    HMODULE module =
        LoadLibraryExW(Wide(path).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (module == nullptr)
        throw Failure("cannot read " + path + ": " + SystemError(GetLastError(), path) +
                      "; nothing was changed");
    const bool complete = IsSimulatorModule(module);
    FreeLibrary(module);
    if (!complete)
        throw Failure(NotTheSimulator(path) + "; nothing was changed");
}

Simulator::Simulator(const std::string &path, bool named)
{
    CheckFile(path, named, "");
    // With this flag the DLL's own dependencies are searched for in its folder instead of the
    // program's. Windows wants a full path for it, which is what SimulatorPath returns.
    module_ = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module_ == nullptr) {
        // Saved first, since the config check makes calls of its own that may replace the last
        // error.
        const DWORD error = GetLastError();
        const std::string refusal = SimulatorRefusal(path);
        throw Failure("the simulator " + path + " does not load: " + SystemError(error, path) +
                      (refusal.empty() ? "" : "\nits config is refused: " + refusal));
    }
    count_ = Lookup<PelmoraSimDeviceCountFn>(module_, kControls[0]);
    get_ = Lookup<PelmoraSimGetDeviceFn>(module_, kControls[1]);
    source_ = Lookup<PelmoraSimConfigSourceFn>(module_, kControls[2]);
    folder_ = Lookup<PelmoraSimDataFolderFn>(module_, kControls[3]);
    reset_ = Lookup<PelmoraSimResetDeviceFn>(module_, kControls[4]);
    // Not one of kControls, so a DLL can pass IsSimulatorModule and still be refused here.
    peek_ = Lookup<int(__cdecl *)(int, unsigned int, char *)>(module_, "MMDPeekB");
    if (!count_ || !get_ || !source_ || !folder_ || !reset_ || !peek_) {
        // A constructor that throws gets no destructor call, so the module has to be freed here.
        FreeLibrary(module_);
        throw Failure(NotTheSimulator(path));
    }
}

Simulator::~Simulator() { FreeLibrary(module_); }

// The simulator is asked by index, from 0 to the count less one. That index is not the device's
// number, which MappingFault uses for the file name and the read.
std::vector<PelmoraSimDevice> Simulator::Devices() const
{
    std::vector<PelmoraSimDevice> devices(static_cast<std::size_t>(count_()));
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (get_(static_cast<int>(i), &devices[i]) != 0)
            throw Failure("the simulator does not describe its device " + std::to_string(i));
    return devices;
}

std::string Simulator::Source() const { return FromActiveCodePage(source_()); }

std::string Simulator::DataFolder() const { return FromActiveCodePage(folder_()); }

// Returns an empty string when no fault is found, which includes a missing file, a device of size
// 0 and a read that gives anything but 3. After a 3 the cause is found by elimination: open the
// file, map it privately, and blame the shared mapping only if both work.
std::string Simulator::MappingFault(const PelmoraSimDevice &device) const
{
    // As the simulator makes them: the folder, and device_<number>.mem in
    // it. Nothing is made here: a device whose file does not exist yet is
    // not mapped, since that would make its file.
    const std::string folder = DataFolder();
    // A folder that does not exist is no fault; the file check below then ends the search.
    const DWORD folderAttributes = GetFileAttributesW(Wide(folder).c_str());
    if (folderAttributes != INVALID_FILE_ATTRIBUTES &&
        !(folderAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return "the data folder " + folder + " is a file";
    const std::string path = folder + "\\device_" + std::to_string(device.number) + ".mem";
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return std::string();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return "its file " + path + " is a folder";
    // A read of the first byte maps it, as any access does.
    char byte = 0;
    // The size is tested first, so a device of size 0 is never read. The byte itself is not used.
    if (device.sizeInBytes == 0 || peek_(device.number, 0, &byte) != 3)
        return std::string();
    // OPEN_EXISTING keeps this from making the file, and the wide sharing lets other processes
    // that have it open keep their access.
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "its file " + path + " cannot be opened for writing: " + LastSystemError();
    // The file maps here on its own: what fails is the mapping that the
    // processes of this data folder share, made by one with a smaller size.
    HANDLE own = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    // Zero sizes mean the whole file. Windows refuses to map an empty file, so that case ends as a
    // mapping error with the system's reason.
    void *view = own != nullptr ? MapViewOfFile(own, FILE_MAP_READ, 0, 0, 0) : nullptr;
    // Taken before the handles are closed, as closing may change the last error. A null view
    // covers a failure of either call.
    const std::string reason = view == nullptr ? LastSystemError() : std::string();
    if (view != nullptr)
        UnmapViewOfFile(view);
    if (own != nullptr)
        CloseHandle(own);
    CloseHandle(file);
    if (!reason.empty())
        return "its file " + path + " cannot be mapped: " + reason;
    return "another process maps it with a smaller size: every process that shares the data "
           "folder must give the device the same size (" + std::to_string(device.sizeInBytes) +
           " bytes here)";
}

// One line for each device at fault, or an empty string when there is none. The check reads from
// devices whose file exists, so calling this can leave them mapped in this process.
std::string Simulator::MappingFaults(const std::string &indent) const
{
    std::string out;
    for (const PelmoraSimDevice &device : Devices()) {
        const std::string fault = MappingFault(device);
        if (!fault.empty())
            out += indent + "device " + std::to_string(device.number) + " (\"" +
                   FromActiveCodePage(device.name) + "\") cannot be mapped: " + fault + "\n";
    }
    return out;
}

// A null module gives false without a lookup; GetProcAddress would otherwise search the running
// program. Only presence is tested and nothing is called, so a module loaded just for inspection
// will do.
bool IsSimulatorModule(HMODULE module)
{
    bool complete = module != nullptr;
    for (const char *control : kControls)
        complete = complete && GetProcAddress(module, control) != nullptr;
    return complete;
}

// Empty when the config is accepted. The DLL itself is not loaded, so this can still explain a
// load that has just failed.
std::string SimulatorRefusal(const std::string &dllPath)
{
    // The simulator's own config code, given the DLL's UTF-16 path.
    // Large: a whole device list.
    std::vector<sim::ResolvedConfig> resolved(1);
    sim::ConfigError error{};
    if (sim::ResolveConfig(Wide(dllPath).c_str(), resolved.data(), &error))
        return std::string();
    char reason[sim::kPathMax + sim::kReasonMax + 32];
    return FromActiveCodePage(
        sim::FormatConfigError(resolved[0].source, error, reason, sizeof reason));
}

// A given path is resolved against the current directory, an empty one against the program's
// folder: C:\p\bin\x.exe leads to C:\p\sim\gaverth.dll. Whether the file exists is not checked
// here.
std::string SimulatorPath(const std::string &given)
{
    std::wstring path = Wide(given);
    if (path.empty()) {
        // Long enough for any path the system gives.
        std::wstring self(32768, L'\0');
        const DWORD length = GetModuleFileNameW(nullptr, &self[0], 32768);
        self.resize(length);
        path = self.substr(0, self.find_last_of(L'\\') + 1) + L"..\\sim\\gaverth.dll";
    }
    // Asked with no buffer, the call returns the size including the final null; the second call
    // returns the length without it. Success is therefore a length below needed, and one that is
    // not means the path outgrew the buffer between the calls.
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(needed, L'\0');
    const DWORD length =
        needed == 0 ? 0 : GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed)
        throw BadInput("--sim-dll \"" + Utf8(path) + "\" is not a usable path");
    full.resize(length);
    return Utf8(full);
}

}  // namespace pelmora::tool
