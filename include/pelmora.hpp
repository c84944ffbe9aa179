/*
 * pelmora.hpp - the C++17 interface of pelmora.dll, header-only, over the
 * functions of pelmora.h: every call below is one call of the C function of
 * the same operation, with no behaviour of its own beyond the choice of
 * function and the translation of its status.
 *
 *   #include <pelmora.hpp>
 *   pelmora::library lib;                          // Pelmora_Init; throws pelmora::error
 *   pelmora::device daq{"daq0"};                   // or pelmora::device{0}, by number
 *   daq.write<std::int32_t>(0x10, 42);
 *   std::int32_t v = daq.read<std::int32_t>(0x10);
 *   std::uint32_t bytes = daq.size();
 *   std::error_code ec;
 *   double d = daq.read<double>(0xFFFFFFF0, ec);   // no throw: ec holds the status
 *   if (ec == pelmora::status::offset_invalid) {}
 *
 * Values are std::uint8_t, std::int16_t, std::int32_t, float and double, the
 * widths of the C functions' char, short, int, float and double; any other
 * type is refused when the program is compiled. A read or write allocates
 * nothing and costs what the C call costs; its std::error_code overload
 * never throws.
 *
 * Errors: a status other than 0 is thrown as pelmora::error, a
 * std::system_error whose code() holds the status (its value() the number,
 * such as -1005) in pelmora::category(), and whose what() is the library's
 * message (Pelmora_GetErrorString). The overloads that take a
 * std::error_code& store the status there instead: 0 in pelmora::category()
 * on success, so that ec == pelmora::status::ok then holds too. A status
 * that is a provider's own negative result keeps its value.
 *
 * Each module (the program, or a DLL of its own) that includes this header
 * has its own pelmora::category() object; compare codes made in another
 * module by value().
 */
#pragma once
#ifndef PELMORA_HPP
#define PELMORA_HPP

#if !(__cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#  error "pelmora.hpp needs C++17 or later; C programs include pelmora.h"
#endif

#include "pelmora.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace pelmora {

/* The status codes of pelmora.h. A provider's own negative results share
 * this value space and have no name here. */
enum class status : int {
    ok = StatusOk,
    runtime_not_registered = StatusRuntimeNotRegistered,
    provider_file_not_found = StatusProviderFileNotFound,
    load_library_failed = StatusLoadLibraryFailed,
    entry_point_missing = StatusEntryPointMissing,
    offset_invalid = StatusOffsetInvalid,
    device_not_found = StatusDeviceNotFound,
    out_of_memory = StatusOutOfMemory,
    registry_read_error = StatusRegistryReadError,
    invalid_parameter = StatusInvalidParameter,
    provider_unknown_error = StatusProviderUnknownError
};

namespace detail {

class category_impl final : public std::error_category {
public:
    const char *name() const noexcept override { return "pelmora"; }

    /* The library's own text; it needs no Pelmora_Init. */
    std::string message(int value) const override { return Pelmora_GetErrorString(value); }

    /* The statuses that have a portable meaning compare equal to it as
     * well: ec == std::errc::not_enough_memory for out_of_memory. */
    std::error_condition default_error_condition(int value) const noexcept override
    {
        switch (value) {
        case StatusOutOfMemory:
            return std::make_error_condition(std::errc::not_enough_memory);
        case StatusInvalidParameter:
            return std::make_error_condition(std::errc::invalid_argument);
        case StatusDeviceNotFound:
            return std::make_error_condition(std::errc::no_such_device);
        default:
            return std::error_condition(value, *this);
        }
    }
};

} // namespace detail

/* The category of every status the library returns. */
inline const std::error_category &category() noexcept
{
    static const detail::category_impl instance;
    return instance;
}

inline std::error_code make_error_code(status value) noexcept
{
    return std::error_code(static_cast<int>(value), category());
}

/* A status other than 0, thrown: code() is the status, what() its message. */
class error : public std::system_error {
public:
    explicit error(std::error_code code) : std::system_error(code) {}
    explicit error(int code) : error(std::error_code(code, category())) {}
    explicit error(status code) : error(make_error_code(code)) {}
};

namespace detail {

/* Out of line from the callers' point of view: the success path of a read
 * is the call and one test. */
[[noreturn]] inline void raise(int code) { throw error(code); }

template <class T>
inline constexpr bool is_value_type =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, float> || std::is_same_v<T, double>;

} // namespace detail

/* Pelmora_Init on construction, Pelmora_Uninit on destruction.
 *
 * The library does not count: Pelmora_Init returns at once while a
 * provider is bound, and the first Pelmora_Uninit unloads it for every
 * caller. Make one pelmora::library per process, for as long as any thread
 * may call (in main(), or an object that outlives every device's use), and
 * let no other code call Pelmora_Init or Pelmora_Uninit meanwhile. A second
 * pelmora::library would unload the provider under the first when it goes,
 * which is why this one can be neither copied nor moved. */
class library {
public:
    /* Throws pelmora::error with the status of the first failing step. */
    library()
    {
        const int code = Pelmora_Init();
        if (code != 0)
            detail::raise(code);
        bound_ = true;
    }

    /* Stores the status in ec instead; after a failure nothing is bound
     * and the destructor calls nothing. */
    explicit library(std::error_code &ec) noexcept
    {
        const int code = Pelmora_Init();
        ec.assign(code, category());
        bound_ = code == 0;
    }

    ~library()
    {
        if (bound_)
            Pelmora_Uninit();
    }

    library(const library &) = delete;
    library &operator=(const library &) = delete;
    library(library &&) = delete;
    library &operator=(library &&) = delete;

    /* Whether Pelmora_Init succeeded, which the std::error_code form leaves
     * to ask. */
    bool bound() const noexcept { return bound_; }

private:
    bool bound_ = false;
};

/* A device, by number or by name, and the typed access to its shared
 * memory. Making one calls nothing: whether the device exists is the
 * answer of its first access (status::device_not_found). */
class device {
public:
    /* By number, -32768 to 32767, the range of the C functions' short;
     * another number throws std::out_of_range. */
    explicit device(int number) : number_(checked_number(number)) {}

    /* By name, copied: the device does not keep the caller's string. A
     * null pointer, or a name holding a NUL, which the C functions would
     * take as a shorter name, throws pelmora::error with
     * status::invalid_parameter. */
    explicit device(const char *name) : name_(checked_name(name)), by_name_(true) {}
    explicit device(std::string_view name) : name_(checked_name(name)), by_name_(true) {}
    device(std::nullptr_t) = delete;

    bool by_name() const noexcept { return by_name_; }
    /* The device number; 0 for a device by name. */
    short number() const noexcept { return number_; }
    /* The device name; empty for a device by number. */
    const std::string &name() const noexcept { return name_; }

    /* The value of type T at offset; throws pelmora::error. */
    template <class T>
    T read(std::uint32_t offset) const
    {
        static_assert(detail::is_value_type<T>,
                      "pelmora::device::read<T>: T must be std::uint8_t, std::int16_t, "
                      "std::int32_t, float or double");
        T value;
        const int code = read_raw(offset, value);
        if (code != 0)
            detail::raise(code);
        return value;
    }

    /* The same, with the status in ec: the value on success, T{} otherwise. */
    template <class T>
    T read(std::uint32_t offset, std::error_code &ec) const noexcept
    {
        static_assert(detail::is_value_type<T>,
                      "pelmora::device::read<T>: T must be std::uint8_t, std::int16_t, "
                      "std::int32_t, float or double");
        T value;
        const int code = read_raw(offset, value);
        ec.assign(code, category());
        return code == 0 ? value : T{};
    }

    /* Writes value at offset, in the width of T; throws pelmora::error. */
    template <class T>
    void write(std::uint32_t offset, T value) const
    {
        static_assert(detail::is_value_type<T>,
                      "pelmora::device::write<T>: T must be std::uint8_t, std::int16_t, "
                      "std::int32_t, float or double");
        const int code = write_raw(offset, value);
        if (code != 0)
            detail::raise(code);
    }

    /* The same, with the status in ec. */
    template <class T>
    void write(std::uint32_t offset, T value, std::error_code &ec) const noexcept
    {
        static_assert(detail::is_value_type<T>,
                      "pelmora::device::write<T>: T must be std::uint8_t, std::int16_t, "
                      "std::int32_t, float or double");
        ec.assign(write_raw(offset, value), category());
    }

    /* The size of the device's shared memory in bytes; throws pelmora::error. */
    [[nodiscard]] std::uint32_t size() const
    {
        std::uint32_t bytes = 0;
        const int code = size_raw(bytes);
        if (code != 0)
            detail::raise(code);
        return bytes;
    }

    /* The same, with the status in ec: 0 bytes when it is not ok. */
    [[nodiscard]] std::uint32_t size(std::error_code &ec) const noexcept
    {
        std::uint32_t bytes = 0;
        const int code = size_raw(bytes);
        ec.assign(code, category());
        return code == 0 ? bytes : 0;
    }

private:
    static short checked_number(int number)
    {
        if (number < std::numeric_limits<short>::min() || number > std::numeric_limits<short>::max())
            throw std::out_of_range("pelmora::device: a device number lies in -32768..32767");
        return static_cast<short>(number);
    }

    static std::string checked_name(const char *name)
    {
        if (name == nullptr)
            detail::raise(StatusInvalidParameter);
        return std::string(name);
    }

    static std::string checked_name(std::string_view name)
    {
        if (name.find('\0') != std::string_view::npos)
            detail::raise(StatusInvalidParameter);
        return std::string(name);
    }

    // One C call each, into the caller's variable: the value is written by
    // the provider alone, and read by the callers only after a status of 0.
    static_assert(sizeof(char) == sizeof(std::uint8_t) && std::is_same_v<std::int16_t, short> &&
                      std::is_same_v<std::int32_t, int>,
                  "pelmora.hpp: the C functions' char, short and int are 8, 16 and 32 bits");

    int read_raw(std::uint32_t offset, std::uint8_t &value) const noexcept
    {
        // The byte's bits through the C function's char: char may alias any object.
        char *bits = reinterpret_cast<char *>(&value);
        return by_name_ ? Pelmora_ReadByteByName(name_.c_str(), offset, bits)
                        : Pelmora_ReadByte(number_, offset, bits);
    }
    int read_raw(std::uint32_t offset, std::int16_t &value) const noexcept
    {
        return by_name_ ? Pelmora_ReadShortByName(name_.c_str(), offset, &value)
                        : Pelmora_ReadShort(number_, offset, &value);
    }
    int read_raw(std::uint32_t offset, std::int32_t &value) const noexcept
    {
        return by_name_ ? Pelmora_ReadIntegerByName(name_.c_str(), offset, &value)
                        : Pelmora_ReadInteger(number_, offset, &value);
    }
    int read_raw(std::uint32_t offset, float &value) const noexcept
    {
        return by_name_ ? Pelmora_ReadFloatByName(name_.c_str(), offset, &value)
                        : Pelmora_ReadFloat(number_, offset, &value);
    }
    int read_raw(std::uint32_t offset, double &value) const noexcept
    {
        return by_name_ ? Pelmora_ReadDoubleByName(name_.c_str(), offset, &value)
                        : Pelmora_ReadDouble(number_, offset, &value);
    }

    int write_raw(std::uint32_t offset, std::uint8_t value) const noexcept
    {
        // The byte's bits, as the C function's char.
        const char raw = static_cast<char>(value);
        return by_name_ ? Pelmora_WriteByteByName(name_.c_str(), offset, raw)
                        : Pelmora_WriteByte(number_, offset, raw);
    }
    int write_raw(std::uint32_t offset, std::int16_t value) const noexcept
    {
        return by_name_ ? Pelmora_WriteShortByName(name_.c_str(), offset, value)
                        : Pelmora_WriteShort(number_, offset, value);
    }
    int write_raw(std::uint32_t offset, std::int32_t value) const noexcept
    {
        return by_name_ ? Pelmora_WriteIntegerByName(name_.c_str(), offset, value)
                        : Pelmora_WriteInteger(number_, offset, value);
    }
    int write_raw(std::uint32_t offset, float value) const noexcept
    {
        return by_name_ ? Pelmora_WriteFloatByName(name_.c_str(), offset, value)
                        : Pelmora_WriteFloat(number_, offset, value);
    }
    int write_raw(std::uint32_t offset, double value) const noexcept
    {
        return by_name_ ? Pelmora_WriteDoubleByName(name_.c_str(), offset, value)
                        : Pelmora_WriteDouble(number_, offset, value);
    }

    int size_raw(std::uint32_t &bytes) const noexcept
    {
        unsigned int raw = 0;
        const int code = by_name_ ? Pelmora_SharedMemorySizeByName(name_.c_str(), &raw)
                                  : Pelmora_SharedMemorySize(number_, &raw);
        bytes = raw;
        return code;
    }

    short number_ = 0;
    std::string name_;
    bool by_name_ = false;
};

} // namespace pelmora

namespace std {
template <>
struct is_error_code_enum<pelmora::status> : true_type {};
} // namespace std

#endif /* PELMORA_HPP */
