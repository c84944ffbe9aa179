#include "access.h"

#include <cstdio>
#include <cstring>

#include <pelmora.h>

namespace pelmora::tool {

namespace {

std::string Hex(std::uint32_t value)
{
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

void Check(int status, const std::string &call)
{
    if (status != StatusOk)
        throw LibraryError(call, status);
}

// One type's four access functions and their name stem.
template <typename T>
struct Access {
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

template <typename T>
T Read(const Access<T> &access, const Device &device, std::uint32_t offset)
{
    T value{};
    int status = device.byName ? access.readByName(device.name.c_str(), offset, &value)
                               : access.read(device.number, offset, &value);
    Check(status, CallText(access.readName, device, offset) + ")");
    return value;
}

template <typename T>
void Write(const Access<T> &access, const Device &device, std::uint32_t offset, T value,
           const std::string &shown)
{
    int status = device.byName ? access.writeByName(device.name.c_str(), offset, value)
                               : access.write(device.number, offset, value);
    Check(status, CallText(access.writeName, device, offset) + ", " + shown + ")");
}

}  // namespace

LibraryError::LibraryError(const std::string &call, int status)
    : Failure(call + ": " + std::to_string(status) + " " + StatusMessage(status)), status_(status)
{
}

std::string StatusMessage(int status)
{
    const char *message = Pelmora_GetErrorString(status);
    return message != nullptr ? message : "";
}

LibrarySession::LibrarySession() { Check(Pelmora_Init(), "Pelmora_Init()"); }

LibrarySession::~LibrarySession() { Pelmora_Uninit(); }

Value ReadValue(const Device &device, ValueType type, std::uint32_t offset)
{
    Value value;
    value.type = type;
    switch (type) {
    case ValueType::Byte:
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
    const std::string shown = FormatValue(value);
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
    int status = device.byName ? Pelmora_SharedMemorySizeByName(device.name.c_str(), &size)
                               : Pelmora_SharedMemorySize(device.number, &size);
    Check(status, device.byName
                      ? "Pelmora_SharedMemorySizeByName(\"" + device.name + "\")"
                      : "Pelmora_SharedMemorySize(" + std::to_string(device.number) + ")");
    return size;
}

std::vector<unsigned char> ReadBytes(const Device &device, std::uint32_t offset,
                                     std::uint32_t length)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(length);
    std::uint32_t done = 0;
    for (; length - done >= sizeof(int); done += sizeof(int)) {
        int word = Read(kInt, device, offset + done);
        unsigned char part[sizeof word];
        std::memcpy(part, &word, sizeof word);
        bytes.insert(bytes.end(), part, part + sizeof part);
    }
    for (; done < length; ++done)
        bytes.push_back(static_cast<unsigned char>(Read(kByte, device, offset + done)));
    return bytes;
}

void WriteBytes(const Device &device, std::uint32_t offset, const std::vector<unsigned char> &bytes)
{
    const std::uint32_t length = static_cast<std::uint32_t>(bytes.size());
    std::uint32_t done = 0;
    for (; length - done >= sizeof(int); done += sizeof(int)) {
        int word;
        std::memcpy(&word, bytes.data() + done, sizeof word);
        Write(kInt, device, offset + done, word, std::to_string(word));
    }
    for (; done < length; ++done)
        Write(kByte, device, offset + done, static_cast<char>(bytes[done]),
              std::to_string(bytes[done]));
}

}  // namespace pelmora::tool
