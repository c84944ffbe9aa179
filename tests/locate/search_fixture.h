// A desktop Pelmora_Init against the fake registry, with the seam recorded:
// the registry library is loaded for real and its five functions are
// answered by the fake; providers load for real from the folders the fake's
// "Path" values name.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider_table.h"
#include "registry_api.h"
#include "locate/fake_registry.h"
#include "pelmora.h"
#include "support/seam_recorder.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

class DesktopSearch : public testing::Test {
protected:
    void SetUp() override { Begin(); }
    void TearDown() override { End(); }

    // A fresh recorder and an empty registry, with nothing bound.
    void Begin()
    {
        Pelmora_Uninit();  // start unbound, before anything is recorded
        recorder_ = std::make_unique<SeamRecorder>();
        registry_ = std::make_unique<FakeRegistry>();
        registry_->Install(*recorder_);
        SetOsVariable("Windows_NT");
    }
    void End()
    {
        Pelmora_Uninit();
        registry_.reset();
        recorder_.reset();
        SetOsVariable(nullptr);
        EXPECT_EQ(GetModuleHandleA("gaverth.dll"), nullptr) << "a provider stayed loaded";
    }
    // For one case of a table: ends the last one and begins afresh.
    void Restart()
    {
        End();
        Begin();
    }

    SeamRecorder &rec() { return *recorder_; }
    FakeRegistry &reg() { return *registry_; }

    // The folder of a stand-in variant, without a trailing backslash.
    static std::string Folder(const std::string &variant)
    {
        return ProgramFolder() + "standin\\" + variant;
    }
    // A folder that does not exist: its provider never loads.
    static std::string Absent(const std::string &name) { return "C:\\absent\\" + name; }

    // The provider paths the search tried to load, in order.
    std::vector<std::string> ProviderLoads() const
    {
        std::vector<std::string> loads;
        for (const std::string &text : recorder_->Texts(SeamFunction::Load))
            if (text != "advapi32.dll")
                loads.push_back(text);
        return loads;
    }

    // The identity of the provider loaded now, or "" when none is.
    static std::string LoadedIdentity()
    {
        StandinClient standin = StandinClient::Loaded();
        return standin.valid() ? standin.Identity() : std::string();
    }

    // Nothing of the search is still held: every key closed, every block
    // released, and nothing closed that was not open.
    void ExpectNothingHeld()
    {
        EXPECT_EQ(reg().OpenKeys(), 0u) << "a registry key stayed open";
        EXPECT_EQ(rec().OutstandingBlocks(), 0) << "a buffer was not freed";
        EXPECT_EQ(reg().badCloses, 0) << "a key was closed that was not open";
    }

    std::unique_ptr<SeamRecorder> recorder_;
    std::unique_ptr<FakeRegistry> registry_;
};
