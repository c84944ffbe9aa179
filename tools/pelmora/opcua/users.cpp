/*
 * Reads, checks and writes the lines of a users file and hashes and compares the passwords they
 * stand for. ParseUsers turns the text into records and stops at the first fault; FormatUser
 * writes a record in the form that ParseUsers reads, and PutUser places that line in an existing
 * text. HashPassword does the derivation for new records and, through CheckPassword, for log-ins,
 * so both get the same hash from the same salt and count. The functions work on text in memory and
 * leave reading and saving the file to their callers.
 */
#include "opcua/users.h"

#include <cstdint>

#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>

#include "parse.h"

namespace pelmora::tool {

namespace {

// Stands in each record's second field; ParseUsers refuses a line with another value, so changing
// it makes existing files unreadable.
constexpr std::string_view kScheme = "pbkdf2-sha256";

// Empty fields are kept, so "a::b" gives "a", "" and "b", and an empty line gives one empty field.
// The views point into the line and are good as long as its text.
std::vector<std::string_view> SplitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos)
            return fields;
        line.remove_prefix(colon + 1);
    }
}

// Wants exactly two digits a byte: "a7" gives 10 * 16 + 7 = 167. On false, out may be partly
// filled, so the caller must drop it.
template <std::size_t N>
bool ParseHex(std::string_view text, std::array<unsigned char, N> &out)
{
    if (text.size() != 2 * N)
        return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

template <std::size_t N>
std::string Hex(const std::array<unsigned char, N> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The lines of a text, without their line ends; a final line end makes no
// empty last line.
std::vector<std::string_view> Lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    // "a\r\n\nb\n" gives "a", "" and "b": blank lines are kept so that line numbers stay right,
    // and the loop ends when nothing follows the last line end.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Blank lines count as comments too, so ParseUsers skips them and PutUser keeps them.
bool IsComment(std::string_view line)
{
    const std::size_t first = line.find_first_not_of(" \t");
    return first == std::string_view::npos || line[first] == '#';
}

// The name of a line that is not a comment.
std::string_view NameOf(std::string_view line)
{
    return line.substr(0, line.find(':'));
}

// Left in place, the mark would become part of the first line: its name would be refused, or its
// '#' not seen as the start of a comment.
std::string_view WithoutBom(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return text;
}

}  // namespace

void CheckUserName(std::string_view name)
{
    if (name.empty() || name.size() > kUserNameMaxLength)
        throw BadInput("a user name has 1 to " + std::to_string(kUserNameMaxLength) +
                       " characters");
    // With ':' and line ends shut out, a checked name cannot break the record's line apart.
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '@';
        if (!ok)
            throw BadInput("user name \"" + std::string(name) +
                           "\" may hold only letters, digits and . _ - @");
    }
}

// Steps through the password one UTF-8 character at a time: the first byte gives the length and
// the range allowed for the second byte, and any further ones must be 0x80 to 0xBF.
void CheckPasswordText(std::string_view password)
{
    if (password.empty() || password.size() > kPasswordMaxLength)
        throw BadInput("a password has 1 to " + std::to_string(kPasswordMaxLength) + " bytes");
    for (std::size_t i = 0; i < password.size();) {
        const unsigned char c = static_cast<unsigned char>(password[i]);
        if (c == 0)
            throw BadInput("a password may not hold a NUL character");
        // The sequences of well-formed UTF-8: no overlong form, no
        // surrogate, nothing past U+10FFFF.
        std::size_t length = 0;
        // The second byte's range is narrowed for four first bytes: E0 80 would be overlong, ED A0
        // would begin a surrogate, F0 80 would be overlong and F4 90 would be U+110000. First
        // bytes 80 to C1 and F5 to FF match no branch and leave the length at 0.
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) {
            length = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            if (c == 0xF4)
                high = 0x8F;
        }
        // The length is checked before the loop reads on, so a character cut off at the end, such
        // as E2 82 alone, fails without a read past the password.
        bool ok = length != 0 && i + length <= password.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(password[i + k]);
            ok = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        }
        if (!ok)
            throw BadInput("a password must be UTF-8: byte " + std::to_string(i + 1) +
                           " begins no UTF-8 character");
        i += length;
    }
}

// A record is added once its whole line has passed, and any fault throws, so a caller gets all the
// users or none.
std::vector<UserRecord> ParseUsers(std::string_view text, const std::string &file)
{
    if (text.size() > kUsersFileMaxBytes)
        throw BadInput(file + ": larger than " + std::to_string(kUsersFileMaxBytes) + " bytes");
    std::vector<UserRecord> users;
    // Runs parallel to users, so that a repeated name can be reported with the line that had it
    // first.
    std::vector<int> lineOf;
    int number = 0;
    for (std::string_view line : Lines(WithoutBom(text))) {
        // Counted before comments are skipped, so that the number matches what an editor shows.
        ++number;
        if (IsComment(line))
            continue;
        const std::string where = file + ", line " + std::to_string(number) + ": ";
        const std::vector<std::string_view> fields = SplitFields(line);
        if (fields.size() != 5 || fields[1] != kScheme)
            throw BadInput(where + "not NAME:pbkdf2-sha256:ITERATIONS:SALT:HASH "
                                   "(pelmora opcua passwd writes these lines)");
        UserRecord user;
        try {
            CheckUserName(fields[0]);
        } catch (const BadInput &bad) {
            throw BadInput(where + bad.what());
        }
        user.name = std::string(fields[0]);
        std::uint64_t iterations = 0;
        const std::string range = "ITERATIONS must be " + std::to_string(kPasswordMinIterations) +
                                  " to " + std::to_string(kPasswordMaxIterations);
        try {
            // Text that is no number gets the same range message as a number out of range.
            iterations = ParseUnsigned(fields[2], UINT64_MAX, "ITERATIONS");
        } catch (const BadInput &bad) {
            throw BadInput(where + range);
        }
        // Compared in 64 bits before the narrowing: 4295167296 would otherwise become 200000 and
        // pass.
        if (iterations < kPasswordMinIterations || iterations > kPasswordMaxIterations)
            throw BadInput(where + range);
        user.iterations = static_cast<std::uint32_t>(iterations);
        if (!ParseHex(fields[3], user.salt))
            throw BadInput(where + "SALT is not 32 hexadecimal digits");
        if (!ParseHex(fields[4], user.hash))
            throw BadInput(where + "HASH is not 64 hexadecimal digits");
        // Names are compared exactly, so "Ann" and "ann" are two users.
        for (std::size_t i = 0; i < users.size(); ++i)
            if (users[i].name == user.name)
                throw BadInput(where + "user " + user.name + " is already on line " +
                               std::to_string(lineOf[i]));
        users.push_back(user);
        lineOf.push_back(number);
    }
    return users;
}

// Expects a name that passed CheckUserName; it is written as it is, and a ':' in it would add a
// field.
std::string FormatUser(const UserRecord &user)
{
    return user.name + ":" + std::string(kScheme) + ":" + std::to_string(user.iterations) + ":" +
           Hex(user.salt) + ":" + Hex(user.hash);
}

// Copies the text line by line and does not check the other users' lines. Lines are written back
// with LF, the last one too, so an added record starts on its own line.
std::string PutUser(std::string_view text, const UserRecord &user)
{
    const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";
    std::string out = bom ? "\xEF\xBB\xBF" : "";
    bool placed = false;
    for (std::string_view line : Lines(WithoutBom(text))) {
        if (!IsComment(line) && NameOf(line) == user.name) {
            // The first line with the name takes the new record; further ones are left out, since
            // ParseUsers refuses a name given twice.
            if (!placed)
                out += FormatUser(user) + "\n";
            placed = true;
            continue;
        }
        out.append(line);
        out += '\n';
    }
    if (!placed)
        out += FormatUser(user) + "\n";
    return out;
}

// The result depends on the arguments alone, which lets CheckPassword repeat it. Neither the
// password nor the count is checked here; that is up to the caller.
UserRecord HashPassword(const std::string &name, std::string_view password,
                        const std::array<unsigned char, 16> &salt, std::uint32_t iterations)
{
    UserRecord user;
    user.name = name;
    user.iterations = iterations;
    user.salt = salt;
    const int failed = mbedtls_pkcs5_pbkdf2_hmac_ext(
        MBEDTLS_MD_SHA256, reinterpret_cast<const unsigned char *>(password.data()),
        password.size(), salt.data(), salt.size(), iterations,
        static_cast<std::uint32_t>(user.hash.size()), user.hash.data());
    if (failed != 0)
        throw Failure("PBKDF2 failed (mbedTLS error " + std::to_string(failed) + ")");
    return user;
}

// Derives the hash anew with the record's own salt and count, so a check costs as much as making
// the record. Throws Failure when mbedTLS fails, which is not the same as a wrong password.
bool CheckPassword(const UserRecord &user, std::string_view password)
{
    if (password.size() > kPasswordMaxLength)
        return false;
    const UserRecord computed = HashPassword(user.name, password, user.salt, user.iterations);
    // Collects the differing bits of all 32 bytes: 5A against 5B adds 01, and no later byte can
    // clear it. The loop does not stop early, so its time does not show where the first difference
    // is.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < user.hash.size(); ++i)
        difference |= static_cast<unsigned char>(computed.hash[i] ^ user.hash[i]);
    return difference == 0;
}

}  // namespace pelmora::tool
