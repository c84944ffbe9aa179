/*
 * Creates, marks and deletes the run-time's registry keys under HKEY_LOCAL_MACHINE on behalf of
 * one test. Each public operation builds a local Advapi, which loads advapi32.dll, looks its
 * functions up by name and frees the library when the operation returns. Prepare comes first: it
 * clears marked leftovers and refuses when an unmarked run-time key remains. AddRuntimeKey then
 * records in createdParent_ whether the parent key is the test's own, the version keys go below,
 * and that flag decides which tree Remove deletes.
 */
#include "support/registry_scratch.h"

#include <gtest/gtest.h>

namespace {

const char kParentKey[] = "Software\\Brenmark";
const char kRuntimeKey[] = "Software\\Brenmark\\Dravex Run-Time";
// Set on the topmost key these tests created, so that a leftover of an
// interrupted run can be told from an installation of the real run-time.
const char kMarker[] = "CreatedByPelmoraTests";

// The registry library for the length of one change.
class Advapi {
public:
    // Takes one reference, which the destructor gives back, so a scope with an Advapi leaves the
    // library's reference count as it found it.
    Advapi() : module_(LoadLibraryA("advapi32.dll")) {}
    ~Advapi()
    {
        if (module_)
            FreeLibrary(module_);
    }
    // A copy would free the same module a second time.
    Advapi(const Advapi &) = delete;
    Advapi &operator=(const Advapi &) = delete;

    template <typename Fn>
    Fn Get(const char *name) const
    {
        // Callers name the type with decltype, which reads the declaration without using the
        // function, so no link-time import of advapi32.dll arises from it.
        return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module_, name)));
    }

    LSTATUS Open(const char *path, HKEY *key) const
    {
        return Get<decltype(&RegOpenKeyExA)>("RegOpenKeyExA")(HKEY_LOCAL_MACHINE, path, 0,
                                                              KEY_ALL_ACCESS, key);
    }
    void Close(HKEY key) const { Get<decltype(&RegCloseKey)>("RegCloseKey")(key); }
    bool Exists(const char *path) const
    {
        HKEY key;
        if (Open(path, &key) != ERROR_SUCCESS)
            return false;
        Close(key);
        return true;
    }
    bool HasMarker(const char *path) const
    {
        HKEY key;
        if (Open(path, &key) != ERROR_SUCCESS)
            return false;
        // With no type, data or size asked for, the query succeeds exactly when the value exists,
        // whatever it holds.
        LSTATUS result = Get<decltype(&RegQueryValueExA)>("RegQueryValueExA")(
            key, kMarker, nullptr, nullptr, nullptr, nullptr);
        Close(key);
        return result == ERROR_SUCCESS;
    }
    HKEY Create(const std::string &path) const
    {
        HKEY key = nullptr;
        // Opens the key if it is there, otherwise creates it along with missing keys above it. The
        // caller closes the handle; null means the failure has already been reported to the test.
        LSTATUS result = Get<decltype(&RegCreateKeyExA)>("RegCreateKeyExA")(
            HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
            nullptr);
        EXPECT_EQ(result, ERROR_SUCCESS) << "cannot create HKLM\\" << path;
        return result == ERROR_SUCCESS ? key : nullptr;
    }
    void Mark(const char *path) const
    {
        HKEY key = Create(path);
        if (!key)
            return;
        DWORD one = 1;
        Get<decltype(&RegSetValueExA)>("RegSetValueExA")(key, kMarker, 0, REG_DWORD,
                                                         reinterpret_cast<const BYTE *>(&one),
                                                         sizeof one);
        Close(key);
    }
    void DeleteTree(const char *path) const
    {
        // The second delete is for the key itself. If the tree delete has already taken it, the
        // answer is ERROR_FILE_NOT_FOUND, which counts as done, as it does for a key that was not
        // there at all.
        LSTATUS result =
            Get<decltype(&RegDeleteTreeA)>("RegDeleteTreeA")(HKEY_LOCAL_MACHINE, path);
        if (result == ERROR_SUCCESS)
            result = Get<decltype(&RegDeleteKeyA)>("RegDeleteKeyA")(HKEY_LOCAL_MACHINE, path);
        EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND)
            << "cannot delete HKLM\\" << path << ": " << result;
    }

private:
    HMODULE module_;
};

}  // namespace

bool RegistryScratch::Prepare(std::string &why)
{
    Advapi advapi;
    // A marked parent means that the whole tree came from a test. Otherwise the parent belongs to
    // something else, and just a marked run-time key below it may go.
    if (advapi.HasMarker(kParentKey))
        advapi.DeleteTree(kParentKey);
    else if (advapi.HasMarker(kRuntimeKey))
        advapi.DeleteTree(kRuntimeKey);
    if (advapi.Exists(kRuntimeKey)) {
        why = "HKLM\\Software\\Brenmark\\Dravex Run-Time exists and was not made by these tests";
        return false;
    }
    // If AddRuntimeKey is not reached, Remove then aims at the run-time key, which was just found
    // absent, and leaves the parent alone.
    createdParent_ = false;
    return true;
}

void RegistryScratch::AddRuntimeKey()
{
    Advapi advapi;
    // Asked before Mark, which creates the key. Parent missing: the parent is marked, and Remove
    // later deletes all of it. Parent present: the run-time key is marked, and its siblings
    // survive. A second call before Remove would find the parent there, clear the flag and so
    // leave the parent behind.
    createdParent_ = !advapi.Exists(kParentKey);
    advapi.Mark(createdParent_ ? kParentKey : kRuntimeKey);
    // Still missing when the mark went to the parent; in the other case this merely opens it.
    if (HKEY key = advapi.Create(kRuntimeKey))
        advapi.Close(key);
}

void RegistryScratch::AddVersion(const std::string &name)
{
    Advapi advapi;
    // Would also create a missing run-time key, but without a marker, so AddRuntimeKey has to come
    // first.
    if (HKEY key = advapi.Create(std::string(kRuntimeKey) + "\\" + name))
        advapi.Close(key);
}

void RegistryScratch::AddVersion(const std::string &name, const std::string &path)
{
    Advapi advapi;
    if (HKEY key = advapi.Create(std::string(kRuntimeKey) + "\\" + name)) {
        // The size of a REG_SZ value counts the terminator: "C:\rt" has 5 characters and is stored
        // as 6 bytes.
        EXPECT_EQ(advapi.Get<decltype(&RegSetValueExA)>("RegSetValueExA")(
                      key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                      static_cast<DWORD>(path.size() + 1)),
                  ERROR_SUCCESS);
        advapi.Close(key);
    }
}

void RegistryScratch::AddVersion(const std::string &name, const std::wstring &path)
{
    Advapi advapi;
    if (HKEY key = advapi.Create(std::string(kRuntimeKey) + "\\" + name)) {
        // The size is in bytes, not characters: L"C:\rt" takes (5 + 1) * 2 = 12.
        EXPECT_EQ(advapi.Get<decltype(&RegSetValueExW)>("RegSetValueExW")(
                      key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                      static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        advapi.Close(key);
    }
}

void RegistryScratch::Remove()
{
    Advapi advapi;
    advapi.DeleteTree(createdParent_ ? kParentKey : kRuntimeKey);
    createdParent_ = false;
}
