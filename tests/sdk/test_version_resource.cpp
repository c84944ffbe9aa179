// The version resources of the built binaries, read back as Explorer's
// Details tab reads them: GetFileVersionInfo and VerQueryValue.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_version.h"
#include "support/wine_env.h"

namespace {

struct Binary {
    const char *path;  // from the folder of this program (bin/)
    DWORD fileType;
};

const Binary kBinaries[] = {
    {"pelmora.dll", VFT_DLL},
    {"pelmora-host.exe", VFT_APP},
#ifndef _WIN64
    // The 64-bit build has only the DLL and the helper beside it.
    {"..\\sim\\gaverth.dll", VFT_DLL},
    {"pelmora.exe", VFT_APP},
#endif
};

class VersionResource : public ::testing::TestWithParam<Binary> {
protected:
    void SetUp() override
    {
        path_ = ProgramFolder() + GetParam().path;
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &ignored);
        ASSERT_NE(size, 0u) << path_ << ": no version resource, error " << GetLastError();
        data_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(path_.c_str(), 0, size, data_.data())) << path_;
    }

    // The text of a StringFileInfo value in the block the translation names,
    // or "<missing>".
    std::string Text(const std::string &block, const char *name)
    {
        std::string query = "\\StringFileInfo\\" + block + "\\" + name;
        char *value = nullptr;
        UINT length = 0;
        if (!VerQueryValueA(data_.data(), query.c_str(), reinterpret_cast<void **>(&value),
                            &length) ||
            value == nullptr)
            return "<missing>";
        return std::string(value);
    }

    std::string path_;
    std::vector<char> data_;
};

TEST_P(VersionResource, FixedInfoCarriesTheProjectVersion)
{
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data_.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD ms = MAKELONG(EXPECTED_VERSION_MINOR, EXPECTED_VERSION_MAJOR);
    const DWORD ls = MAKELONG(0, EXPECTED_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, GetParam().fileType);
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    // Only the tagged release is no pre-release; no other flag is set.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask,
              EXPECTED_PRERELEASE ? static_cast<DWORD>(VS_FF_PRERELEASE) : 0u)
        << "version " << EXPECTED_VERSION;
}

TEST_P(VersionResource, StringsSayVersionNameAndCopyright)
{
    // Explorer takes the strings from the block that the first translation
    // names: U.S. English, UTF-16.
    struct Translation {
        WORD language, codePage;
    } *translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data_.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &length));
    ASSERT_GE(length, sizeof(Translation));
    EXPECT_EQ(translation->language, 0x0409);
    EXPECT_EQ(translation->codePage, 1200);
    char block[9];
    wsprintfA(block, "%04x%04x", translation->language, translation->codePage);

    EXPECT_EQ(Text(block, "FileVersion"), EXPECTED_VERSION);
    EXPECT_EQ(Text(block, "ProductVersion"), EXPECTED_VERSION);
    EXPECT_EQ(Text(block, "ProductName"), "Pelmora");
    EXPECT_EQ(Text(block, "LegalCopyright"), EXPECTED_COPYRIGHT);
    // The name the file ships under is the name it was built with.
    std::string fileName = path_.substr(path_.find_last_of('\\') + 1);
    EXPECT_EQ(Text(block, "OriginalFilename"), fileName);
    EXPECT_EQ(Text(block, "InternalName"), fileName.substr(0, fileName.find('.')));
    std::string description = Text(block, "FileDescription");
    EXPECT_NE(description, "<missing>");
    EXPECT_FALSE(description.empty());
}

INSTANTIATE_TEST_SUITE_P(Built, VersionResource, ::testing::ValuesIn(kBinaries),
                         [](const ::testing::TestParamInfo<Binary> &binary) {
                             std::string name;
                             for (const char *c = binary.param.path; *c != '\0'; ++c)
                                 if (isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

}  // namespace
