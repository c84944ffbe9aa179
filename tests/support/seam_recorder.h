// Puts recording wrappers into the library's system-call tables: every
// load (plain or with flags), look-up, free, environment read, allocation and lead-byte test is
// logged, may be made to fail, and is otherwise passed to the real function.
// One recorder at a time; its destructor puts the real functions back.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

enum class SeamFunction { Load, Lookup, Free, Environment, Allocate, Release, LeadByte };

struct SeamCall {
    SeamFunction function;
    std::string text;         // file name, export name or variable name
    HMODULE module = nullptr; // Lookup, Free: the module; Load: the result
    size_t bytes = 0;         // Allocate: the size asked for
    void *block = nullptr;    // Allocate: the result; Release: the block
    unsigned int byte = 0;    // LeadByte: the byte tested
    DWORD flags = 0;          // Load: LoadLibraryExA's flags; 0 for LoadLibraryA
    bool failed = false;      // this call was made to fail
};

class SeamRecorder {
public:
    SeamRecorder();
    ~SeamRecorder();
    SeamRecorder(const SeamRecorder &) = delete;
    SeamRecorder &operator=(const SeamRecorder &) = delete;

    static SeamRecorder *Current();

    // ---- control ----
    // A load of the key's file name loads the mapped path instead; the call
    // is still logged under the name the library asked for.
    std::map<std::string, std::string> loadRedirects;
    // Asked before every call (already logged, failed still false); true
    // makes the call fail: a null module, a null address, FALSE, 0, or a
    // null block. Free and Release still release what they were given.
    std::function<bool(const SeamCall &)> shouldFail;
    // Asked before a real GetProcAddress; a non-null answer is returned
    // instead (fake registry functions, for instance).
    std::function<FARPROC(HMODULE, const char *)> lookupOverride;
    // Answers the lead-byte test instead of the C run-time when set.
    std::function<int(unsigned int)> leadByte;

    // ---- what happened ----
    std::vector<SeamCall> calls;
    std::vector<std::string> Texts(SeamFunction function) const;
    size_t Count(SeamFunction function) const;
    // Blocks allocated through the seam and not yet released.
    long OutstandingBlocks() const { return outstandingBlocks_; }

    // Handlers the tables point at; public for the C-style trampolines.
    HMODULE OnLoad(LPCSTR fileName, DWORD flags);
    FARPROC OnLookup(HMODULE module, LPCSTR name);
    BOOL OnFree(HMODULE module);
    DWORD OnEnvironment(LPCSTR name, LPSTR buffer, DWORD size);
    void *OnAllocate(size_t bytes);
    void OnRelease(void *block);
    int OnLeadByte(unsigned int byte);

private:
    bool Decide(SeamCall &call);
    long outstandingBlocks_ = 0;
};
