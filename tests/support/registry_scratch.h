// Run-time registrations in Wine's real registry for the end-to-end tests:
// HKEY_LOCAL_MACHINE "Software\Brenmark\Dravex Run-Time" and its version
// subkeys, created for one test and deleted after it. The registry library
// is loaded only for the moment of each change, so that the test can see
// whether pelmora.dll itself still holds a reference to it. Tests that use
// this share the CTest resource lock "registry".
#pragma once

#include <windows.h>

#include <string>

class RegistryScratch {
public:
    // Clears what an earlier, interrupted run of these tests left behind.
    // False, with the reason, when a run-time key that these tests did not
    // create is present: it is not touched, and the test should be skipped.
    bool Prepare(std::string &why);
    // Creates the run-time key (with the keys above it that are missing).
    void AddRuntimeKey();
    // A version subkey without a "Path" value.
    void AddVersion(const std::string &name);
    // A version subkey whose "Path" is this text, stored as REG_SZ.
    void AddVersion(const std::string &name, const std::string &path);
    void AddVersion(const std::string &name, const std::wstring &path);
    // Deletes every key created since Prepare.
    void Remove();

private:
    bool createdParent_ = false;
};
