/*
 * Turns typed reads and writes on a device into calls of the library's C functions, and a status
 * other than StatusOk into a LibraryError that quotes the call. ReadValue and WriteValue pick a
 * constant table of function pointers by value type; the templates Read and Write call through it,
 * by name or by number as device.byName says, and ReadBytes and WriteBytes use the same templates.
 * A device given by name carries two spellings: DeviceArgument fills libraryName, which goes to
 * the library, while messages quote name. LibrarySession holds the Pelmora_Init and Pelmora_Uninit
 * pair around such calls.
 */
#include "access.h"

#include <cstdio>
#include <cstring>

#include <pelmora.h>

#include "code_page.h"

namespace pelmora::tool {

namespace {

std::string Hex(std::uint32_t value)
{
    // The longest result, "0xffffffff", takes 10 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

// "Pelmora_ReadInteger(3, 0x10" or "Pelmora_ReadIntegerByName("daq0", 0x10",
// completed by the caller.
std::string CallText(const char *function, const Device &device, std::uint32_t offset)
{
    std::string text = std::string(function) + (device.byName ? "ByName(" : "(");
    text += device.byName ? "\"" + device.name + "\"" : std::to_string(device.number);
    return text + ", " + Hex(offset);
}

// The caller builds 'call' before the status is looked at, so its text is made on success too.
// Read and Write test the status themselves to avoid that cost.
void Check(int status, const std::string &call)
{
    if (status != StatusOk)
        throw LibraryError(call, status);
}

// One type's four access functions and their name stem.
template <typename T>
struct Access {
    // The names are those of the by-number functions; CallText adds "ByName" when needed. The
    // tables below are filled by position: the four pointers differ in type, so a swapped pair
    // does not compile, but two swapped names would, and would only show in messages.
    const char *readName;
    const char *writeName;
    int(PELMORA_CALL *read)(short, unsigned int, T *);
    int(PELMORA_CALL *readByName)(const char *, unsigned int, T *);
    int(PELMORA_CALL *write)(short, unsigned int, T);
    int(PELMORA_CALL *writeByName)(const char *, unsigned int, T);
};

constexpr Access<char> kByte{"Pelmora_ReadByte",     "Pelmora_WriteByte", Pelmora_ReadByte,
                             Pelmora_ReadByteByName, Pelmora_WriteByte,   Pelmora_WriteByteByName};
constexpr Access<short> kShort{"Pelmora_ReadShort", "Pelmora_WriteShort",
                               Pelmora_ReadShort,   Pelmora_ReadShortByName,
                               Pelmora_WriteShort,  Pelmora_WriteShortByName};
constexpr Access<int> kInt{"Pelmora_ReadInteger", "Pelmora_WriteInteger",
                           Pelmora_ReadInteger,   Pelmora_ReadIntegerByName,
                           Pelmora_WriteInteger,  Pelmora_WriteIntegerByName};
constexpr Access<float> kFloat{"Pelmora_ReadFloat", "Pelmora_WriteFloat",
                               Pelmora_ReadFloat,   Pelmora_ReadFloatByName,
                               Pelmora_WriteFloat,  Pelmora_WriteFloatByName};
constexpr Access<double> kDouble{"Pelmora_ReadDouble", "Pelmora_WriteDouble",
                                 Pelmora_ReadDouble,   Pelmora_ReadDoubleByName,
                                 Pelmora_WriteDouble,  Pelmora_WriteDoubleByName};

// The message of a failed call is made only when a call fails: save and
// load make millions of calls.
template <typename T>
T Read(const Access<T> &access, const Device &device, std::uint32_t offset)
{
    T value{};
    int status = device.byName ? access.readByName(device.libraryName.c_str(), offset, &value)
                               : access.read(device.number, offset, &value);
    if (status != StatusOk)
        throw LibraryError(CallText(access.readName, device, offset) + ")", status);
    return value;
}

// 'shown' gives the value as the message shows it.
template <typename T, typename Shown>
void Write(const Access<T> &access, const Device &device, std::uint32_t offset, T value,
           const Shown &shown)
{
    // 'shown' is called only after a failed write, so a caller can pass a costly formatter at no
    // price on success. The finished text reads like Pelmora_WriteInteger(3, 0x10, 7).
    int status = device.byName ? access.writeByName(device.libraryName.c_str(), offset, value)
                               : access.write(device.number, offset, value);
    if (status != StatusOk)
        throw LibraryError(CallText(access.writeName, device, offset) + ", " + shown() + ")",
                           status);
}

}  // namespace

LibraryError::LibraryError(const std::string &call, int status)
    : Failure(call + ": " + std::to_string(status) + " " + StatusMessage(status)), status_(status)
{
}

// Empty advice adds nothing, so InitAdvice can return an empty string for a status it has no hint
// for. Other advice goes on a line of its own, indented by two spaces.
LibraryError::LibraryError(const std::string &call, int status, const std::string &advice)
    : Failure(call + ": " + std::to_string(status) + " " + StatusMessage(status) +
              (advice.empty() ? "" : "\n  " + advice)),
      status_(status)
{
}

std::string StatusMessage(int status)
{
    // A std::string must not be built from a null pointer, so a null message becomes an empty one.
    const char *message = Pelmora_GetErrorString(status);
    return message != nullptr ? message : "";
}

namespace {

// What to run when Pelmora_Init found no installation, or no provider it
// could bind: pelmora locate shows each step of the search and its outcome.
std::string InitAdvice(int status)
{
    switch (status) {
    case StatusRuntimeNotRegistered:
        return "run 'pelmora locate' to see where the library looked; 'pelmora sim register' "
               "registers the simulator as an installation";
    case StatusProviderFileNotFound:
    case StatusEntryPointMissing:
        return "run 'pelmora locate' to see which gaverth.dll the library tried and why it "
               "failed";
    default:
        return std::string();
    }
}

}  // namespace

LibrarySession::LibrarySession()
{
    // When this throws, the object was never constructed and its destructor does not run: a failed
    // Pelmora_Init is not followed by Pelmora_Uninit.
    const int status = Pelmora_Init();
    if (status != StatusOk)
        throw LibraryError("Pelmora_Init()", status, InitAdvice(status));
}

LibrarySession::~LibrarySession() { Pelmora_Uninit(); }

Device DeviceArgument(const std::string &text)
{
    Device device = ParseDevice(text);
    // Only a device given by name is converted; for a number the && stops before ToActiveCodePage.
    char32_t missing = 0;
    if (device.byName && !ToActiveCodePage(device.name, &device.libraryName, &missing))
        throw BadInput(device.Describe() + " cannot be written in the active code page " +
                       std::to_string(ActiveCodePage()) + " (it has no " +
                       CodePointName(missing) +
                       "), in which the library and the simulator take device names");
    return device;
}

// Fills only the member that belongs to the type: integer for the three whole-number types, single
// for Float, real for Double. The type stored beside it tells which one to read.
Value ReadValue(const Device &device, ValueType type, std::uint32_t offset)
{
    Value value;
    value.type = type;
    switch (type) {
    case ValueType::Byte:
        // Whether plain char is signed depends on the compiler and its options; through signed
        // char the byte 0xFF is -1 either way.
        value.integer = static_cast<signed char>(Read(kByte, device, offset));
        break;
    case ValueType::Short:
        value.integer = Read(kShort, device, offset);
        break;
    case ValueType::Int:
        value.integer = Read(kInt, device, offset);
        break;
    case ValueType::Float:
        value.single = Read(kFloat, device, offset);
        break;
    case ValueType::Double:
        value.real = Read(kDouble, device, offset);
        break;
    }
    return value;
}

void WriteValue(const Device &device, std::uint32_t offset, const Value &value)
{
    // Captures by reference, which holds because Write calls it before returning. The message
    // shows the value as given, not as narrowed by the casts below: they check no range, so an
    // integer of 200 written as Byte goes out as the bits 0xC8.
    const auto shown = [&value] { return FormatValue(value); };
    switch (value.type) {
    case ValueType::Byte:
        Write(kByte, device, offset, static_cast<char>(value.integer), shown);
        break;
    case ValueType::Short:
        Write(kShort, device, offset, static_cast<short>(value.integer), shown);
        break;
    case ValueType::Int:
        Write(kInt, device, offset, static_cast<int>(value.integer), shown);
        break;
    case ValueType::Float:
        Write(kFloat, device, offset, value.single, shown);
        break;
    case ValueType::Double:
        Write(kDouble, device, offset, value.real, shown);
        break;
    }
}

std::uint32_t SharedMemorySize(const Device &device)
{
    unsigned int size = 0;
    int status = device.byName ? Pelmora_SharedMemorySizeByName(device.libraryName.c_str(), &size)
                               : Pelmora_SharedMemorySize(device.number, &size);
    Check(status, device.byName
                      ? "Pelmora_SharedMemorySizeByName(\"" + device.name + "\")"
                      : "Pelmora_SharedMemorySize(" + std::to_string(device.number) + ")");
    return size;
}

void ReadBytes(const Device &device, std::uint32_t offset, std::uint32_t length,
               unsigned char *bytes)
{
    // 'done' never passes 'length', so the unsigned difference cannot wrap below zero. A length of
    // 10 reads ints at 0 and 4, then single bytes at 8 and 9; a length of 0 makes no call. If a
    // read throws, the bytes before 'done' are already filled.
    std::uint32_t done = 0;
    for (; length - done >= sizeof(int); done += sizeof(int)) {
        const int word = Read(kInt, device, offset + done);
        // Copied with memcpy because 'bytes' need not be aligned for an int.
        std::memcpy(bytes + done, &word, sizeof word);
    }
    for (; done < length; ++done)
        bytes[done] = static_cast<unsigned char>(Read(kByte, device, offset + done));
}

void WriteBytes(const Device &device, std::uint32_t offset, const unsigned char *bytes,
                std::uint32_t length)
{
    // Splits the range as ReadBytes does. A write that throws ends the loop, and what was written
    // before it stays in the device's memory.
    std::uint32_t done = 0;
    for (; length - done >= sizeof(int); done += sizeof(int)) {
        int word;
        std::memcpy(&word, bytes + done, sizeof word);
        Write(kInt, device, offset + done, word, [word] { return std::to_string(word); });
    }
    for (; done < length; ++done) {
        const unsigned char byte = bytes[done];
        // The byte is sent as char but shown from the unsigned value, so 0xFF appears in a message
        // as 255, not -1.
        Write(kByte, device, offset + done, static_cast<char>(byte),
              [byte] { return std::to_string(byte); });
    }
}

}  // namespace pelmora::tool
