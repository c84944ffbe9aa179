// Finding, reading and parsing the simulator's config file. The DLL runs this
// while it loads, so it uses kernel32 alone and allocates only from the
// process heap. Paths go through UTF-16 all the way, so that a config file
// or a data folder may have any name the file system allows.
#include "config_source.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>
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

bool Copy(wchar_t *to, size_t size, const wchar_t *from)
{
    size_t length = wcslen(from);
    if (length >= size)
        return false;
    memcpy(to, from, (length + 1) * sizeof *from);
    return true;
}

// A path in the active code page, for messages and the char exports; a
// character the code page lacks shows as '?'. Always terminated.
void ToActiveCodePage(const wchar_t *path, char *to, size_t size)
{
    int length = WideCharToMultiByte(CP_ACP, 0, path, -1, to, static_cast<int>(size), nullptr,
                                     nullptr);
    if (length == 0)
        to[0] = '\0';
    to[size - 1] = '\0';
}

// The folder part of a path, with its trailing backslash ("C:\a\" of
// "C:\a\b.ini"); empty when the path has none.
size_t FolderLength(const wchar_t *path)
{
    const wchar_t *slash = wcsrchr(path, L'\\');
    const wchar_t *forward = wcsrchr(path, L'/');
    if (forward != nullptr && (slash == nullptr || forward > slash))
        slash = forward;
    return slash != nullptr ? static_cast<size_t>(slash - path + 1) : 0;
}

bool IsAbsolute(const wchar_t *path)
{
    return path[0] == L'\\' || path[0] == L'/' || (path[0] != L'\0' && path[1] == L':');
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

bool ReadAndParse(const wchar_t *path, Config *config, ConfigError *error)
{
    char text[64];
    HANDLE file = CreateFileW(path, GENERIC_READ,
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

// Each device's name, UTF-8 in the file, in the active code page: the form
// in which a C program, a CharSet.Ansi declaration or a command line passes
// it. A name that is not UTF-8, or that the code page cannot represent
// exactly (a best-fit character would make it another name), is refused on
// its line.
bool NamesToActiveCodePage(Config *config, ConfigError *error)
{
    const UINT codePage = GetACP();
    for (int i = 0; i < config->deviceCount; ++i) {
        Device &device = config->devices[i];
        const int length = static_cast<int>(strlen(device.name));
        char shown[kReasonMax];
        char reason[kReasonMax];
        wchar_t wide[kNameMax + 1];
        int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, device.name, length,
                                             wide, kNameMax);
        if (wideLength == 0) {
            snprintf(reason, sizeof reason,
                     "device name %s is not UTF-8 text; save the file as UTF-8",
                     QuoteForMessage(device.name, length, shown, sizeof shown));
            return Fail(error, device.line, reason);
        }
        if (codePage == CP_UTF8)
            continue;  // the system speaks UTF-8 already
        char converted[kNameMax + 1];
        int convertedLength = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide,
                                                  wideLength, converted, kNameMax, nullptr,
                                                  nullptr);
        wchar_t back[kNameMax + 1];
        int backLength = convertedLength == 0
                             ? 0
                             : MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, converted,
                                                   convertedLength, back, kNameMax);
        if (backLength != wideLength ||
            memcmp(back, wide, static_cast<size_t>(wideLength) * sizeof *wide) != 0) {
            snprintf(reason, sizeof reason,
                     "device name %s cannot be written in the active code page (%u), in "
                     "which programs pass device names",
                     QuoteForMessage(device.name, length, shown, sizeof shown), codePage);
            return Fail(error, device.line, reason);
        }
        memcpy(device.name, converted, static_cast<size_t>(convertedLength));
        device.name[convertedLength] = '\0';
    }
    return true;
}

// The first %NAME% in path whose variable is not set, copied to name (with
// its percent signs); false when every one is set. The pairs of percent
// signs are found as ExpandEnvironmentStrings finds them: where the text
// between two is not a set variable, the second may open the next one. Text
// that holds a path separator ("100%\%") or nothing ("%%") is no variable's
// name, and stays as it is.
bool UnsetVariable(const wchar_t *path, wchar_t *name, size_t size)
{
    for (const wchar_t *open = wcschr(path, L'%'); open != nullptr;) {
        const wchar_t *close = wcschr(open + 1, L'%');
        if (close == nullptr)
            return false;
        const size_t length = static_cast<size_t>(close - open - 1);
        bool isName = length > 0 && length + 3 <= size;
        for (const wchar_t *p = open + 1; isName && p != close; ++p)
            isName = *p != L'\\' && *p != L'/' && *p != L':';
        if (!isName) {
            open = close;
            continue;
        }
        wmemcpy(name, open + 1, length);
        name[length] = L'\0';
        SetLastError(ERROR_SUCCESS);
        if (GetEnvironmentVariableW(name, nullptr, 0) == 0 &&
            GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            name[0] = L'%';
            wmemcpy(name + 1, open + 1, length);
            name[length + 1] = L'%';
            name[length + 2] = L'\0';
            return true;
        }
        open = wcschr(close + 1, L'%');
    }
    return false;
}

// The config's data-folder line made absolute: %VARIABLES% expanded, a
// relative path taken from the config file's folder, then normalised.
bool ResolveDataFolder(const wchar_t *configPath, const Config &config, wchar_t *folder,
                       ConfigError *error)
{
    wchar_t written[kPathMax];
    wchar_t expanded[kPathMax];
    wchar_t joined[kPathMax * 2];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, config.dataFolder, -1, written,
                            kPathMax) == 0) {
        char shown[kReasonMax];
        char reason[kReasonMax];
        snprintf(reason, sizeof reason, "the data-folder path %s is not UTF-8 text; save the "
                 "file as UTF-8",
                 QuoteForMessage(config.dataFolder, strlen(config.dataFolder), shown,
                                 sizeof shown));
        return Fail(error, config.dataFolderLine, reason);
    }
    wchar_t unset[64];
    if (UnsetVariable(written, unset, sizeof unset / sizeof *unset)) {
        char name[sizeof unset * 2];
        char reason[kReasonMax];
        ToActiveCodePage(unset, name, sizeof name);
        snprintf(reason, sizeof reason, "the data-folder path names %s, which is not set", name);
        return Fail(error, config.dataFolderLine, reason);
    }
    DWORD length = ExpandEnvironmentStringsW(written, expanded, kPathMax);
    if (length == 0 || length > kPathMax)
        return Fail(error, config.dataFolderLine,
                    "the data-folder path is longer than 259 characters once expanded");
    if (IsAbsolute(expanded)) {
        Copy(joined, kPathMax * 2, expanded);
    } else {
        size_t folderLength = FolderLength(configPath);
        wmemcpy(joined, configPath, folderLength);
        Copy(joined + folderLength, kPathMax * 2 - folderLength, expanded);
    }
    length = GetFullPathNameW(joined, kPathMax, folder, nullptr);
    // No trailing backslash, but for a drive's root ("C:\").
    while (length > 3 && length < kPathMax &&
           (folder[length - 1] == L'\\' || folder[length - 1] == L'/'))
        folder[--length] = L'\0';
    if (length == 0 || length > kDataFolderMax) {
        char reason[kReasonMax];
        snprintf(reason, sizeof reason,
                 "the data-folder path is longer than %u characters once made absolute",
                 static_cast<unsigned>(kDataFolderMax));
        folder[0] = L'\0';
        return Fail(error, config.dataFolderLine, reason);
    }
    return true;
}

}  // namespace

bool DefaultDataFolder(wchar_t *buffer, size_t size)
{
    const wchar_t kTail[] = L"Pelmora\\Simulator";
    wchar_t base[kPathMax];
    DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", base, kPathMax);
    if (length == 0 || length >= kPathMax) {
        length = GetTempPathW(kPathMax, base);
        if (length == 0 || length >= kPathMax)
            return false;
    }
    bool slash = base[length - 1] == L'\\' || base[length - 1] == L'/';
    size_t needed = length + (slash ? 0 : 1) + wcslen(kTail) + 1;
    if (needed > size)
        return false;
    wmemcpy(buffer, base, length);
    if (!slash)
        buffer[length++] = L'\\';
    Copy(buffer + length, size - length, kTail);
    return true;
}

bool ResolveConfig(const wchar_t *dllPath, ResolvedConfig *out, ConfigError *error)
{
    memset(out, 0, sizeof *out);
    error->line = 0;
    error->reason[0] = '\0';

    wchar_t named[kPathMax];
    DWORD length = GetEnvironmentVariableW(L"PELMORA_SIM_CONFIG", named, kPathMax);
    if (length >= kPathMax) {
        snprintf(out->source, sizeof out->source, "%%%s%%", kConfigVariable);
        return Fail(error, 0, "the variable names a path longer than 259 characters");
    }
    if (length > 0) {
        out->origin = ConfigOrigin::kVariable;
        length = GetFullPathNameW(named, kPathMax, out->sourcePath, nullptr);
        if (length == 0 || length >= kPathMax) {
            ToActiveCodePage(named, out->source, sizeof out->source);
            out->sourcePath[0] = L'\0';
            return Fail(error, 0, "the path is longer than 259 characters once made absolute");
        }
    } else {
        const wchar_t kFileName[] = L"pelmora-sim.ini";
        size_t folderLength = dllPath != nullptr ? FolderLength(dllPath) : 0;
        if (folderLength > 0 && folderLength + sizeof kFileName / sizeof *kFileName <= kPathMax) {
            wmemcpy(out->sourcePath, dllPath, folderLength);
            Copy(out->sourcePath + folderLength, kPathMax - folderLength, kFileName);
        }
        DWORD attributes = out->sourcePath[0] != L'\0' ? GetFileAttributesW(out->sourcePath)
                                                       : INVALID_FILE_ATTRIBUTES;
        DWORD lastError = GetLastError();
        if (out->sourcePath[0] == L'\0' ||
            (attributes == INVALID_FILE_ATTRIBUTES &&
             (lastError == ERROR_FILE_NOT_FOUND || lastError == ERROR_PATH_NOT_FOUND))) {
            out->origin = ConfigOrigin::kBuiltIn;
            out->sourcePath[0] = L'\0';
        } else {
            out->origin = ConfigOrigin::kBesideDll;
        }
    }
    if (out->origin == ConfigOrigin::kBuiltIn)
        Copy(out->source, sizeof out->source, kBuiltInSource);
    else
        ToActiveCodePage(out->sourcePath, out->source, sizeof out->source);

    if (out->origin == ConfigOrigin::kBuiltIn)
        BuiltInConfig(&out->config);
    else if (!ReadAndParse(out->sourcePath, &out->config, error) ||
             !NamesToActiveCodePage(&out->config, error))
        return false;

    if (out->config.dataFolderLine != 0) {
        if (!ResolveDataFolder(out->sourcePath, out->config, out->dataFolderPath, error))
            return false;
    } else if (!DefaultDataFolder(out->dataFolderPath, kDataFolderMax + 1)) {
        char reason[kReasonMax];
        snprintf(reason, sizeof reason,
                 "the default data folder's path is longer than %u characters",
                 static_cast<unsigned>(kDataFolderMax));
        return Fail(error, 0, reason);
    }
    ToActiveCodePage(out->dataFolderPath, out->dataFolder, sizeof out->dataFolder);
    return true;
}

bool ResolveConfig(const char *dllPath, ResolvedConfig *out, ConfigError *error)
{
    wchar_t wide[kPathMax];
    if (dllPath == nullptr ||
        MultiByteToWideChar(CP_ACP, 0, dllPath, -1, wide, kPathMax) == 0)
        wide[0] = L'\0';
    return ResolveConfig(wide, out, error);
}

}  // namespace sim
}  // namespace pelmora
