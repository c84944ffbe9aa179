// trace_sequence32 STEP...: makes calls with the 32-bit pelmora.dll beside
// it, on one thread of its own, for the 64-bit tests to compare the trace
// the 32-bit library writes with the 64-bit one's. Steps: pharlap and
// desktop (set or clear OS), init, uninit, read (Pelmora_ReadInteger of
// device 0, offset 0). Prints the calling thread's id, then each status.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "pelmora.h"

namespace {

int g_argc;
char **g_argv;

DWORD WINAPI Run(LPVOID)
{
    HMODULE library = LoadLibraryA("pelmora.dll");
    if (library == nullptr)
        return 2;
    auto init = reinterpret_cast<int(PELMORA_CALL *)(void)>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "Pelmora_Init")));
    auto uninit = reinterpret_cast<int(PELMORA_CALL *)(void)>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "Pelmora_Uninit")));
    auto read = reinterpret_cast<int(PELMORA_CALL *)(short, unsigned int, int *)>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "Pelmora_ReadInteger")));
    if (init == nullptr || uninit == nullptr || read == nullptr)
        return 2;
    printf("tid=%lu\n", GetCurrentThreadId());
    for (int i = 1; i < g_argc; ++i) {
        const char *step = g_argv[i];
        int value = 0;
        if (strcmp(step, "pharlap") == 0)
            SetEnvironmentVariableA("OS", "PharLap");
        else if (strcmp(step, "desktop") == 0)
            SetEnvironmentVariableA("OS", nullptr);
        else if (strcmp(step, "init") == 0)
            printf("%s %d\n", step, init());
        else if (strcmp(step, "uninit") == 0)
            printf("%s %d\n", step, uninit());
        else if (strcmp(step, "read") == 0)
            printf("%s %d\n", step, read(0, 0, &value));
        else
            return 3;
    }
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    g_argc = argc;
    g_argv = argv;
    HANDLE thread = CreateThread(nullptr, 0, Run, nullptr, 0, nullptr);
    if (thread == nullptr)
        return 2;
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    return static_cast<int>(code);
}
