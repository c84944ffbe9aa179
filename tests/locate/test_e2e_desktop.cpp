// The real pelmora.dll on the desktop setting, against Wine's registry and
// stand-in providers of different identity loaded from the folders that the
// installations name.
#include <windows.h>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/registry_scratch.h"
#include "support/pelmora_library.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

namespace {

std::string Folder(const std::string &variant) { return ProgramFolder() + "standin\\" + variant; }

// Gives "" when no provider is loaded, so a table row can state the expected identity of a failed
// search in the same way as that of a successful one.
std::string LoadedIdentity()
{
    StandinClient standin = StandinClient::Loaded();
    return standin.valid() ? standin.Identity() : std::string();
}

class E2eDesktop : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!registry_.Prepare(why))
            GTEST_SKIP() << why;
        // GoogleTest runs TearDown even after SetUp skips, so this flag keeps it from removing
        // registry contents that were not prepared.
        prepared_ = true;
        SetOsVariable("Windows_NT");
        // Were this library already in the process, the later module checks could not show that
        // Pelmora_Init loads it and Pelmora_Uninit frees it.
        ASSERT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);
        ASSERT_TRUE(library_.Load());
    }
    void TearDown() override
    {
        library_.Unload();
        if (prepared_)
            registry_.Remove();
        SetOsVariable(nullptr);
    }
    RegistryScratch registry_;
    bool prepared_ = false;
    PelmoraLibrary library_;
};

// The names of the libraries that pelmora.dll imports at load time.
std::vector<std::string> ImportedLibraries(HMODULE module)
{
    // A loaded module's handle is its base address, so the relative addresses in its headers can
    // be added to it directly. The headers are read in their 32-bit layout, so the module must be
    // a 32-bit image.
    auto base = reinterpret_cast<const unsigned char *>(module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    if (directory.VirtualAddress == 0)
        return names;
    // The import table carries no count here; a descriptor whose Name is zero ends it.
    for (auto entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(
             base + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
        // Lowercased because import tables may spell a library in either case, while the test
        // compares with a lowercase name.
        std::string name(reinterpret_cast<const char *>(base + entry->Name));
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
    }
    return names;
}

TEST_F(E2eDesktop, TheRegistryLibraryIsLoadedOnlyByInitAndFreedByUninit)
{
    std::vector<std::string> imports = ImportedLibraries(library_.module());
    // An empty list would let the loop below pass without comparing anything.
    EXPECT_FALSE(imports.empty());
    for (const std::string &name : imports)
        EXPECT_NE(name, "advapi32.dll");
    // Loading pelmora.dll alone must not bring the registry library in; the call to Init below
    // does.
    EXPECT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);

    registry_.AddRuntimeKey();
    registry_.AddVersion("1.0", Folder("locate-low"));
    ASSERT_EQ(library_.Init(), 0);
    EXPECT_NE(GetModuleHandleA("advapi32.dll"), nullptr);
    EXPECT_EQ(LoadedIdentity(), "locate-low");
    EXPECT_EQ(library_.Uninit(), 0);
    EXPECT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
}

TEST_F(E2eDesktop, TheHighestInstallationThatYieldsAProviderIsChosen)
{
    // Three installations of different identity. Wine lists subkeys in
    // alphabetical order, so the highest, 10.0.2, is listed in the middle.
    const std::string longPath = "C:\\" + std::string(300, 'p');
    const std::string noProvider = ProgramFolder() + "standin";  // exists, holds no gaverth.dll
    // The identity shows which installation won: low is 9.5.1, mid is 10.0 and high is 10.0.2.
    // When the highest yields nothing, mid is expected because versions compare as numbers;
    // compared as text, "9.5.1" would come first. The long path has 303 bytes, above the limit of
    // 260.
    const struct {
        const char *name;
        bool runtimeKey;
        bool installations;  // 9.5.1, 10.0 and 10.0.2
        bool highestHasPath;
        std::string highestPath;
        int status;
        const char *identity;
    } cases[] = {
        {"no run-time key", false, false, false, "", -1000, ""},
        {"run-time key without subkeys", true, false, false, "", -1001, ""},
        {"the highest is chosen", true, true, true, Folder("locate-high"), 0, "locate-high"},
        {"the highest with a trailing separator", true, true, true, Folder("locate-high") + "\\",
         0, "locate-high"},
        {"the highest's folder holds no provider", true, true, true, noProvider, 0, "locate-mid"},
        {"the highest has no Path", true, true, false, "", 0, "locate-mid"},
        {"the highest's Path is empty", true, true, true, "", 0, "locate-mid"},
        {"the highest's Path is longer than 260 bytes", true, true, true, longPath, 0,
         "locate-mid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.runtimeKey)
            registry_.AddRuntimeKey();
        if (c.installations) {
            registry_.AddVersion("9.5.1", Folder("locate-low"));
            registry_.AddVersion("10.0", Folder("locate-mid"));
            if (c.highestHasPath)
                registry_.AddVersion("10.0.2", c.highestPath);
            else
                registry_.AddVersion("10.0.2");
        }
        // The checks in this loop do not abort the test, so a failing row still reaches Uninit and
        // Remove and does not pass its state on to the next.
        EXPECT_EQ(library_.Init(), c.status);
        EXPECT_EQ(LoadedIdentity(), c.identity);
        // A failed search keeps the registry library until Pelmora_Uninit.
        EXPECT_NE(GetModuleHandleA("advapi32.dll"), nullptr);
        EXPECT_EQ(library_.Uninit(), 0);
        EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
        EXPECT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);
        // Clears this row's keys; otherwise the next row would also find the versions added here.
        registry_.Remove();
    }
}

TEST_F(E2eDesktop, AProviderLackingAnExportIsFreedAndUninitFreesTheRegistryLibrary)
{
    registry_.AddRuntimeKey();
    // This lower installation has a complete provider, so going on past 10.0 would give status 0.
    // The expected -1003 shows that a provider which loads but lacks an export ends the search.
    registry_.AddVersion("9.0", Folder("locate-low"));
    registry_.AddVersion("10.0", Folder("no-size"));
    // The highest loads, so the search ends there; its binding fails.
    EXPECT_EQ(library_.Init(), -1003);
    // Checked before Uninit, which shows that the failed Init freed the provider itself.
    EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
    EXPECT_NE(GetModuleHandleA("advapi32.dll"), nullptr);
    // The next attempt reuses the registry library and fails the same way.
    EXPECT_EQ(library_.Init(), -1003);
    // One Uninit is enough after two failed attempts, so the second cannot have left an extra
    // reference on the registry library.
    EXPECT_EQ(library_.Uninit(), 0);
    EXPECT_EQ(GetModuleHandleA("advapi32.dll"), nullptr);
}


TEST_F(E2eDesktop, AProviderFindsTheLibrariesItImportsInItsOwnFolder)
{
    // The highest installation's gaverth.dll imports standin_helper.dll,
    // which lies beside it and nowhere on the program's search path.
    ASSERT_EQ(GetFileAttributesA("standin_helper.dll"), INVALID_FILE_ATTRIBUTES);
    registry_.AddRuntimeKey();
    // A fallback that makes the identity check meaningful: if the helper were not found, 10.0
    // would fail to load and the search would still return 0, but with "locate-low".
    registry_.AddVersion("9.0", Folder("locate-low"));
    registry_.AddVersion("10.0", Folder("with-helper"));
    ASSERT_EQ(library_.Init(), 0);
    EXPECT_EQ(LoadedIdentity(), "with-helper");
    EXPECT_EQ(library_.Uninit(), 0);
    // The helper was loaded only as an import of the provider, so it has to leave the process
    // along with it.
    EXPECT_EQ(GetModuleHandleA("standin_helper.dll"), nullptr);
}

}  // namespace
