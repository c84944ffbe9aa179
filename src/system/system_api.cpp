// Default entries of the system-call tables: thin wrappers, because the
// address of an imported function is no constant for a static initialiser,
// and the tables must be plain data that the loader fills in.
#include "system_api.h"

#include <mbctype.h>

#include <cstdlib>

namespace pelmora {
namespace {

HMODULE WINAPI RealLoadLibraryA(LPCSTR fileName) { return ::LoadLibraryA(fileName); }

HMODULE WINAPI RealLoadLibraryExA(LPCSTR fileName, HANDLE reserved, DWORD flags)
{
    return ::LoadLibraryExA(fileName, reserved, flags);
}

FARPROC WINAPI RealGetProcAddress(HMODULE module, LPCSTR name)
{
    return ::GetProcAddress(module, name);
}

BOOL WINAPI RealFreeLibrary(HMODULE module) { return ::FreeLibrary(module); }

DWORD WINAPI RealGetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size)
{
    return ::GetEnvironmentVariableA(name, buffer, size);
}

void *RealAllocate(std::size_t bytes) { return std::malloc(bytes); }

void RealRelease(void *block) { std::free(block); }

int RealIsLeadByte(unsigned int byte) { return _ismbblead(byte); }

}  // namespace

constexpr SystemApi kDefaultSystemApi = {
    RealLoadLibraryA, RealLoadLibraryExA, RealGetProcAddress, RealFreeLibrary,
    RealGetEnvironmentVariableA,
};

constexpr RuntimeApi kDefaultRuntimeApi = {RealAllocate, RealRelease, RealIsLeadByte};

// Constant-initialised copies of the defaults: no code runs before DllMain.
SystemApi g_systemApi = kDefaultSystemApi;
RuntimeApi g_runtimeApi = kDefaultRuntimeApi;

void ResetSystemApi()
{
    g_systemApi = kDefaultSystemApi;
    g_runtimeApi = kDefaultRuntimeApi;
}

}  // namespace pelmora
