// Shared by the access tests: the library bound on the Phar Lap setting to
// the complete stand-in, the provider results every operation is run
// against, and the sentinel that shows whether an out-parameter was written.
#pragma once

#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>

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

// Bit patterns an x87 load and store would change or that are easy to lose:
// signalling NaNs of both signs (a load sets their quiet bit) and the
// smallest denormal.
inline const uint32_t kFloatBitPatterns[] = {0x7f800001u, 0xffbfffffu, 0x7fa00000u, 0x00000001u};
inline const uint64_t kDoubleBitPatterns[] = {0x7ff0000000000001ull, 0xfff7ffffffffffffull,
                                              0x7ff4000000000000ull, 0x0000000000000001ull};

// The same function through a pointer of another type (by way of void (*)(),
// the type a cast between function pointers is meant to pass through).
template <typename To, typename From>
To RetypedFunction(From function)
{
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}

// Writes every pattern with writeFloat and writeDouble, which take the bits
// as integers, and expects the provider to receive exactly those bytes.
inline void ExpectBitsKept(const StandinClient &standin,
                           const std::function<int(uint32_t)> &writeFloat,
                           const std::function<int(uint64_t)> &writeDouble)
{
    auto expectOneCallWith = [&](const void *bits, size_t width) {
        auto calls = standin.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(memcmp(calls[0].bytes, bits, width), 0);
    };
    for (uint32_t bits : kFloatBitPatterns) {
        SCOPED_TRACE(testing::Message() << "float bits 0x" << std::hex << bits);
        standin.Reset();
        EXPECT_EQ(writeFloat(bits), 0);
        expectOneCallWith(&bits, sizeof bits);
    }
    for (uint64_t bits : kDoubleBitPatterns) {
        SCOPED_TRACE(testing::Message() << "double bits 0x" << std::hex << bits);
        standin.Reset();
        EXPECT_EQ(writeDouble(bits), 0);
        expectOneCallWith(&bits, sizeof bits);
    }
}
