// pelmora.hpp as an application uses it: linked with the import library,
// pelmora.dll beside the program, the simulator found by the library's own
// bare-name search on the Phar Lap setting, with two devices of a config in
// a scratch folder. The same source is built with each compiler and
// standard the SDK supports, and for the 64-bit library, whose helper loads
// the simulator (see CMakeLists.txt and x64/CMakeLists.txt).
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora.hpp"

// Every allocation of the program counted, for the test that reads and
// writes allocate nothing.
static int g_allocations;

void *operator new(std::size_t size)
{
    ++g_allocations;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// GCC 12 takes the free() of a pointer from the replaced operator new for a
// mismatch; both are this program's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

constexpr std::uint32_t kDaq0Size = 4096;
constexpr std::uint32_t kDaq1Size = 256;

#ifndef PELMORA_TEST_SIM_FOLDER
std::string ProgramFolder()
{
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of('\\'));
}
#endif

void SetVariable(const char *name, const char *value) { SetEnvironmentVariableA(name, value); }

// A scratch folder with the simulator's config and its devices' memory:
// device 0 "daq0" of 4096 bytes and device 1 "daq1" of 256.
class SimulatorRig {
public:
    SimulatorRig()
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        folder_ = std::string(temp) + "pelmora-bindings-" + std::to_string(GetCurrentProcessId()) +
                  "-" + std::to_string(GetTickCount());
        CreateDirectoryA(folder_.c_str(), nullptr);
        const std::string config = folder_ + "\\sim.ini";
        const std::string text = "0 daq0 4096\n1 daq1 0x100\ndata-folder memory\n";
        HANDLE file = CreateFileA(config.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(file);
        SetVariable("PELMORA_SIM_CONFIG", config.c_str());
        SetVariable("LOCALAPPDATA", folder_.c_str());
        SetVariable("OS", "PharLap");
        UseSimulator(true);
    }
    ~SimulatorRig()
    {
        UseSimulator(true);
        SetVariable("OS", nullptr);
        SHFILEOPSTRUCTA remove{};
        std::string from = folder_ + '\0';
        remove.wFunc = FO_DELETE;
        remove.pFrom = from.c_str();
        remove.fFlags = FOF_NO_UI;
        SHFileOperationA(&remove);
    }
    // The simulator's folder where the library's bare-name search looks, or
    // the scratch folder, where no provider is to be found. In process that
    // is the DLL search directory; the 64-bit library's helper, a process of
    // its own that each Pelmora_Init starts, searches the current folder it
    // inherits.
    void UseSimulator(bool on) const
    {
#ifdef PELMORA_TEST_SIM_FOLDER
        const std::string sim = PELMORA_TEST_SIM_FOLDER;
#else
        const std::string sim = ProgramFolder() + "\\..\\sim";
#endif
#ifdef _WIN64
        SetCurrentDirectoryA(on ? sim.c_str() : folder_.c_str());
#else
        SetDllDirectoryA(on ? sim.c_str() : folder_.c_str());
#endif
    }

private:
    std::string folder_;
};

SimulatorRig *g_rig;

class Environment : public ::testing::Environment {
public:
    void SetUp() override { g_rig = new SimulatorRig; }
    void TearDown() override { delete g_rig; }
};
const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

template <class T>
bool SameBits(T a, T b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The values each type's round trip takes: its limits and the values whose
// bits a narrowing or a conversion through another type would change.
template <class T>
std::vector<T> Values();
template <>
std::vector<std::uint8_t> Values()
{
    return {0, 1, 0x7F, 0x80, 0xC8, 0xFF};
}
template <>
std::vector<std::int16_t> Values()
{
    return {0, -1, 0x1234, std::numeric_limits<std::int16_t>::min(),
            std::numeric_limits<std::int16_t>::max()};
}
template <>
std::vector<std::int32_t> Values()
{
    return {0, -1, 0x12345678, std::numeric_limits<std::int32_t>::min(),
            std::numeric_limits<std::int32_t>::max()};
}
template <>
std::vector<float> Values()
{
    return {0.0f, -0.0f, 0.1f, -3.4e38f, std::numeric_limits<float>::denorm_min(),
            std::numeric_limits<float>::infinity()};
}
template <>
std::vector<double> Values()
{
    return {0.0, -0.0, 0.1, 1e308, std::numeric_limits<double>::denorm_min(),
            -std::numeric_limits<double>::infinity()};
}

class CppHeader : public ::testing::Test {
protected:
    pelmora::library lib_;
};

template <class T>
class RoundTrip : public CppHeader {};
using ValueTypes = ::testing::Types<std::uint8_t, std::int16_t, std::int32_t, float, double>;
TYPED_TEST_SUITE(RoundTrip, ValueTypes);

// Every value of the type, written by number and read by name and the
// other way round, throwing and error-code forms alike, at the last offset
// that holds the type in daq1.
TYPED_TEST(RoundTrip, ByNumberAndByName)
{
    using T = TypeParam;
    const std::uint32_t offset = kDaq1Size - sizeof(T);
    const pelmora::device number{1};
    const pelmora::device name{"daq1"};
    for (T value : Values<T>()) {
        SCOPED_TRACE(testing::Message() << "value " << +value);
        number.write<T>(offset, value);
        EXPECT_TRUE(SameBits(name.read<T>(offset), value));
        std::error_code ec = pelmora::status::device_not_found;
        name.write<T>(offset, value, ec);
        EXPECT_EQ(ec, pelmora::status::ok);
        ec = pelmora::status::device_not_found;
        EXPECT_TRUE(SameBits(number.read<T>(offset, ec), value));
        EXPECT_EQ(ec, pelmora::status::ok);
        EXPECT_FALSE(ec);
    }
    // A NaN's payload arrives as well.
    if constexpr (std::is_floating_point_v<T>) {
        const T nan = std::numeric_limits<T>::quiet_NaN();
        number.write(offset, nan);
        EXPECT_TRUE(SameBits(name.read<T>(offset), nan));
    }
}

// The C++ values reach the device in the C functions' widths and bits: a
// write touches only its own bytes, and the C read of the same offset sees
// the same value; by number and by name alike.
TEST_F(CppHeader, WritesHaveTheCFunctionsWidths)
{
    for (const pelmora::device &daq : {pelmora::device{0}, pelmora::device{"daq0"}}) {
        SCOPED_TRACE(daq.by_name() ? "by name" : "by number");
        auto fill = [] {
            for (unsigned int offset = 0; offset < 16; offset += 4)
                ASSERT_EQ(Pelmora_WriteInteger(0, offset, -1), 0);
        };
        fill();
        daq.write<std::uint8_t>(1, 0xC8);
        char byte = 0;
        ASSERT_EQ(Pelmora_ReadByte(0, 1, &byte), 0);
        EXPECT_EQ(byte, static_cast<char>(0xC8));
        int whole = 0;
        ASSERT_EQ(Pelmora_ReadInteger(0, 0, &whole), 0);
        EXPECT_EQ(static_cast<unsigned int>(whole), 0xFFFFC8FFu);

        fill();
        daq.write<std::int16_t>(4, 0x1234);
        ASSERT_EQ(Pelmora_ReadInteger(0, 4, &whole), 0);
        EXPECT_EQ(static_cast<unsigned int>(whole), 0xFFFF1234u);

        fill();
        daq.write<float>(8, 1.5f);
        float single = 0;
        ASSERT_EQ(Pelmora_ReadFloat(0, 8, &single), 0);
        EXPECT_EQ(single, 1.5f);
        ASSERT_EQ(Pelmora_ReadInteger(0, 12, &whole), 0);
        EXPECT_EQ(whole, -1);

        fill();
        daq.write<double>(0, -2.25);
        double real = 0;
        ASSERT_EQ(Pelmora_ReadDouble(0, 0, &real), 0);
        EXPECT_EQ(real, -2.25);
        ASSERT_EQ(Pelmora_ReadInteger(0, 8, &whole), 0);
        EXPECT_EQ(whole, -1);

        ASSERT_EQ(Pelmora_WriteInteger(0, 12, 0x0BADF00D), 0);
        EXPECT_EQ(daq.read<std::int32_t>(12), 0x0BADF00D);
        EXPECT_EQ(daq.read<std::int16_t>(12), static_cast<std::int16_t>(0xF00D));
        EXPECT_EQ(daq.read<std::uint8_t>(15), 0x0B);
    }
}

// A read, a write and a size query allocate nothing, by number and by
// name, on success and through the std::error_code overloads on failure
// (only a thrown error makes its message).
TEST_F(CppHeader, AccessAllocatesNothing)
{
    const pelmora::device number{1};
    const pelmora::device name{"daq1-but-longer-than-any-short-string"};
    const pelmora::device daq1{"daq1"};
    std::error_code ec;
    const int before = g_allocations;
    number.write<double>(8, 1.25);
    double sum = daq1.read<double>(8) + number.read<std::int32_t>(8);
    daq1.write<std::uint8_t>(0, 7, ec);
    sum += number.read<std::int16_t>(kDaq1Size, ec) + daq1.read<float>(kDaq1Size, ec);
    sum += name.read<std::int32_t>(0, ec);
    sum += name.size(ec) + daq1.size();
    name.write<float>(0, 1.0f, ec);
    EXPECT_EQ(g_allocations, before);
    EXPECT_EQ(ec, pelmora::status::device_not_found);
    EXPECT_NE(sum, 0.0);
}

TEST_F(CppHeader, SizeByNumberAndByName)
{
    EXPECT_EQ(pelmora::device{0}.size(), kDaq0Size);
    EXPECT_EQ(pelmora::device{"daq1"}.size(), kDaq1Size);
    std::error_code ec = pelmora::status::device_not_found;
    EXPECT_EQ(pelmora::device{"daq0"}.size(ec), kDaq0Size);
    EXPECT_EQ(ec, pelmora::status::ok);
}

// Each status an access can return, from each operation, as pelmora::error
// and through the std::error_code overloads, which must not throw and must
// give T{} (or 0 bytes), not what the failed call left.
struct ErrorCase {
    const char *what;
    pelmora::device device;
    std::uint32_t offset;
    pelmora::status expected;
};

std::vector<ErrorCase> ErrorCases()
{
    return {
        {"no device 9", pelmora::device{9}, 0, pelmora::status::device_not_found},
        {"no device \"nosuch\"", pelmora::device{"nosuch"}, 0, pelmora::status::device_not_found},
        {"an empty name", pelmora::device{""}, 0, pelmora::status::device_not_found},
        {"daq1 past its end", pelmora::device{1}, kDaq1Size, pelmora::status::offset_invalid},
        {"daq0 at the last offset", pelmora::device{"daq0"}, 0xFFFFFFF0u,
         pelmora::status::offset_invalid},
    };
}

template <class Call>
void ExpectThrown(const char *call, Call &&make, pelmora::status expected)
{
    SCOPED_TRACE(call);
    const int value = static_cast<int>(expected);
    try {
        make();
        ADD_FAILURE() << "no exception";
    } catch (const pelmora::error &e) {
        EXPECT_EQ(e.code().value(), value);
        EXPECT_EQ(&e.code().category(), &pelmora::category());
        EXPECT_EQ(e.code(), expected);
        EXPECT_STREQ(e.what(), Pelmora_GetErrorString(value));
        const std::system_error &base = e;
        EXPECT_EQ(base.code().message(), Pelmora_GetErrorString(value));
    }
}

TEST_F(CppHeader, ErrorsAsExceptions)
{
    for (const ErrorCase &c : ErrorCases()) {
        SCOPED_TRACE(c.what);
        const pelmora::device &d = c.device;
        ExpectThrown("read<uint8_t>", [&] { (void)d.read<std::uint8_t>(c.offset); }, c.expected);
        ExpectThrown("read<int16_t>", [&] { (void)d.read<std::int16_t>(c.offset); }, c.expected);
        ExpectThrown("read<int32_t>", [&] { (void)d.read<std::int32_t>(c.offset); }, c.expected);
        ExpectThrown("read<float>", [&] { (void)d.read<float>(c.offset); }, c.expected);
        ExpectThrown("read<double>", [&] { (void)d.read<double>(c.offset); }, c.expected);
        ExpectThrown("write<uint8_t>", [&] { d.write<std::uint8_t>(c.offset, 1); }, c.expected);
        ExpectThrown("write<int16_t>", [&] { d.write<std::int16_t>(c.offset, 1); }, c.expected);
        ExpectThrown("write<int32_t>", [&] { d.write<std::int32_t>(c.offset, 1); }, c.expected);
        ExpectThrown("write<float>", [&] { d.write<float>(c.offset, 1); }, c.expected);
        ExpectThrown("write<double>", [&] { d.write<double>(c.offset, 1); }, c.expected);
        if (c.expected == pelmora::status::device_not_found)
            ExpectThrown("size", [&] { (void)d.size(); }, c.expected);
    }
}

template <class T>
void ExpectCode(const pelmora::device &d, std::uint32_t offset, pelmora::status expected)
{
    static_assert(noexcept(d.read<T>(offset, std::declval<std::error_code &>())));
    static_assert(noexcept(d.write<T>(offset, T{}, std::declval<std::error_code &>())));
    std::error_code ec;
    EXPECT_TRUE(SameBits(d.read<T>(offset, ec), T{}));
    EXPECT_EQ(ec, expected);
    EXPECT_EQ(ec.value(), static_cast<int>(expected));
    EXPECT_EQ(ec.message(), Pelmora_GetErrorString(static_cast<int>(expected)));
    ec.clear();
    d.write<T>(offset, T{1}, ec);
    EXPECT_EQ(ec, expected);
}

TEST_F(CppHeader, ErrorsAsCodes)
{
    for (const ErrorCase &c : ErrorCases()) {
        SCOPED_TRACE(c.what);
        ExpectCode<std::uint8_t>(c.device, c.offset, c.expected);
        ExpectCode<std::int16_t>(c.device, c.offset, c.expected);
        ExpectCode<std::int32_t>(c.device, c.offset, c.expected);
        ExpectCode<float>(c.device, c.offset, c.expected);
        ExpectCode<double>(c.device, c.offset, c.expected);
        if (c.expected == pelmora::status::device_not_found) {
            std::error_code ec;
            EXPECT_EQ(c.device.size(ec), 0u);
            EXPECT_EQ(ec, c.expected);
            // Compares equal to the portable condition as well.
            EXPECT_EQ(ec, std::errc::no_such_device);
        }
    }
    // A code that held an error holds ok after a call that succeeds.
    std::error_code ec = pelmora::status::offset_invalid;
    (void)pelmora::device{0}.read<std::int32_t>(0, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(ec, pelmora::status::ok);
}

TEST_F(CppHeader, DevicesRefusedWhenMade)
{
    EXPECT_THROW(pelmora::device{40000}, std::out_of_range);
    EXPECT_THROW(pelmora::device{-32769}, std::out_of_range);
    EXPECT_EQ(pelmora::device{-32768}.number(), -32768);
    EXPECT_EQ(pelmora::device{32767}.number(), 32767);
    const char *none = nullptr;
    ExpectThrown("a null name", [&] { pelmora::device{none}; }, pelmora::status::invalid_parameter);
    // "daq0" followed by a NUL would reach the library as "daq0".
    ExpectThrown("a name with a NUL",
                 [&] { pelmora::device{std::string_view("daq0\0x", 6)}; },
                 pelmora::status::invalid_parameter);
    // The device keeps its own copy of the name.
    std::string name = "daq0";
    const pelmora::device daq{name};
    name = "nosuch";
    EXPECT_EQ(daq.size(), kDaq0Size);
}

// The shape of the header's own example, line for line.
TEST_F(CppHeader, TheHeadersExample)
{
    pelmora::device daq{"daq0"};
    daq.write<std::int32_t>(0x10, 42);
    std::int32_t v = daq.read<std::int32_t>(0x10);
    EXPECT_EQ(v, 42);
    std::uint32_t bytes = daq.size();
    EXPECT_EQ(bytes, kDaq0Size);
    std::error_code ec;
    double d = daq.read<double>(0xFFFFFFF0, ec);
    EXPECT_EQ(d, 0.0);
    bool caught = false;
    try {
        (void)pelmora::device{"nosuch"}.read<float>(0);
    } catch (const pelmora::error &e) {
        caught = e.code().value() == -1005 && std::string(e.what()) == "Device not found.";
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(ec == pelmora::status::offset_invalid);
    EXPECT_EQ(pelmora::device{0}.read<std::int32_t>(0x10), 42);
}

// The library object: Init on construction, Uninit when it goes, nothing
// after a failed Init. Without a library, or after it, an access gets the
// library's load_library_failed.
TEST(CppHeaderLibrary, InitAndUninit)
{
    const pelmora::device daq{0};
    std::error_code ec;
    (void)daq.read<std::int32_t>(0, ec);
    EXPECT_EQ(ec, pelmora::status::load_library_failed);
    {
        pelmora::library lib;
        EXPECT_TRUE(lib.bound());
        (void)daq.read<std::int32_t>(0, ec);
        EXPECT_EQ(ec, pelmora::status::ok);
    }
    (void)daq.read<std::int32_t>(0, ec);
    EXPECT_EQ(ec, pelmora::status::load_library_failed);

    // No provider on the search path: the constructor throws Init's status,
    // the std::error_code form stores it, and neither leaves one bound.
    g_rig->UseSimulator(false);
    ExpectThrown("library()", [] { pelmora::library lib; }, pelmora::status::load_library_failed);
    {
        ec.clear();
        pelmora::library lib{ec};
        EXPECT_EQ(ec, pelmora::status::load_library_failed);
        EXPECT_FALSE(lib.bound());
    }
    g_rig->UseSimulator(true);
    {
        pelmora::library lib{ec};
        EXPECT_EQ(ec, pelmora::status::ok);
        EXPECT_TRUE(lib.bound());
        EXPECT_EQ(daq.size(), kDaq0Size);
    }
    (void)daq.size(ec);
    EXPECT_EQ(ec, pelmora::status::load_library_failed);

    static_assert(!std::is_copy_constructible_v<pelmora::library>);
    static_assert(!std::is_copy_assignable_v<pelmora::library>);
    static_assert(!std::is_move_constructible_v<pelmora::library>);
}

// The category's messages are the library's, for every code it names and
// for a provider's own negative code; the names are the header's codes.
TEST(CppHeaderCategory, MessagesAndNames)
{
    const struct {
        pelmora::status status;
        int value;
    } names[] = {
        {pelmora::status::ok, 0},
        {pelmora::status::runtime_not_registered, -1000},
        {pelmora::status::provider_file_not_found, -1001},
        {pelmora::status::load_library_failed, -1002},
        {pelmora::status::entry_point_missing, -1003},
        {pelmora::status::offset_invalid, -1004},
        {pelmora::status::device_not_found, -1005},
        {pelmora::status::out_of_memory, -1006},
        {pelmora::status::registry_read_error, -1007},
        {pelmora::status::invalid_parameter, -1008},
        {pelmora::status::provider_unknown_error, -1009},
    };
    for (const auto &n : names) {
        const std::error_code ec = n.status;
        EXPECT_EQ(ec.value(), n.value);
        EXPECT_EQ(ec.message(), Pelmora_GetErrorString(n.value));
        const pelmora::error e{n.status};
        EXPECT_STREQ(e.what(), Pelmora_GetErrorString(n.value));
    }
    EXPECT_STREQ(pelmora::category().name(), "pelmora");
    EXPECT_EQ(pelmora::category().message(-7), Pelmora_GetErrorString(-7));
    EXPECT_EQ(std::error_code(pelmora::status::out_of_memory), std::errc::not_enough_memory);
    EXPECT_EQ(std::error_code(pelmora::status::invalid_parameter), std::errc::invalid_argument);
    EXPECT_NE(std::error_code(pelmora::status::offset_invalid), std::errc::invalid_argument);
}

} // namespace
