// Reaches the control exports of a loaded stand-in provider.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "standin/standin.h"

class StandinClient {
public:
    // The stand-in loaded in this process under the name "gaverth.dll";
    // invalid when none is loaded.
    static StandinClient Loaded();
    explicit StandinClient(HMODULE module);

    bool valid() const { return reset_ != nullptr; }
    HMODULE module() const { return module_; }

    void Reset() const { reset_(); }
    void ForceResult(int result) const { force_(result); }
    void UseMemory() const { useMemory_(); }
    void SetRecording(bool on) const { setRecording_(on ? 1 : 0); }
    std::vector<StandinCall> Calls() const;
    std::string Identity() const { return identity_(); }

private:
    HMODULE module_ = nullptr;
    StandinResetFn reset_ = nullptr;
    StandinForceResultFn force_ = nullptr;
    StandinUseMemoryFn useMemory_ = nullptr;
    StandinSetRecordingFn setRecording_ = nullptr;
    StandinCallCountFn count_ = nullptr;
    StandinGetCallFn getCall_ = nullptr;
    StandinIdentityFn identity_ = nullptr;
};
