// The locate layer's diagnosis, as `pelmora locate` runs it: the whole
// desktop search observed, the exports of the provider it found bound into
// a table of its own, and nothing left loaded or published afterwards.
#include <string>
#include <vector>

#include "diagnosis.h"
#include "locate/search_fixture.h"
#include "system_api.h"

namespace {

struct Seen {
    int steps = 0;
    bool ended = false;
    int endStatus = 0;
};

void Note(void *context, const pelmora::SearchStep &step)
{
    Seen &seen = *static_cast<Seen *>(context);
    ++seen.steps;
    if (step.event == pelmora::SearchEvent::Ended) {
        seen.ended = true;
        seen.endStatus = step.status;
    }
}

class Diagnosis : public DesktopSearch {};

TEST_F(Diagnosis, SearchesObservedBindsTheFoundProviderAndLeavesNothingBehind)
{
    const struct {
        const char *name;
        const char *variant;  // the one installation's provider; null: no run-time key
        int searchStatus;
        const char *missingExport;
    } cases[] = {
        {"no run-time key", nullptr, StatusRuntimeNotRegistered, nullptr},
        {"a complete provider", "locate-high", StatusOk, nullptr},
        {"a provider without the size query", "no-size", StatusOk, "MMDAQNumOfUserDevRegs"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        if (c.variant != nullptr) {
            reg().AddRuntimeKey();
            reg().AddVersion("1.0", Folder(c.variant));
        }
        Seen seen;
        const pelmora::DesktopDiagnosis diagnosis =
            pelmora::DiagnoseDesktopSearch(pelmora::SearchObserver{Note, &seen});
        EXPECT_EQ(diagnosis.registryBound, StatusOk);
        EXPECT_EQ(diagnosis.searchStatus, c.searchStatus);
        EXPECT_EQ(diagnosis.missingExport == nullptr ? std::string("(none)")
                                                     : std::string(diagnosis.missingExport),
                  c.missingExport == nullptr ? "(none)" : c.missingExport);
        EXPECT_TRUE(seen.ended);
        EXPECT_EQ(seen.endStatus, c.searchStatus);
        // The provider and the registry library are freed again, every key
        // and buffer given back, and the library's table never bound.
        EXPECT_EQ(rec().Count(SeamFunction::Free), c.variant != nullptr ? 2u : 1u);
        EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr);
        EXPECT_EQ(pelmora::g_registryApi.module, nullptr);
        EXPECT_FALSE(pelmora::ProviderTableBound());
        ExpectNothingHeld();
    }
}

TEST_F(Diagnosis, ARegistryLibraryThatDoesNotLoadEndsItBeforeTheSearch)
{
    rec().shouldFail = [](const SeamCall &c) { return c.function == SeamFunction::Load; };
    Seen seen;
    const pelmora::DesktopDiagnosis diagnosis =
        pelmora::DiagnoseDesktopSearch(pelmora::SearchObserver{Note, &seen});
    EXPECT_EQ(diagnosis.registryBound, StatusLoadLibraryFailed);
    EXPECT_EQ(diagnosis.missingExport, nullptr);
    EXPECT_EQ(seen.steps, 0);
    EXPECT_TRUE(reg().calls.empty());
}

}  // namespace
