// Every bit of a float or double arrives through the helper as written,
// by number and by name: signalling NaNs (which an x87 load quiets) with
// each payload bit on its own, quiet NaNs, denormals, zeros of both signs
// and infinities, written and read back.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_support.h"
#include "support/wine_env.h"

namespace {

// Bit patterns of a floating-point type with `payloadBits` bits of NaN
// payload below the quiet bit and the exponent of all ones at `exponent`.
template <typename Bits>
std::vector<Bits> Patterns(int payloadBits, Bits exponent, Bits quiet, Bits sign)
{
    std::vector<Bits> patterns;
    for (Bits s : {Bits{0}, sign}) {
        // Signalling NaNs: each payload bit alone, and all of them.
        for (int bit = 0; bit < payloadBits; ++bit)
            patterns.push_back(s | exponent | (Bits{1} << bit));
        patterns.push_back(s | exponent | (quiet - 1));
        // Quiet NaNs, the infinity, zero, the smallest and largest denormal.
        patterns.push_back(s | exponent | quiet);
        patterns.push_back(s | exponent | quiet | 1);
        patterns.push_back(s | exponent);
        patterns.push_back(s);
        patterns.push_back(s | 1);
        patterns.push_back(s | (quiet - 1) | quiet);
    }
    return patterns;
}

class X64Bits : public Pelmora64Test {
protected:
    void SetUp() override
    {
        Pelmora64Test::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(pelmora_->Init(), StatusOk);
        }
    }
};

TEST_F(X64Bits, EveryDoubleArrivesBitForBit)
{
    const auto patterns = Patterns<uint64_t>(51, 0x7FF0000000000000ull, 0x0008000000000000ull,
                                             0x8000000000000000ull);
    int changed = 0;
    for (bool byName : {false, true}) {
        for (uint64_t bits : patterns) {
            double value, back = 0;
            std::memcpy(&value, &bits, sizeof value);
            const int written = byName ? pelmora_->WriteDoubleByName("daq2", 64, value)
                                       : pelmora_->WriteDouble(2, 64, value);
            const int read = byName ? pelmora_->ReadDoubleByName("daq2", 64, &back)
                                    : pelmora_->ReadDouble(2, 64, &back);
            ASSERT_EQ(written, 0);
            ASSERT_EQ(read, 0);
            uint64_t got;
            std::memcpy(&got, &back, sizeof got);
            if (got != bits) {
                ++changed;
                ADD_FAILURE() << std::hex << (byName ? "by name: " : "by number: ") << bits
                              << " came back as " << got;
            }
        }
    }
    EXPECT_EQ(changed, 0) << "of " << 2 * patterns.size();
}

TEST_F(X64Bits, EveryFloatArrivesBitForBit)
{
    const auto patterns = Patterns<uint32_t>(22, 0x7F800000u, 0x00400000u, 0x80000000u);
    for (bool byName : {false, true}) {
        for (uint32_t bits : patterns) {
            float value, back = 0;
            std::memcpy(&value, &bits, sizeof value);
            ASSERT_EQ(byName ? pelmora_->WriteFloatByName("daq3", 12, value)
                             : pelmora_->WriteFloat(3, 12, value),
                      0);
            ASSERT_EQ(byName ? pelmora_->ReadFloatByName("daq3", 12, &back)
                             : pelmora_->ReadFloat(3, 12, &back),
                      0);
            uint32_t got;
            std::memcpy(&got, &back, sizeof got);
            EXPECT_EQ(got, bits) << std::hex << (byName ? "by name: " : "by number: ") << bits;
        }
    }
}

// A name of exactly the longest length a request carries reaches the
// provider: the stand-in, forced to answer -77, answers it; one byte more
// and the client answers StatusDeviceNotFound itself.
class X64Names : public PharLapTest {};

TEST_F(X64Names, ANameOfTheLongestLengthReachesTheProvider)
{
    {
        ScopedVariable forced("STANDIN_FORCE_RESULT", "-77");
        Pelmora64 pelmora;
        ASSERT_TRUE(pelmora.loaded());
        ASSERT_EQ(pelmora->Init(), StatusOk);
        int value = 0;
        EXPECT_EQ(pelmora->ReadIntegerByName(std::string(255, 'n').c_str(), 0, &value), -77);
        EXPECT_EQ(pelmora->WriteDoubleByName(std::string(255, 'n').c_str(), 0, 1.0), -77);
        EXPECT_EQ(pelmora->ReadIntegerByName(std::string(256, 'n').c_str(), 0, &value),
                  StatusDeviceNotFound);
    }
}

}  // namespace
