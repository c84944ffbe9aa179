// Process environment and file locations for the Windows test programs.
#pragma once

#include <string>

// Sets OS for this process (nullptr unsets it). Wine sets OS=Windows_NT in
// every process, so tests choose the setting here, not in the shell.
void SetOsVariable(const char *value);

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

// The folder of the running program, with a trailing backslash.
std::string ProgramFolder();

// The full path of a relative one; the path itself when it cannot be made.
std::string FullPath(const std::string &path);

// The full path of a stand-in variant's "gaverth.dll" (bin/standin/<variant>),
// or of the complete one next to the program for "complete".
std::string StandinPath(const std::string &variant);

// The simulator of this build, build/x86/sim/gaverth.dll, as a full path
// (the test programs' folders lie beside sim/).
std::string SimDllPath();

// The folder that PELMORA_TEST_HOST_FOLDERS names (a host path: folders the
// sim_host_folders fixture made, which a Windows program cannot make
// itself), as Wine's drive Z: shows it; empty when it is not set.
std::string HostFolders();
// The file system of 1 MiB among those folders (HostFolders() + "\\small")
// for the full-disk tests; empty when there is none (mounting it needs root).
std::string SmallFileSystem();
