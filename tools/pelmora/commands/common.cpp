/*
 * Builds help texts, turns argument texts into checked numbers and gives long-running commands
 * their stop signal. SyntaxHelp joins sentences picked by flag bits; the number checks answer a
 * bad text with BadInput, and the minimum of 1 that ParseCount keeps is what CheckRange's
 * arithmetic relies on. UntilStopped shares the event g_stop with the console handler: the
 * constructor creates the event and then registers the handler, the handler sets it, and Wait
 * sleeps on it.
 */
#include "commands/common.h"

#include <windows.h>

#include <cstdio>

#include "failure.h"
#include "output.h"
#include "parse.h"

namespace pelmora::tool {

std::string SyntaxHelp(unsigned parts)
{
    std::string text;
    if (parts & kTypeSyntax)
        text += "TYPE is byte, short, int, float or double. ";
    text += "DEVICE is a device number (-32768..32767, or 0x0..0x7fff) or a device name; "
            "name:TEXT makes TEXT a name even when it looks like a number.";
    if (parts & kOffsetSyntax)
        text += " OFFSET and the counts are decimal, or hexadecimal after 0x.";
    if (parts & kWordsAreArguments)
        text += " Every word after the command's name is an argument, so a value or a device "
                "name may begin with a minus sign (-inf, -pump); only -h and --help are "
                "options.";
    else
        text += " A minus sign and a digit begin a negative number, which is an argument (the "
                "device -7); any other argument that begins with a minus sign, such as the "
                "device name -pump, goes after -- (pelmora size -- -pump) or after name:.";
    return text;
}

const char kTypeHelp[] = "byte, short, int, float or double";
const char kDeviceHelp[] = "Device number or name";
const char kSimDllHelp[] =
    "The simulator's gaverth.dll (default: ..\\sim\\gaverth.dll from pelmora.exe's folder)";

std::string HexOffset(std::uint64_t offset)
{
    // 24 is enough for any 64-bit value: "0x", 16 digits and the NUL make 19.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
    return text;
}

void CheckRange(std::uint32_t offset, std::uint64_t count, unsigned width, const char *what)
{
    // The last item starts count - 1 steps on. With 4-byte items from 0xfffffff8, a count of 2
    // ends at 0xfffffffc and passes; 3 gives 0x100000000 and is refused. The sum is made in 64
    // bits, so it can exceed the limit it is compared with. A count of 0 would wrap around, so
    // callers pass at least 1.
    std::uint64_t last = offset + (count - 1) * width;
    if (last > 0xFFFFFFFFu)
        throw BadInput(std::string(what) + " would reach offset " + HexOffset(last) +
                       ", past the last offset 0xffffffff");
}

std::uint32_t ParseCount(const std::string &text, const char *what)
{
    // A negative number is a number, but no count.
    if (text.size() > 1 && text[0] == '-' && text[1] >= '0' && text[1] <= '9')
        throw BadInput(std::string(what) + " \"" + text + "\" must be a positive number");
    std::uint64_t count = ParseUnsigned(text, 0xFFFFFFFFu, what);
    if (count == 0)
        throw BadInput(std::string(what) + " must be at least 1");
    return static_cast<std::uint32_t>(count);
}

std::uint64_t ParseOptionalDuration(const std::string &text)
{
    // The limit, 366 days, is 31622400000 ms; the ull keeps the product from overflowing an int.
    return text.empty() ? 0 : ParseDuration(text, 366ull * 24 * 60 * 60 * 1000, "--duration");
}

namespace {

// Set by Ctrl+C, Ctrl+Break or the console closing.
HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD)
{
    SetEvent(g_stop);
    // For Ctrl+C and Ctrl+Break, TRUE keeps the default handler from ending the process, so the
    // waiting command can finish by itself.
    return TRUE;
}

}  // namespace

UntilStopped::UntilStopped(std::uint64_t duration) : duration_(duration), start_(GetTickCount64())
{
    // Manual reset: once set, the event stays set, and later calls of Wait return false too.
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_stop == nullptr)
        throw Failure("cannot create an event: " + LastSystemError());
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

UntilStopped::~UntilStopped() { SetConsoleCtrlHandler(OnConsoleControl, FALSE); }

bool UntilStopped::Wait(std::uint64_t interval) const
{
    ULONGLONG wait = interval;
    if (duration_ != 0) {
        const ULONGLONG elapsed = GetTickCount64() - start_;
        if (elapsed >= duration_)
            return false;
        // With a duration of 1000, an interval of 300 and 900 elapsed, this waits 100 and still
        // returns true; the next call finds the time used up and returns false.
        if (duration_ - elapsed < wait)
            wait = duration_ - elapsed;
    }
    return WaitForSingleObject(g_stop, static_cast<DWORD>(wait)) != WAIT_OBJECT_0;
}

}  // namespace pelmora::tool
