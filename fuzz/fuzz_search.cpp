// The installation search as a whole (BindRegistryApi, then
// LoadProviderFromRegistry) over a registry the input builds, with the
// registry, the loader and the heap played by this harness, any call of
// which the input may make fail. Every run must end with every key closed,
// every block released, the registry library freed once by
// ReleaseRegistryApi, and a status that agrees with the module handed back;
// a run without faults must also end as the model says, having tried the
// same installations in the same order.
//
// Input, read from the front:
//   flags      bit 0: no run-time key; bit 1: the key's query reports a
//              count and a longest name of its own (two bytes follow);
//              bit 2: an observer is told each step; bits 3-4: lead bytes
//              none, of code page 932, or from a 16-byte bitmap that follows
//   [count longest]  with bit 1; a longest of 255 reports 0xFFFFFFFF
//   n          subkeys: n % 41 of them, each
//     length, name   the name: length bytes, up to a zero; empty names and
//                    names already listed (ignoring ASCII case) are dropped
//     kind           bits 0-1: no Path; Path of bytes (two bytes of length
//                    % 512, then the bytes); "C:\" and 250 + byte 'p's; Path
//                    of bytes as 1 with a zero appended. bit 2: its provider
//                    loads
//   the rest   a tape of faults: each call that can fail takes a byte, and
//              fails when it is 0xF0 or more, with an error chosen by its
//              low bits; an exhausted tape fails nothing.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "locate/search_model.h"
#include "registry_api.h"
#include "search.h"
#include "status.h"
#include "support/check.h"
#include "support/heap.h"
#include "system_api.h"

namespace {

// Keeps what the model may know apart from whether the provider loads, so that the final
// comparison can hand Predict the model part and answer the load question through a callback.
struct Subkey {
    search_model::Subkey model;
    bool loads = false;
};

// One run's state: Build fills the part above the handed-out records from the input, and the fakes
// write the rest as they are called. The fakes have Win32 signatures with no context argument, so
// they reach it through g_world.
struct World {
    bool runtimeKey = true;
    bool ownInfo = false;
    DWORD reportedCount = 0;
    DWORD reportedLongest = 0;
    bool observe = false;
    std::vector<Subkey> subkeys;
    std::vector<std::uint8_t> tape;
    // Next unread tape byte. All the fakes and the heap draw from this one position, so a fault's
    // place depends on the order of calls.
    std::size_t tapeAt = 0;
    bool faulted = false;

    // What the harness handed out.
    std::map<HKEY, int> openKeys;  // handle: -1 for the run-time key, else the subkey
    // Goes up by 4 for each key opened and is not reused, so a handle used after its close is
    // missing from openKeys and KeyOf catches it.
    std::uintptr_t nextKey = 0x1000;
    bool registryLoaded = false;
    int registryFrees = 0;
    int registryCalls = 0;
    std::vector<std::size_t> tries;  // subkeys whose key was opened
    // -1 before the first try, -2 after an open of a name that is not listed, else the subkey's
    // index.
    int currentTry = -1;
    std::string lastValue;           // the bytes the last successful query returned
    int loadCalls = 0;
    HMODULE loaded = nullptr;        // the provider handed out, if any
    int loadedSubkey = -1;
    // What GetLastError below returns; LoadProvider sets it when a load fails.
    DWORD lastError = 0;
    std::function<bool(unsigned char)> isLead;

    // The next fault decision; a registry call's error comes back in *error.
    bool Fault(LSTATUS *error = nullptr)
    {
        if (tapeAt >= tape.size())
            return false;
        // The byte is used up whether or not the call fails, so each decision moves the tape on by
        // one.
        std::uint8_t b = tape[tapeAt++];
        if (b < 0xF0)
            return false;
        // Some of these codes are also honest answers of the fakes, such as ERROR_NO_MORE_ITEMS
        // from FakeEnum, so an injected fault can look like an ordinary end or a short buffer.
        static constexpr LSTATUS kErrors[] = {ERROR_ACCESS_DENIED, ERROR_MORE_DATA,
                                              ERROR_FILE_NOT_FOUND, ERROR_NO_MORE_ITEMS,
                                              ERROR_INVALID_HANDLE, ERROR_OUTOFMEMORY};
        // The low four bits wrap round the six errors: 0xF7 gives 7 % 6 = 1, ERROR_MORE_DATA.
        // Callers with no error code to return pass null.
        if (error != nullptr)
            *error = kErrors[(b & 0x0F) % (sizeof kErrors / sizeof kErrors[0])];
        // Stays set for the rest of the run; the entry point then leaves out the comparison with
        // the model.
        faulted = true;
        return true;
    }
};

// Points at a local of the entry point, so it is valid only while a run lasts and must be set
// before any fake is called.
World *g_world;

// Made-up values that are compared and never dereferenced. They differ so that a lookup in, or a
// free of, the provider is not taken for one of the registry library.
HMODULE const kRegistryModule = reinterpret_cast<HMODULE>(std::uintptr_t{0xA000});
HMODULE const kProviderModule = reinterpret_cast<HMODULE>(std::uintptr_t{0xB000});

bool SameNameIgnoringCase(const std::string &a, const std::string &b)
{
    // Equal sizes also keep b[i] within range in the loop.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A to Z and nothing else, whatever the locale: "Ab" matches "aB", while bytes from
        // 0x80 up must be identical.
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

// Returns -1 for the run-time key or the subkey's index, which callers use to check that the call
// suits that kind of key. The return reads through found, so it relies on the check not going on
// after a failure.
int KeyOf(HKEY key, const char *what)
{
    auto found = g_world->openKeys.find(key);
    FUZZ_CHECK(found != g_world->openKeys.end(), "%s on a key that is not open", what);
    return found->second;
}

// ---- the registry ----

LSTATUS WINAPI FakeOpen(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result)
{
    World &w = *g_world;
    // Counted so that the entry point can tell that a failed binding made no registry call.
    ++w.registryCalls;
    FUZZ_CHECK(options == 0 && access == (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS),
               "opened with options %u, access %u", options, access);
    FUZZ_CHECK(subKey != nullptr && result != nullptr, "open without a name or a result");
    LSTATUS error = ERROR_SUCCESS;
    int opened;
    // The predefined root leads to the run-time key; any other handle has to be the open run-time
    // key itself, with a subkey's name below it.
    if (key == HKEY_LOCAL_MACHINE) {
        FUZZ_CHECK(std::strcmp(subKey, "Software\\Brenmark\\Dravex Run-Time") == 0,
                   "opened HKLM\\%s", subKey);
        // Asked before the key's existence is looked at, so a fault can hide a missing key behind
        // another error.
        if (w.Fault(&error))
            return error;
        if (!w.runtimeKey)
            return ERROR_FILE_NOT_FOUND;
        opened = -1;
    } else {
        FUZZ_CHECK(KeyOf(key, "open") == -1, "a subkey opened below a version key");
        const std::string name = subKey;  // must be zero-terminated inside its buffer
        // -2 marks a name with no match, as -1 already stands for the run-time key. Build drops
        // names that differ only in case, so at most one subkey matches.
        opened = -2;
        for (std::size_t i = 0; i < w.subkeys.size(); ++i)
            if (SameNameIgnoringCase(w.subkeys[i].model.name, name))
                opened = static_cast<int>(i);
        // Noted before the fault decision, so an open that is made to fail still counts as a try.
        if (opened >= 0)
            w.tries.push_back(static_cast<std::size_t>(opened));
        w.currentTry = opened;
        if (w.Fault(&error))
            return error;
        if (opened < 0)
            return ERROR_FILE_NOT_FOUND;
    }
    HKEY handle = reinterpret_cast<HKEY>(w.nextKey);
    w.nextKey += 4;
    // The key is entered and the result written on success alone; a failed open leaves nothing to
    // close.
    w.openKeys[handle] = opened;
    *result = handle;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI FakeQueryInfo(HKEY key, LPSTR className, LPDWORD classLength, LPDWORD reserved,
                             LPDWORD subKeyCount, LPDWORD longestSubKeyName, LPDWORD longestClass,
                             LPDWORD valueCount, LPDWORD longestValueName, LPDWORD longestValue,
                             LPDWORD securityDescriptorSize, PFILETIME lastWriteTime)
{
    World &w = *g_world;
    ++w.registryCalls;
    // KeyOf gives -1 for the run-time key, so this also rejects a closed handle.
    FUZZ_CHECK(KeyOf(key, "query info") == -1, "a version key's info queried");
    FUZZ_CHECK(!className && !classLength && !reserved && !longestClass && !valueCount &&
                   !longestValueName && !longestValue && !securityDescriptorSize && !lastWriteTime,
               "an argument that should be null was passed");
    FUZZ_CHECK(subKeyCount && longestSubKeyName, "the count or the longest name not asked for");
    // Needs no initial value: Fault writes it whenever it returns true, and it is read in no other
    // case.
    LSTATUS error;
    if (w.Fault(&error))
        return error;
    // Length without the terminating zero, as RegQueryInfoKeyA reports it, so a caller's buffer
    // needs one byte more. With ownInfo both numbers may disagree with the list, being too small
    // or too large.
    std::size_t longest = 0;
    for (const Subkey &s : w.subkeys)
        longest = std::max(longest, s.model.name.size());
    *subKeyCount = w.ownInfo ? w.reportedCount : static_cast<DWORD>(w.subkeys.size());
    *longestSubKeyName = w.ownInfo ? w.reportedLongest : static_cast<DWORD>(longest);
    return ERROR_SUCCESS;
}

// Hands out names in list order, so an index here is the same index in World::subkeys, on which
// Observe relies.
LSTATUS WINAPI FakeEnum(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                        LPSTR className, LPDWORD classLength, PFILETIME lastWriteTime)
{
    World &w = *g_world;
    ++w.registryCalls;
    FUZZ_CHECK(KeyOf(key, "enumerate") == -1, "a version key enumerated");
    FUZZ_CHECK(!reserved && !className && !classLength && !lastWriteTime,
               "an argument that should be null was passed");
    FUZZ_CHECK(name && nameLength, "no buffer for the name");
    // Copied first because nameLength serves as input and output: the room before the call, the
    // name's length after it.
    const DWORD room = *nameLength;
    LSTATUS error;
    if (w.Fault(&error)) {
        std::memset(name, 'Y', room);  // what a failed call leaves is unspecified
        return error;
    }
    // Reached when the caller goes on past the real list, as it may when the reported count is
    // larger.
    if (index >= w.subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    const std::string &subKey = w.subkeys[index].model.name;
    // Writes all of the room it was told of: a buffer smaller than that is caught.
    std::memset(name, 'Z', room);
    // The zero needs room too: a name of 5 bytes fits in 6 and gets ERROR_MORE_DATA in 5.
    if (room <= subKey.size())
        return ERROR_MORE_DATA;
    // Copies the zero as well, though the length reported next leaves it out.
    std::memcpy(name, subKey.c_str(), subKey.size() + 1);
    *nameLength = static_cast<DWORD>(subKey.size());
    return ERROR_SUCCESS;
}

LSTATUS WINAPI FakeQueryValue(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                              LPBYTE data, LPDWORD dataLength)
{
    World &w = *g_world;
    ++w.registryCalls;
    int subkey = KeyOf(key, "query value");
    FUZZ_CHECK(subkey >= 0, "a value of the run-time key queried");
    FUZZ_CHECK(valueName && std::strcmp(valueName, "Path") == 0, "queried a value other than Path");
    FUZZ_CHECK(!reserved && !type, "an argument that should be null was passed");
    // Pins the size of the caller's buffer, which decides below which values fit.
    FUZZ_CHECK(data && dataLength && *dataLength == 260, "asked with room for %u bytes",
               dataLength ? *dataLength : 0);
    const DWORD room = *dataLength;
    std::memset(data, 'X', room);  // bytes past the data hold no zero
    LSTATUS error;
    // Comes after the fill, so a failed query leaves a buffer of 'X' with no zero in it and the
    // length still at 260.
    if (w.Fault(&error))
        return error;
    const Subkey &s = w.subkeys[static_cast<std::size_t>(subkey)];
    if (!s.model.hasPath)
        return ERROR_FILE_NOT_FOUND;
    // A value of exactly 260 bytes fits and fills the buffer with no zero. For kind 2 the path has
    // 3 + 250 + byte characters: a byte of 7 gives 260, which is returned, and 8 gives 261, which
    // is refused.
    if (s.model.path.size() > room) {
        *dataLength = static_cast<DWORD>(s.model.path.size());
        return ERROR_MORE_DATA;
    }
    // Copies the stored bytes alone. No zero is added, so the caller must go by the returned
    // length.
    std::memcpy(data, s.model.path.data(), s.model.path.size());
    *dataLength = static_cast<DWORD>(s.model.path.size());
    // LoadProvider and Observe work out the expected provider path from this copy; a failed query
    // leaves the earlier value in place.
    w.lastValue = s.model.path;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI FakeClose(HKEY key)
{
    World &w = *g_world;
    ++w.registryCalls;
    // Called for its check: erasing a key that is not there would pass in silence and hide a
    // double close.
    KeyOf(key, "close");
    // Erased before the fault decision, so an error from closing does not count as a leaked key.
    w.openKeys.erase(key);
    LSTATUS error;
    return w.Fault(&error) ? error : ERROR_SUCCESS;  // closed all the same
}

// ---- the loader ----

HMODULE LoadProvider(LPCSTR fileName, DWORD flags)
{
    World &w = *g_world;
    ++w.loadCalls;
    FUZZ_CHECK(w.loaded == nullptr, "a provider loaded after one already had");
    // The two open keys are the run-time key and the subkey being tried, so the load must come
    // before the subkey is closed.
    FUZZ_CHECK(w.currentTry >= 0 && w.openKeys.size() == 2,
               "a provider loaded outside an installation's try");
    const std::string path = fileName;
    // Composed afresh from the raw registry bytes, which checks the whole way from the value read
    // to the name handed to the loader.
    const std::string expected = search_model::ProviderPath(w.lastValue, w.isLead);
    FUZZ_CHECK(path == expected, "loaded \"%s\"; the model composes \"%s\"", path.c_str(),
               expected.c_str());
    // An absolute path has to come with the altered search flag, any other with no flags. An
    // absolute path passed to plain LoadLibraryA arrives here with 0 and is caught.
    const DWORD expectedFlags = search_model::IsAbsolute(path) ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    FUZZ_CHECK(flags == expectedFlags, "\"%s\" loaded with flags %u", path.c_str(), flags);
    // Fault is asked first, so a tape byte is used even for a provider that would not load anyway.
    if (w.Fault() || !w.subkeys[static_cast<std::size_t>(w.currentTry)].loads) {
        w.lastError = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    w.loaded = kProviderModule;
    // Compared later with the installation the model chooses.
    w.loadedSubkey = w.currentTry;
    return w.loaded;
}

HMODULE WINAPI FakeLoadLibraryA(LPCSTR fileName)
{
    World &w = *g_world;
    // The name tells the two uses apart: this library is the registry's, and any other name is
    // taken for a provider and checked as one.
    if (std::strcmp(fileName, "advapi32.dll") == 0) {
        FUZZ_CHECK(!w.registryLoaded, "the registry library loaded twice");
        // On a failure registryLoaded stays false, and the entry point then expects no free at
        // all.
        if (w.Fault())
            return nullptr;
        w.registryLoaded = true;
        return kRegistryModule;
    }
    return LoadProvider(fileName, 0);
}

HMODULE WINAPI FakeLoadLibraryExA(LPCSTR fileName, HANDLE reserved, DWORD flags)
{
    FUZZ_CHECK(reserved == nullptr, "LoadLibraryExA's reserved argument was passed");
    return LoadProvider(fileName, flags);
}

FARPROC WINAPI FakeGetProcAddress(HMODULE module, LPCSTR name)
{
    World &w = *g_world;
    // registryLoaded is not cleared by a free, so the count of frees is needed to catch a lookup
    // made too late.
    FUZZ_CHECK(module == kRegistryModule && w.registryLoaded && w.registryFrees == 0,
               "looked up %s in a module not loaded", name);
    // Any of the lookups may fail, which exercises a binding that stops partway and has to give
    // the library back.
    if (w.Fault())
        return nullptr;
    const struct {
        const char *name;
        FARPROC function;
    } kFunctions[] = {
        {"RegOpenKeyExA", reinterpret_cast<FARPROC>(FakeOpen)},
        {"RegQueryInfoKeyA", reinterpret_cast<FARPROC>(FakeQueryInfo)},
        {"RegEnumKeyExA", reinterpret_cast<FARPROC>(FakeEnum)},
        {"RegQueryValueExA", reinterpret_cast<FARPROC>(FakeQueryValue)},
        {"RegCloseKey", reinterpret_cast<FARPROC>(FakeClose)},
    };
    for (const auto &entry : kFunctions)
        if (std::strcmp(name, entry.name) == 0)
            return entry.function;
    FUZZ_CHECK(false, "looked up %s", name);
    return nullptr;
}

BOOL WINAPI FakeFreeLibrary(HMODULE module)
{
    World &w = *g_world;
    // Fails for the provider's handle too: nothing exercised here may unload a provider.
    FUZZ_CHECK(module == kRegistryModule && w.registryLoaded, "freed a module it does not own");
    // The count goes up inside the condition, so the check must stay in place and be evaluated
    // once for the totals compared later to hold.
    FUZZ_CHECK(++w.registryFrees == 1, "the registry library freed twice");
    return 1;
}

// Fills the slot that the table of system calls has for it; reaching it is a failure in itself.
DWORD WINAPI FakeGetEnvironmentVariableA(LPCSTR, LPSTR, DWORD)
{
    FUZZ_CHECK(false, "the search read the environment");
    return 0;
}

// ---- the observer ----

struct Observed {
    std::vector<pelmora::SearchEvent> events;
    // Starts at a value that is none of the statuses the entry point accepts from the search, so a
    // missing Ended step cannot pass for a match.
    int endedStatus = 1;
};

// Checks each step against what the fakes really did, while the world is still in the state the
// step describes. It changes nothing but the record in Observed.
void Observe(void *context, const pelmora::SearchStep &step)
{
    using pelmora::SearchEvent;
    World &w = *g_world;
    Observed &seen = *static_cast<Observed *>(context);
    seen.events.push_back(step.event);
    switch (step.event) {
    case SearchEvent::NameRead:
    case SearchEvent::TryStarted:
        // A name that could not be read has no version.
        FUZZ_CHECK((step.version != nullptr) ==
                       (step.error == ERROR_SUCCESS || step.error == ERROR_MORE_DATA),
                   "a step about index %u, error %ld", step.index, step.error);
        // A step may come without a name; the index is checked before it is used to reach into the
        // list.
        if (step.name != nullptr) {
            FUZZ_CHECK(step.index < w.subkeys.size(), "a name read at index %u", step.index);
            FUZZ_CHECK(step.name == w.subkeys[step.index].model.name,
                       "the name of index %u read as \"%s\"", step.index, step.name);
            // The model parses the same name on its own, so the reported version is checked
            // against a second reading of the text.
            search_model::Version v = search_model::ParseName(step.name);
            FUZZ_CHECK(v.major == step.version->major && v.minor == step.version->minor &&
                           v.patch == step.version->patch,
                       "\"%s\" reported as %d.%d.%d", step.name, step.version->major,
                       step.version->minor, step.version->patch);
        }
        // A try, unlike a mere reading of a name, must have a name and a row from 0 to 15.
        if (step.event == SearchEvent::TryStarted)
            FUZZ_CHECK(step.name != nullptr && step.row >= 0 && step.row < 16, "a try of row %d",
                       step.row);
        break;
    case SearchEvent::PathRead:
        // Compared by length, not up to a zero, so zeros within the value count. After an error
        // only the length is bounded, by the 260 bytes of the buffer.
        if (step.error == ERROR_SUCCESS)
            FUZZ_CHECK(std::string(step.text, step.textLength) == w.lastValue,
                       "the value reported is not the one read");
        else
            FUZZ_CHECK(step.textLength <= 260, "%zu bytes reported", step.textLength);
        break;
    case SearchEvent::ProviderPathComposed:
        // Null text is let through, for a step in which no path was composed.
        if (step.text != nullptr)
            FUZZ_CHECK(step.text == search_model::ProviderPath(w.lastValue, w.isLead),
                       "reported \"%s\" as composed", step.text);
        break;
    case SearchEvent::ProviderLoaded:
        // After a failed load both sides are null, so one comparison serves for success and
        // failure.
        FUZZ_CHECK(step.text != nullptr && step.module == w.loaded, "the load reported wrongly");
        FUZZ_CHECK(step.module != nullptr || step.error == ERROR_MOD_NOT_FOUND,
                   "a failed load reported error %ld", step.error);
        break;
    case SearchEvent::Ended:
        seen.endedStatus = step.status;
        break;
    // Other events are recorded in order but not checked further.
    default:
        break;
    }
}

// Decodes the input front to back; byte and bytes both advance data, so the order of the reads is
// the input format, and changing it changes what saved inputs mean.
World Build(const std::uint8_t *data, std::size_t size)
{
    World w;
    const std::uint8_t *end = data + size;
    // Gives 0 past the end, so an input cut short anywhere still builds a world.
    auto byte = [&]() -> std::uint8_t { return data < end ? *data++ : 0; };
    auto bytes = [&](std::size_t n) {
        // Cuts the request down to what is left, so a length byte larger than the input cannot
        // read beyond it.
        n = std::min(n, static_cast<std::size_t>(end - data));
        std::string s(reinterpret_cast<const char *>(data), n);
        data += n;
        return s;
    };
    const std::uint8_t flags = byte();
    w.runtimeKey = !(flags & 1);
    w.ownInfo = flags & 2;
    w.observe = flags & 4;
    const std::uint8_t leadMode = (flags >> 3) % 4;
    std::uint8_t bitmap[16] = {};
    if (leadMode == 2)
        for (std::uint8_t &b : bitmap)
            b = byte();
    // The two bits can also hold 3, which is treated as 0, no lead bytes.
    w.isLead = fuzz::LeadBytesFor(leadMode == 3 ? 0 : leadMode, bitmap);
    if (w.ownInfo) {
        w.reportedCount = byte();
        std::uint8_t longest = byte();
        // The largest DWORD makes a caller that adds one for the zero wrap round to 0.
        w.reportedLongest = longest == 255 ? 0xFFFFFFFFu : longest;
    }
    // From 0 to 40 subkeys; a byte of 41 gives 0 again.
    const int n = byte() % 41;
    // Stops early when the input runs out, rather than adding subkeys made of zeros.
    for (int i = 0; i < n && data < end; ++i) {
        Subkey s;
        std::string name = bytes(byte());
        // With no zero in it, find returns npos and the whole name is kept.
        s.model.name = name.substr(0, name.find('\0'));
        const std::uint8_t kind = byte();
        s.loads = kind & 4;
        switch (kind % 4) {
        case 0:
            break;
        case 1:
        case 3: {
            std::size_t length = byte();
            // High byte first: 3 then 4 make 772, and 772 % 512 = 260, a value that just fills the
            // caller's buffer.
            length = (length << 8 | byte()) % 512;
            s.model.hasPath = true;
            s.model.path = bytes(length);
            if (kind % 4 == 3)
                s.model.path += '\0';
            break;
        }
        case 2:
            s.model.hasPath = true;
            // From 253 to 508 bytes, on both sides of the 260 that the query has room for.
            s.model.path = "C:\\" + std::string(250 + byte(), 'p');
            break;
        }
        // Starts true for an empty name. The first of two equal names stays; a dropped subkey's
        // bytes are used up all the same, so the next one is read from the right place.
        bool listed = s.model.name.empty();
        for (const Subkey &other : w.subkeys)
            listed |= SameNameIgnoringCase(other.model.name, s.model.name);
        if (!listed)
            w.subkeys.push_back(s);
    }
    // data now stands behind the last subkey read, so the tape is whatever the input has left,
    // possibly nothing.
    w.tape.assign(data, end);
    return w;
}

// Serves the failure message alone, as Describe does; a status not listed here is no error in
// itself.
const char *StatusName(int status)
{
    switch (status) {
    case 0: return "0";
    case StatusRuntimeNotRegistered: return "-1000";
    case StatusProviderFileNotFound: return "-1001";
    case StatusOutOfMemory: return "-1006";
    case StatusRegistryReadError: return "-1007";
    default: return "another";
    }
}

std::string Describe(const World &w)
{
    std::string text = w.runtimeKey ? "run-time key with" : "no run-time key;";
    for (std::size_t i = 0; i < w.subkeys.size(); ++i) {
        const Subkey &s = w.subkeys[i];
        text += "\n    [" + std::to_string(i) + "] \"" + s.model.name + "\" ";
        text += s.model.hasPath ? std::to_string(s.model.path.size()) + "-byte Path" : "no Path";
        text += s.loads ? ", loads" : "";
    }
    return text;
}

}  // namespace

namespace pelmora {

// The harness's instance of the system-call seam.
SystemApi g_systemApi;
// Filled by position, so the order has to follow the members of SystemApi.
const SystemApi kDefaultSystemApi = {FakeLoadLibraryA, FakeLoadLibraryExA, FakeGetProcAddress,
                                     FakeFreeLibrary, FakeGetEnvironmentVariableA};

void ResetSystemApi() { g_systemApi = kDefaultSystemApi; }

}  // namespace pelmora

// Stands in for the system's function, so the code under test sees the error LoadProvider set and
// not one of the host's.
DWORD GetLastError() { return g_world->lastError; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    World world = Build(data, size);
    g_world = &world;
    fuzz::Heap &heap = fuzz::InstallHeap();
    heap.isLead = world.isLead;
    // Allocations draw on the same tape as the registry and the loader, so running out of memory
    // can fall between any two of their calls.
    heap.shouldFail = [](std::size_t) { return g_world->Fault(); };
    pelmora::ResetSystemApi();
    // This global outlives a run, so it is cleared lest a binding from the previous input be taken
    // for this one's.
    pelmora::g_registryApi = {};

    int status = pelmora::BindRegistryApi();
    if (status < 0) {
        FUZZ_CHECK(status == StatusLoadLibraryFailed || status == StatusEntryPointMissing,
                   "binding returned %d", status);
        FUZZ_CHECK(pelmora::g_registryApi.module == nullptr, "a failed binding kept the library");
        // If the library itself did not load there is nothing to free; if an entry point was
        // missing it must have been freed once already.
        FUZZ_CHECK(world.registryFrees == (world.registryLoaded ? 1 : 0),
                   "a failed binding freed the library %d times", world.registryFrees);
        FUZZ_CHECK(world.registryCalls == 0, "the registry was called");
        return 0;
    }
    FUZZ_CHECK(pelmora::g_registryApi.module == kRegistryModule, "bound without the library");

    Observed observed;
    pelmora::SearchObserver observer{Observe, &observed};
    // A non-null start shows whether a failing search writes null to the result: were it left
    // alone, the check on provider below would fail.
    HMODULE provider = reinterpret_cast<HMODULE>(std::uintptr_t{0xDEAD});
    status = pelmora::LoadProviderFromRegistry(&provider, world.observe ? &observer : nullptr);

    FUZZ_CHECK(status == 0 || status == StatusRuntimeNotRegistered ||
                   status == StatusProviderFileNotFound || status == StatusOutOfMemory ||
                   status == StatusRegistryReadError,
               "the search returned %d", status);
    // Ties three things together: success means a module, failure means null, and the module is
    // the very one LoadProvider handed out, so none is loaded and then lost.
    FUZZ_CHECK((status == 0) == (provider != nullptr) && provider == world.loaded,
               "status %d with provider %p; the harness loaded %p", status,
               static_cast<void *>(provider), static_cast<void *>(world.loaded));
    FUZZ_CHECK(world.openKeys.empty(), "%zu keys left open", world.openKeys.size());
    FUZZ_CHECK(heap.outstanding == 0, "%ld blocks not released", heap.outstanding);
    // The library belongs to the binding, and the search must leave it for ReleaseRegistryApi
    // below.
    FUZZ_CHECK(world.registryFrees == 0, "the search freed the registry library");
    // Ended has to be the last event and carry the status returned, on failing runs as well.
    if (world.observe)
        FUZZ_CHECK(!observed.events.empty() && observed.events.back() == pelmora::SearchEvent::Ended &&
                       observed.endedStatus == status,
                   "the observer was told the search ended with %d; it returned %d",
                   observed.endedStatus, status);

    pelmora::ReleaseRegistryApi();
    FUZZ_CHECK(world.registryFrees == 1 && pelmora::g_registryApi.module == nullptr,
               "the registry library freed %d times", world.registryFrees);

    // Predict is told neither of injected faults nor of a false count or longest name, so its
    // answer holds only for runs without them. The checks above have applied to every run that got
    // this far.
    if (world.faulted || world.ownInfo)
        return 0;
    std::vector<search_model::Subkey> subkeys;
    for (const Subkey &s : world.subkeys)
        subkeys.push_back(s.model);
    // The callback goes by index, so subkeys must keep the order of world.subkeys; that also makes
    // the tries and the choice comparable as plain indices.
    search_model::Outcome expected = search_model::Predict(
        world.runtimeKey, subkeys, world.isLead, [&](std::size_t i, const std::string &) {
            return world.subkeys[i].loads ? search_model::Load::Loads
                                          : search_model::Load::DoesNotLoad;
        });
    // Comparing the tries in order catches a search that reaches the right provider by a wrong
    // route, such as trying an installation the model would skip.
    FUZZ_CHECK(status == expected.status && world.tries == expected.tries &&
                   world.loadedSubkey == expected.chosen,
               "status %s after %zu tries, chose %d; the model says %s after %zu tries, %d. %s",
               StatusName(status), world.tries.size(), world.loadedSubkey,
               StatusName(expected.status), expected.tries.size(), expected.chosen,
               Describe(world).c_str());
    return 0;
}
