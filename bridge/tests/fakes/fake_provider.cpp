// A provider whose every call takes FAKE_PROVIDER_DELAY_MS (default 200 ms)
// and counts itself inside while it runs. When it is unloaded by
// FreeLibrary, it appends "inside=<calls inside>" to the file that
// FAKE_PROVIDER_RECORD names: a library that unloads it while a call is
// inside shows there.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "contract.h"

namespace {

LONG g_inside;
DWORD g_delayMs = 200;

int Call(void *value, size_t size)
{
    InterlockedIncrement(&g_inside);
    Sleep(g_delayMs);
    if (value != nullptr)
        memset(value, 0, size);
    InterlockedDecrement(&g_inside);
    return ProviderOk;
}

}  // namespace

#define FAKE_EXPORT extern "C" __declspec(dllexport) int PROVIDER_CALL
FAKE_EXPORT PeekBlockByName(const char *, unsigned int, void *value, int count) { return Call(value, count > 0 && count <= 8 ? count : 0); }
FAKE_EXPORT PokeBlockByName(const char *, unsigned int, const void *, int) { return Call(nullptr, 0); }
FAKE_EXPORT MemorySizeByName(const char *, unsigned int *size) { return Call(size, sizeof *size); }
FAKE_EXPORT MMDPeekL(int, unsigned int, int *value) { return Call(value, sizeof *value); }
FAKE_EXPORT MMDPeekFS(int, unsigned int, float *value) { return Call(value, sizeof *value); }
FAKE_EXPORT MMDPeekFD(int, unsigned int, double *value) { return Call(value, sizeof *value); }
FAKE_EXPORT MMDPeekW(int, unsigned int, short *value) { return Call(value, sizeof *value); }
FAKE_EXPORT MMDPeekB(int, unsigned int, char *value) { return Call(value, sizeof *value); }
FAKE_EXPORT MMDPokeL(int, unsigned int, const int *) { return Call(nullptr, 0); }
FAKE_EXPORT MMDPokeW(int, unsigned int, const short *) { return Call(nullptr, 0); }
FAKE_EXPORT MMDPokeB(int, unsigned int, const char *) { return Call(nullptr, 0); }
FAKE_EXPORT MMDPokeFS(int, unsigned int, const float *) { return Call(nullptr, 0); }
FAKE_EXPORT MMDPokeFD(int, unsigned int, const double *) { return Call(nullptr, 0); }
FAKE_EXPORT MMDAQNumOfUserDevRegs(int, unsigned int *size) { return Call(size, sizeof *size); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    char text[MAX_PATH];
    if (reason == DLL_PROCESS_ATTACH) {
        if (GetEnvironmentVariableA("FAKE_PROVIDER_DELAY_MS", text, sizeof text) > 0)
            g_delayMs = static_cast<DWORD>(strtoul(text, nullptr, 10));
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        const DWORD length = GetEnvironmentVariableA("FAKE_PROVIDER_RECORD", text, sizeof text);
        if (length > 0 && length < sizeof text) {
            HANDLE file = CreateFileA(text, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                char line[32];
                const int size = snprintf(line, sizeof line, "inside=%ld\n", g_inside);
                DWORD written;
                WriteFile(file, line, static_cast<DWORD>(size), &written, nullptr);
                CloseHandle(file);
            }
        }
    }
    return TRUE;
}
