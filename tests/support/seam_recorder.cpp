/*
 * Stands between the library's function tables and the real functions. The tables hold plain
 * function pointers, so free trampolines find the live recorder through g_current and pass each
 * call to its handler. A handler logs the call, lets Decide ask the test whether it should fail,
 * and otherwise goes on to an override or the real function; releases and lead-byte tests are
 * logged without that question. The trampolines use g_current untested, so the tables may point at
 * them just while a recorder lives.
 */
#include "support/seam_recorder.h"

#include "system_api.h"

using namespace pelmora;

namespace {

SeamRecorder *g_current = nullptr;

// Flags of 0 make OnLoad use plain LoadLibraryA.
HMODULE WINAPI TrampolineLoad(LPCSTR fileName) { return g_current->OnLoad(fileName, 0); }
// The handle is a reserved parameter that has to be null, so it is dropped.
HMODULE WINAPI TrampolineLoadEx(LPCSTR fileName, HANDLE, DWORD flags)
{
    return g_current->OnLoad(fileName, flags);
}
FARPROC WINAPI TrampolineLookup(HMODULE module, LPCSTR name)
{
    return g_current->OnLookup(module, name);
}
BOOL WINAPI TrampolineFree(HMODULE module) { return g_current->OnFree(module); }
DWORD WINAPI TrampolineEnvironment(LPCSTR name, LPSTR buffer, DWORD size)
{
    return g_current->OnEnvironment(name, buffer, size);
}
void *TrampolineAllocate(size_t bytes) { return g_current->OnAllocate(bytes); }
void TrampolineRelease(void *block) { g_current->OnRelease(block); }
int TrampolineLeadByte(unsigned int byte) { return g_current->OnLeadByte(byte); }

}  // namespace

SeamRecorder::SeamRecorder()
{
    // Set before the tables change, so that the first call through them finds a recorder.
    g_current = this;
    g_systemApi.LoadLibraryA = TrampolineLoad;
    g_systemApi.LoadLibraryExA = TrampolineLoadEx;
    g_systemApi.GetProcAddress = TrampolineLookup;
    g_systemApi.FreeLibrary = TrampolineFree;
    g_systemApi.GetEnvironmentVariableA = TrampolineEnvironment;
    g_runtimeApi.Allocate = TrampolineAllocate;
    g_runtimeApi.Release = TrampolineRelease;
    g_runtimeApi.IsLeadByte = TrampolineLeadByte;
}

SeamRecorder::~SeamRecorder()
{
    // Before g_current is cleared, the reverse of the constructor's order, so that no table entry
    // leads to a null recorder.
    ResetSystemApi();
    g_current = nullptr;
}

SeamRecorder *SeamRecorder::Current() { return g_current; }

std::vector<std::string> SeamRecorder::Texts(SeamFunction function) const
{
    std::vector<std::string> texts;
    for (const SeamCall &call : calls)
        if (call.function == function)
            texts.push_back(call.text);
    return texts;
}

size_t SeamRecorder::Count(SeamFunction function) const
{
    size_t count = 0;
    for (const SeamCall &call : calls)
        count += call.function == function;
    return count;
}

bool SeamRecorder::Decide(SeamCall &call)
{
    // Logged before the question, so shouldFail can count the current call:
    // Count(SeamFunction::Load) == 2 fails the second load. It receives a reference into calls and
    // must not cause another logged call, which could move the entries.
    calls.push_back(call);
    bool fail = shouldFail && shouldFail(calls.back());
    calls.back().failed = fail;
    call.failed = fail;
    return fail;
}

HMODULE SeamRecorder::OnLoad(LPCSTR fileName, DWORD flags)
{
    SeamCall call{SeamFunction::Load, fileName ? fileName : ""};
    call.flags = flags;
    // The position is taken before Decide appends the entry. It stays right if calls grows during
    // the load, when a reference or back() might not.
    size_t index = calls.size();
    if (Decide(call)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto redirect = loadRedirects.find(call.text);
    // A null name is logged and looked up as an empty text, but goes on to the real function as
    // null.
    const char *path = redirect != loadRedirects.end() ? redirect->second.c_str() : fileName;
    HMODULE module = flags != 0 ? LoadLibraryExA(path, nullptr, flags) : LoadLibraryA(path);
    calls[index].module = module;
    return module;
}

FARPROC SeamRecorder::OnLookup(HMODULE module, LPCSTR name)
{
    SeamCall call{SeamFunction::Lookup, name ? name : ""};
    call.module = module;
    if (Decide(call))
        return nullptr;
    // A null answer means no override, so a missing export is staged with shouldFail instead.
    if (lookupOverride) {
        if (FARPROC fake = lookupOverride(module, name))
            return fake;
    }
    return GetProcAddress(module, name);
}

BOOL SeamRecorder::OnFree(HMODULE module)
{
    SeamCall call{SeamFunction::Free, ""};
    call.module = module;
    bool fail = Decide(call);
    // Freed even when the caller is told FALSE; otherwise a forced failure would leave a reference
    // behind for later tests.
    BOOL freed = FreeLibrary(module);
    return fail ? FALSE : freed;
}

DWORD SeamRecorder::OnEnvironment(LPCSTR name, LPSTR buffer, DWORD size)
{
    SeamCall call{SeamFunction::Environment, name ? name : ""};
    if (Decide(call)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return GetEnvironmentVariableA(name, buffer, size);
}

void *SeamRecorder::OnAllocate(size_t bytes)
{
    SeamCall call{SeamFunction::Allocate, ""};
    call.bytes = bytes;
    size_t index = calls.size();
    if (Decide(call))
        return nullptr;
    // Through the default table, since g_runtimeApi points back at this recorder and would
    // recurse.
    void *block = kDefaultRuntimeApi.Allocate(bytes);
    calls[index].block = block;
    if (block != nullptr)
        ++outstandingBlocks_;
    return block;
}

void SeamRecorder::OnRelease(void *block)
{
    SeamCall call{SeamFunction::Release, ""};
    call.block = block;
    calls.push_back(call);
    // Releasing null is logged but not counted, just as a failed allocation added nothing.
    if (block != nullptr)
        --outstandingBlocks_;
    kDefaultRuntimeApi.Release(block);
}

int SeamRecorder::OnLeadByte(unsigned int byte)
{
    SeamCall call{SeamFunction::LeadByte, ""};
    call.byte = byte;
    calls.push_back(call);
    return leadByte ? leadByte(byte) : kDefaultRuntimeApi.IsLeadByte(byte);
}
