/*
 * Locates files for the Windows test programs and sets environment variables for them.
 * Program-relative paths are all built from ProgramFolder, so they hold whatever the current
 * folder is. The host folders and the small file system come from a variable instead, and an empty
 * string tells the caller that they are not there, which the full-disk test takes as its cue to
 * skip.
 */
#include "support/wine_env.h"

#include <windows.h>

#include <cstdlib>

void SetOsVariable(const char *value)
{
    SetEnvironmentVariableA("OS", value);
}

ScopedVariable::ScopedVariable(const char *name, const char *value) : name_(name)
{
    char old[32768];
    DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
    if (length > 0 && length < sizeof old) {
        hadOld_ = true;
        old_.assign(old, length);
    }
    SetEnvironmentVariableA(name, value);
}

ScopedVariable::~ScopedVariable()
{
    SetEnvironmentVariableA(name_.c_str(), hadOld_ ? old_.c_str() : nullptr);
}

std::string ProgramFolder()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    // The + 1 keeps the trailing backslash that callers append names to.
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

std::string FullPath(const std::string &path)
{
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return length > 0 && length < sizeof full ? std::string(full, length) : path;
}

std::string StandinPath(const std::string &variant)
{
    if (variant == "complete")
        return ProgramFolder() + "gaverth.dll";
    return ProgramFolder() + "standin\\" + variant + "\\gaverth.dll";
}

std::string SimDllPath() { return FullPath(ProgramFolder() + "..\\sim\\gaverth.dll"); }

std::string HostFolders()
{
    const char *host = getenv("PELMORA_TEST_HOST_FOLDERS");
    if (host == nullptr || host[0] != '/')
        return std::string();
    // A host path such as /tmp/x becomes Z:\tmp\x.
    std::string folder = std::string("Z:") + host;
    for (char &c : folder)
        if (c == '/')
            c = '\\';
    return folder;
}

std::string SmallFileSystem()
{
    const std::string folders = HostFolders();
    if (folders.empty())
        return std::string();
    const std::string folder = folders + "\\small";
    ULARGE_INTEGER total;
    // The total size tells the small mount from a plain folder on a large disk: anything above 2
    // MiB (2u << 20 bytes) is refused.
    if (!GetDiskFreeSpaceExA((folder + "\\").c_str(), nullptr, &total, nullptr) ||
        total.QuadPart > (2u << 20))
        return std::string();
    return folder;
}
