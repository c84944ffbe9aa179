// Fault injection over a desktop Pelmora_Init: every allocation, every
// registry call and every load, look-up and free is made to fail in turn,
// first once and then from that call on. Each pass must end with the
// documented status, leave no key open, no buffer unfreed and no provider
// loaded, keep the registry library exactly when its binding succeeded, and
// let a later Pelmora_Init succeed once the faults stop.
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include "locate/search_fixture.h"

namespace {

// Where a call is made, as far as the outcome of its failure goes.
enum class Site {
    Environment, LoadRegistryLibrary, LookupRegistry, OpenRuntime, QueryInfo, NameBuffer, Enum,
    ParseCopy, OpenVersion, ValueBuffer, QueryValue, PathBuffer, LoadProvider, LookupProvider,
    Close, FreeLibrary,
};

const char *SiteName(Site site)
{
    static const char *const kNames[] = {
        "environment", "load registry library", "look up registry function", "open run-time key",
        "query run-time key", "name buffer", "enumerate", "copy of a name", "open version key",
        "value buffer", "query Path", "path buffer", "load provider", "look up provider export",
        "close key", "free library",
    };
    return kNames[static_cast<int>(site)];
}

// Fails the target-th call, and with persistent every call after it too.
struct FaultPlan {
    int target = 0;  // 0: no faults
    bool persistent = false;
    int calls = 0;
    int allocations = 0;
    bool injected = false;
    Site site = Site::Environment;  // of the first failed call
    std::string detail;

    bool Decide(Site at, const std::string &what)
    {
        ++calls;
        bool fail = target > 0 && (calls == target || (persistent && calls > target));
        if (fail && !injected) {
            injected = true;
            site = at;
            detail = what;
        }
        return fail;
    }
};

struct Outcome {
    int status;
    const char *identity;  // of the provider loaded on success
    bool registryLoaded;
};

// The two installations of every pass: 9.0 listed first, 10.0 second.
const char kHigh[] = "locate-high";  // 10.0
const char kLow[] = "locate-low";    // 9.0

// What a pass must end with, by the first call that failed.
Outcome Expected(const FaultPlan &plan)
{
    const bool once = !plan.persistent;
    switch (plan.site) {
    // Failures the attempt goes on from: once, the next call succeeds; from
    // then on, the next call that matters fails too.
    case Site::Environment:  // the setting is a desktop one all the same
        return once ? Outcome{StatusOk, kHigh, true}
                    : Outcome{StatusLoadLibraryFailed, nullptr, false};
    case Site::ParseCopy:  // a version that cannot be read ends the search
        return {StatusOutOfMemory, nullptr, true};
    case Site::QueryValue:  // 10.0's try fails; 9.0 is next
    case Site::LoadProvider:
        return once ? Outcome{StatusOk, kLow, true}
                    : Outcome{StatusRegistryReadError, nullptr, true};
    case Site::Close:  // a key that does not close is forgotten
        return once ? Outcome{StatusOk, kHigh, true}
                    : Outcome{StatusEntryPointMissing, nullptr, true};
    // Failures that end the attempt.
    case Site::LoadRegistryLibrary: return {StatusLoadLibraryFailed, nullptr, false};
    case Site::LookupRegistry: return {StatusEntryPointMissing, nullptr, false};
    case Site::OpenRuntime: return {StatusRuntimeNotRegistered, nullptr, true};
    case Site::QueryInfo:
    case Site::Enum:
    case Site::OpenVersion: return {StatusRegistryReadError, nullptr, true};
    case Site::NameBuffer:
    case Site::ValueBuffer:
    case Site::PathBuffer: return {StatusOutOfMemory, nullptr, true};
    case Site::LookupProvider: return {StatusEntryPointMissing, nullptr, true};
    case Site::FreeLibrary: break;  // a successful attempt frees nothing
    }
    ADD_FAILURE() << "no outcome known for a failure at " << SiteName(plan.site);
    return {0, nullptr, false};
}

class FaultInjection : public DesktopSearch {
protected:
    void Arm(int target, bool persistent)
    {
        plan_ = FaultPlan{};
        plan_.target = target;
        plan_.persistent = persistent;
        reg().AddRuntimeKey();
        reg().AddVersion("9.0", Folder(kLow));
        reg().AddVersion("10.0", Folder(kHigh) + "\\");
        rec().shouldFail = [this](const SeamCall &c) { return plan_.Decide(Classify(c), Detail(c)); };
        reg().shouldFail = [this](const RegCall &c) {
            return plan_.Decide(Classify(c), c.function == RegFunction::QueryValue ? c.key : c.subKey);
        };
    }

    Site Classify(const SeamCall &c)
    {
        switch (c.function) {
        case SeamFunction::Environment: return Site::Environment;
        case SeamFunction::Load:
            return c.text == "advapi32.dll" ? Site::LoadRegistryLibrary : Site::LoadProvider;
        case SeamFunction::Lookup:
            return c.text.compare(0, 3, "Reg") == 0 ? Site::LookupRegistry : Site::LookupProvider;
        case SeamFunction::Free: return Site::FreeLibrary;
        case SeamFunction::Allocate:
            // The name buffer comes first; names are short, the "Path"
            // buffer is 260 bytes and a provider path is longer than a name.
            if (plan_.allocations++ == 0)
                return Site::NameBuffer;
            if (c.bytes == 260)
                return Site::ValueBuffer;
            return c.bytes <= sizeof "10.0" ? Site::ParseCopy : Site::PathBuffer;
        default: break;
        }
        ADD_FAILURE() << "a seam call that cannot fail was asked about";
        return Site::Environment;
    }
    static std::string Detail(const SeamCall &c)
    {
        if (c.function == SeamFunction::Allocate)
            return c.bytes == sizeof "10.0" ? "10.0" : c.bytes == sizeof "9.0" ? "9.0" : "";
        return c.text;
    }
    static Site Classify(const RegCall &c)
    {
        switch (c.function) {
        case RegFunction::Open: return c.key == "HKLM" ? Site::OpenRuntime : Site::OpenVersion;
        case RegFunction::QueryInfo: return Site::QueryInfo;
        case RegFunction::Enum: return Site::Enum;
        case RegFunction::QueryValue: return Site::QueryValue;
        case RegFunction::Close: return Site::Close;
        }
        return Site::Close;
    }

    // Runs the passes of one mode; returns how many injected a failure and
    // adds the sites they failed at.
    int RunPasses(bool persistent, std::set<Site> &sites)
    {
        for (int target = 1;; ++target) {
            Restart();
            Arm(target, persistent);
            int status = Pelmora_Init();
            if (!plan_.injected) {
                // Past the last call: nothing failed and the attempt succeeded.
                EXPECT_EQ(status, StatusOk);
                return target - 1;
            }
            sites.insert(plan_.site);
            SCOPED_TRACE(std::string(persistent ? "from call " : "only call ") +
                         std::to_string(target) + " on: " + SiteName(plan_.site) + " " +
                         plan_.detail);
            Outcome expected = Expected(plan_);
            EXPECT_EQ(status, expected.status);
            ExpectNothingHeld();
            if (status == StatusOk) {
                EXPECT_EQ(LoadedIdentity(), expected.identity);
            } else {
                EXPECT_EQ(pelmora::g_providerTable.module.load(), nullptr);
                EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr) << "a provider stayed loaded";
            }
            EXPECT_EQ(pelmora::g_registryApi.module != nullptr, expected.registryLoaded);
            EXPECT_EQ(GetModuleHandleA("advapi32.dll") != nullptr, expected.registryLoaded);

            // Once the faults stop, the next attempt succeeds with the highest,
            // and one Pelmora_Uninit gives everything back.
            plan_.target = 0;
            if (status != StatusOk) {
                EXPECT_EQ(Pelmora_Init(), StatusOk);
                EXPECT_EQ(LoadedIdentity(), kHigh);
            }
            EXPECT_EQ(Pelmora_Uninit(), StatusOk);
            ExpectNothingHeld();
            EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
            EXPECT_EQ(GetModuleHandleA("advapi32.dll"), nullptr)
                << "the registry library was referenced twice";
        }
    }

    FaultPlan plan_;
};

TEST_F(FaultInjection, EveryCallOfADesktopInitFailedOnceAndFromThenOn)
{
    auto start = std::chrono::steady_clock::now();
    std::set<Site> sites;
    int once = RunPasses(false, sites);
    int persistent = RunPasses(true, sites);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // Both modes walk the same calls, and every kind of call was failed
    // (a successful attempt frees no library).
    EXPECT_EQ(once, persistent);
    for (int s = 0; s < static_cast<int>(Site::FreeLibrary); ++s)
        EXPECT_EQ(sites.count(static_cast<Site>(s)), 1u) << SiteName(static_cast<Site>(s));
    std::printf("[ figure   ] fault injection: %d + %d passes in %lld ms\n", once, persistent,
                static_cast<long long>(elapsed.count()));
}

}  // namespace
