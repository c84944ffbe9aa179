// The 22 access operations against the stand-in provider, loaded for real
// by bare name on the Phar Lap setting: one table over operation and
// addressing (by device number, by device name).
#include <windows.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "access/bound_fixture.h"
#include "pelmora.h"
#include "provider_table.h"
#include "support/seam_recorder.h"
#include "support/standin_client.h"
#include "support/wine_env.h"

namespace {

enum Addressing { ByNumber, ByName };
enum Kind { Read, Write, Size };
enum Type { Integer, Short, Byte, Float, Double, Bytes };

// A device as both addressings name it.
struct Device {
    short number;
    const char *name;
};

// A value of any of the types, with the bytes behind it.
union Value {
    int i;
    short s;
    char b;
    float f;
    double d;
    unsigned int size;
    unsigned char bytes[8];
};

struct AccessOp {
    const char *name;
    Addressing addressing;
    StandinFunction function;
    Kind kind;
    Type type;
    size_t width;   // bytes of the value (size queries: of the size)
    int byteCount;  // what a by-name block call hands the provider; else -1
    // Calls the operation with the device in its addressing; reads and size
    // queries pass buffer itself, writes pass the value stored in buffer.
    int (*call)(const Device &device, unsigned int offset, void *buffer);
};

#define BY_NUMBER(op, kind, type, T, function)                                                 \
    {"Pelmora_" #op, ByNumber, Standin##function, kind, type, sizeof(T), -1,                    \
     [](const Device &d, unsigned int o, void *b) { return OPERATION_##kind(Pelmora_##op, d.number, T); }}
#define BY_NAME(op, kind, type, T, function)                                                   \
    {"Pelmora_" #op "ByName", ByName, Standin##function, kind, type, sizeof(T),                \
     kind == Size ? -1 : int{sizeof(T)},                                                       \
     [](const Device &d, unsigned int o, void *b) { return OPERATION_##kind(Pelmora_##op##ByName, d.name, T); }}
#define OPERATION_Read(f, device, T) f(device, o, static_cast<T *>(b))
#define OPERATION_Write(f, device, T) f(device, o, *static_cast<T *>(b))
#define OPERATION_Size(f, device, T) (static_cast<void>(o), f(device, static_cast<T *>(b)))

const AccessOp kOps[] = {
    BY_NUMBER(ReadInteger, Read, Integer, int, MMDPeekL),
    BY_NUMBER(ReadShort, Read, Short, short, MMDPeekW),
    BY_NUMBER(ReadByte, Read, Byte, char, MMDPeekB),
    BY_NUMBER(ReadFloat, Read, Float, float, MMDPeekFS),
    BY_NUMBER(ReadDouble, Read, Double, double, MMDPeekFD),
    BY_NUMBER(WriteInteger, Write, Integer, int, MMDPokeL),
    BY_NUMBER(WriteShort, Write, Short, short, MMDPokeW),
    BY_NUMBER(WriteByte, Write, Byte, char, MMDPokeB),
    BY_NUMBER(WriteFloat, Write, Float, float, MMDPokeFS),
    BY_NUMBER(WriteDouble, Write, Double, double, MMDPokeFD),
    BY_NUMBER(SharedMemorySize, Size, Bytes, unsigned int, MMDAQNumOfUserDevRegs),
    BY_NAME(ReadInteger, Read, Integer, int, PeekBlockByName),
    BY_NAME(ReadShort, Read, Short, short, PeekBlockByName),
    BY_NAME(ReadByte, Read, Byte, char, PeekBlockByName),
    BY_NAME(ReadFloat, Read, Float, float, PeekBlockByName),
    BY_NAME(ReadDouble, Read, Double, double, PeekBlockByName),
    BY_NAME(WriteInteger, Write, Integer, int, PokeBlockByName),
    BY_NAME(WriteShort, Write, Short, short, PokeBlockByName),
    BY_NAME(WriteByte, Write, Byte, char, PokeBlockByName),
    BY_NAME(WriteFloat, Write, Float, float, PokeBlockByName),
    BY_NAME(WriteDouble, Write, Double, double, PokeBlockByName),
    BY_NAME(SharedMemorySize, Size, Bytes, unsigned int, MemorySizeByName),
};
#undef BY_NUMBER
#undef BY_NAME
#undef OPERATION_Read
#undef OPERATION_Write
#undef OPERATION_Size
static_assert(sizeof kOps / sizeof kOps[0] == 22, "every access operation is in the table");

const char *const kAddressings[] = {"by number", "by name"};

std::string Named(const AccessOp &op, const std::string &what = std::string())
{
    return std::string(op.name) + (what.empty() ? "" : " " + what);
}

// Values of each type that show a wrong width or a conversion: distinct
// bytes throughout (Bytes stands for the size, never written).
Value Sample(Type type)
{
    Value v{};
    switch (type) {
    case Integer: v.i = -123456789; break;
    case Short: v.s = -12345; break;
    case Byte: v.b = '\x9C'; break;
    case Float: v.f = 3.14159274f; break;
    case Double: v.d = -2.718281828459045; break;
    case Bytes: break;
    }
    return v;
}

// Values at the ends of each type's range, for a round trip.
Value Extreme(Type type)
{
    Value v{};
    switch (type) {
    case Integer: v.i = INT_MIN; break;
    case Short: v.s = SHRT_MIN; break;
    case Byte: v.b = 'z'; break;
    case Float: v.f = 0.1f; break;
    case Double: v.d = 1e300; break;
    case Bytes: break;
    }
    return v;
}

const Device kDaq1 = {1, "daq1"};

class Access : public BoundToStandin {};

TEST_F(Access, EveryProviderResultIsTranslatedAndTheCallIsPassedOn)
{
    const char name[] = "daq1";
    const Device device = {1, name};
    for (const AccessOp &op : kOps) {
        for (const ProviderResultCase &r : kProviderResults) {
            SCOPED_TRACE(Named(op, "with provider result " + std::to_string(r.providerResult)));
            standin_.Reset();
            standin_.ForceResult(r.providerResult);
            alignas(8) unsigned char buffer[8];
            memcpy(buffer, kSentinel, sizeof buffer);
            EXPECT_EQ(op.call(device, 16, buffer), r.status);
            auto calls = standin_.Calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].function, op.function);
            if (op.addressing == ByNumber) {
                EXPECT_EQ(calls[0].deviceNumber, 1);
            } else {
                // The application's own name pointer, not a copy of the text.
                EXPECT_EQ(calls[0].deviceName, name);
            }
            EXPECT_EQ(calls[0].offset, op.kind == Size ? 0u : 16u);
            EXPECT_EQ(calls[0].byteCount, op.byteCount);
            if (op.kind == Write) {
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

TEST_F(Access, NullArgumentsMakeNoProviderCall)
{
    const Device noName = {1, nullptr};
    alignas(8) unsigned char buffer[8];
    for (const AccessOp &op : kOps) {
        SCOPED_TRACE(op.name);
        standin_.Reset();
        memcpy(buffer, kSentinel, sizeof buffer);
        if (op.addressing == ByName) {
            EXPECT_EQ(op.call(noName, 16, buffer), StatusInvalidParameter);
            EXPECT_EQ(memcmp(buffer, kSentinel, sizeof buffer), 0);
        }
        if (op.kind != Write) {
            EXPECT_EQ(op.call(kDaq1, 16, nullptr), StatusInvalidParameter);
            if (op.addressing == ByName) {
                EXPECT_EQ(op.call(noName, 16, nullptr), StatusInvalidParameter);
            }
        }
        EXPECT_TRUE(standin_.Calls().empty());
    }
}

TEST_F(Access, WritesByNumberAlwaysReachTheProvider)
{
    // No value, device or offset makes a write refuse on its own.
    for (const AccessOp &op : kOps) {
        if (op.kind != Write || op.addressing != ByNumber)
            continue;
        SCOPED_TRACE(op.name);
        standin_.Reset();
        standin_.ForceResult(0);
        alignas(8) unsigned char zero[8] = {};
        EXPECT_EQ(op.call({SHRT_MIN, nullptr}, UINT_MAX, zero), StatusOk);
        EXPECT_EQ(standin_.Calls().size(), 1u);
    }
}

TEST_F(Access, AnEmptyNameReachesTheProvider)
{
    const char empty[] = "";
    for (const AccessOp &op : kOps) {
        if (op.addressing != ByName)
            continue;
        SCOPED_TRACE(op.name);
        standin_.Reset();
        alignas(8) unsigned char buffer[8] = {};
        // The stand-in knows no device of that name: its answer, translated.
        EXPECT_EQ(op.call({0, empty}, 0, buffer), StatusDeviceNotFound);
        auto calls = standin_.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].deviceName, empty);
    }
}

TEST_F(Access, DeviceNumberWidensWithItsSignAndOffsetPassesUnchanged)
{
    const struct {
        short device;
        int widened;
        unsigned int offset;
    } cases[] = {{-1, -1, UINT_MAX}, {SHRT_MIN, -32768, 0x80000000u}, {SHRT_MAX, 32767, 0}};
    for (const AccessOp &op : kOps) {
        if (op.addressing != ByNumber)
            continue;
        for (const auto &c : cases) {
            SCOPED_TRACE(Named(op, "device " + std::to_string(c.device)));
            standin_.Reset();
            standin_.ForceResult(0);
            alignas(8) unsigned char buffer[8] = {};
            op.call({c.device, nullptr}, c.offset, buffer);
            auto calls = standin_.Calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].deviceNumber, c.widened);
            if (op.kind != Size) {
                EXPECT_EQ(calls[0].offset, c.offset);
            }
        }
    }
}

// Fakes for the three name-addressed entry points that record what they
// were given and touch none of it.
struct FakeCall {
    int calls = 0;
    const char *name = nullptr;
    int byteCount = 0;
};
FakeCall g_fake;
int __cdecl FakeBlock(const char *name, unsigned int, void *, int byteCount)
{
    ++g_fake.calls;
    g_fake.name = name;
    g_fake.byteCount = byteCount;
    return 0;
}
int __cdecl FakePoke(const char *name, unsigned int offset, const void *, int byteCount)
{
    return FakeBlock(name, offset, nullptr, byteCount);
}
int __cdecl FakeSize(const char *name, unsigned int *)
{
    return FakeBlock(name, 0, nullptr, -1);
}

TEST_F(Access, TheNameIsNeverReadCopiedOrMeasured)
{
    // A name in a page that cannot be read: any look at its bytes faults.
    void *page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    const char *name = static_cast<const char *>(page);
    using pelmora::g_providerTable;
    pelmora::ProviderEntryPoints saved = g_providerTable.entry;
    g_providerTable.entry.PeekBlockByName = FakeBlock;
    g_providerTable.entry.PokeBlockByName = FakePoke;
    g_providerTable.entry.MemorySizeByName = FakeSize;
    for (const AccessOp &op : kOps) {
        if (op.addressing != ByName)
            continue;
        SCOPED_TRACE(op.name);
        g_fake = FakeCall();
        alignas(8) unsigned char buffer[8] = {};
        EXPECT_EQ(op.call({0, name}, 0, buffer), StatusOk);
        EXPECT_EQ(g_fake.calls, 1);
        EXPECT_EQ(g_fake.name, name);
        EXPECT_EQ(g_fake.byteCount, op.byteCount);
    }
    g_providerTable.entry = saved;
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(Access, ReadIntegerAndReadFloatByNameMakeTheSameCall)
{
    // The provider receives no type: both are a 4-byte block read.
    alignas(8) unsigned char buffer[8] = {};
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

TEST_F(Access, EachWriteHandsOverExactlyItsTypesBytes)
{
    const Device daq2 = {2, "daq2"};
    for (const AccessOp &op : kOps) {
        if (op.kind != Write)
            continue;
        SCOPED_TRACE(op.name);
        standin_.Reset();
        Value value = Sample(op.type);
        EXPECT_EQ(op.call(daq2, 8, &value), StatusOk);
        auto calls = standin_.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].function, op.function);
        EXPECT_EQ(calls[0].byteCount, op.byteCount);
        EXPECT_EQ(memcmp(calls[0].bytes, value.bytes, op.width), 0);
        // The provider got the address of a copy, not of the caller's data.
        EXPECT_NE(calls[0].pointer, static_cast<void *>(&value));
        if (op.type == Float) {
            // A float travels as 4 bytes of float, never as a double.
            double widened = value.f;
            EXPECT_NE(memcmp(calls[0].bytes, &widened, 4), 0);
        }
    }
}

// The same function through a pointer of another type (by way of void (*)(),
// the type a cast between function pointers is meant to pass through).
template <typename To, typename From>
To RetypedFunction(From function)
{
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(function));
}

// Signalling NaNs (an x87 load sets their quiet bit) and the smallest
// denormal reach the provider unchanged. The calls go through
// integer-typed pointers, so this program never loads the values into the
// FPU: a change to the bits could only be the library's.
TEST_F(Access, FloatAndDoubleWritesKeepTheCallersBits)
{
    using FloatBits = int(PELMORA_CALL *)(short, unsigned int, uint32_t);
    using DoubleBits = int(PELMORA_CALL *)(short, unsigned int, uint64_t);
    using FloatBitsByName = int(PELMORA_CALL *)(const char *, unsigned int, uint32_t);
    using DoubleBitsByName = int(PELMORA_CALL *)(const char *, unsigned int, uint64_t);
    const auto writeFloat = RetypedFunction<FloatBits>(&Pelmora_WriteFloat);
    const auto writeDouble = RetypedFunction<DoubleBits>(&Pelmora_WriteDouble);
    const auto writeFloatByName = RetypedFunction<FloatBitsByName>(&Pelmora_WriteFloatByName);
    const auto writeDoubleByName = RetypedFunction<DoubleBitsByName>(&Pelmora_WriteDoubleByName);
    const struct {
        const char *name;
        size_t width;
        std::function<int(uint64_t)> write;
    } writes[] = {
        {"Pelmora_WriteFloat", 4, [&](uint64_t bits) { return writeFloat(2, 8, static_cast<uint32_t>(bits)); }},
        {"Pelmora_WriteFloatByName", 4, [&](uint64_t bits) { return writeFloatByName("daq2", 8, static_cast<uint32_t>(bits)); }},
        {"Pelmora_WriteDouble", 8, [&](uint64_t bits) { return writeDouble(2, 8, bits); }},
        {"Pelmora_WriteDoubleByName", 8, [&](uint64_t bits) { return writeDoubleByName("daq2", 8, bits); }},
    };
    const uint64_t floatBits[] = {0x7f800001u, 0xffbfffffu, 0x7fa00000u, 0x00000001u};
    const uint64_t doubleBits[] = {0x7ff0000000000001ull, 0xfff7ffffffffffffull,
                                   0x7ff4000000000000ull, 0x0000000000000001ull};
    for (const auto &w : writes) {
        const uint64_t *patterns = w.width == 4 ? floatBits : doubleBits;
        for (size_t k = 0; k < 4; ++k) {
            const uint64_t bits = patterns[k];
            SCOPED_TRACE(testing::Message() << w.name << " of the bits 0x" << std::hex << bits);
            standin_.Reset();
            EXPECT_EQ(w.write(bits), StatusOk);
            auto calls = standin_.Calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(memcmp(calls[0].bytes, &bits, w.width), 0);  // little-endian: the low bytes
        }
    }
}

// Each type at an offset of its own, written and read back in the same
// addressing, with the memory's size.
TEST_F(Access, ValuesWrittenAreReadBack)
{
    const unsigned int offsets[] = {0, 4, 6, 8, 16};  // by Type
    for (Addressing addressing : {ByNumber, ByName}) {
        SCOPED_TRACE(kAddressings[addressing]);
        const Device daq3 = {3, "daq3"};
        for (const AccessOp &op : kOps) {
            if (op.addressing != addressing || op.kind != Write)
                continue;
            Value value = Extreme(op.type);
            EXPECT_EQ(op.call(daq3, offsets[op.type], &value), StatusOk) << op.name;
        }
        for (const AccessOp &op : kOps) {
            if (op.addressing != addressing || op.kind == Write)
                continue;
            Value read{};
            EXPECT_EQ(op.call(daq3, op.kind == Size ? 0 : offsets[op.type], &read), StatusOk)
                << op.name;
            if (op.kind == Size) {
                EXPECT_EQ(read.size, STANDIN_MEMORY_BYTES) << op.name;
            } else {
                const Value written = Extreme(op.type);
                EXPECT_EQ(memcmp(read.bytes, written.bytes, op.width), 0) << op.name;
            }
        }
    }
}

TEST_F(Access, TheStandinsOwnAnswersComeThroughTranslated)
{
    int i = 0, iByNumber = 0;
    double d = 0, dByNumber = 0;
    // Written by name, the same memory is reached by the device's number.
    EXPECT_EQ(Pelmora_WriteIntegerByName("daq3", 0, INT_MIN), StatusOk);
    EXPECT_EQ(Pelmora_WriteDoubleByName("daq3", 16, 1e300), StatusOk);
    EXPECT_EQ(Pelmora_ReadInteger(3, 0, &iByNumber), StatusOk);
    EXPECT_EQ(Pelmora_ReadDouble(3, 16, &dByNumber), StatusOk);
    EXPECT_EQ(iByNumber, INT_MIN);
    EXPECT_EQ(dByNumber, 1e300);

    EXPECT_EQ(Pelmora_ReadInteger(STANDIN_DEVICE_COUNT, 0, &i), StatusDeviceNotFound);
    EXPECT_EQ(Pelmora_ReadInteger(1, STANDIN_MEMORY_BYTES - 3, &i), StatusOffsetInvalid);
    EXPECT_EQ(Pelmora_ReadIntegerByName("daq9", 0, &i), StatusDeviceNotFound);
    EXPECT_EQ(Pelmora_ReadIntegerByName("DAQ1", 0, &i), StatusDeviceNotFound);
    EXPECT_EQ(Pelmora_ReadDoubleByName("daq1", STANDIN_MEMORY_BYTES - 7, &d), StatusOffsetInvalid);
    // The largest offset reaches the provider unchanged.
    standin_.Reset();
    EXPECT_EQ(Pelmora_WriteDoubleByName("daq1", UINT_MAX, 0.0), StatusOffsetInvalid);
    auto calls = standin_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].offset, UINT_MAX);
}

TEST_F(Access, UnboundTableGivesLoadLibraryFailedAfterTheNullTests)
{
    const Device noName = {1, nullptr};
    auto expectUnbound = [&](const char *when) {
        for (const AccessOp &op : kOps) {
            SCOPED_TRACE(Named(op, when));
            alignas(8) unsigned char buffer[8];
            memcpy(buffer, kSentinel, sizeof buffer);
            EXPECT_EQ(op.call(kDaq1, 16, buffer), StatusLoadLibraryFailed);
            EXPECT_EQ(memcmp(buffer, kSentinel, sizeof buffer), 0);
            if (op.addressing == ByName) {
                EXPECT_EQ(op.call(noName, 16, buffer), StatusInvalidParameter);
            }
            if (op.kind != Write) {
                EXPECT_EQ(op.call(kDaq1, 16, nullptr), StatusInvalidParameter);
            }
        }
        EXPECT_TRUE(standin_.Calls().empty());
    };
    ASSERT_EQ(Pelmora_Uninit(), StatusOk);
    expectUnbound("after Pelmora_Uninit");

    // A failed Pelmora_Init leaves the table unbound as well.
    {
        SeamRecorder failLoads;
        failLoads.shouldFail = [](const SeamCall &c) { return c.function == SeamFunction::Load; };
        EXPECT_EQ(Pelmora_Init(), StatusLoadLibraryFailed);
    }
    expectUnbound("after a failed Pelmora_Init");
}

}  // namespace
