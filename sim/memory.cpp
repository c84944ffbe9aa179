#include "memory.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "state.h"

namespace pelmora {
namespace sim {
namespace {

// Kept open: a named mapping lives while a handle to it is open.
HANDLE g_mappings[kDeviceMax];
SRWLOCK g_mapLock = SRWLOCK_INIT;

// The mapping's name: one per data folder and device number. The folder
// goes in as a hash of its upper-cased path, since object names have no
// backslashes and a short length.
void MappingName(const char *folder, int number, char *name, size_t size)
{
    unsigned long long hash = 14695981039346656037ULL;  // FNV-1a
    for (const char *p = folder; *p != '\0'; ++p) {
        char c = *p;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c == '/')
            c = '\\';
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    snprintf(name, size, "PelmoraSim.%016llx.%d", hash, number);
}

unsigned char *MapDevice(const Device &device, HANDLE *mappingOut)
{
    const char *folder = g_resolved.dataFolder;
    char path[MAX_PATH];
    size_t folderLength = strlen(folder);
    const char *separator = folderLength > 0 && folder[folderLength - 1] == '\\' ? "" : "\\";
    int length = snprintf(path, sizeof path, "%s%sdevice_%d.mem", folder, separator,
                          device.number);
    if (length <= 0 || length >= static_cast<int>(sizeof path) || !EnsureFolder(folder))
        return nullptr;
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    // A new file is grown to the device's size (zeros); a longer one keeps
    // its tail. If another process already made the mapping, this opens it.
    char name[64];
    MappingName(folder, device.number, name, sizeof name);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, device.size, name);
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

bool EnsureFolder(const char *path)
{
    char partial[MAX_PATH];
    size_t length = strlen(path);
    if (length == 0 || length >= sizeof partial)
        return false;
    memcpy(partial, path, length + 1);
    // Skip the root: "C:\", or "\\server\share\" of a UNC path.
    size_t start = 0;
    if (length >= 2 && partial[1] == ':')
        start = 3;
    else if (length >= 2 && partial[0] == '\\' && partial[1] == '\\') {
        int separators = 0;
        for (start = 2; start < length && separators < 2; ++start)
            separators += partial[start] == '\\';
    }
    for (size_t i = start; i <= length; ++i) {
        if (partial[i] != '\\' && partial[i] != '/' && partial[i] != '\0')
            continue;
        char kept = partial[i];
        partial[i] = '\0';
        if (i > start)
            CreateDirectoryA(partial, nullptr);  // fails harmlessly when it exists
        partial[i] = kept;
    }
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace sim
}  // namespace pelmora
