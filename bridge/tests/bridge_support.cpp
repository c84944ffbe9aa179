#include "bridge_support.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include "support/wine_env.h"

namespace {

// Fn is deduced from the table's field, so the cast takes that field's exact type. A miss clears
// all for good, but the later lookups still run.
template <typename Fn>
void Look(HMODULE module, const char *name, Fn &fn, bool &all)
{
    fn = reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    all = all && fn != nullptr;
}

// "/build/bin/a.dll" becomes "Z:\build\bin\a.dll", while "C:/bin" already has its drive and only
// becomes "C:\bin".
std::string WindowsPath(std::string path)
{
    for (char &c : path)
        if (c == '/')
            c = '\\';
    // The build's Unix paths are on Wine's drive Z:.
    return path.size() > 1 && path[1] == ':' ? path : "Z:" + path;
}

}  // namespace

Pelmora64::Pelmora64(const std::string &path)
{
    module_ = LoadLibraryA(path.c_str());
    if (module_ == nullptr)
        return;
    // Set only once the module is there, because Look can clear the flag but never set it.
    all_ = true;
    PelmoraExports &e = exports_;
    Look(module_, "Pelmora_Init", e.Init, all_);
    Look(module_, "Pelmora_Uninit", e.Uninit, all_);
    Look(module_, "Pelmora_GetErrorString", e.GetErrorString, all_);
    Look(module_, "Pelmora_ReadInteger", e.ReadInteger, all_);
    Look(module_, "Pelmora_ReadShort", e.ReadShort, all_);
    Look(module_, "Pelmora_ReadByte", e.ReadByte, all_);
    Look(module_, "Pelmora_ReadFloat", e.ReadFloat, all_);
    Look(module_, "Pelmora_ReadDouble", e.ReadDouble, all_);
    Look(module_, "Pelmora_WriteInteger", e.WriteInteger, all_);
    Look(module_, "Pelmora_WriteShort", e.WriteShort, all_);
    Look(module_, "Pelmora_WriteByte", e.WriteByte, all_);
    Look(module_, "Pelmora_WriteFloat", e.WriteFloat, all_);
    Look(module_, "Pelmora_WriteDouble", e.WriteDouble, all_);
    Look(module_, "Pelmora_SharedMemorySize", e.SharedMemorySize, all_);
    Look(module_, "Pelmora_ReadIntegerByName", e.ReadIntegerByName, all_);
    Look(module_, "Pelmora_ReadShortByName", e.ReadShortByName, all_);
    Look(module_, "Pelmora_ReadByteByName", e.ReadByteByName, all_);
    Look(module_, "Pelmora_ReadFloatByName", e.ReadFloatByName, all_);
    Look(module_, "Pelmora_ReadDoubleByName", e.ReadDoubleByName, all_);
    Look(module_, "Pelmora_WriteIntegerByName", e.WriteIntegerByName, all_);
    Look(module_, "Pelmora_WriteShortByName", e.WriteShortByName, all_);
    Look(module_, "Pelmora_WriteByteByName", e.WriteByteByName, all_);
    Look(module_, "Pelmora_WriteFloatByName", e.WriteFloatByName, all_);
    Look(module_, "Pelmora_WriteDoubleByName", e.WriteDoubleByName, all_);
    Look(module_, "Pelmora_SharedMemorySizeByName", e.SharedMemorySizeByName, all_);
}

Pelmora64::~Pelmora64()
{
    if (module_ == nullptr)
        return;
    // Uninit has to run while the DLL is still mapped. The pointer is null if its lookup failed,
    // and a test may already have called Uninit itself.
    if (exports_.Uninit != nullptr)
        exports_.Uninit();
    FreeLibrary(module_);
}

void PharLapTest::SetUp()
{
    SetOsVariable("PharLap");
    GetCurrentDirectoryA(MAX_PATH, previous_);
    ASSERT_TRUE(SetCurrentDirectoryA(X86Bin().c_str()));
}

void PharLapTest::TearDown()
{
    SetCurrentDirectoryA(previous_);
    SetOsVariable(nullptr);
}

void Pelmora64Test::SetUp()
{
    PharLapTest::SetUp();
    if (!HasFatalFailure()) {
        ASSERT_TRUE(pelmora_.loaded());
    }
}

void Pelmora64Test::TearDown()
{
    pelmora_->Uninit();
    PharLapTest::TearDown();
}

std::string X86Bin(const std::string &relative)
{
    return WindowsPath(PELMORA_X86_BIN "/" + relative);
}

std::string X86Sim(const std::string &relative)
{
    return WindowsPath(PELMORA_X86_SIM "/" + relative);
}

std::vector<DWORD> HelpersOf(DWORD parent)
{
    std::vector<DWORD> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return pids;
    PROCESSENTRY32 entry{};
    // Process32First fails unless dwSize holds the structure's size beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == parent && _stricmp(entry.szExeFile, "pelmora-host.exe") == 0)
            pids.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return pids;
}

bool ProcessEnds(DWORD pid, DWORD timeoutMs)
{
    // SYNCHRONIZE is the one right that waiting needs. A timeout of 0 only polls.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return true;
    bool ended = WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

namespace {
constexpr char kRuntimeKey[] = "Software\\Brenmark\\Dravex Run-Time";
constexpr char kVendorKey[] = "Software\\Brenmark";
}  // namespace

// Returns void because ASSERT_EQ leaves the function with a plain return.
void Registration32::Add(const std::string &version, const std::string &path)
{
    std::string name = std::string(kRuntimeKey) + "\\" + version;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // An empty path leaves a version key without a "Path" value. The size counts the terminator,
    // as REG_SZ expects: 4 characters are stored as 5 bytes.
    if (!path.empty())
        EXPECT_EQ(RegSetValueExA(key, "Path", 0, REG_SZ,
                                 reinterpret_cast<const BYTE *>(path.c_str()),
                                 static_cast<DWORD>(path.size() + 1)),
                  ERROR_SUCCESS);
    RegCloseKey(key);
    versions_.push_back(version);
}

// Deletes the whole vendor key in the 32-bit view, whichever versions were added, and does nothing
// to the registry if the key is absent.
void Registration32::Remove()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVendorKey, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key) ==
        ERROR_SUCCESS) {
        // With a null subkey this empties the key but leaves the key itself, which RegDeleteKeyExA
        // can delete only once it has no subkeys.
        RegDeleteTreeA(key, nullptr);
        RegCloseKey(key);
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kVendorKey, KEY_WOW64_32KEY, 0);
    }
    versions_.clear();
}
