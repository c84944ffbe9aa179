// Helpers of the stress programs: pelmora.dll loaded by full path with all
// 25 exports, the simulator found by the library's own bare-name search, a
// private config and data folder, durations, counts of open handles and
// loaded modules, and values that show when they are torn.
//
// The stress programs live in a folder of their own (build/x86/stress), with
// no gaverth.dll beside them. The simulator's folder is then the DLL search
// directory, so that Pelmora_Init on the Phar Lap setting loads the
// simulator itself, as it would load the provider on the target: each
// Pelmora_Uninit really unloads it, and a simulator that refuses its config
// makes Pelmora_Init fail.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "pelmora.h"
#include "support/child_process.h"
#include "support/handle_count.h"
#include "support/scratch.h"
#include "support/wine_env.h"
#include "support/torn_pattern.h"

// The 25 exports, typed from the public header and looked up by name.
struct PelmoraApi {
#define PELMORA_STRESS_EXPORTS(X)                                                         \
    X(Pelmora_Init) X(Pelmora_Uninit) X(Pelmora_GetErrorString)                           \
    X(Pelmora_ReadByte) X(Pelmora_ReadShort) X(Pelmora_ReadInteger) X(Pelmora_ReadFloat)  \
    X(Pelmora_ReadDouble) X(Pelmora_WriteByte) X(Pelmora_WriteShort)                      \
    X(Pelmora_WriteInteger) X(Pelmora_WriteFloat) X(Pelmora_WriteDouble)                  \
    X(Pelmora_ReadByteByName) X(Pelmora_ReadShortByName) X(Pelmora_ReadIntegerByName)     \
    X(Pelmora_ReadFloatByName) X(Pelmora_ReadDoubleByName) X(Pelmora_WriteByteByName)     \
    X(Pelmora_WriteShortByName) X(Pelmora_WriteIntegerByName) X(Pelmora_WriteFloatByName) \
    X(Pelmora_WriteDoubleByName) X(Pelmora_SharedMemorySize)                              \
    X(Pelmora_SharedMemorySizeByName)
#define PELMORA_STRESS_MEMBER(name) decltype(&::name) name = nullptr;
    PELMORA_STRESS_EXPORTS(PELMORA_STRESS_MEMBER)
#undef PELMORA_STRESS_MEMBER
};

// build/x86/bin/pelmora.dll, as a full path.
std::string PelmoraDllPath();
// The simulator's folder, build/x86/sim.
std::string SimFolder();

// pelmora.dll loaded by full path, freed (without Pelmora_Uninit) when this
// goes.
class StressLibrary {
public:
    StressLibrary() = default;
    ~StressLibrary() { Unload(); }
    StressLibrary(const StressLibrary &) = delete;
    StressLibrary &operator=(const StressLibrary &) = delete;

    // False when the DLL or one of its exports is missing.
    bool Load();
    void Unload();
    const PelmoraApi &api() const { return api_; }
    HMODULE module() const { return module_; }

private:
    HMODULE module_ = nullptr;
    PelmoraApi api_;
};

// For its lifetime, the simulator's folder is where a bare "gaverth.dll"
// is found, and OS selects the Phar Lap setting.
class SimOnSearchPath {
public:
    SimOnSearchPath();
    ~SimOnSearchPath();
    SimOnSearchPath(const SimOnSearchPath &) = delete;
    SimOnSearchPath &operator=(const SimOnSearchPath &) = delete;
};

// A config and a data folder of one test's own, in a temporary folder that
// goes with it; the test's processes inherit both through the environment
// (PELMORA_SIM_CONFIG, and LOCALAPPDATA, where a refusal's reason goes).
class StressRig {
public:
    explicit StressRig(const std::string &configText);
    StressRig(const StressRig &) = delete;
    StressRig &operator=(const StressRig &) = delete;

    const ScratchFolder &folder() const { return folder_; }
    // Writes another config file into the folder; its full path.
    std::string WriteConfig(const std::string &name, const std::string &text) const;
    // The reason the simulator gave for its newest refusal in this rig.
    std::string RefusalText() const;

private:
    ScratchFolder folder_;
    ScopedVariable localAppData_;
    ScopedVariable config_;
};

// How long a timed stress loop runs: PELMORA_STRESS_SECONDS when set (the
// soak script sets it), else the short time given for CI.
double StressSeconds(double ciSeconds);
bool Soaking();

// Seconds since an arbitrary start, from the performance counter.
double Now();

// The file names of the modules loaded in this process, sorted.
std::vector<std::string> LoadedModules();
// What is in after and not in before, one name a line.
std::string ModulesAdded(const std::vector<std::string> &before,
                         const std::vector<std::string> &after);

// Typed access by number and by name for one value type, so that a loop
// can treat the five types alike.
template <typename T>
struct TypedAccess {
    int(__stdcall *read)(short, unsigned int, T *);
    int(__stdcall *write)(short, unsigned int, T);
    int(__stdcall *readByName)(const char *, unsigned int, T *);
    int(__stdcall *writeByName)(const char *, unsigned int, T);
};
template <typename T>
TypedAccess<T> AccessOf(const PelmoraApi &api);
template <>
inline TypedAccess<char> AccessOf<char>(const PelmoraApi &a)
{
    return {a.Pelmora_ReadByte, a.Pelmora_WriteByte, a.Pelmora_ReadByteByName,
            a.Pelmora_WriteByteByName};
}
template <>
inline TypedAccess<short> AccessOf<short>(const PelmoraApi &a)
{
    return {a.Pelmora_ReadShort, a.Pelmora_WriteShort, a.Pelmora_ReadShortByName,
            a.Pelmora_WriteShortByName};
}
template <>
inline TypedAccess<int> AccessOf<int>(const PelmoraApi &a)
{
    return {a.Pelmora_ReadInteger, a.Pelmora_WriteInteger, a.Pelmora_ReadIntegerByName,
            a.Pelmora_WriteIntegerByName};
}
template <>
inline TypedAccess<float> AccessOf<float>(const PelmoraApi &a)
{
    return {a.Pelmora_ReadFloat, a.Pelmora_WriteFloat, a.Pelmora_ReadFloatByName,
            a.Pelmora_WriteFloatByName};
}
template <>
inline TypedAccess<double> AccessOf<double>(const PelmoraApi &a)
{
    return {a.Pelmora_ReadDouble, a.Pelmora_WriteDouble, a.Pelmora_ReadDoubleByName,
            a.Pelmora_WriteDoubleByName};
}

// Self-checking values of each type: a key and a hash of it in different
// bytes, so that a value made of bytes of two writes fails Check. Floats
// and doubles are normal numbers in [2, 4), which pass through the FPU
// unchanged.
template <typename T>
struct Pattern;
template <>
struct Pattern<char> {
    static char Make(uint32_t k)
    {
        uint32_t key = k & 0xF;
        return static_cast<char>((key << 4) | ((key * 7 + 3) & 0xF));
    }
    static bool Check(char v)
    {
        uint8_t u = static_cast<uint8_t>(v);
        return u == static_cast<uint8_t>(Make(u >> 4));
    }
};
template <>
struct Pattern<short> {
    static short Make(uint32_t k)
    {
        uint32_t key = k & 0xFF;
        return static_cast<short>((key << 8) | (((key * 167u) ^ 0x5Bu) & 0xFF));
    }
    static bool Check(short v)
    {
        uint16_t u = static_cast<uint16_t>(v);
        return u == static_cast<uint16_t>(Make(u >> 8));
    }
};
template <>
struct Pattern<int> {
    static int Make(uint32_t k) { return static_cast<int>(IntPattern(k)); }
    static bool Check(int v) { return IsIntPattern(static_cast<uint32_t>(v)); }
};
template <>
struct Pattern<float> {
    static uint32_t Bits(uint32_t k)
    {
        uint32_t key = k & 0x3FF;
        return 0x40000000u | (key << 13) | (((key * 2654435761u) >> 7) & 0x1FFF);
    }
    static float Make(uint32_t k)
    {
        uint32_t bits = Bits(k);
        float v;
        memcpy(&v, &bits, sizeof v);
        return v;
    }
    static bool Check(float v)
    {
        uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        return bits == Bits((bits >> 13) & 0x3FF);
    }
};
template <>
struct Pattern<double> {
    static double Make(uint32_t k)
    {
        uint64_t bits = DoublePattern(k);
        double v;
        memcpy(&v, &bits, sizeof v);
        return v;
    }
    static bool Check(double v)
    {
        uint64_t bits;
        memcpy(&bits, &v, sizeof bits);
        return IsDoublePattern(bits);
    }
};

// Equal as bytes (a float compare would let -0 equal 0).
template <typename T>
bool SameBits(T a, T b)
{
    return memcmp(&a, &b, sizeof(T)) == 0;
}

// A small, fast generator for each thread's choices.
struct XorShift {
    uint32_t state;
    explicit XorShift(uint32_t seed) : state(seed * 2654435761u + 1) {}
    uint32_t operator()()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};
