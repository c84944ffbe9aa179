#include "support/wine_env.h"

#include <windows.h>

#include <atomic>

void SetOsVariable(const char *value)
{
    SetEnvironmentVariableA("OS", value);
}

std::string ProgramFolder()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\') + 1);
}

std::string StandinPath(const std::string &variant)
{
    if (variant == "complete")
        return ProgramFolder() + "gaverth.dll";
    return ProgramFolder() + "standin\\" + variant + "\\gaverth.dll";
}

std::string NewScratchFolder(const std::string &prefix)
{
    static std::atomic<unsigned> counter{0};
    char base[MAX_PATH];
    DWORD length = GetTempPathA(sizeof base, base);
    if (length == 0 || length >= sizeof base)
        return std::string();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string path = std::string(base, length) + prefix + "-" +
                           std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64()) + "-" + std::to_string(++counter);
        if (CreateDirectoryA(path.c_str(), nullptr))
            return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return std::string();
    }
    return std::string();
}
