// The eleven operations by device number against the stand-in provider,
// loaded for real by bare name on the Phar Lap setting.
#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "pelmora.h"
#include "support/seam_recorder.h"
#include "access/bound_fixture.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

namespace {

// The kind decides which expectations apply. Read and Size hand over the caller's pointer and must
// refuse null, Write hands over a value, and Size has no offset to check.
enum Kind { Read, Write, Size };

struct AccessOp {
    const char *name;
    StandinFunction function;
    Kind kind;
    size_t width;  // bytes of the value (size queries: of the size)
    // Calls the operation; reads and size queries pass buffer itself,
    // writes pass the value stored in buffer.
    int (*call)(short device, unsigned int offset, void *buffer);
};

// Captureless lambdas convert to plain function pointers, so one loop can drive eleven different
// signatures. The casts need a buffer that is aligned for a double and holds 8 bytes. The write
// rows dereference it before calling the library, so they must never be given null.
const AccessOp kOps[] = {
    {"Pelmora_ReadInteger", StandinMMDPeekL, Read, 4,
     [](short d, unsigned int o, void *b) { return Pelmora_ReadInteger(d, o, static_cast<int *>(b)); }},
    {"Pelmora_ReadShort", StandinMMDPeekW, Read, 2,
     [](short d, unsigned int o, void *b) { return Pelmora_ReadShort(d, o, static_cast<short *>(b)); }},
    {"Pelmora_ReadByte", StandinMMDPeekB, Read, 1,
     [](short d, unsigned int o, void *b) { return Pelmora_ReadByte(d, o, static_cast<char *>(b)); }},
    {"Pelmora_ReadFloat", StandinMMDPeekFS, Read, 4,
     [](short d, unsigned int o, void *b) { return Pelmora_ReadFloat(d, o, static_cast<float *>(b)); }},
    {"Pelmora_ReadDouble", StandinMMDPeekFD, Read, 8,
     [](short d, unsigned int o, void *b) { return Pelmora_ReadDouble(d, o, static_cast<double *>(b)); }},
    {"Pelmora_WriteInteger", StandinMMDPokeL, Write, 4,
     [](short d, unsigned int o, void *b) { return Pelmora_WriteInteger(d, o, *static_cast<int *>(b)); }},
    {"Pelmora_WriteShort", StandinMMDPokeW, Write, 2,
     [](short d, unsigned int o, void *b) { return Pelmora_WriteShort(d, o, *static_cast<short *>(b)); }},
    {"Pelmora_WriteByte", StandinMMDPokeB, Write, 1,
     [](short d, unsigned int o, void *b) { return Pelmora_WriteByte(d, o, *static_cast<char *>(b)); }},
    {"Pelmora_WriteFloat", StandinMMDPokeFS, Write, 4,
     [](short d, unsigned int o, void *b) { return Pelmora_WriteFloat(d, o, *static_cast<float *>(b)); }},
    {"Pelmora_WriteDouble", StandinMMDPokeFD, Write, 8,
     [](short d, unsigned int o, void *b) { return Pelmora_WriteDouble(d, o, *static_cast<double *>(b)); }},
    {"Pelmora_SharedMemorySize", StandinMMDAQNumOfUserDevRegs, Size, 4,
     [](short d, unsigned int, void *b) {
         // The offset is dropped because a size query takes none, which is why the first test
         // expects a recorded offset of 0 for this row.
         return Pelmora_SharedMemorySize(d, static_cast<unsigned int *>(b));
     }},
};

// These tests access devices without calling Pelmora_Init first, so they depend on the base
// fixture to have bound the library.
class AccessByNumber : public BoundToStandin {};

TEST_F(AccessByNumber, EveryProviderResultIsTranslated)
{
    for (const AccessOp &op : kOps) {
        for (const ProviderResultCase &r : kProviderResults) {
            SCOPED_TRACE(std::string(op.name) + " with provider result " +
                         std::to_string(r.providerResult));
            // The log has to start empty in every round, because the check below expects exactly
            // one call.
            standin_.Reset();
            standin_.ForceResult(r.providerResult);
            alignas(8) unsigned char buffer[8];
            // Reads and size queries must leave this pattern alone, while writes use its leading
            // bytes as their value.
            memcpy(buffer, kSentinel, sizeof buffer);
            EXPECT_EQ(op.call(1, 16, buffer), r.status);
            auto calls = standin_.Calls();
            // Fatal on purpose: with an empty log, calls[0] would be out of range.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].function, op.function);
            EXPECT_EQ(calls[0].deviceNumber, 1);
            EXPECT_EQ(calls[0].offset, op.kind == Size ? 0u : 16u);
            if (op.kind != Write) {
                // The application's own pointer, and nothing written to it
                // by the library when the provider wrote nothing.
                EXPECT_EQ(calls[0].pointer, buffer);
                // All 8 bytes are compared whatever the operation's width, so a one-byte read that
                // disturbed byte 5 would fail too.
                EXPECT_EQ(memcmp(buffer, kSentinel, sizeof buffer), 0);
            }
        }
    }
}

TEST_F(AccessByNumber, NullPointerMakesNoProviderCall)
{
    for (const AccessOp &op : kOps) {
        // The write lambdas would dereference the null themselves, before the library saw
        // anything.
        if (op.kind == Write)
            continue;
        SCOPED_TRACE(op.name);
        standin_.Reset();
        EXPECT_EQ(op.call(1, 16, nullptr), StatusInvalidParameter);
        EXPECT_TRUE(standin_.Calls().empty());
    }
}

TEST_F(AccessByNumber, WritesAlwaysReachTheProvider)
{
    // No value, device or offset makes a write refuse on its own.
    for (const AccessOp &op : kOps) {
        if (op.kind != Write)
            continue;
        SCOPED_TRACE(op.name);
        standin_.Reset();
        standin_.ForceResult(0);
        alignas(8) unsigned char zero[8] = {};
        // The extremes of both types: device -32768 and offset 4294967295.
        EXPECT_EQ(op.call(SHRT_MIN, UINT_MAX, zero), StatusOk);
        EXPECT_EQ(standin_.Calls().size(), 1u);
    }
}

TEST_F(AccessByNumber, DeviceNumberWidensWithItsSignAndOffsetPassesUnchanged)
{
    // Negative devices tell the two widenings apart: the short -1 is 0xFFFF, which becomes -1 with
    // its sign and 65535 without it. 32767 comes out the same either way. The offsets cover zero
    // and values with the top bit set.
    const struct {
        short device;
        int widened;
        unsigned int offset;
    } cases[] = {{-1, -1, UINT_MAX}, {SHRT_MIN, -32768, 0x80000000u}, {SHRT_MAX, 32767, 0}};
    for (const AccessOp &op : kOps) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(op.name) + " device " + std::to_string(c.device));
            standin_.Reset();
            standin_.ForceResult(0);
            alignas(8) unsigned char buffer[8] = {};
            op.call(c.device, c.offset, buffer);
            auto calls = standin_.Calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].deviceNumber, c.widened);
            // Size queries still have their device number checked above, but they pass no offset
            // to compare.
            if (op.kind != Size) {
                EXPECT_EQ(calls[0].offset, c.offset);
            }
        }
    }
}

TEST_F(AccessByNumber, EachWriteHandsOverExactlyItsTypesBytes)
{
    // The bytes within each integer differ, so a truncated or swapped value shows. For example,
    // -123456789 is 0xF8A432EB, stored as EB 32 A4 F8.
    const int i = -123456789;
    const short s = -12345;
    const char b = '\x9C';
    const float f = 3.14159274f;
    const double d = -2.718281828459045;
    // The writes run while this array is being initialised. Braced initialisers are evaluated left
    // to right, so row k made the call recorded as calls[k]; reordering rows reorders the calls
    // with them.
    const struct {
        const char *name;
        int status;
        const void *value;
        size_t width;
        StandinFunction function;
    } cases[] = {
        {"int", Pelmora_WriteInteger(2, 8, i), &i, sizeof i, StandinMMDPokeL},
        {"short", Pelmora_WriteShort(2, 8, s), &s, sizeof s, StandinMMDPokeW},
        {"char", Pelmora_WriteByte(2, 8, b), &b, sizeof b, StandinMMDPokeB},
        {"float", Pelmora_WriteFloat(2, 8, f), &f, sizeof f, StandinMMDPokeFS},
        {"double", Pelmora_WriteDouble(2, 8, d), &d, sizeof d, StandinMMDPokeFD},
    };
    // Nothing is reset in this test, so the five writes above must be the only calls in the log.
    auto calls = standin_.Calls();
    ASSERT_EQ(calls.size(), 5u);
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(cases[k].status, StatusOk);
        EXPECT_EQ(calls[k].function, cases[k].function);
        // Only the type's own width is compared; what the record holds beyond it is not checked.
        EXPECT_EQ(memcmp(calls[k].bytes, cases[k].value, cases[k].width), 0);
        // The provider got the address of a copy, not of the caller's data.
        EXPECT_NE(calls[k].pointer, cases[k].value);
    }
    // A float travels as 4 bytes of float, never as a double.
    double widened = f;
    // Index 3 is the float row. The float is 0x40490FDB, stored as DB 0F 49 40, whereas the same
    // number as a double starts with 00 00 00 60, so the first 4 bytes are enough to tell them
    // apart.
    EXPECT_NE(memcmp(calls[3].bytes, &widened, 4), 0);
}

// Signalling NaNs and other bit patterns reach the provider unchanged. The
// calls go through integer-typed pointers, so this program never loads the
// values into the FPU: any change to the bits is the library's.
TEST_F(AccessByNumber, FloatAndDoubleWritesKeepTheCallersBits)
{
    using FloatBits = int(PELMORA_CALL *)(short, unsigned int, uint32_t);
    using DoubleBits = int(PELMORA_CALL *)(short, unsigned int, uint64_t);
    // Retyping works because on 32-bit x86 a stack argument takes the same slots as an integer or
    // a floating value of equal size: one for 4 bytes, two for 8.
    const auto writeFloat = RetypedFunction<FloatBits>(&Pelmora_WriteFloat);
    const auto writeDouble = RetypedFunction<DoubleBits>(&Pelmora_WriteDouble);
    // The lambdas fix device 1 and offset 8, leaving only the bit pattern for the helper to vary.
    ExpectBitsKept(standin_, [&](uint32_t bits) { return writeFloat(1, 8, bits); },
                   [&](uint64_t bits) { return writeDouble(1, 8, bits); });
}

TEST_F(AccessByNumber, ValuesWrittenAreReadBack)
{
    int i = 0;
    short s = 0;
    char b = 0;
    float f = 0;
    double d = 0;
    unsigned int size = 0;
    // The values occupy separate ranges: bytes 0-3, 4-5, 6, 8-11 and 16-23. All writes finish
    // before the first read, so a later write that spilled into an earlier value would show.
    EXPECT_EQ(Pelmora_WriteInteger(1, 0, INT_MIN), StatusOk);
    EXPECT_EQ(Pelmora_WriteShort(1, 4, SHRT_MIN), StatusOk);
    EXPECT_EQ(Pelmora_WriteByte(1, 6, 'z'), StatusOk);
    EXPECT_EQ(Pelmora_WriteFloat(1, 8, 0.1f), StatusOk);
    EXPECT_EQ(Pelmora_WriteDouble(1, 16, 1e300), StatusOk);
    EXPECT_EQ(Pelmora_ReadInteger(1, 0, &i), StatusOk);
    EXPECT_EQ(Pelmora_ReadShort(1, 4, &s), StatusOk);
    EXPECT_EQ(Pelmora_ReadByte(1, 6, &b), StatusOk);
    EXPECT_EQ(Pelmora_ReadFloat(1, 8, &f), StatusOk);
    EXPECT_EQ(Pelmora_ReadDouble(1, 16, &d), StatusOk);
    EXPECT_EQ(Pelmora_SharedMemorySize(1, &size), StatusOk);
    EXPECT_EQ(i, INT_MIN);
    EXPECT_EQ(s, SHRT_MIN);
    EXPECT_EQ(b, 'z');
    EXPECT_EQ(f, 0.1f);
    EXPECT_EQ(d, 1e300);
    EXPECT_EQ(size, STANDIN_MEMORY_BYTES);
    // The stand-in's own answers come through translated.
    EXPECT_EQ(Pelmora_ReadInteger(STANDIN_DEVICE_COUNT, 0, &i), StatusDeviceNotFound);
    // A 4-byte read starting 3 bytes before the end needs one byte past it; the last start that
    // fits is STANDIN_MEMORY_BYTES - 4.
    EXPECT_EQ(Pelmora_ReadInteger(1, STANDIN_MEMORY_BYTES - 3, &i), StatusOffsetInvalid);
}

TEST_F(AccessByNumber, UnboundTableGivesLoadLibraryFailedAfterTheNullTest)
{
    // Shared by both ways of becoming unbound. A valid pointer gives the load failure, while null
    // still gives StatusInvalidParameter, which pins the order of the two tests inside the
    // library.
    auto expectUnbound = [&](const char *when) {
        for (const AccessOp &op : kOps) {
            SCOPED_TRACE(std::string(op.name) + " " + when);
            alignas(8) unsigned char buffer[8];
            memcpy(buffer, kSentinel, sizeof buffer);
            EXPECT_EQ(op.call(1, 16, buffer), StatusLoadLibraryFailed);
            EXPECT_EQ(memcmp(buffer, kSentinel, sizeof buffer), 0);
            if (op.kind != Write) {
                EXPECT_EQ(op.call(1, 16, nullptr), StatusInvalidParameter);
            }
        }
        // One check covers the whole loop, since no access was made earlier in this test.
        EXPECT_TRUE(standin_.Calls().empty());
    };
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    expectUnbound("after Pelmora_Uninit");

    // A failed Pelmora_Init leaves the table unbound as well.
    {
        // The library must already be unbound here: a bound one answers Pelmora_Init with success
        // and loads nothing, so the forced failure would never be met. The block ends the
        // recorder's life before the next checks.
        SeamRecorder failLoads;
        failLoads.shouldFail = [](const SeamCall &c) { return c.function == SeamFunction::Load; };
        EXPECT_EQ(Pelmora_Init(), StatusLoadLibraryFailed);
    }
    expectUnbound("after a failed Pelmora_Init");
}

}  // namespace
