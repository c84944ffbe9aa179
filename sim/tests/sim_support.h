// Helpers of the simulator's tests: private folders and config files, the
// simulator DLL loaded by full path, the environment, child processes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "pelmora_sim.h"
#include "contract.h"

// The simulator next to the test programs' folder: build/x86/sim/gaverth.dll.
std::string SimDllPath();

// A folder of its own under the temporary folder, removed with what it holds.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

void WriteFileBytes(const std::string &path, const std::string &bytes);
std::string ReadFileBytes(const std::string &path);  // empty when it cannot be read

// Sets an environment variable for this process and its children (nullptr
// unsets it), and restores the old value when it goes.
class ScopedVariable {
public:
    ScopedVariable(const char *name, const char *value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
    std::string name_;
    std::string old_;
    bool hadOld_ = false;
};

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

// A program of the test folder run as a child process, with its standard
// output captured. The child inherits this process's environment.
class ChildProcess {
public:
    // Starts program (a file of the test programs' folder) with arguments.
    ChildProcess(const std::string &program, const std::string &arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return process_ != nullptr; }
    // Waits for the end: the exit code, or -1 when it did not start.
    // output() then holds what it printed.
    int Wait();
    const std::string &output() const { return output_; }

private:
    HANDLE process_ = nullptr;
    HANDLE output_read_ = nullptr;
    std::string output_;
};

// Runs a child to its end: its exit code, and its output through *output.
int RunChild(const std::string &program, const std::string &arguments,
             std::string *output = nullptr);
