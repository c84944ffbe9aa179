// The real pelmora.dll on the desktop setting under the double-byte code
// page 932 (this program runs with LC_ALL=ja_JP.UTF-8). An installation's
// folder ends in U+8868, 0x95 0x5C in code page 932: its second byte is a
// backslash's, and yet the folder does not end in a separator.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "support/registry_scratch.h"
#include "support/pelmora_library.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

namespace {

std::wstring ProgramFolderW()
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

std::string ToAnsi(const std::wstring &text)
{
    int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &ansi[0], size, nullptr, nullptr);
    ansi.resize(static_cast<size_t>(size - 1));
    return ansi;
}

class E2eCodePage932 : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(GetACP(), 932u) << "run this program with LC_ALL=ja_JP.UTF-8 and the "
                                     "ja_JP.UTF-8 locale generated";
        std::string why;
        if (!registry_.Prepare(why))
            GTEST_SKIP() << why;
        prepared_ = true;
        // A copy of a stand-in in a folder whose name ends in U+8868.
        folder_ = ProgramFolderW() + L"standin\\locate-\u8868";
        ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CopyFileW((ProgramFolderW() + L"standin\\locate-low\\gaverth.dll").c_str(),
                              (folder_ + L"\\gaverth.dll").c_str(), FALSE));
        SetOsVariable("Windows_NT");
        ASSERT_TRUE(library_.Load());
    }
    void TearDown() override
    {
        library_.Unload();
        if (!folder_.empty()) {
            DeleteFileW((folder_ + L"\\gaverth.dll").c_str());
            RemoveDirectoryW(folder_.c_str());
        }
        if (prepared_)
            registry_.Remove();
        SetOsVariable(nullptr);
    }

    RegistryScratch registry_;
    bool prepared_ = false;
    std::wstring folder_;
    PelmoraLibrary library_;
};

TEST_F(E2eCodePage932, AFolderEndingInADoubleByteCharacterGetsItsSeparator)
{
    const std::string ansi = ToAnsi(folder_);
    ASSERT_GE(ansi.size(), 2u);
    ASSERT_EQ(static_cast<unsigned char>(ansi[ansi.size() - 2]), 0x95);
    ASSERT_EQ(ansi.back(), '\\');

    const struct {
        const char *name;
        std::wstring path;
    } cases[] = {
        {"folder", folder_},
        {"folder with a separator", folder_ + L"\\"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        registry_.AddRuntimeKey();
        registry_.AddVersion("1.0", c.path);
        ASSERT_EQ(library_.Init(), 0);
        StandinClient standin = StandinClient::Loaded();
        ASSERT_TRUE(standin.valid());
        wchar_t loaded[MAX_PATH];
        DWORD length = GetModuleFileNameW(standin.module(), loaded, MAX_PATH);
        EXPECT_EQ(std::wstring(loaded, length), folder_ + L"\\gaverth.dll");
        EXPECT_EQ(library_.Uninit(), 0);
        registry_.Remove();
    }
}


TEST_F(E2eCodePage932, ASubkeyNameOfDoubleByteCharactersIsReadAndTried)
{
    // The registry counts the longest name in UTF-16 units; its ANSI form
    // here takes more bytes than units. The name is read whole, parsed as
    // 2.0, and its installation tried between 10.0 and 1.0.
    const std::string name = ToAnsi(L"2.0 \u30C6\u30B9\u30C8\u7248");
    ASSERT_EQ(name.size(), 12u);  // 8 units
    const std::string standin = ToAnsi(ProgramFolderW() + L"standin\\");
    registry_.AddRuntimeKey();
    registry_.AddVersion("10.0", std::string("C:\\absent\\10.0"));
    registry_.AddVersion(name, standin + "locate-low");
    registry_.AddVersion("1.0", standin + "locate-high");
    ASSERT_EQ(library_.Init(), 0);
    StandinClient loaded = StandinClient::Loaded();
    ASSERT_TRUE(loaded.valid());
    EXPECT_EQ(loaded.Identity(), "locate-low");
    EXPECT_EQ(library_.Uninit(), 0);
}

}  // namespace
