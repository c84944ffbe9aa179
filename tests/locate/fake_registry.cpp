/*
 * Free functions with the Win32 signatures forward to one live FakeRegistry, whose handlers answer
 * from two maps: keys by folded full path, and open handles by the path they stand for. A test
 * fills the tree with the Add methods, calls Install so that name lookups yield these functions,
 * runs the code under test and then reads the log. A handler resolves its handle, builds a RegCall
 * and passes it to Decide before it checks the handle, so forced failures and bad handles are
 * logged too. The object must outlive the use of the function pointers, which dereference the
 * global instance unconditionally.
 */
#include "locate/fake_registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/seam_recorder.h"

namespace {

// Set by the constructor and cleared by the destructor, so one instance may live at a time: a
// second would take over the first one's calls, and destroying either leaves null here.
FakeRegistry *g_current = nullptr;

// The registry signatures have no context argument, so these forwarders can find their instance
// only through the global.
LSTATUS WINAPI FakeRegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                 PHKEY result)
{
    return g_current->OnOpen(key, subKey, options, access, result);
}

LSTATUS WINAPI FakeRegQueryInfoKeyA(HKEY key, LPSTR className, LPDWORD classLength,
                                    LPDWORD reserved, LPDWORD subKeyCount,
                                    LPDWORD longestSubKeyName, LPDWORD longestClass,
                                    LPDWORD valueCount, LPDWORD longestValueName,
                                    LPDWORD longestValue, LPDWORD securityDescriptorSize,
                                    PFILETIME lastWriteTime)
{
    return g_current->OnQueryInfo(key, className, classLength, reserved, subKeyCount,
                                  longestSubKeyName, longestClass, valueCount, longestValueName,
                                  longestValue, securityDescriptorSize, lastWriteTime);
}

LSTATUS WINAPI FakeRegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                                 LPDWORD reserved, LPSTR className, LPDWORD classLength,
                                 PFILETIME lastWriteTime)
{
    return g_current->OnEnum(key, index, name, nameLength, reserved, className, classLength,
                             lastWriteTime);
}

LSTATUS WINAPI FakeRegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                    LPBYTE data, LPDWORD dataLength)
{
    return g_current->OnQueryValue(key, valueName, reserved, type, data, dataLength);
}

LSTATUS WINAPI FakeRegCloseKey(HKEY key) { return g_current->OnClose(key); }

// HKEY_LOCAL_MACHINE resolves to this path. The constructor adds it, so the root is found even in
// an otherwise empty registry.
const char kRoot[] = "HKLM";

}  // namespace

const char *const FakeRegistry::kRuntimeKey = "HKLM\\Software\\Brenmark\\Dravex Run-Time";

FakeRegistry::FakeRegistry()
{
    g_current = this;
    AddKey(kRoot);
}

FakeRegistry::~FakeRegistry() { g_current = nullptr; }

// Registry names ignore case, so the map is keyed by lowercased paths. The cast to unsigned char
// matters for bytes from 0x80 up: tolower is undefined for negative values other than EOF.
std::string FakeRegistry::Fold(const std::string &path)
{
    std::string folded(path);
    for (char &c : folded)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// Null when the key was not added. The pointer survives later AddKey calls, because std::map does
// not move its elements.
FakeRegistry::Key *FakeRegistry::Find(const std::string &path)
{
    auto found = keys_.find(Fold(path));
    return found != keys_.end() ? &found->second : nullptr;
}

// Adds missing ancestors first: "HKLM\Software\X" recurses on "HKLM\Software", then on "HKLM",
// which exists and ends the recursion. A path already present, in whatever case, returns at once,
// so adding it again neither repeats it in its parent's list nor loses its values.
void FakeRegistry::AddKey(const std::string &path)
{
    if (Find(path) != nullptr)
        return;
    size_t cut = path.rfind('\\');
    if (cut != std::string::npos) {
        AddKey(path.substr(0, cut));
        // The recursion has just ensured that the parent exists, so Find cannot give null. The
        // order of these appends is the order in which OnEnum lists the names.
        Find(path.substr(0, cut))->subKeys.push_back(path.substr(cut + 1));
    }
    keys_[Fold(path)].path = path;
}

void FakeRegistry::AddRuntimeKey() { AddKey(kRuntimeKey); }

void FakeRegistry::AddVersion(const std::string &name)
{
    AddKey(std::string(kRuntimeKey) + "\\" + name);
}

void FakeRegistry::AddVersion(const std::string &name, const std::string &pathBytes)
{
    AddVersion(name);
    // Stored in lower case because OnQueryValue folds the name it is asked for, so a query for
    // "Path" finds it. A second call for the same version replaces the bytes.
    Find(std::string(kRuntimeKey) + "\\" + name)->values["path"] = pathBytes;
}

void FakeRegistry::Install(SeamRecorder &recorder)
{
    // The lambda captures this, so the registry has to outlive the recorder's use of the override.
    // The module is ignored: the name alone decides the answer.
    recorder.lookupOverride = [this](HMODULE, const char *name) { return Lookup(name); };
}

FARPROC FakeRegistry::Lookup(const char *name) const
{
    const struct {
        const char *name;
        FARPROC function;
    } kFunctions[] = {
        {"RegOpenKeyExA", reinterpret_cast<FARPROC>(FakeRegOpenKeyExA)},
        {"RegQueryInfoKeyA", reinterpret_cast<FARPROC>(FakeRegQueryInfoKeyA)},
        {"RegEnumKeyExA", reinterpret_cast<FARPROC>(FakeRegEnumKeyExA)},
        {"RegQueryValueExA", reinterpret_cast<FARPROC>(FakeRegQueryValueExA)},
        {"RegCloseKey", reinterpret_cast<FARPROC>(FakeRegCloseKey)},
    };
    for (const auto &entry : kFunctions)
        if (name != nullptr && std::strcmp(name, entry.name) == 0)
            return entry.function;
    return nullptr;
}

// Counts calls that failed as well, since they are logged before their outcome is known.
size_t FakeRegistry::Count(RegFunction function) const
{
    return static_cast<size_t>(std::count_if(
        calls.begin(), calls.end(), [function](const RegCall &c) { return c.function == function; }));
}

// Selects opens made relative to the run-time key: opening "1.0" below it is listed, while opening
// the run-time key itself from the root is not, its parent being "HKLM". Failed attempts are
// included.
std::vector<std::string> FakeRegistry::OpenedVersions() const
{
    std::vector<std::string> names;
    for (const RegCall &c : calls)
        if (c.function == RegFunction::Open && Fold(c.key) == Fold(kRuntimeKey))
            names.push_back(c.subKey);
    return names;
}

// Gives null for a handle that was not issued or is already closed. The predefined root has no
// entry in handles_, so OpenKeys does not count it.
const FakeRegistry::Key *FakeRegistry::Resolve(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return Find(kRoot);
    auto handle = handles_.find(key);
    return handle != handles_.end() ? Find(handle->second) : nullptr;
}

bool FakeRegistry::Decide(RegCall &call)
{
    // The seam log's length places this call among the seam calls, so a test can check the order
    // across both logs. Without a current recorder the position stays 0.
    if (SeamRecorder *recorder = SeamRecorder::Current())
        call.seamPosition = recorder->calls.size();
    calls.push_back(call);
    // The call is logged before the predicate runs, so a predicate that uses Count finds the
    // present call included. The verdict goes into the logged copy, not the caller's.
    bool fail = shouldFail && shouldFail(calls.back());
    calls.back().failed = fail;
    return fail;
}

LSTATUS FakeRegistry::OnOpen(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result)
{
    const Key *parent = Resolve(key);
    // An unresolved handle is logged as "?", which keeps the bad call visible to the test.
    RegCall call{RegFunction::Open, parent ? parent->path : "?", subKey ? subKey : ""};
    call.options = options;
    call.access = access;
    if (Decide(call))
        return ERROR_ACCESS_DENIED;
    if (parent == nullptr)
        return ERROR_INVALID_HANDLE;
    // The map is keyed by full path, so a subkey name of several components, such as
    // "Software\Brenmark" from the root, is found in one step.
    const Key *child = Find(parent->path + "\\" + call.subKey);
    if (child == nullptr)
        return ERROR_FILE_NOT_FOUND;
    // Handles run 0x1000, 0x1004 and so on and are not reused, so a closed one no longer resolves.
    // Opening one key twice yields two handles, and both must be closed.
    HKEY handle = reinterpret_cast<HKEY>(nextHandle_);
    nextHandle_ += 4;
    handles_[handle] = child->path;
    *result = handle;
    return ERROR_SUCCESS;
}

LSTATUS FakeRegistry::OnQueryInfo(HKEY key, LPSTR className, LPDWORD classLength,
                                  LPDWORD reserved, LPDWORD subKeyCount,
                                  LPDWORD longestSubKeyName, LPDWORD longestClass,
                                  LPDWORD valueCount, LPDWORD longestValueName,
                                  LPDWORD longestValue, LPDWORD securityDescriptorSize,
                                  PFILETIME lastWriteTime)
{
    const Key *found = Resolve(key);
    RegCall call{RegFunction::QueryInfo, found ? found->path : "?"};
    // The subkey count and the longest subkey name are the two results supplied. Other outputs are
    // flagged when asked for and left unwritten.
    call.otherArguments = className || classLength || reserved || longestClass || valueCount ||
                          longestValueName || longestValue || securityDescriptorSize ||
                          lastWriteTime;
    if (Decide(call))
        return ERROR_ACCESS_DENIED;
    if (found == nullptr)
        return ERROR_INVALID_HANDLE;
    // Lengths exclude the terminator: "9.5.1" and "10.0" give 5, and a key without subkeys gives
    // 0.
    size_t longest = 0;
    for (const std::string &name : found->subKeys)
        longest = std::max(longest, name.size());
    if (subKeyCount)
        *subKeyCount = static_cast<DWORD>(found->subKeys.size());
    // Any override from 0 up replaces the true length. Reporting 3 when a name is "10.0" leads a
    // caller that allocates 3 + 1 bytes into OnEnum's ERROR_MORE_DATA.
    if (longestSubKeyName)
        *longestSubKeyName =
            reportedLongestName >= 0 ? static_cast<DWORD>(reportedLongestName)
                                     : static_cast<DWORD>(longest);
    return ERROR_SUCCESS;
}

LSTATUS FakeRegistry::OnEnum(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPSTR className, LPDWORD classLength,
                             PFILETIME lastWriteTime)
{
    const Key *found = Resolve(key);
    RegCall call{RegFunction::Enum, found ? found->path : "?"};
    call.index = index;
    call.otherArguments = reserved || className || classLength || lastWriteTime;
    if (Decide(call))
        return ERROR_ACCESS_DENIED;
    if (found == nullptr)
        return ERROR_INVALID_HANDLE;
    if (index >= found->subKeys.size())
        return ERROR_NO_MORE_ITEMS;
    // For "10.0" a length of 4 gives ERROR_MORE_DATA with the outputs untouched, while 5 succeeds
    // and comes back as 4.
    const std::string &subKey = found->subKeys[index];
    // As the real one: the length counts no terminator, and the buffer
    // needs room for one.
    if (*nameLength <= subKey.size())
        return ERROR_MORE_DATA;
    std::memcpy(name, subKey.c_str(), subKey.size() + 1);
    *nameLength = static_cast<DWORD>(subKey.size());
    return ERROR_SUCCESS;
}

LSTATUS FakeRegistry::OnQueryValue(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                   LPBYTE data, LPDWORD dataLength)
{
    const Key *found = Resolve(key);
    RegCall call{RegFunction::QueryValue, found ? found->path : "?", valueName ? valueName : ""};
    call.otherArguments = reserved || type;
    if (Decide(call))
        return ERROR_ACCESS_DENIED;
    if (found == nullptr)
        return ERROR_INVALID_HANDLE;
    auto value = found->values.find(Fold(call.subKey));
    if (value == found->values.end())
        return ERROR_FILE_NOT_FOUND;
    const std::string &bytes = value->second;
    // Too small a buffer leaves data untouched and reports the size needed. An exact fit succeeds,
    // with no terminator unless the stored bytes contain one.
    if (bytes.size() > *dataLength) {
        *dataLength = static_cast<DWORD>(bytes.size());
        return ERROR_MORE_DATA;
    }
    // Bytes after the data are left as something that is no terminator, so
    // that a reader who goes past what was returned is caught.
    std::memset(data, 'X', *dataLength);
    // Three bytes read into a buffer of eight leave five 'X' behind them. The fill uses the
    // caller's length, so it has to come before that length is overwritten.
    std::memcpy(data, bytes.data(), bytes.size());
    *dataLength = static_cast<DWORD>(bytes.size());
    return ERROR_SUCCESS;
}

LSTATUS FakeRegistry::OnClose(HKEY key)
{
    const Key *found = Resolve(key);
    RegCall call{RegFunction::Close, found ? found->path : "?"};
    bool fail = Decide(call);
    // The handle is released even when the close is made to fail, and a handle that is not open
    // gives ERROR_INVALID_HANDLE even then.
    if (handles_.erase(key) == 0) {
        ++badCloses;
        return ERROR_INVALID_HANDLE;
    }
    return fail ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}
