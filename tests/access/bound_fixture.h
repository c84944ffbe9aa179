// Shared by the access tests: the library bound on the Phar Lap setting to
// the complete stand-in, the provider results every operation is run
// against, and the sentinel that shows whether an out-parameter was written.
#pragma once

#include <windows.h>

#include <climits>

#include <gtest/gtest.h>

#include "pelmora.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

class BoundToStandin : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Our own reference keeps the stand-in and its log alive while the
        // library is unbound.
        own_ = LoadLibraryA(StandinPath("complete").c_str());
        SetOsVariable("PharLap");
    }
    static void TearDownTestSuite()
    {
        Pelmora_Uninit();
        FreeLibrary(own_);
        SetOsVariable(nullptr);
    }
    void SetUp() override
    {
        ASSERT_NE(own_, nullptr);
        ASSERT_EQ(Pelmora_Init(), StatusOk);
        standin_ = StandinClient(own_);
        ASSERT_TRUE(standin_.valid());
        standin_.Reset();
    }
    inline static HMODULE own_ = nullptr;
    StandinClient standin_{nullptr};
};

struct ProviderResultCase {
    int providerResult;
    int status;
};

inline const ProviderResultCase kProviderResults[] = {
    {0, 0},  {1, -1005}, {2, -1004}, {3, -1009}, {INT_MAX, -1009},
    {-1, -1}, {-1008, -1008},
};

inline const unsigned char kSentinel[8] = {0xEF, 0xBE, 0xAD, 0xDE, 0xEF, 0xBE, 0xAD, 0xDE};
