// The desktop setting from a 64-bit client: the helper searches the 32-bit
// registry view, where the run-time registers itself on 64-bit Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "support/wine_env.h"

namespace {

class X64Desktop : public testing::Test {
protected:
    void SetUp() override
    {
        SetOsVariable("Windows_NT");
        registration_.Remove();
        ASSERT_TRUE(pelmora_.loaded());
    }
    void TearDown() override
    {
        pelmora_->Uninit();
        registration_.Remove();
        RemoveKey64();
        SetOsVariable(nullptr);
    }
    // The run-time key in the 64-bit view only, where a 32-bit process does
    // not look.
    static void AddKey64()
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Brenmark\\Dravex Run-Time\\10.0", 0,
                                  nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const std::string path = X86Bin();
        RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                       static_cast<DWORD>(path.size() + 1));
        RegCloseKey(key);
    }
    static void RemoveKey64()
    {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Brenmark");
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, "Software\\Brenmark", KEY_WOW64_64KEY, 0);
    }

    Registration32 registration_;
    Pelmora64 pelmora_;
};

TEST_F(X64Desktop, TheHelperFindsTheInstallationInThe32BitView)
{
    registration_.Add("9.0", X86Bin("standin\\no-size"));
    registration_.Add("10.0", X86Bin());
    ASSERT_EQ(pelmora_->Init(), StatusOk);
    int value = 0;
    EXPECT_EQ(pelmora_->WriteInteger(0, 64, 1234), 0);
    EXPECT_EQ(pelmora_->ReadIntegerByName("daq0", 64, &value), 0);
    EXPECT_EQ(value, 1234);
}

TEST_F(X64Desktop, TheSearchsStatusesComeBackFromTheHelper)
{
    // Registered in the 64-bit view only: not registered for the provider.
    AddKey64();
    EXPECT_EQ(pelmora_->Init(), StatusRuntimeNotRegistered);
    RemoveKey64();
    // The highest version lacks an export.
    registration_.Add("9.0", X86Bin());
    registration_.Add("11.0", X86Bin("standin\\no-size"));
    EXPECT_EQ(pelmora_->Init(), StatusEntryPointMissing);
    registration_.Remove();
    registration_.Add("10.0", X86Bin("standin"));  // holds no gaverth.dll
    EXPECT_EQ(pelmora_->Init(), StatusProviderFileNotFound);
    EXPECT_TRUE(HelpersOf(GetCurrentProcessId()).empty());
    int value;
    EXPECT_EQ(pelmora_->ReadInteger(0, 0, &value), StatusLoadLibraryFailed);
}

}  // namespace
