// pelmora opcua passwd FILE USER: adds a user to pelmora opcua serve's
// users file, or gives one a new password.
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstring>
#include <memory>

#include "cli.h"
#include "code_page.h"
#include "commands/opcua.h"
#include "file.h"
#include "opcua/users.h"
#include "output.h"

namespace pelmora::tool {

namespace {

const char kOpcuaPasswdDetails[] =
    "Reads the password from the console without showing it, twice, or, when standard input "
    "is not a console, from its first line. FILE gets a line NAME:pbkdf2-sha256:ITERATIONS:"
    "SALT:HASH for the user, with a new random 16-byte salt and PBKDF2-HMAC-SHA256 of 200000 "
    "iterations; the password itself is stored nowhere. A line of the same user is replaced, "
    "other lines are kept. USER has 1 to 64 of A-Z a-z 0-9 . _ - @; a password 1 to 256 bytes "
    "of UTF-8, without NUL. A hand-written line may give 100000 to 1000000 iterations.";

struct PasswdOptions {
    std::string file;
    std::string user;
};

// One line typed at the console, not shown.
std::string ReadHidden(HANDLE input, const char *prompt)
{
    // The prompt goes to standard error, which leaves standard output to the command's result.
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    WriteConsoleA(error, prompt, static_cast<DWORD>(std::strlen(prompt)), &written, nullptr);
    DWORD mode = 0;
    GetConsoleMode(input, &mode);
    // Line input makes ReadConsoleW return when Enter is pressed. The mode found before is kept in
    // 'mode' and put back after the loop.
    SetConsoleMode(input, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT);
    std::wstring wide;
    wchar_t buffer[512];
    DWORD got = 0;
    bool ok = true;
    for (;;) {
        if (!ReadConsoleW(input, buffer, 512, &got, nullptr) || got == 0) {
            // Does not throw yet: the console's mode must be restored first, or the user's shell
            // would be left without echo.
            ok = false;
            break;
        }
        wide.append(buffer, got);
        // A line longer than the buffer comes in pieces of up to 512 units. Reading ends at the
        // newline or, for an endless line, past 4096 units, far more than the 256 bytes a password
        // may have.
        if (wide.find(L'\n') != std::wstring::npos || wide.size() > 4096)
            break;
    }
    SetConsoleMode(input, mode);
    WriteConsoleA(error, "\r\n", 2, &written, nullptr);
    if (!ok)
        throw Failure("no password was typed");
    const std::size_t end = wide.find_first_of(L"\r\n");
    std::string text = Utf8(wide.substr(0, end));
    // At least one unit was read when this point is reached, so wide[0] exists. The UTF-8 text
    // returned is for the caller to wipe.
    SecureZeroMemory(&wide[0], wide.size() * sizeof(wchar_t));
    SecureZeroMemory(buffer, sizeof buffer);
    return text;
}

// The first line of standard input (a pipe or a file), in UTF-8.
std::string ReadFirstLine(HANDLE input)
{
    std::string text;
    char c;
    DWORD got = 0;
    // Read one byte at a time, so that nothing after the first line is taken from the pipe. The
    // size test ends a line without a newline.
    while (text.size() <= 4096 && ReadFile(input, &c, 1, &got, nullptr) && got == 1 && c != '\n')
        text += c;
    // Lines piped on Windows often end in CR LF: "secret\r\n" gives "secret".
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

std::string ReadAll(const std::string &path)
{
    File file = File::OpenForReading(path);
    std::string text;
    char block[65536];
    // The size is tested before each read, so reading stops once the text is over the limit. The
    // text can therefore exceed the limit by up to one block, and ParseUsers gets it like that.
    for (std::size_t got; text.size() <= kUsersFileMaxBytes &&
                          (got = file.Read(block, sizeof block)) > 0;)
        text.append(block, got);
    return text;
}

// Checks the user name and the present file before it asks for a password, hashes the password
// with a fresh salt, and replaces the file as the last step. A failure before that step leaves the
// users file as it was.
void RunPasswd(const PasswdOptions &options)
{
    CheckUserName(options.user);
    std::string text;
    // When the file does not exist, the text stays empty and the user becomes the first entry of a
    // new file.
    if (GetFileAttributesW(Wide(options.file).c_str()) != INVALID_FILE_ATTRIBUTES) {
        text = ReadAll(options.file);
        ParseUsers(text, options.file);  // a file with a fault is not rewritten
    }
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    std::string password;
    // GetConsoleMode fails for a pipe or a file, which is how typed input is told from redirected
    // input. Only typed input is asked for twice.
    if (GetConsoleMode(input, &mode)) {
        password = ReadHidden(input, "Password: ");
        std::string again = ReadHidden(input, "The same again: ");
        const bool same = again == password;
        // The comparison is made first, since the wipe turns the second copy into zeros.
        SecureZeroMemory(&again[0], again.size());
        if (!same)
            throw Failure("the two passwords differ; nothing was changed");
    } else {
        password = ReadFirstLine(input);
    }
    // A client sends its password as UTF-8: one that is not would never
    // match what it sends.
    try {
        CheckPasswordText(password);
    } catch (const BadInput &) {
        if (!password.empty())
            SecureZeroMemory(&password[0], password.size());
        throw;
    }
    std::array<unsigned char, 16> salt{};
    // The null algorithm handle goes with BCRYPT_USE_SYSTEM_PREFERRED_RNG. The result has to be
    // checked: after a failure the salt could still be all zeros.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, salt.data(), static_cast<ULONG>(salt.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw Failure("the system's random generator failed");
    const UserRecord user = HashPassword(options.user, password, salt, kPasswordIterations);
    SecureZeroMemory(&password[0], password.size());

    // Looks in the text as it was before PutUser, because afterwards the user is there in either
    // case. It only decides the wording of the final message.
    const bool replaced = [&] {
        for (const UserRecord &other : ParseUsers(text, options.file))
            if (other.name == user.name)
                return true;
        return false;
    }();
    const std::string updated = PutUser(text, user);
    // Written beside the file and moved over it, so that a failure leaves
    // the old file whole.
    const std::string temporary = options.file + ".new";
    File out = File::Create(temporary);
    try {
        out.Write(updated.data(), updated.size());
        // Closed inside the try, so that an error on closing also discards the new file, and
        // before the move, which works on the file by name.
        out.Close();
    } catch (...) {
        out.Discard();
        throw;
    }
    if (!MoveFileExW(Wide(temporary).c_str(), Wide(options.file).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Taken before DeleteFileW, which can change the thread's last error.
        const std::string reason = LastSystemError();
        DeleteFileW(Wide(temporary).c_str());
        throw Failure("cannot replace " + options.file + ": " + reason);
    }
    Print((replaced ? "changed the password of " : "added ") + user.name + " in " +
          options.file + "\n");
}

}  // namespace

void SetupOpcuaPasswd(CommandLine &line, CLI::App &opcua)
{
    auto options = std::make_shared<PasswdOptions>();
    CLI::App *command = line.Add(opcua, "passwd",
                                 "Add a user who may write to pelmora opcua serve's users file.",
                                 "pelmora opcua passwd FILE USER", kOpcuaPasswdDetails);
    command->add_option("FILE", options->file, "Users file (made when missing)")->required();
    command->add_option("USER", options->user, "User name")->required();
    command->callback([options] { RunPasswd(*options); });
}

}  // namespace pelmora::tool
