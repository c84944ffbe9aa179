// The real pelmora.dll, loaded at run time the way an application loads it,
// with its exports looked up by name. The end-to-end tests use this.
#pragma once

#include <windows.h>

class PelmoraLibrary {
public:
    typedef int(__stdcall *VoidFn)(void);

    PelmoraLibrary() = default;
    PelmoraLibrary(const PelmoraLibrary &) = delete;
    PelmoraLibrary &operator=(const PelmoraLibrary &) = delete;
    ~PelmoraLibrary() { Unload(); }

    // Loads the DLL and looks up Pelmora_Init and Pelmora_Uninit; false
    // when either fails.
    bool Load()
    {
        module_ = LoadLibraryA("pelmora.dll");
        init_ = Export<VoidFn>("Pelmora_Init");
        uninit_ = Export<VoidFn>("Pelmora_Uninit");
        return module_ != nullptr && init_ != nullptr && uninit_ != nullptr;
    }

    // Pelmora_Uninit, then the DLL freed; nothing when it is not loaded.
    void Unload()
    {
        if (uninit_ != nullptr)
            uninit_();
        if (module_ != nullptr)
            FreeLibrary(module_);
        module_ = nullptr;
        init_ = uninit_ = nullptr;
    }

    template <typename Fn>
    Fn Export(const char *name) const
    {
        return module_ != nullptr ? reinterpret_cast<Fn>(
                                        reinterpret_cast<void *>(GetProcAddress(module_, name)))
                                  : nullptr;
    }

    int Init() const { return init_(); }
    int Uninit() const { return uninit_(); }
    HMODULE module() const { return module_; }

private:
    HMODULE module_ = nullptr;
    VoidFn init_ = nullptr;
    VoidFn uninit_ = nullptr;
};
