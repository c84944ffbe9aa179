// The simulator's entry: on load it reads its config, and refuses to load
// when the config is bad, rather than run with a different set of devices.
// It maps nothing here; each device is mapped on its first access.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "memory.h"
#include "state.h"

namespace pelmora {
namespace sim {

ResolvedConfig g_resolved;

namespace {

// Says why the load is refused where a user finds it without a debugger's
// help too: the debugger's output, and pelmora-sim-error.txt in the default
// data folder, which the newest refusal overwrites.
void ReportRefusal(const char *dllPath, const char *reason)
{
    char program[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    if (length == 0 || length >= sizeof program)
        strcpy(program, "?");
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[kPathMax * 3 + kReasonMax + 128];
    int written = snprintf(text, sizeof text,
                           "%04u-%02u-%02u %02u:%02u:%02u The Pelmora simulator %s refused to "
                           "load in %s (process %lu):\r\n%s\r\n",
                           now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                           now.wSecond, dllPath, program, GetCurrentProcessId(), reason);
    if (written < 0)
        return;
    OutputDebugStringA(text);

    char path[MAX_PATH];
    if (!DefaultDataFolder(path, sizeof path - sizeof kRefusalFileName - 1) ||
        !EnsureFolder(path))
        return;
    strcat(path, "\\");
    strcat(path, kRefusalFileName);
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD done = 0;
    size_t size = strlen(text);
    WriteFile(file, text, static_cast<DWORD>(size), &done, nullptr);
    CloseHandle(file);
}

bool Attach(HINSTANCE instance)
{
    char dllPath[MAX_PATH];
    DWORD length = GetModuleFileNameA(instance, dllPath, sizeof dllPath);
    ConfigError error;
    char reason[kPathMax + kReasonMax + 16];
    if (length == 0 || length >= sizeof dllPath) {
        ReportRefusal("gaverth.dll", "the simulator's own path is longer than 259 bytes");
        return false;
    }
    if (ResolveConfig(dllPath, &g_resolved, &error))
        return true;
    ReportRefusal(dllPath, FormatConfigError(g_resolved.source, error, reason, sizeof reason));
    return false;
}

}  // namespace
}  // namespace sim
}  // namespace pelmora

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        return pelmora::sim::Attach(instance) ? TRUE : FALSE;
    }
    // Unloaded by FreeLibrary: give the views back, since a later load may
    // come with another config. At process exit the system does it.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
        pelmora::sim::ReleaseDeviceViews();
    return TRUE;
}
