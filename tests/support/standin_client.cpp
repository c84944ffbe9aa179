/*
 * Looks up a provider module's control exports once, at construction, and calls them through the
 * stored pointers. A null module, or one that lacks any of the exports, gives an invalid client,
 * so valid() has to be asked before the other calls.
 */
#include "support/standin_client.h"

namespace {
template <typename Fn>
Fn Resolve(HMODULE module, const char *name)
{
    // Through a generic function pointer: FARPROC's own type says nothing of
    // the export's parameters.
    return module != nullptr
               ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)))
               : nullptr;
}
}  // namespace

StandinClient StandinClient::Loaded()
{
    // Takes no reference on the module, so the client must not be used after the module is
    // unloaded.
    return StandinClient(GetModuleHandleA("gaverth.dll"));
}

StandinClient::StandinClient(HMODULE module)
    : module_(module),
      reset_(Resolve<StandinResetFn>(module, STANDIN_RESET)),
      force_(Resolve<StandinForceResultFn>(module, STANDIN_FORCE_RESULT)),
      useMemory_(Resolve<StandinUseMemoryFn>(module, STANDIN_USE_MEMORY)),
      setRecording_(Resolve<StandinSetRecordingFn>(module, STANDIN_SET_RECORDING)),
      count_(Resolve<StandinCallCountFn>(module, STANDIN_CALL_COUNT)),
      getCall_(Resolve<StandinGetCallFn>(module, STANDIN_GET_CALL)),
      identity_(Resolve<StandinIdentityFn>(module, STANDIN_IDENTITY))
{
    // Lets valid() test one pointer and still answer for all of them.
    if (!force_ || !useMemory_ || !setRecording_ || !count_ || !getCall_ || !identity_)
        reset_ = nullptr;
}

std::vector<StandinCall> StandinClient::Calls() const
{
    // The count is read once, so calls recorded during the copying are left out.
    std::vector<StandinCall> calls(static_cast<size_t>(count_()));
    for (size_t i = 0; i < calls.size(); ++i)
        getCall_(static_cast<int>(i), &calls[i]);
    return calls;
}
