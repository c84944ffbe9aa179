// The setting and the installation search are the library's own code (its
// locate layer, linked into this program): ChooseSetting and the one
// diagnosis entry point, run once here with an observer that records every
// step; nothing of the search is done a second way. The
// status shown last is the real DLL's Pelmora_Init.
#include "locate.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <pelmora.h>

#include "access.h"
#include "contract.h"
#include "diagnosis.h"
#include "failure.h"
#include "code_page.h"
#include "output.h"
#include "simulator.h"
#include "version_table.h"

namespace pelmora::tool {

namespace {

std::string VersionText(const VersionEntry &version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

// What one search told its observer, copied as it came: the step's
// pointers live only for the call.
struct Observed {
    struct Name {
        DWORD index = 0;
        bool read = false;  // false: too long to read
        std::string name;
        VersionEntry version{};
        bool tried = false;
    };
    struct Try {
        int row = 0;
        DWORD index = 0;
        std::string name;
        VersionEntry version{};
        long keyError = 0;
        bool pathQueried = false;
        long pathError = 0;
        std::string path;
        bool composed = false;
        std::string providerPath;
        bool loadTried = false;
        HMODULE module = nullptr;
        long loadError = 0;
    };
    bool opened = false;
    long openError = 0;
    bool queried = false;
    long queryError = 0;
    DWORD subKeyCount = 0;
    long nameError = 0;
    std::vector<Name> names;
    std::vector<Try> tries;
    int status = 0;
};

void Record(void *context, const SearchStep &step)
{
    Observed &seen = *static_cast<Observed *>(context);
    switch (step.event) {
    case SearchEvent::RuntimeKeyOpened:
        seen.opened = step.error == ERROR_SUCCESS;
        seen.openError = step.error;
        break;
    case SearchEvent::RuntimeKeyQueried:
        seen.queried = step.error == ERROR_SUCCESS;
        seen.queryError = step.error;
        seen.subKeyCount = step.subKeyCount;
        break;
    case SearchEvent::NameRead:
        if (step.version == nullptr) {
            seen.nameError = step.error;
            break;
        }
        seen.names.push_back({});
        seen.names.back().index = step.index;
        seen.names.back().read = step.name != nullptr;
        seen.names.back().name = step.name != nullptr ? FromActiveCodePage(step.name) : "";
        seen.names.back().version = *step.version;
        break;
    case SearchEvent::TryStarted:
        seen.tries.push_back({});
        seen.tries.back().row = step.row;
        seen.tries.back().index = step.index;
        seen.tries.back().name = step.name != nullptr ? FromActiveCodePage(step.name) : "";
        seen.tries.back().version = *step.version;
        for (Observed::Name &name : seen.names)
            if (name.index == step.index)
                name.tried = true;
        break;
    case SearchEvent::VersionKeyOpened:
        seen.tries.back().keyError = step.error;
        break;
    case SearchEvent::PathRead:
        seen.tries.back().pathQueried = true;
        seen.tries.back().pathError = step.error;
        if (step.error == ERROR_SUCCESS)
            seen.tries.back().path =
                FromActiveCodePage(std::string(step.text, strnlen(step.text, step.textLength)));
        break;
    case SearchEvent::ProviderPathComposed:
        seen.tries.back().composed = step.text != nullptr;
        if (step.text != nullptr)
            seen.tries.back().providerPath = FromActiveCodePage(step.text);
        break;
    case SearchEvent::ProviderLoaded:
        seen.tries.back().loadTried = true;
        seen.tries.back().module = step.module;
        seen.tries.back().loadError = step.error;
        break;
    case SearchEvent::Ended:
        seen.status = step.status;
        break;
    }
}

// What to check after each status of a desktop Pelmora_Init.
const char *DesktopHint(int status)
{
    switch (status) {
    case StatusRuntimeNotRegistered:
        return "the run-time key is missing or cannot be opened: is the run-time installed, "
               "for this registry view? (pelmora sim register registers the simulator)";
    case StatusProviderFileNotFound:
        return "no installation yields a loadable 32-bit gaverth.dll: check each version's "
               "Path, and the provider's own dependencies";
    case StatusLoadLibraryFailed:
        return "advapi32.dll did not load";
    case StatusEntryPointMissing:
        return "the chosen gaverth.dll (the highest that loads) lacks one of the fourteen "
               "functions, or advapi32.dll lacks a registry function; lower versions are not "
               "tried after that";
    case StatusRegistryReadError:
        return "a registry read failed: a version key could not be opened, or the run-time "
               "key could not be queried or enumerated";
    case StatusOutOfMemory:
        return "out of memory";
    default:
        return "";
    }
}

const char *PharLapHint(int status)
{
    switch (status) {
    case StatusLoadLibraryFailed:
        return "gaverth.dll did not load by its bare name: put it beside the application, or "
               "in a folder of the system's library search, with the libraries it needs";
    case StatusEntryPointMissing:
        return "the gaverth.dll that loaded lacks one of the fourteen functions";
    default:
        return "";
    }
}

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

std::string DescribeSetting(const SettingChoice &choice)
{
    std::string os =
        choice.length == 0 ? std::string("OS is not set")
        : choice.length >= kEnvironmentBufferChars
            ? "OS is longer than " + std::to_string(kEnvironmentBufferChars - 1) + " characters"
            : "OS is " + Quoted(FromActiveCodePage(choice.value));
    if (choice.setting == Setting::PharLap)
        return "Setting: Phar Lap target (" + os +
               ", whose first six characters are \"PharLa\").\nThe provider is loaded by its "
               "bare name, gaverth.dll, through the system's library search.\n";
    return "Setting: desktop system (" + os +
           "; only a value whose first six characters are \"PharLa\" selects the Phar Lap "
           "target).\n";
}

// The desktop search, observed, and what the provider it loaded lacks.
std::string DescribeSearch()
{
    std::string out = "Run-time key: HKLM\\" + std::string(kRuntimeKeyName) +
                      " (this program's registry view, which pelmora.dll reads too)\n";
    Observed seen;
    const DesktopDiagnosis diagnosis = DiagnoseDesktopSearch(SearchObserver{Record, &seen});
    if (diagnosis.registryBound != StatusOk)
        return out + "  advapi32.dll cannot be bound: " + std::to_string(diagnosis.registryBound) +
               "\n";
    const int status = diagnosis.searchStatus;
    const std::string missing =
        diagnosis.missingExport != nullptr ? diagnosis.missingExport : "";

    if (!seen.opened)
        return out + "  cannot be opened: " + SystemError(seen.openError) + "\n";
    if (!seen.queried)
        return out + "  cannot be queried: " + SystemError(seen.queryError) + "\n";
    out += "  " + std::to_string(seen.subKeyCount) + " version subkey" +
           (seen.subKeyCount == 1 ? "" : "s") + "\n";
    if (seen.nameError != 0)
        out += "  a subkey's name cannot be read: " + SystemError(seen.nameError) + "\n";

    if (!seen.tries.empty())
        out += "Installations, in the order Pelmora_Init tries them:\n";
    int number = 0;
    for (const Observed::Try &tried : seen.tries) {
        out += "  " + std::to_string(++number) + ". version " + VersionText(tried.version) +
               ", subkey " + Quoted(tried.name) + "\n";
        if (tried.keyError != ERROR_SUCCESS) {
            out += "     cannot be opened: " + SystemError(tried.keyError) + "\n";
            continue;
        }
        std::string outcome;
        if (tried.pathError == ERROR_FILE_NOT_FOUND)
            outcome = "skipped: no Path value";
        else if (tried.pathError == ERROR_MORE_DATA)
            outcome = "skipped: Path is longer than " + std::to_string(kPathValueBytes) + " bytes";
        else if (tried.pathError != ERROR_SUCCESS)
            outcome = "skipped: Path cannot be read: " + SystemError(tried.pathError);
        else
            out += "     Path      " + tried.path + "\n";
        if (outcome.empty() && !tried.composed)
            outcome = "skipped: Path is empty";
        if (outcome.empty())
            out += "     provider  " + tried.providerPath + "\n";
        if (outcome.empty() && tried.loadTried && tried.module == nullptr) {
            outcome = "does not load: " + SystemError(tried.loadError);
            // A simulator refuses to load when its config is bad, and says why.
            if (tried.loadError == ERROR_DLL_INIT_FAILED) {
                const std::string refusal = SimulatorRefusal(tried.providerPath);
                if (!refusal.empty())
                    outcome += "\n               the simulator refuses its config: " + refusal;
            }
        }
        if (outcome.empty() && tried.module != nullptr)
            outcome = missing.empty()
                          ? "loaded; has all fourteen provider functions"
                          : "loaded; lacks export " + missing + " (lower versions are not tried)";
        out += "     outcome   " + outcome + "\n";
    }
    // Which subkeys the search's table kept, and which of its rows the
    // search could reach (it stops at the first without a major number):
    // the table made again from what was read, by the library's own rules.
    VersionTable table;
    ClearVersionTable(table);
    for (std::size_t i = 0; i < seen.names.size(); ++i) {
        if (i < static_cast<std::size_t>(kVersionTableRows))
            table.rows[i] = seen.names[i].version;
        else
            KeepHigherVersion(table, seen.names[i].version);
    }
    SortVersionTable(table);
    // The row of the subkey, or -1 when the table did not keep it. (An
    // empty row, of index 0 too, is found only where it makes no
    // difference: empty rows are never reached.)
    auto rowOf = [&table](DWORD index) {
        for (int row = 0; row < kVersionTableRows; ++row)
            if (table.rows[row].subKeyIndex == static_cast<int>(index))
                return row;
        return -1;
    };
    int reachable = 0;
    while (reachable < kVersionTableRows && table.rows[reachable].major != 0)
        ++reachable;
    bool headed = false;
    for (const Observed::Name &name : seen.names) {
        if (name.tried)
            continue;
        if (!headed)
            out += "Not tried (in the registry's order):\n";
        headed = true;
        out += "  subkey " + (name.read ? Quoted(name.name) : "#" + std::to_string(name.index));
        const int row = rowOf(name.index);
        if (name.version.major > 0)
            out += ", version " + VersionText(name.version);
        if (!name.read)
            out += ": its name is too long to read\n";
        else if (row < 0)
            out += ": only the " + std::to_string(kVersionTableRows) +
                   " highest versions are kept, and it is not among them\n";
        else if (row >= reachable)
            out += ": its name does not start with a positive number\n";
        else
            out += ": the search ended before it\n";
    }
    out += "The search ends with " + std::to_string(status) +
           (status == StatusOk ? " (a provider loaded)" : " " + StatusMessage(status)) + "\n";
    return out;
}

// Whether PELMORA_TRACE turns pelmora.dll's call trace on for a program
// started from here: read before this program's own Pelmora_Init, which
// then tries it for real.
struct TraceSetting {
    std::string off;   // why the library will not trace, or empty
    std::string name;  // the file it names
    bool existed = false;  // before Pelmora_Init
};

bool Exists(const std::string &name)
{
    return GetFileAttributesW(Wide(name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

TraceSetting ReadTraceSetting()
{
    TraceSetting trace;
    const DWORD needed = GetEnvironmentVariableW(L"PELMORA_TRACE", nullptr, 0);
    if (needed == 0) {
        trace.off = "PELMORA_TRACE is not set";
        return trace;
    }
    std::wstring wide(needed, L'\0');
    wide.resize(GetEnvironmentVariableW(L"PELMORA_TRACE", &wide[0], needed));
    trace.name = Utf8(wide);
    // pelmora.dll reads the name in the active code page, into MAX_PATH
    // bytes.
    std::string bytes;
    if (!ToActiveCodePage(trace.name, &bytes))
        trace.off = "PELMORA_TRACE is " + Quoted(trace.name) +
                    ", which cannot be written in the active code page " +
                    std::to_string(ActiveCodePage()) + ", in which pelmora.dll reads it";
    else if (bytes.size() >= MAX_PATH)
        trace.off = "PELMORA_TRACE is " + std::to_string(bytes.size()) + " bytes long; pelmora.dll "
                    "takes at most " + std::to_string(MAX_PATH - 1);
    else
        trace.existed = Exists(trace.name);
    return trace;
}

// True when the file holds this thread's Pelmora_Init line, looked for in
// its last 64 MiB.
bool HoldsOwnInitLine(const std::string &name)
{
    HANDLE file = CreateFileW(Wide(name).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // A device (Z:\\dev\\full, NUL) is read no further: it may never end.
    LARGE_INTEGER size{}, start{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        return false;
    }
    start.QuadPart = size.QuadPart > (64LL << 20) ? size.QuadPart - (64LL << 20) : 0;
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    const std::string own = " tid=" + std::to_string(GetCurrentThreadId()) + " Pelmora_Init";
    std::string window;
    static char block[65536];
    DWORD got = 0;
    bool found = false;
    for (long long left = size.QuadPart - start.QuadPart; !found && left > 0; left -= got) {
        if (!ReadFile(file, block, sizeof block, &got, nullptr) || got == 0)
            break;
        window.append(block, got);
        found = window.find(own) != std::string::npos;
        window.erase(0, window.size() > own.size() ? window.size() - own.size() : 0);
    }
    CloseHandle(file);
    return found;
}

// What became of the trace once this program's Pelmora_Init ran: its line
// in the file says the library's lines reach it; without it, the file is
// looked at for the reason (without writing to it).
std::string DescribeTrace(const TraceSetting &trace)
{
    if (!trace.off.empty())
        return "Call trace: off (" + trace.off + ")\n";
    std::string out = "Call trace: on, PELMORA_TRACE is " + Quoted(trace.name) + "\n";
    if (HoldsOwnInitLine(trace.name))
        return out + (trace.existed ? "  lines are appended to it"
                                    : "  Pelmora_Init created it, and lines are appended to it") +
               "; 'pelmora trace' summarises them\n";
    std::string reason;
    HANDLE file = CreateFileW(Wide(trace.name).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = "it cannot be opened for writing: " + LastSystemError();
    } else {
        if (GetFileType(file) != FILE_TYPE_DISK)
            reason = "it is not a file on disk";
        CloseHandle(file);
    }
    return out + "  pelmora.dll's lines do not reach it" +
           (reason.empty() ? " (the library says why in the debugger output)" : ": " + reason) +
           "; calls go on untraced\n";
}

}  // namespace

void RunLocate()
{
    const SettingChoice choice = ChooseSetting();
    std::string out = DescribeSetting(choice);
    if (choice.setting == Setting::Desktop)
        out += DescribeSearch();

    // This Pelmora_Init writes the trace's first line, if any.
    const TraceSetting trace = ReadTraceSetting();
    const int status = Pelmora_Init();
    out += DescribeTrace(trace);
    out += "Pelmora_Init returns " + std::to_string(status) +
           (status == StatusOk ? " (success)" : " " + StatusMessage(status)) + "\n";
    if (status == StatusOk) {
        char path[MAX_PATH] = {};
        HMODULE provider = GetModuleHandleA(PELMORA_PROVIDER_FILE_NAME);
        if (provider != nullptr && GetModuleFileNameA(provider, path, MAX_PATH) != 0)
            out += "  provider in use: " + FromActiveCodePage(path) + "\n";
        // The simulator loads whatever its data folder holds; a device it
        // cannot map fails every access.
        if (IsSimulatorModule(provider)) {
            const std::string faults =
                Simulator(FromActiveCodePage(path), true).MappingFaults("  check: ");
            out += faults;
        }
    } else {
        const char *hint =
            choice.setting == Setting::PharLap ? PharLapHint(status) : DesktopHint(status);
        if (*hint != '\0')
            out += "  check: " + std::string(hint) + "\n";
    }
    Pelmora_Uninit();
    Print(out);
    if (status != StatusOk)
        throw LibraryError("Pelmora_Init()", status);
}

}  // namespace pelmora::tool
