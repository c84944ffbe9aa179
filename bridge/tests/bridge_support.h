// Support of the 64-bit tests: the 64-bit pelmora.dll with all 25 exports
// looked up, the 32-bit build's files, the helper processes and the 32-bit
// registry view. Scratch folders, child processes and the environment come
// from the shared test support (tests/support).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora.h"

struct PelmoraExports {
    decltype(&Pelmora_Init) Init;
    decltype(&Pelmora_Uninit) Uninit;
    decltype(&Pelmora_GetErrorString) GetErrorString;
    decltype(&Pelmora_ReadInteger) ReadInteger;
    decltype(&Pelmora_ReadShort) ReadShort;
    decltype(&Pelmora_ReadByte) ReadByte;
    decltype(&Pelmora_ReadFloat) ReadFloat;
    decltype(&Pelmora_ReadDouble) ReadDouble;
    decltype(&Pelmora_WriteInteger) WriteInteger;
    decltype(&Pelmora_WriteShort) WriteShort;
    decltype(&Pelmora_WriteByte) WriteByte;
    decltype(&Pelmora_WriteFloat) WriteFloat;
    decltype(&Pelmora_WriteDouble) WriteDouble;
    decltype(&Pelmora_SharedMemorySize) SharedMemorySize;
    decltype(&Pelmora_ReadIntegerByName) ReadIntegerByName;
    decltype(&Pelmora_ReadShortByName) ReadShortByName;
    decltype(&Pelmora_ReadByteByName) ReadByteByName;
    decltype(&Pelmora_ReadFloatByName) ReadFloatByName;
    decltype(&Pelmora_ReadDoubleByName) ReadDoubleByName;
    decltype(&Pelmora_WriteIntegerByName) WriteIntegerByName;
    decltype(&Pelmora_WriteShortByName) WriteShortByName;
    decltype(&Pelmora_WriteByteByName) WriteByteByName;
    decltype(&Pelmora_WriteFloatByName) WriteFloatByName;
    decltype(&Pelmora_WriteDoubleByName) WriteDoubleByName;
    decltype(&Pelmora_SharedMemorySizeByName) SharedMemorySizeByName;
};

// The DLL loaded from a path (the one beside the program by default);
// Uninit and freed when it goes.
class Pelmora64 {
public:
    explicit Pelmora64(const std::string &path = "pelmora.dll");
    ~Pelmora64();
    Pelmora64(const Pelmora64 &) = delete;
    Pelmora64 &operator=(const Pelmora64 &) = delete;

    bool loaded() const { return module_ != nullptr && all_; }
    const PelmoraExports *operator->() const { return &exports_; }
    HMODULE module() const { return module_; }

private:
    HMODULE module_ = nullptr;
    bool all_ = false;
    PelmoraExports exports_{};
};

// Tests on the Phar Lap setting with the 32-bit build's folder current: the
// helper starts there, and the bare name finds the 32-bit stand-in.
class PharLapTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    char previous_[MAX_PATH] = {};
};

// The same with the 64-bit DLL beside the program loaded, and uninitialised
// after each test.
class Pelmora64Test : public PharLapTest {
public:
    const PelmoraExports &e() const { return *pelmora_.operator->(); }

protected:
    void SetUp() override;
    void TearDown() override;

    Pelmora64 pelmora_;
};

// A file or folder of the 32-bit build, as a Windows path: X86Bin("gaverth.dll").
std::string X86Bin(const std::string &relative = "");
std::string X86Sim(const std::string &relative = "");

// The running helper processes whose parent is the given process.
std::vector<DWORD> HelpersOf(DWORD parent);
// Waits up to timeoutMs for a process to end; true when it did (or is gone).
bool ProcessEnds(DWORD pid, DWORD timeoutMs);

// Registrations of the run-time in the 32-bit registry view, where a 32-bit
// process looks: "Software\Brenmark\Dravex Run-Time\<version>" with "Path".
class Registration32 {
public:
    Registration32() = default;
    ~Registration32() { Remove(); }
    Registration32(const Registration32 &) = delete;
    Registration32 &operator=(const Registration32 &) = delete;
    void Add(const std::string &version, const std::string &path);
    void Remove();

private:
    std::vector<std::string> versions_;
};
