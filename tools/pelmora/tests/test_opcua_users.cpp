// pelmora opcua's users file on its own: the hash against PBKDF2's known
// answers, what a file accepts and refuses (naming its line), and how
// passwd's rewrite keeps every other line.
#include <string>

#include <gtest/gtest.h>

#include "opcua/users.h"

namespace {

using namespace pelmora::tool;

// Turns the outcome of ParseUsers into one string, so that a table can hold expected messages and
// a test can compare "accepted" the same way. Only BadInput is caught: an exception of another
// type leaves the helper and fails the test.
std::string Refusal(const std::string &text)
{
    try {
        ParseUsers(text, "users.txt");
    } catch (const BadInput &bad) {
        return bad.what();
    }
    return "accepted";
}

// The bytes 0 to 15 as 32 hexadecimal digits. It must stay in step with the loops below that fill
// a salt with the same bytes.
const std::string kSaltHex = "000102030405060708090a0b0c0d0e0f";

TEST(OpcuaUsers, HashIsPbkdf2HmacSha256AndChecksOnlyTheSamePassword)
{
    // The known answer, from another implementation (Python's hashlib):
    // pbkdf2_hmac('sha256', b'passwd', bytes(range(16)), 2, 32).
    std::array<unsigned char, 16> salt{};
    for (unsigned i = 0; i < salt.size(); ++i)
        salt[i] = static_cast<unsigned char>(i);
    // Two iterations match the known answer. HashPassword takes a count this low, while ParseUsers
    // refuses anything under 100000, so this record is formatted but not parsed back.
    const UserRecord user = HashPassword("u", "passwd", salt, 2);
    EXPECT_EQ(FormatUser(user), "u:pbkdf2-sha256:2:" + kSaltHex +
                                    ":8dae71f9102fde73e91bfc3dc51f39ca797d7c153a816abf19d019edee0109bc");
    EXPECT_TRUE(CheckPassword(user, "passwd"));
    // A changed last letter, a trailing space, nothing at all and a capital: the password is
    // compared exactly, with no trimming or case folding.
    for (const char *other : {"passwe", "passwd ", "", "Passwd"})
        EXPECT_FALSE(CheckPassword(user, other)) << other;
    // The iteration count and the salt must each alter the hash by themselves, so this changes
    // only the count, and the next check goes back to 2 and changes only the last salt byte.
    EXPECT_NE(HashPassword("u", "passwd", salt, 3).hash, user.hash);
    salt[15] = 0;
    EXPECT_NE(HashPassword("u", "passwd", salt, 2).hash, user.hash);
}

TEST(OpcuaUsers, RecordsRoundTripWithCommentsBomAndWindowsLineEnds)
{
    std::array<unsigned char, 16> salt{};
    for (unsigned i = 0; i < salt.size(); ++i)
        salt[i] = static_cast<unsigned char>(i);
    // The minimum count is needed here because the record goes through ParseUsers.
    const UserRecord alice = HashPassword("alice", "secret", salt, kPasswordMinIterations);
    const std::string line = FormatUser(alice);
    // The 29 characters are "alice:" (6), "pbkdf2-sha256:" (14), "100000:" (7) and the first two
    // salt digits.
    EXPECT_EQ(line.substr(0, 29), "alice:pbkdf2-sha256:100000:" + kSaltHex.substr(0, 2));
    const std::vector<UserRecord> users =
        ParseUsers("\xEF\xBB\xBF# who may write\r\n\r\n" + line + "\r\n  # end\r\n", "users.txt");
    // ASSERT rather than EXPECT, since the lines below index users[0] and must not run on an empty
    // vector.
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].name, "alice");
    EXPECT_EQ(users[0].iterations, kPasswordMinIterations);
    EXPECT_EQ(users[0].salt, alice.salt);
    EXPECT_EQ(users[0].hash, alice.hash);
    EXPECT_TRUE(CheckPassword(users[0], "secret"));
}

TEST(OpcuaUsers, EachFaultIsRefusedWithItsLine)
{
    // Any 64 hexadecimal digits will do, as parsing checks the form of a hash and has no password
    // to test it against.
    const std::string hash(64, 'a');
    const std::string good = "bob:pbkdf2-sha256:100000:" + kSaltHex + ":" + hash;
    // Each refusal is the start of the expected message, so a row may stop early. The counts 99999
    // and 1000001 lie just outside the range, and the salts have 30 and 33 digits, so both too
    // short and too long are covered.
    const struct {
        std::string text;
        const char *refusal;
    } cases[] = {
        {"bob:pbkdf2-sha256:100000:" + kSaltHex,
         "users.txt, line 1: not NAME:pbkdf2-sha256:ITERATIONS:SALT:HASH"},
        {"bob:sha1:100000:" + kSaltHex + ":" + hash, "users.txt, line 1: not NAME:pbkdf2-sha256"},
        {"# x\nbob:pbkdf2-sha256:99999:" + kSaltHex + ":" + hash,
         "users.txt, line 2: ITERATIONS must be 100000 to 1000000"},
        {"bob:pbkdf2-sha256:1000001:" + kSaltHex + ":" + hash,
         "users.txt, line 1: ITERATIONS must be 100000 to 1000000"},
        {"bob:pbkdf2-sha256:10000000:" + kSaltHex + ":" + hash,
         "users.txt, line 1: ITERATIONS must be 100000 to 1000000"},
        {"bob:pbkdf2-sha256:-1:" + kSaltHex + ":" + hash, "users.txt, line 1: ITERATIONS"},
        {"bob:pbkdf2-sha256:100000:" + kSaltHex.substr(2) + ":" + hash,
         "users.txt, line 1: SALT is not 32 hexadecimal digits"},
        {"bob:pbkdf2-sha256:100000:" + kSaltHex + ":" + hash.substr(1) + "g",
         "users.txt, line 1: HASH is not 64 hexadecimal digits"},
        {"bob:pbkdf2-sha256:100000:" + kSaltHex + "0:" + hash,
         "users.txt, line 1: SALT is not 32 hexadecimal digits"},
        {"bob:pbkdf2-sha256:100000:" + kSaltHex + ":" + hash + "a",
         "users.txt, line 1: HASH is not 64 hexadecimal digits"},
        {"b b:pbkdf2-sha256:100000:" + kSaltHex + ":" + hash, "users.txt, line 1: user name"},
        {":pbkdf2-sha256:100000:" + kSaltHex + ":" + hash, "users.txt, line 1: a user name has 1 to"},
        {good + "\n" + good, "users.txt, line 2: user bob is already on line 1"},
        {std::string(kUsersFileMaxBytes + 1, '#'), "users.txt: larger than"},
    };
    for (const auto &c : cases) {
        const std::string refusal = Refusal(c.text);
        // rfind with position 0 can match only at the start, so 0 means "begins with" and a
        // mismatch gives npos. The printed text is cut to 80 characters because one case is larger
        // than a whole users file may be.
        EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << c.text.substr(0, 80) << "\n  gave: " << refusal;
    }
    // Accepted counterparts to the table: the same good line, and both ends of the iteration
    // range, 100000 here and 1000000 below.
    EXPECT_EQ(Refusal(good + "\n# only a comment\n"), "accepted");
    EXPECT_EQ(Refusal("bob:pbkdf2-sha256:1000000:" + kSaltHex + ":" + hash), "accepted");
}

TEST(OpcuaUsers, EveryByteOfTheHashCountsAndPasswordsUpTo256BytesMatch)
{
    std::array<unsigned char, 16> salt{};
    UserRecord user = HashPassword("u", "passwd", salt, 2);
    // Samples the first byte, byte 15 and the last. Flipping the low bit always gives a different
    // value, so a comparison that stopped early would be caught.
    for (std::size_t i : {std::size_t(0), std::size_t(15), user.hash.size() - 1}) {
        UserRecord changed = user;
        changed.hash[i] ^= 1;
        EXPECT_FALSE(CheckPassword(changed, "passwd")) << "hash byte " << i;
    }
    const std::string longest(kPasswordMaxLength, 'p');
    EXPECT_TRUE(CheckPassword(HashPassword("u", longest, salt, 2), longest));
    // One byte over the limit still hashes without an exception, but CheckPassword answers false
    // even for the very password that was hashed.
    const std::string tooLong(kPasswordMaxLength + 1, 'p');
    EXPECT_FALSE(CheckPassword(HashPassword("u", tooLong, salt, 2), tooLong));
}

TEST(OpcuaUsers, APasswordIsUtf8WithoutNul)
{
    // Byte positions count from 1, and a cut-short character is reported at its lead byte:
    // "ab\xC3" gives 3. The NUL case passes its length, 3, because a plain literal would end at
    // the NUL and become just "a".
    const struct {
        std::string password;
        const char *refusal;  // nullptr: accepted
    } cases[] = {
        {"correct horse", nullptr},
        {"p\xC3\xA4ssw\xC3\xB6rd", nullptr},       // two-byte characters
        {"\xE2\x82\xAC\xF0\x9F\x94\x91", nullptr},  // three and four bytes
        {std::string(kPasswordMaxLength, 'x'), nullptr},
        {"", "a password has 1 to 256 bytes"},
        {std::string(kPasswordMaxLength + 1, 'x'), "a password has 1 to 256 bytes"},
        {std::string("a\0b", 3), "a password may not hold a NUL character"},
        {"caf\xE9", "a password must be UTF-8: byte 4"},           // Latin-1
        {"\xFF", "a password must be UTF-8: byte 1"},
        {"ab\xC3", "a password must be UTF-8: byte 3"},             // cut short
        {"\xC0\xAF", "a password must be UTF-8: byte 1"},           // overlong
        {"\xED\xA0\x80", "a password must be UTF-8: byte 1"},       // a surrogate
        {"\xF4\x90\x80\x80", "a password must be UTF-8: byte 1"},   // past U+10FFFF
    };
    for (const auto &c : cases) {
        std::string refusal = "accepted";
        try {
            CheckPasswordText(c.password);
        } catch (const BadInput &bad) {
            refusal = bad.what();
        }
        if (c.refusal == nullptr)
            EXPECT_EQ(refusal, "accepted") << c.password.substr(0, 20);
        else
            EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << c.password.substr(0, 20) << " gave " << refusal;
    }
}

TEST(OpcuaUsers, PutUserReplacesTheUsersLineOnlyAndAddsNewOnesAtTheEnd)
{
    std::array<unsigned char, 16> salt{};
    const UserRecord bob = HashPassword("bob", "one", salt, kPasswordMinIterations);
    const UserRecord carol = HashPassword("carol", "two", salt, kPasswordMinIterations);
    // Windows line ends go in and plain \n comes out: PutUser rewrites the line ends of the lines
    // it keeps, but not their text or order.
    const std::string text = "# users\r\n" + FormatUser(bob) + "\r\n# carol below\r\n";
    const std::string added = PutUser(text, carol);
    EXPECT_EQ(added, "# users\n" + FormatUser(bob) + "\n# carol below\n" + FormatUser(carol) + "\n");
    // Another salt as well as another password, so the new record for bob differs from the old in
    // both fields.
    salt[0] = 9;
    const UserRecord newBob = HashPassword("bob", "three", salt, kPasswordMinIterations);
    const std::string replaced = PutUser(added, newBob);
    EXPECT_EQ(replaced,
              "# users\n" + FormatUser(newBob) + "\n# carol below\n" + FormatUser(carol) + "\n");
    // A name that is another's prefix is another user.
    const UserRecord bo = HashPassword("bo", "x", salt, kPasswordMinIterations);
    // Three users are bob, carol and bo. Matching by prefix would have overwritten bob's line and
    // left two.
    EXPECT_EQ(ParseUsers(PutUser(replaced, bo), "users.txt").size(), 3u);
    // An empty text gives the record alone, with no blank line before it.
    EXPECT_EQ(PutUser("", bo), FormatUser(bo) + "\n");
}

}  // namespace
