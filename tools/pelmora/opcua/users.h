// pelmora opcua's users file: the users who may write, one a line,
//   NAME:pbkdf2-sha256:ITERATIONS:SALT:HASH
// with ITERATIONS from 100000 to 1000000, a 16-byte salt and the 32-byte
// PBKDF2-HMAC-SHA256 of the password in hexadecimal, '#' starting a comment
// line. No password is stored. Free of Windows headers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "failure.h"

namespace pelmora::tool {

struct UserRecord {
    std::string name;
    std::uint32_t iterations = 0;
    std::array<unsigned char, 16> salt{};
    std::array<unsigned char, 32> hash{};
};

// Iterations that passwd uses, and the fewest and most a file may give (a
// check of the most takes about a second).
constexpr std::uint32_t kPasswordIterations = 200000;
constexpr std::uint32_t kPasswordMinIterations = 100000;
constexpr std::uint32_t kPasswordMaxIterations = 1000000;
constexpr std::size_t kUserNameMaxLength = 64;
constexpr std::size_t kPasswordMaxLength = 256;
constexpr std::size_t kUsersFileMaxBytes = 1 << 20;

// A user name: 1 to 64 of A-Z a-z 0-9 . _ - @; BadInput otherwise.
void CheckUserName(std::string_view name);

// A password: 1 to 256 bytes of UTF-8 without NUL; BadInput otherwise.
void CheckPasswordText(std::string_view password);

// The records in the order of the text; BadInput "FILE, line N: REASON" at
// the first fault (a malformed line, a name given twice, iterations out of
// their range). A UTF-8 byte order mark and CR LF line ends are accepted.
std::vector<UserRecord> ParseUsers(std::string_view text, const std::string &file);

// The record's line, without a line end.
std::string FormatUser(const UserRecord &user);

// The text with the user's line replaced, or added at the end when the
// file has no line of that name; every other line is kept as it was.
std::string PutUser(std::string_view text, const UserRecord &user);

// The record for the password with this salt and count.
UserRecord HashPassword(const std::string &name, std::string_view password,
                        const std::array<unsigned char, 16> &salt, std::uint32_t iterations);

// True when the password gives the record's hash (compared in constant
// time).
bool CheckPassword(const UserRecord &user, std::string_view password);

}  // namespace pelmora::tool
