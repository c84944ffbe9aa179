// Every Windows call of initialisation and shutdown goes through this table,
// so that tests can fail a load, a look-up or the environment read, and see
// what was asked for, in what order, and what was freed. The registry
// functions have no entry: they are bound through GetProcAddress. The
// access operations never touch the table, and the opt-in call trace makes
// its own calls directly.
#pragma once

#include <windows.h>

#include "runtime_api.h"

namespace pelmora {

struct SystemApi {
    HMODULE(WINAPI *LoadLibraryA)(LPCSTR fileName);
    HMODULE(WINAPI *LoadLibraryExA)(LPCSTR fileName, HANDLE reserved, DWORD flags);
    FARPROC(WINAPI *GetProcAddress)(HMODULE module, LPCSTR name);
    BOOL(WINAPI *FreeLibrary)(HMODULE module);
    DWORD(WINAPI *GetEnvironmentVariableA)(LPCSTR name, LPSTR buffer, DWORD size);
};

extern SystemApi g_systemApi;
extern const SystemApi kDefaultSystemApi;

// Puts the real functions back into both tables.
void ResetSystemApi();

}  // namespace pelmora
