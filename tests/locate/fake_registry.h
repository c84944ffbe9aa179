// An in-memory registry behind the library's five registry slots. The
// library binds them through the seam's GetProcAddress, so a test hands
// these functions over with SeamRecorder::lookupOverride (Install). Every
// call is logged, may be made to fail, and every key handle is counted, so
// that a test sees which keys were read, in what order, and that each one
// opened was closed.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class SeamRecorder;

enum class RegFunction { Open, QueryInfo, Enum, QueryValue, Close };

struct RegCall {
    RegFunction function;
    std::string key;          // full path of the key the call is about; "HKLM" for the root
    std::string subKey;       // Open: the subkey name asked for; QueryValue: the value name
    DWORD index = 0;          // Enum: the index asked for
    DWORD options = 0;        // Open
    REGSAM access = 0;        // Open
    bool otherArguments = false;  // QueryInfo, Enum, QueryValue: an argument that should be null was not
    size_t seamPosition = 0;  // how many seam calls the recorder had logged before this one
    bool failed = false;      // this call was made to fail
};

class FakeRegistry {
public:
    // The run-time key's full path, below the root.
    static const char *const kRuntimeKey;  // "HKLM\Software\Brenmark\Dravex Run-Time"

    FakeRegistry();
    ~FakeRegistry();
    FakeRegistry(const FakeRegistry &) = delete;
    FakeRegistry &operator=(const FakeRegistry &) = delete;

    // ---- contents ----
    // Creates the run-time key (and the keys above it).
    void AddRuntimeKey();
    // A version subkey below the run-time key, enumerated after those added
    // before it; without a "Path" value.
    void AddVersion(const std::string &name);
    // The same with a "Path" value of exactly these bytes (no terminator is
    // added: pass one inside the string to store it).
    void AddVersion(const std::string &name, const std::string &pathBytes);
    // Reports this longest subkey name instead of the real one when set.
    long reportedLongestName = -1;

    // ---- wiring ----
    // Answers the seam's GetProcAddress for the five registry names.
    void Install(SeamRecorder &recorder);
    FARPROC Lookup(const char *name) const;

    // ---- control ----
    // Asked after each call is logged; true makes it fail with
    // ERROR_ACCESS_DENIED. A failing close still releases its handle.
    std::function<bool(const RegCall &)> shouldFail;

    // ---- what happened ----
    std::vector<RegCall> calls;
    size_t Count(RegFunction function) const;
    // Keys opened and not yet closed.
    size_t OpenKeys() const { return handles_.size(); }
    // Closes of a handle that was not open.
    int badCloses = 0;
    // The names of the version keys opened, in order.
    std::vector<std::string> OpenedVersions() const;

    // Handlers the trampolines call.
    LSTATUS OnOpen(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
    LSTATUS OnQueryInfo(HKEY key, LPSTR className, LPDWORD classLength, LPDWORD reserved,
                        LPDWORD subKeyCount, LPDWORD longestSubKeyName, LPDWORD longestClass,
                        LPDWORD valueCount, LPDWORD longestValueName, LPDWORD longestValue,
                        LPDWORD securityDescriptorSize, PFILETIME lastWriteTime);
    LSTATUS OnEnum(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                   LPSTR className, LPDWORD classLength, PFILETIME lastWriteTime);
    LSTATUS OnQueryValue(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataLength);
    LSTATUS OnClose(HKEY key);

private:
    struct Key {
        std::string path;                  // as added
        std::vector<std::string> subKeys;  // names, in enumeration order
        std::map<std::string, std::string> values;
    };
    static std::string Fold(const std::string &path);
    Key *Find(const std::string &path);
    const Key *Resolve(HKEY key);
    void AddKey(const std::string &path);
    bool Decide(RegCall &call);

    std::map<std::string, Key> keys_;  // by folded full path
    std::map<HKEY, std::string> handles_;
    uintptr_t nextHandle_ = 0x1000;
};
