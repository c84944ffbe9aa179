#include "registration.h"

#include <windows.h>

#include <vector>

#include "failure.h"
#include "output.h"
#include "search.h"
#include "unique_resource.h"

namespace pelmora::tool {

RegistryCalls g_registryCalls = kSystemRegistryCalls;

namespace {

// The run-time key as the library's search names it (Software, the vendor,
// the product), split into the keys that lead to it.
std::vector<std::string> RuntimeKeyPath()
{
    std::vector<std::string> path(1);
    for (const char *c = kRuntimeKeyName; *c != '\0'; ++c) {
        if (*c == '\\')
            path.emplace_back();
        else
            path.back() += *c;
    }
    return path;
}
const std::vector<std::string> kRuntimeKeyPath = RuntimeKeyPath();
const std::string kSoftware = kRuntimeKeyPath.front();
// The keys below Software that lead to the installations.
const std::vector<std::string> kRuntimePath(kRuntimeKeyPath.begin() + 1, kRuntimeKeyPath.end());
const std::string kRuntimeKeyText = std::string("HKLM\\") + kRuntimeKeyName;
// A value that marks a key as the simulator's: "registration" on a version
// key that `sim register` made, "created" on a key above it that did not
// exist before. Nothing else is ever deleted.
const char kMarkName[] = "PelmoraSimulator";
const char kMarkRegistration[] = "registration";
const char kMarkCreated[] = "created";

struct KeyTraits {
    using Handle = HKEY;
    static void Close(HKEY key) { g_registryCalls.RegCloseKey(key); }
};
using Key = UniqueResource<KeyTraits>;

[[noreturn]] void Refused(const std::string &what, LONG code)
{
    std::string text = what + ": " + SystemError(code);
    if (code == ERROR_ACCESS_DENIED)
        text += " (changing HKEY_LOCAL_MACHINE needs administrator rights: run pelmora from "
                "an elevated command prompt)";
    throw Failure(text + "; nothing was changed");
}

// The mark's text, or empty when the key has none.
// The mark's text, or empty when the key has none; *error (when given)
// says why a mark could not be read, ERROR_SUCCESS when there is none.
std::string MarkOf(HKEY key, LONG *error = nullptr)
{
    char text[32] = {};
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    const LONG result = g_registryCalls.RegQueryValueExA(key, kMarkName, nullptr, &type,
                                                         reinterpret_cast<BYTE *>(text), &size);
    if (error != nullptr)
        *error = result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
    if (result != ERROR_SUCCESS || type != REG_SZ)
        return std::string();
    return std::string(text);
}

LONG SetText(HKEY key, const char *name, const std::string &text)
{
    return g_registryCalls.RegSetValueExA(key, name, 0, REG_SZ,
                                          reinterpret_cast<const BYTE *>(text.c_str()),
                                          static_cast<DWORD>(text.size() + 1));
}

std::string PathOf(HKEY key)
{
    char text[MAX_PATH * 2] = {};
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    if (g_registryCalls.RegQueryValueExA(key, "Path", nullptr, &type,
                                         reinterpret_cast<BYTE *>(text), &size) != ERROR_SUCCESS)
        return std::string();
    return std::string(text);
}

// Keys that this run created, deleted again, the deepest first, when the
// registration does not complete.
class Undo {
public:
    ~Undo()
    {
        for (auto it = created_.rbegin(); it != created_.rend(); ++it)
            g_registryCalls.RegDeleteKeyA(HKEY_LOCAL_MACHINE, it->c_str());
    }
    void Created(const std::string &path) { created_.push_back(path); }
    void Commit() { created_.clear(); }

private:
    std::vector<std::string> created_;
};

const REGSAM kAccess =
    KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS;

// Opens the key, creating it when missing; 'created' says which happened.
Key OpenOrCreate(HKEY parent, const std::string &name, const std::string &shown, bool *created)
{
    Key key;
    DWORD disposition = 0;
    LONG result =
        g_registryCalls.RegCreateKeyExA(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        kAccess, nullptr, key.put(), &disposition);
    if (result != ERROR_SUCCESS)
        Refused("cannot create " + shown, result);
    *created = disposition == REG_CREATED_NEW_KEY;
    return key;
}

// Deletes the key below HKLM when it holds nothing but the mark "created".
void DeleteIfCreatedAndEmpty(const std::string &path, std::string *report)
{
    Key key;
    if (g_registryCalls.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE,
                                      key.put()) != ERROR_SUCCESS)
        return;
    DWORD subkeys = 0, values = 0;
    if (g_registryCalls.RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr,
                                         nullptr, &values, nullptr, nullptr, nullptr,
                                         nullptr) != ERROR_SUCCESS ||
        subkeys != 0 || values != 1 || MarkOf(key.get()) != kMarkCreated)
        return;
    key = Key();
    LONG result = g_registryCalls.RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    if (result == ERROR_SUCCESS)
        *report += "removed HKLM\\" + path + " (created by pelmora sim register, now empty)\n";
    else
        *report += "left HKLM\\" + path + ": " + SystemError(result) + "\n";
}

}  // namespace

std::string RegisterSimulator(const std::string &version, const std::string &folder)
{
    Undo undo;
    Key parent;
    LONG result = g_registryCalls.RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSoftware.c_str(), 0,
                                                KEY_CREATE_SUB_KEY, parent.put());
    if (result != ERROR_SUCCESS)
        Refused("cannot open HKLM\\Software", result);
    std::string path = kSoftware;
    for (const std::string &name : kRuntimePath) {
        path += std::string("\\") + name;
        bool created = false;
        Key key = OpenOrCreate(parent.get(), name, "HKLM\\" + path, &created);
        if (created) {
            undo.Created(path);
            if ((result = SetText(key.get(), kMarkName, kMarkCreated)) != ERROR_SUCCESS)
                Refused("cannot mark HKLM\\" + path, result);
        }
        parent = std::move(key);
    }

    const std::string shown = std::string(kRuntimeKeyText) + "\\" + version;
    bool created = false;
    Key key = OpenOrCreate(parent.get(), version, shown, &created);
    std::string before;
    if (created) {
        undo.Created(path + "\\" + version);
    } else {
        if (MarkOf(key.get()) != kMarkRegistration)
            throw Failure(shown +
                          " exists and is not a registration of the simulator (another "
                          "installation of that version?); it was left alone. Choose another "
                          "version with --version.");
        before = PathOf(key.get());
    }
    if ((result = SetText(key.get(), kMarkName, kMarkRegistration)) != ERROR_SUCCESS ||
        (result = SetText(key.get(), "Path", folder)) != ERROR_SUCCESS) {
        // An update that fails half way puts the old folder back.
        if (!created && !before.empty())
            SetText(key.get(), "Path", before);
        Refused("cannot set the values of " + shown, result);
    }
    undo.Commit();
    std::string report =
        created ? "registered the simulator as run-time version " + version
                : "updated the simulator's registration as run-time version " + version;
    return report + "\n" + shown + "\n  Path = " + folder + "\n";
}

std::string UnregisterSimulator(const std::string &version)
{
    const std::string runtime = kRuntimeKeyName;
    Key key;
    LONG result =
        g_registryCalls.RegOpenKeyExA(HKEY_LOCAL_MACHINE, runtime.c_str(), 0, KEY_READ, key.put());
    // Nothing to remove is what was asked for: success, said as such.
    if (result == ERROR_FILE_NOT_FOUND)
        return std::string(kRuntimeKeyText) +
               " does not exist: no registration of the simulator to remove\n";
    if (result != ERROR_SUCCESS)
        Refused(std::string("cannot open ") + kRuntimeKeyText, result);

    // The marked version keys; all are found before any is deleted, so that
    // deleting does not shift the enumeration.
    std::vector<std::string> marked;
    bool versionSeen = false;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        result = g_registryCalls.RegEnumKeyExA(key.get(), index, name, &length, nullptr, nullptr,
                                               nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS)
            Refused(std::string("cannot list the versions of ") + kRuntimeKeyText, result);
        if (!version.empty()) {
            if (version != name)
                continue;
            versionSeen = true;
        }
        // A key whose mark cannot be read is not taken for one without:
        // "nothing to remove" must be true.
        Key sub;
        const std::string shown = std::string(kRuntimeKeyText) + "\\" + name;
        result = g_registryCalls.RegOpenKeyExA(key.get(), name, 0, KEY_QUERY_VALUE, sub.put());
        if (result != ERROR_SUCCESS)
            Refused("cannot open " + shown, result);
        LONG error = ERROR_SUCCESS;
        const std::string mark = MarkOf(sub.get(), &error);
        if (error != ERROR_SUCCESS)
            Refused("cannot read the values of " + shown, error);
        if (mark == kMarkRegistration)
            marked.push_back(name);
    }
    key = Key();
    if (marked.empty()) {
        if (versionSeen)
            throw Failure(std::string(kRuntimeKeyText) + "\\" + version +
                          " is not a registration of the simulator; it was left alone");
        return version.empty()
                   ? std::string("no registration of the simulator under ") + kRuntimeKeyText +
                         "; nothing to remove\n"
                   : std::string(kRuntimeKeyText) + "\\" + version +
                         " does not exist; nothing to remove\n";
    }
    std::string report;
    for (const std::string &name : marked) {
        const std::string path = runtime + "\\" + name;
        result = g_registryCalls.RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
        if (result != ERROR_SUCCESS) {
            if (report.empty())
                Refused("cannot delete HKLM\\" + path, result);
            throw Failure(report + "cannot delete HKLM\\" + path + ": " + SystemError(result));
        }
        report += "removed HKLM\\" + path + "\n";
    }
    DeleteIfCreatedAndEmpty(runtime, &report);
    DeleteIfCreatedAndEmpty(kSoftware + "\\" + kRuntimePath.front(), &report);
    return report;
}

}  // namespace pelmora::tool
