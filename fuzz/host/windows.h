// The few Windows types, constants and functions that the installation
// search and the layers it includes name, for building them on a Linux host
// under the fuzzers. Widths follow 32-bit Windows where the code depends on
// them (DWORD and LONG are 32 bits). The functions declared here are defined
// by the fuzz harness, never by a system library.
#pragma once

#include <cstdint>

#define WINAPI

typedef int BOOL;
typedef unsigned char BYTE;
typedef BYTE *LPBYTE;
typedef std::uint32_t DWORD;
typedef DWORD *LPDWORD;
typedef std::int32_t LONG;
typedef LONG LSTATUS;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *HANDLE;
typedef DWORD REGSAM;
typedef std::intptr_t (*FARPROC)();

typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME;

#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

#define KEY_QUERY_VALUE 0x0001
#define KEY_ENUMERATE_SUB_KEYS 0x0008

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L

#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

DWORD GetLastError();
