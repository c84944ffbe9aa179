// The tool's calls into pelmora.dll, through its public header and import
// library as any application makes them. A failed status becomes a
// LibraryError naming the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parse.h"

namespace pelmora::tool {

// A status other than 0 from the library.
class LibraryError : public Failure {
public:
    // 'call' is the function with its arguments, as in
    // Pelmora_ReadInteger(3, 0x10).
    LibraryError(const std::string &call, int status);
    // With a line of advice after the status and its message.
    LibraryError(const std::string &call, int status, const std::string &advice);
    int status() const { return status_; }

private:
    int status_;
};

// The library's message for a status, "Unknown error." for codes it does
// not know.
std::string StatusMessage(int status);

// Pelmora_Init on construction (throws LibraryError on failure, with the
// command to run when no provider was found or bound) and Pelmora_Uninit on
// destruction.
class LibrarySession {
public:
    LibrarySession();
    ~LibrarySession();
    LibrarySession(const LibrarySession &) = delete;
    LibrarySession &operator=(const LibrarySession &) = delete;
};

// ParseDevice, with a name in the active code page, as the library and the
// provider take it: BadInput when a character of the name has no form
// there.
Device DeviceArgument(const std::string &text);

Value ReadValue(const Device &device, ValueType type, std::uint32_t offset);
void WriteValue(const Device &device, std::uint32_t offset, const Value &value);
std::uint32_t SharedMemorySize(const Device &device);

// 'length' bytes from 'offset' on, read or written four at a time (as int
// values, which carry any bit pattern unchanged) and the rest one at a
// time. The caller makes sure that offset + length does not pass 2^32.
void ReadBytes(const Device &device, std::uint32_t offset, std::uint32_t length,
               unsigned char *bytes);
void WriteBytes(const Device &device, std::uint32_t offset, const unsigned char *bytes,
                std::uint32_t length);

}  // namespace pelmora::tool
