// The simulator's entry: on load it reads its config, and refuses to load
// when the config is bad, rather than run with a different set of devices.
// It maps nothing here; each device is mapped on its first access.
#include <stdio.h>
#include <string.h>
#include <wchar.h>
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
    char text[kPathMax * 5 + kReasonMax + 128];
    int written = snprintf(text, sizeof text,
                           "%04u-%02u-%02u %02u:%02u:%02u The Pelmora simulator %s refused to "
                           "load in %s (process %lu):\r\n%s\r\n",
                           now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                           now.wSecond, dllPath, program, GetCurrentProcessId(), reason);
    if (written < 0)
        return;
    OutputDebugStringA(text);

    const wchar_t kFileName[] = L"\\pelmora-sim-error.txt";
    static_assert(sizeof kFileName / sizeof *kFileName == sizeof kRefusalFileName + 1,
                  "the refusal file's two names differ");
    wchar_t path[MAX_PATH];
    if (!DefaultDataFolder(path, MAX_PATH - sizeof kFileName / sizeof *kFileName) ||
        !EnsureFolder(path))
        return;
    wcscat(path, kFileName);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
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
    wchar_t dllPath[MAX_PATH];
    DWORD length = GetModuleFileNameW(instance, dllPath, MAX_PATH);
    ConfigError error;
    char reason[sizeof g_resolved.source + kReasonMax + 16];
    if (length == 0 || length >= MAX_PATH) {
        ReportRefusal("gaverth.dll", "the simulator's own path is longer than 259 characters");
        return false;
    }
    if (ResolveConfig(dllPath, &g_resolved, &error))
        return true;
    char shownPath[MAX_PATH * 2];
    if (WideCharToMultiByte(CP_ACP, 0, dllPath, -1, shownPath, sizeof shownPath, nullptr,
                            nullptr) == 0)
        strcpy(shownPath, "gaverth.dll");
    ReportRefusal(shownPath, FormatConfigError(g_resolved.source, error, reason, sizeof reason));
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
