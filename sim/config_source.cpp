// Finding, reading and parsing the simulator's config file. The DLL runs this
// while it loads, so it uses kernel32 alone and allocates only from the
// process heap.
#include "config_source.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

namespace pelmora {
namespace sim {
namespace {

bool Copy(char *to, size_t size, const char *from)
{
    size_t length = strlen(from);
    if (length >= size)
        return false;
    memcpy(to, from, length + 1);
    return true;
}

// The folder part of a path, with its trailing backslash ("C:\a\" of
// "C:\a\b.ini"); empty when the path has none.
size_t FolderLength(const char *path)
{
    const char *slash = strrchr(path, '\\');
    const char *forward = strrchr(path, '/');
    if (forward != nullptr && (slash == nullptr || forward > slash))
        slash = forward;
    return slash != nullptr ? static_cast<size_t>(slash - path + 1) : 0;
}

bool IsAbsolute(const char *path)
{
    return path[0] == '\\' || path[0] == '/' || (path[0] != '\0' && path[1] == ':');
}

// A word for the system errors a user meets when opening a file; the number
// for the rest (FormatMessage may load resources, which a DLL's entry must
// not make it do).
const char *OpenErrorText(DWORD code, char *buffer, size_t size)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return "the file does not exist";
    case ERROR_PATH_NOT_FOUND: return "its folder does not exist";
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_SHARING_VIOLATION: return "another program holds it open";
    default: snprintf(buffer, size, "system error %lu", code); return buffer;
    }
}

bool Fail(ConfigError *error, int line, const char *reason)
{
    error->line = line;
    Copy(error->reason, sizeof error->reason, reason);
    return false;
}

bool ReadAndParse(const char *path, Config *config, ConfigError *error)
{
    char text[64];
    HANDLE file = CreateFileA(path, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        char reason[kReasonMax];
        snprintf(reason, sizeof reason, "cannot be opened: %s",
                 OpenErrorText(GetLastError(), text, sizeof text));
        return Fail(error, 0, reason);
    }
    LARGE_INTEGER size;
    bool ok = false;
    if (!GetFileSizeEx(file, &size)) {
        Fail(error, 0, "cannot be read: its size is unknown");
    } else if (size.QuadPart > static_cast<LONGLONG>(kConfigFileMax)) {
        snprintf(text, sizeof text, "is larger than %u bytes",
                 static_cast<unsigned>(kConfigFileMax));
        Fail(error, 0, text);
    } else {
        DWORD length = static_cast<DWORD>(size.QuadPart);
        HANDLE heap = GetProcessHeap();
        char *buffer = static_cast<char *>(HeapAlloc(heap, 0, length + 1));
        DWORD read = 0;
        if (buffer == nullptr)
            Fail(error, 0, "cannot be read: out of memory");
        else if (!ReadFile(file, buffer, length, &read, nullptr) || read != length)
            Fail(error, 0, "cannot be read: the read failed");
        else
            ok = ParseConfig(buffer, length, config, error);
        if (buffer != nullptr)
            HeapFree(heap, 0, buffer);
    }
    CloseHandle(file);
    return ok;
}

// The config's data-folder line made absolute: %VARIABLES% expanded, a
// relative path taken from the config file's folder, then normalised.
bool ResolveDataFolder(const char *configPath, const Config &config, char *folder,
                       ConfigError *error)
{
    char expanded[kPathMax];
    char joined[kPathMax * 2];
    DWORD length = ExpandEnvironmentStringsA(config.dataFolder, expanded, sizeof expanded);
    if (length == 0 || length > sizeof expanded)
        return Fail(error, config.dataFolderLine,
                    "the data-folder path is longer than 259 bytes once expanded");
    if (IsAbsolute(expanded)) {
        Copy(joined, sizeof joined, expanded);
    } else {
        size_t folderLength = FolderLength(configPath);
        memcpy(joined, configPath, folderLength);
        Copy(joined + folderLength, sizeof joined - folderLength, expanded);
    }
    length = GetFullPathNameA(joined, kPathMax, folder, nullptr);
    // No trailing backslash, but for a drive's root ("C:\").
    while (length > 3 && length < kPathMax &&
           (folder[length - 1] == '\\' || folder[length - 1] == '/'))
        folder[--length] = '\0';
    if (length == 0 || length > kDataFolderMax) {
        char reason[kReasonMax];
        snprintf(reason, sizeof reason,
                 "the data-folder path is longer than %u bytes once made absolute",
                 static_cast<unsigned>(kDataFolderMax));
        return Fail(error, config.dataFolderLine, reason);
    }
    return true;
}

}  // namespace

bool DefaultDataFolder(char *buffer, size_t size)
{
    const char kTail[] = "Pelmora\\Simulator";
    char base[kPathMax];
    DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", base, sizeof base);
    if (length == 0 || length >= sizeof base) {
        length = GetTempPathA(sizeof base, base);
        if (length == 0 || length >= sizeof base)
            return false;
    }
    bool slash = base[length - 1] == '\\' || base[length - 1] == '/';
    int written = snprintf(buffer, size, "%s%s%s", base, slash ? "" : "\\", kTail);
    return written > 0 && static_cast<size_t>(written) < size;
}

bool ResolveConfig(const char *dllPath, ResolvedConfig *out, ConfigError *error)
{
    memset(out, 0, sizeof *out);
    error->line = 0;
    error->reason[0] = '\0';

    char named[kPathMax];
    DWORD length = GetEnvironmentVariableA(kConfigVariable, named, sizeof named);
    if (length >= sizeof named) {
        snprintf(out->source, sizeof out->source, "%%%s%%", kConfigVariable);
        return Fail(error, 0, "the variable names a path longer than 259 bytes");
    }
    if (length > 0) {
        out->origin = ConfigOrigin::kVariable;
        length = GetFullPathNameA(named, sizeof out->source, out->source, nullptr);
        if (length == 0 || length >= sizeof out->source) {
            Copy(out->source, sizeof out->source, named);
            return Fail(error, 0, "the path is longer than 259 bytes once made absolute");
        }
    } else {
        size_t folderLength = dllPath != nullptr ? FolderLength(dllPath) : 0;
        if (folderLength + sizeof kConfigFileName <= sizeof out->source) {
            memcpy(out->source, dllPath, folderLength);
            memcpy(out->source + folderLength, kConfigFileName, sizeof kConfigFileName);
        }
        DWORD attributes = out->source[0] != '\0' ? GetFileAttributesA(out->source)
                                                  : INVALID_FILE_ATTRIBUTES;
        DWORD lastError = GetLastError();
        if (out->source[0] == '\0' ||
            (attributes == INVALID_FILE_ATTRIBUTES &&
             (lastError == ERROR_FILE_NOT_FOUND || lastError == ERROR_PATH_NOT_FOUND))) {
            out->origin = ConfigOrigin::kBuiltIn;
            Copy(out->source, sizeof out->source, kBuiltInSource);
        } else {
            out->origin = ConfigOrigin::kBesideDll;
        }
    }

    if (out->origin == ConfigOrigin::kBuiltIn)
        BuiltInConfig(&out->config);
    else if (!ReadAndParse(out->source, &out->config, error))
        return false;

    if (out->config.dataFolderLine != 0)
        return ResolveDataFolder(out->source, out->config, out->dataFolder, error);
    if (!DefaultDataFolder(out->dataFolder, kDataFolderMax + 1)) {
        char reason[kReasonMax];
        snprintf(reason, sizeof reason, "the default data folder's path is longer than %u bytes",
                 static_cast<unsigned>(kDataFolderMax));
        return Fail(error, 0, reason);
    }
    return true;
}

}  // namespace sim
}  // namespace pelmora
