#include "support/wine_env.h"

#include <windows.h>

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
