#include "memory.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "state.h"

namespace pelmora {
namespace sim {
namespace {

// Kept open: a named mapping lives while a handle to it is open.
HANDLE g_mappings[kDeviceMax];
SRWLOCK g_mapLock = SRWLOCK_INIT;

// Zeros written to reserve a device file's space; never written to.
unsigned char g_zeros[64 * 1024];

// The mapping's name, from the file's identity: its volume and its file
// index. Two spellings of one file (a case-insensitive file system) give
// one name, and two files give two names even where their paths differ
// only in case (a case-sensitive one). The device number, part of the
// file's name, goes in too: Wine gives some file systems (a tmpfs) the
// volume serial 0, so that files on two of them could otherwise share both
// serial and index.
void MappingName(const BY_HANDLE_FILE_INFORMATION &identity, int number, wchar_t *name,
                 size_t size)
{
    swprintf(name, size, L"PelmoraSim.%08lx.%08lx%08lx.%d", identity.dwVolumeSerialNumber,
             identity.nFileIndexHigh, identity.nFileIndexLow, number);
}

// Writes zeros from the file's end up to size bytes, so that the disk holds
// the device's bytes before they are mapped: a file left sparse would fault
// in the application on the first write that finds the disk full. On a
// failure the file is cut back to its old length.
bool ReserveSpace(HANDLE file, unsigned int size)
{
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length))
        return false;
    if (length.QuadPart >= size)
        return true;  // a longer file keeps its tail
    const LARGE_INTEGER old = length;
    if (!SetFilePointerEx(file, old, nullptr, FILE_BEGIN))
        return false;
    bool ok = true;
    for (LONGLONG left = size - old.QuadPart; ok && left > 0;) {
        DWORD chunk = left > static_cast<LONGLONG>(sizeof g_zeros) ? sizeof g_zeros
                                                                   : static_cast<DWORD>(left);
        DWORD written = 0;
        ok = WriteFile(file, g_zeros, chunk, &written, nullptr) && written == chunk;
        left -= chunk;
    }
    if (!ok && SetFilePointerEx(file, old, nullptr, FILE_BEGIN))
        SetEndOfFile(file);
    return ok;
}

unsigned char *MapDevice(const Device &device, HANDLE *mappingOut)
{
    const wchar_t *folder = g_resolved.dataFolderPath;
    wchar_t path[MAX_PATH];
    size_t folderLength = wcslen(folder);
    const wchar_t *separator = folderLength > 0 && folder[folderLength - 1] == L'\\' ? L"" : L"\\";
    int length = swprintf(path, MAX_PATH, L"%ls%lsdevice_%d.mem", folder, separator,
                          device.number);
    if (length <= 0 || length >= MAX_PATH || !EnsureFolder(folder))
        return nullptr;
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    BY_HANDLE_FILE_INFORMATION identity;
    if (!GetFileInformationByHandle(file, &identity)) {
        CloseHandle(file);
        return nullptr;
    }
    wchar_t name[64];
    MappingName(identity, device.number, name, sizeof name / sizeof *name);
    // One process at a time grows and maps the file: another one's zeros
    // must not land on bytes already written through a mapping.
    wchar_t lockName[80];
    swprintf(lockName, sizeof lockName / sizeof *lockName, L"%ls.grow", name);
    HANDLE lock = CreateMutexW(nullptr, FALSE, lockName);
    if (lock == nullptr || WaitForSingleObject(lock, INFINITE) == WAIT_FAILED) {
        if (lock != nullptr)
            CloseHandle(lock);
        CloseHandle(file);
        return nullptr;
    }
    // A file shorter than the device is grown with zeros; a longer one keeps
    // its tail. If another process already made the mapping, this opens it.
    HANDLE mapping = nullptr;
    if (ReserveSpace(file, device.size))
        mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, device.size, name);
    ReleaseMutex(lock);
    CloseHandle(lock);
    CloseHandle(file);
    if (mapping == nullptr)
        return nullptr;
    void *view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, device.size);
    if (view == nullptr) {
        CloseHandle(mapping);
        return nullptr;
    }
    *mappingOut = mapping;
    return static_cast<unsigned char *>(view);
}

}  // namespace

unsigned char *g_views[kDeviceMax];

unsigned char *MapDeviceView(int index)
{
    AcquireSRWLockExclusive(&g_mapLock);
    unsigned char *view = g_views[index];
    if (view == nullptr) {
        HANDLE mapping = nullptr;
        view = MapDevice(g_resolved.config.devices[index], &mapping);
        if (view != nullptr) {
            g_mappings[index] = mapping;
            __atomic_store_n(&g_views[index], view, __ATOMIC_RELEASE);
        }
    }
    ReleaseSRWLockExclusive(&g_mapLock);
    return view;
}

void ReleaseDeviceViews()
{
    for (int i = 0; i < kDeviceMax; ++i) {
        if (g_views[i] != nullptr)
            UnmapViewOfFile(g_views[i]);
        if (g_mappings[i] != nullptr)
            CloseHandle(g_mappings[i]);
        g_views[i] = nullptr;
        g_mappings[i] = nullptr;
    }
}

bool EnsureFolder(const wchar_t *path)
{
    wchar_t partial[MAX_PATH];
    size_t length = wcslen(path);
    if (length == 0 || length >= MAX_PATH)
        return false;
    wmemcpy(partial, path, length + 1);
    // Skip the root: "C:\", or "\\server\share\" of a UNC path.
    size_t start = 0;
    if (length >= 2 && partial[1] == L':')
        start = 3;
    else if (length >= 2 && partial[0] == L'\\' && partial[1] == L'\\') {
        int separators = 0;
        for (start = 2; start < length && separators < 2; ++start)
            separators += partial[start] == L'\\';
    }
    for (size_t i = start; i <= length; ++i) {
        if (partial[i] != L'\\' && partial[i] != L'/' && partial[i] != L'\0')
            continue;
        wchar_t kept = partial[i];
        partial[i] = L'\0';
        if (i > start)
            CreateDirectoryW(partial, nullptr);  // fails harmlessly when it exists
        partial[i] = kept;
    }
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace sim
}  // namespace pelmora
