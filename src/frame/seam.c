/* Default entries of the system-call tables: thin wrappers, because the
 * address of an imported function is no constant for a static initialiser. */
#include "seam.h"

#include <mbctype.h>
#include <stdlib.h>

static HMODULE WINAPI RealLoadLibraryA(LPCSTR fileName)
{
    return LoadLibraryA(fileName);
}

static FARPROC WINAPI RealGetProcAddress(HMODULE module, LPCSTR name)
{
    return GetProcAddress(module, name);
}

static BOOL WINAPI RealFreeLibrary(HMODULE module)
{
    return FreeLibrary(module);
}

static DWORD WINAPI RealGetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size)
{
    return GetEnvironmentVariableA(name, buffer, size);
}

static void *RealAllocate(size_t bytes)
{
    return malloc(bytes);
}

static void RealRelease(void *block)
{
    free(block);
}

/* The answer follows the multibyte code page in force at the call: 0x88 is a lead byte in 932,
   while 1252 has none. */
static int RealIsLeadByte(unsigned int byte)
{
    return _ismbblead(byte);
}

const SystemApi kDefaultSystemApi = {
    RealLoadLibraryA,
    RealGetProcAddress,
    RealFreeLibrary,
    RealGetEnvironmentVariableA,
};

const RuntimeApi kDefaultRuntimeApi = {
    RealAllocate,
    RealRelease,
    RealIsLeadByte,
};

/* The entries are listed again because standard C does not count a const object's value as a
   constant initialiser; keep both lists equal, or ResetSystemApi changes behaviour. */
SystemApi g_systemApi = {
    RealLoadLibraryA,
    RealGetProcAddress,
    RealFreeLibrary,
    RealGetEnvironmentVariableA,
};

RuntimeApi g_runtimeApi = {
    RealAllocate,
    RealRelease,
    RealIsLeadByte,
};

/* Restores both tables by plain structure copies without a lock, so no other thread may call
   through either one meanwhile. */
void ResetSystemApi(void)
{
    g_systemApi = kDefaultSystemApi;
    g_runtimeApi = kDefaultRuntimeApi;
}
