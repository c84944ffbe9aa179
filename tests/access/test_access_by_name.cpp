// The eleven operations by device name against the stand-in provider,
// loaded for real by bare name on the Phar Lap setting.
#include <windows.h>

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "provider_table.h"
#include "pelmora.h"
#include "support/seam_recorder.h"
#include "access/bound_fixture.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

namespace {

// The kind decides what the tests expect: a size query takes no offset, and a write takes its
// value directly, so it has no data pointer that could be null.
enum Kind { Read, Write, Size };

// One row per operation, behind one call signature, so a test can loop over all of them and work
// out its expectations from the row. An operation added to the table is picked up by every test
// that loops over it.
struct AccessOp {
    const char *name;
    StandinFunction function;
    Kind kind;
    int byteCount;  // what the provider must receive; -1 for the size query
    // Calls the operation; reads and the size query pass buffer itself,
    // writes pass the value stored in buffer.
    int (*call)(const char *device, unsigned int offset, void *buffer);
};

// The lambdas capture nothing, which lets them convert to the plain function pointer in the row.
// Those of the writes dereference buffer, so it must be non-null, aligned for the type and filled
// before the call. The one for the size query drops the offset it is given.
const AccessOp kOps[] = {
    {"Pelmora_ReadIntegerByName", StandinPeekBlockByName, Read, 4,
     [](const char *d, unsigned int o, void *b) { return Pelmora_ReadIntegerByName(d, o, static_cast<int *>(b)); }},
    {"Pelmora_ReadShortByName", StandinPeekBlockByName, Read, 2,
     [](const char *d, unsigned int o, void *b) { return Pelmora_ReadShortByName(d, o, static_cast<short *>(b)); }},
    {"Pelmora_ReadByteByName", StandinPeekBlockByName, Read, 1,
     [](const char *d, unsigned int o, void *b) { return Pelmora_ReadByteByName(d, o, static_cast<char *>(b)); }},
    {"Pelmora_ReadFloatByName", StandinPeekBlockByName, Read, 4,
     [](const char *d, unsigned int o, void *b) { return Pelmora_ReadFloatByName(d, o, static_cast<float *>(b)); }},
    {"Pelmora_ReadDoubleByName", StandinPeekBlockByName, Read, 8,
     [](const char *d, unsigned int o, void *b) { return Pelmora_ReadDoubleByName(d, o, static_cast<double *>(b)); }},
    {"Pelmora_WriteIntegerByName", StandinPokeBlockByName, Write, 4,
     [](const char *d, unsigned int o, void *b) { return Pelmora_WriteIntegerByName(d, o, *static_cast<int *>(b)); }},
    {"Pelmora_WriteShortByName", StandinPokeBlockByName, Write, 2,
     [](const char *d, unsigned int o, void *b) { return Pelmora_WriteShortByName(d, o, *static_cast<short *>(b)); }},
    {"Pelmora_WriteByteByName", StandinPokeBlockByName, Write, 1,
     [](const char *d, unsigned int o, void *b) { return Pelmora_WriteByteByName(d, o, *static_cast<char *>(b)); }},
    {"Pelmora_WriteFloatByName", StandinPokeBlockByName, Write, 4,
     [](const char *d, unsigned int o, void *b) { return Pelmora_WriteFloatByName(d, o, *static_cast<float *>(b)); }},
    {"Pelmora_WriteDoubleByName", StandinPokeBlockByName, Write, 8,
     [](const char *d, unsigned int o, void *b) { return Pelmora_WriteDoubleByName(d, o, *static_cast<double *>(b)); }},
    {"Pelmora_SharedMemorySizeByName", StandinMemorySizeByName, Size, -1,
     [](const char *d, unsigned int, void *b) {
         return Pelmora_SharedMemorySizeByName(d, static_cast<unsigned int *>(b));
     }},
};

// Adds nothing to the fixture but a suite name of its own. The inherited SetUp calls Pelmora_Init
// before each test, so a test may leave the library unbound when it ends.
class AccessByName : public BoundToStandin {};

// Runs every operation against every forced provider result. For example, 2 must come back as
// -1004, both 3 and INT_MAX as -1009, while the negative -1008 comes back as it is.
TEST_F(AccessByName, EveryProviderResultIsTranslatedAndTheCallIsPassedOn)
{
    const char name[] = "daq1";
    for (const AccessOp &op : kOps) {
        for (const ProviderResultCase &r : kProviderResults) {
            SCOPED_TRACE(std::string(op.name) + " with provider result " +
                         std::to_string(r.providerResult));
            // Empties the log for each combination, so that the single call expected below can
            // only be the one made here.
            standin_.Reset();
            standin_.ForceResult(r.providerResult);
            // Eight bytes, aligned for double, hold the widest value of the table, and the
            // sentinel fills them exactly.
            alignas(8) unsigned char buffer[8];
            memcpy(buffer, kSentinel, sizeof buffer);
            EXPECT_EQ(op.call(name, 16, buffer), r.status);
            auto calls = standin_.Calls();
            // An assertion that ends the test, since calls[0] must not be touched when nothing was
            // logged.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].function, op.function);
            // The application's own name pointer, not a copy of the text.
            EXPECT_EQ(calls[0].deviceName, name);
            // The 16 handed to op.call never leaves the lambda of the size query, so 0 is expected
            // for it.
            EXPECT_EQ(calls[0].offset, op.kind == Size ? 0u : 16u);
            EXPECT_EQ(calls[0].byteCount, op.byteCount);
            if (op.kind == Write) {
                // The value was passed by value, so the address the provider sees cannot be that
                // of the buffer it was loaded from.
                EXPECT_NE(calls[0].pointer, static_cast<void *>(buffer));
            } else {
                // The application's own pointer, and nothing written to it
                // by the library when the provider wrote nothing.
                EXPECT_EQ(calls[0].pointer, buffer);
                EXPECT_EQ(memcmp(buffer, kSentinel, sizeof buffer), 0);
            }
        }
    }
}

// The library must answer a null name or a null data pointer by itself, leaving the buffer as it
// was.
TEST_F(AccessByName, NullArgumentsMakeNoProviderCall)
{
    alignas(8) unsigned char buffer[8];
    for (const AccessOp &op : kOps) {
        SCOPED_TRACE(op.name);
        standin_.Reset();
        memcpy(buffer, kSentinel, sizeof buffer);
        EXPECT_EQ(op.call(nullptr, 16, buffer), StatusInvalidParameter);
        EXPECT_EQ(memcmp(buffer, kSentinel, sizeof buffer), 0);
        // Writes are left out because their lambdas would dereference the null buffer before the
        // library was even called.
        if (op.kind != Write) {
            EXPECT_EQ(op.call(nullptr, 16, nullptr), StatusInvalidParameter);
            EXPECT_EQ(op.call("daq1", 16, nullptr), StatusInvalidParameter);
        }
        // The log was reset at the start of this operation, so this covers each of the calls
        // above, up to three.
        EXPECT_TRUE(standin_.Calls().empty());
    }
}

// Only a null name is refused by the library; whether a name's text means anything is left to the
// provider.
TEST_F(AccessByName, AnEmptyNameReachesTheProvider)
{
    const char empty[] = "";
    for (const AccessOp &op : kOps) {
        SCOPED_TRACE(op.name);
        standin_.Reset();
        // Zeroed so that the write lambdas have a defined value to load.
        alignas(8) unsigned char buffer[8] = {};
        // The stand-in knows no device of that name: its answer, translated.
        EXPECT_EQ(op.call(empty, 0, buffer), StatusDeviceNotFound);
        auto calls = standin_.Calls();
        ASSERT_EQ(calls.size(), 1u);
        // Compares the addresses, not the text: the provider must get this very array.
        EXPECT_EQ(calls[0].deviceName, empty);
    }
}

// Fakes for the three name-addressed entry points that record what they
// were given and touch none of it.
struct FakeCall {
    int calls = 0;
    const char *name = nullptr;
    int byteCount = 0;
};
// Global because the provider's entry points are plain functions with no context argument through
// which a fake could reach the test.
FakeCall g_fake;
int __cdecl FakeBlock(const char *name, unsigned int, void *, int byteCount)
{
    ++g_fake.calls;
    g_fake.name = name;
    g_fake.byteCount = byteCount;
    // 0 is the provider's success, which the library turns into StatusOk.
    return 0;
}
// A fake of its own because a write's data pointer is const. The pointer is dropped here, as
// FakeBlock ignores it anyway.
int __cdecl FakePoke(const char *name, unsigned int offset, const void *, int byteCount)
{
    return FakeBlock(name, offset, nullptr, byteCount);
}
int __cdecl FakeSize(const char *name, unsigned int *)
{
    // A size query has no byte count; -1 matches the byteCount of its row in kOps, so the test
    // needs no special case.
    return FakeBlock(name, 0, nullptr, -1);
}

TEST_F(AccessByName, TheNameIsNeverReadCopiedOrMeasured)
{
    // A name in a page that cannot be read: any look at its bytes faults.
    void *page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    // Comes before the table is changed, so that leaving here has nothing to restore.
    ASSERT_NE(page, nullptr);
    const char *name = static_cast<const char *>(page);
    using pelmora::g_providerTable;
    // The fakes stand in for the provider because a real one would have to read the name to find
    // the device. The loop holds no assertion that returns early, so the saved entries are put
    // back even after a failed expectation.
    pelmora::ProviderEntryPoints saved = g_providerTable.entry;
    g_providerTable.entry.PeekBlockByName = FakeBlock;
    g_providerTable.entry.PokeBlockByName = FakePoke;
    g_providerTable.entry.MemorySizeByName = FakeSize;
    for (const AccessOp &op : kOps) {
        SCOPED_TRACE(op.name);
        g_fake = FakeCall();
        alignas(8) unsigned char buffer[8] = {};
        EXPECT_EQ(op.call(name, 0, buffer), StatusOk);
        EXPECT_EQ(g_fake.calls, 1);
        // Must stay a comparison of pointers: EXPECT_STREQ would read the page and fault.
        EXPECT_EQ(g_fake.name, name);
        EXPECT_EQ(g_fake.byteCount, op.byteCount);
    }
    g_providerTable.entry = saved;
    // MEM_RELEASE frees the whole reservation and requires a size of 0.
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(AccessByName, ReadIntegerAndReadFloatMakeTheSameCall)
{
    // The provider receives no type: both are a 4-byte block read.
    alignas(8) unsigned char buffer[8] = {};
    // Both reads use one buffer, so the logged pointers can be compared with the same address.
    EXPECT_EQ(Pelmora_ReadIntegerByName("daq2", 64, reinterpret_cast<int *>(buffer)), StatusOk);
    EXPECT_EQ(Pelmora_ReadFloatByName("daq2", 64, reinterpret_cast<float *>(buffer)), StatusOk);
    auto calls = standin_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const StandinCall &call : calls) {
        EXPECT_EQ(call.function, StandinPeekBlockByName);
        EXPECT_STREQ(call.deviceName, "daq2");
        EXPECT_EQ(call.offset, 64u);
        EXPECT_EQ(call.pointer, buffer);
        EXPECT_EQ(call.byteCount, 4);
    }
    EXPECT_EQ(calls[0].deviceName, calls[1].deviceName);
}

TEST_F(AccessByName, EachWriteHandsOverExactlyItsTypesBytes)
{
    // The bytes of the wider values differ from one another, so a shifted or shortened copy shows:
    // this one is 0xF8A432EB, and the short is 0xCFC7.
    const int i = -123456789;
    const short s = -12345;
    const char b = '\x9C';
    const float f = 3.14159274f;
    const double d = -2.718281828459045;
    // The writes run while this array is initialized. A braced list is evaluated from left to
    // right, so the call logged at index k belongs to row k; the statuses are kept and checked in
    // the loop.
    const struct {
        const char *name;
        int status;
        const void *value;
        int width;
    } cases[] = {
        {"int", Pelmora_WriteIntegerByName("daq2", 8, i), &i, 4},
        {"short", Pelmora_WriteShortByName("daq2", 8, s), &s, 2},
        {"char", Pelmora_WriteByteByName("daq2", 8, b), &b, 1},
        {"float", Pelmora_WriteFloatByName("daq2", 8, f), &f, 4},
        {"double", Pelmora_WriteDoubleByName("daq2", 8, d), &d, 8},
    };
    auto calls = standin_.Calls();
    ASSERT_EQ(calls.size(), 5u);
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(cases[k].status, StatusOk);
        EXPECT_EQ(calls[k].function, StandinPokeBlockByName);
        EXPECT_EQ(calls[k].byteCount, cases[k].width);
        EXPECT_EQ(memcmp(calls[k].bytes, cases[k].value, cases[k].width), 0);
        // The provider got the address of a copy, not of the caller's data.
        EXPECT_NE(calls[k].pointer, cases[k].value);
    }
    // A float travels as 4 bytes of float, never as a double.
    double widened = f;
    // calls[3] is the float row. As a float the value is 0x40490FDB, stored DB 0F 49 40; widened
    // to double it is 0x400921FB60000000, whose first four bytes are 00 00 00 60.
    EXPECT_NE(memcmp(calls[3].bytes, &widened, 4), 0);
}

// As by number: the bits pass through integer-typed pointers, so only the
// library could change them.
TEST_F(AccessByName, FloatAndDoubleWritesKeepTheCallersBits)
{
    using FloatBits = int(PELMORA_CALL *)(const char *, unsigned int, uint32_t);
    using DoubleBits = int(PELMORA_CALL *)(const char *, unsigned int, uint64_t);
    // The retyped call works only where the calling convention passes a float and a uint32_t of
    // the same size in the same place, as on the 32-bit x86 stack.
    const auto writeFloat = RetypedFunction<FloatBits>(&Pelmora_WriteFloatByName);
    const auto writeDouble = RetypedFunction<DoubleBits>(&Pelmora_WriteDoubleByName);
    // Device and offset are fixed in the lambdas, leaving the bit pattern as the only thing that
    // varies.
    ExpectBitsKept(standin_, [&](uint32_t bits) { return writeFloat("daq2", 8, bits); },
                   [&](uint64_t bits) { return writeDouble("daq2", 8, bits); });
}

// All values are written before the first is read, so they must not overlap: the int takes bytes 0
// to 3, the short 4 and 5, the char 6, the float 8 to 11 and the double 16 to 23.
TEST_F(AccessByName, ValuesWrittenByNameAreReadBackByNameAndByNumber)
{
    int i = 0, iByNumber = 0;
    short s = 0;
    char b = 0;
    float f = 0;
    double d = 0, dByNumber = 0;
    unsigned int size = 0;
    EXPECT_EQ(Pelmora_WriteIntegerByName("daq3", 0, INT_MIN), StatusOk);
    EXPECT_EQ(Pelmora_WriteShortByName("daq3", 4, SHRT_MIN), StatusOk);
    EXPECT_EQ(Pelmora_WriteByteByName("daq3", 6, 'z'), StatusOk);
    EXPECT_EQ(Pelmora_WriteFloatByName("daq3", 8, 0.1f), StatusOk);
    EXPECT_EQ(Pelmora_WriteDoubleByName("daq3", 16, 1e300), StatusOk);
    EXPECT_EQ(Pelmora_ReadIntegerByName("daq3", 0, &i), StatusOk);
    EXPECT_EQ(Pelmora_ReadShortByName("daq3", 4, &s), StatusOk);
    EXPECT_EQ(Pelmora_ReadByteByName("daq3", 6, &b), StatusOk);
    EXPECT_EQ(Pelmora_ReadFloatByName("daq3", 8, &f), StatusOk);
    EXPECT_EQ(Pelmora_ReadDoubleByName("daq3", 16, &d), StatusOk);
    EXPECT_EQ(Pelmora_SharedMemorySizeByName("daq3", &size), StatusOk);
    EXPECT_EQ(i, INT_MIN);
    EXPECT_EQ(s, SHRT_MIN);
    EXPECT_EQ(b, 'z');
    // Exact equality is right for the floating-point values too, since they are stored and loaded
    // without arithmetic.
    EXPECT_EQ(f, 0.1f);
    EXPECT_EQ(d, 1e300);
    EXPECT_EQ(size, STANDIN_MEMORY_BYTES);
    // The same memory, reached by the device's number.
    EXPECT_EQ(Pelmora_ReadInteger(3, 0, &iByNumber), StatusOk);
    EXPECT_EQ(Pelmora_ReadDouble(3, 16, &dByNumber), StatusOk);
    EXPECT_EQ(iByNumber, INT_MIN);
    EXPECT_EQ(dByNumber, 1e300);
    // The stand-in's own answers come through translated; the largest
    // offset reaches it unchanged.
    EXPECT_EQ(Pelmora_ReadIntegerByName("daq9", 0, &i), StatusDeviceNotFound);
    // Differs from the known "daq1" only in case, so names must match exactly.
    EXPECT_EQ(Pelmora_ReadIntegerByName("DAQ1", 0, &i), StatusDeviceNotFound);
    // Eight bytes from here would end one byte past the memory; the last offset that fits a double
    // is STANDIN_MEMORY_BYTES - 8.
    EXPECT_EQ(Pelmora_ReadDoubleByName("daq1", STANDIN_MEMORY_BYTES - 7, &d), StatusOffsetInvalid);
    standin_.Reset();
    // In 32 bits UINT_MAX + 8 wraps to 7, so a range check that simply added the width would let
    // this write through.
    EXPECT_EQ(Pelmora_WriteDoubleByName("daq1", UINT_MAX, 0.0), StatusOffsetInvalid);
    auto calls = standin_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].offset, UINT_MAX);
}

// Pins the order of the library's checks: null arguments are refused first, and only a call with
// good arguments reports that no provider is bound.
TEST_F(AccessByName, UnboundTableGivesLoadLibraryFailedAfterTheNullTests)
{
    // Shared by the two ways of becoming unbound below; `when` tells them apart in a failure
    // message.
    auto expectUnbound = [&](const char *when) {
        for (const AccessOp &op : kOps) {
            SCOPED_TRACE(std::string(op.name) + " " + when);
            alignas(8) unsigned char buffer[8];
            memcpy(buffer, kSentinel, sizeof buffer);
            EXPECT_EQ(op.call("daq1", 16, buffer), StatusLoadLibraryFailed);
            EXPECT_EQ(memcmp(buffer, kSentinel, sizeof buffer), 0);
            // Still StatusInvalidParameter although nothing is bound, which shows that the null
            // test comes first.
            EXPECT_EQ(op.call(nullptr, 16, buffer), StatusInvalidParameter);
            if (op.kind != Write) {
                EXPECT_EQ(op.call("daq1", 16, nullptr), StatusInvalidParameter);
            }
        }
        EXPECT_TRUE(standin_.Calls().empty());
    };
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    expectUnbound("after Pelmora_Uninit");

    // A failed Pelmora_Init leaves the table unbound as well.
    {
        SeamRecorder failLoads;
        // Only the load step is made to fail, so the status below comes from that step. The
        // recorder's scope ends before the operations are tried again.
        failLoads.shouldFail = [](const SeamCall &c) { return c.function == SeamFunction::Load; };
        EXPECT_EQ(Pelmora_Init(), StatusLoadLibraryFailed);
    }
    expectUnbound("after a failed Pelmora_Init");
}

}  // namespace
