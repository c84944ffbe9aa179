/*
 * Runs the tool's commands: reading, writing, watching and copying device memory, summing up a
 * trace, listing status codes and registering the simulator. A command turns its texts into typed
 * values first, opens a LibrarySession where it talks to a device, and hands its output to Print.
 * Bad arguments leave as BadInput and failed operations as Failure. RunWatch, and RunTrace when
 * following, share UntilStopped, which waits on the event in g_stopWatch that the console handler
 * sets. Only one UntilStopped can be in use at a time, because that handle is a single global.
 */
#include "commands.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <pelmora.h>

#include "access.h"
#include "parse.h"
#include "registration.h"
#include "simulator.h"
#include "system_message.h"
#include "trace_summary.h"

namespace pelmora::tool {

namespace {

// The last error in the system's words, or "error N" when it has none.
std::string SystemMessage()
{
    // Read before any other call, since a later system call may overwrite the thread's last error.
    const DWORD code = GetLastError();
    const std::string text = SystemMessageText(code);
    return text.empty() ? "error " + std::to_string(code) : text;
}

// Everything on stdout goes through here, so that a closed pipe or a full
// disk is a failure rather than lost output.
void Print(const std::string &text)
{
    // The flush makes write errors show up here, and lets a reader on a pipe see RunWatch's lines
    // as they come.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw Failure("cannot write to standard output");
}

std::string HexOffset(std::uint64_t offset)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
    return text;
}

// The offset of the last of 'count' items of 'width' bytes from 'offset' must
// still be a 32-bit offset: the library takes no wider ones.
void CheckRange(std::uint32_t offset, std::uint64_t count, unsigned width, const char *what)
{
    // The sum is done in 64 bits, so it can't wrap before the test. Two 4-byte items from
    // 0xfffffffc give 0x100000000 and are refused, while one gives 0xfffffffc and passes. The
    // count must be at least 1, because count - 1 would wrap at 0.
    std::uint64_t last = offset + (count - 1) * width;
    if (last > 0xFFFFFFFFu)
        throw BadInput(std::string(what) + " would reach offset " + HexOffset(last) +
                       ", past the last offset 0xffffffff");
}

std::uint32_t ParseCount(const std::string &text, const char *what)
{
    std::uint64_t count = ParseUnsigned(text, 0xFFFFFFFFu, what);
    if (count == 0)
        throw BadInput(std::string(what) + " must be at least 1");
    return static_cast<std::uint32_t>(count);
}

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::vector<unsigned char> ReadFile(const std::string &path)
{
    File file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw Failure("cannot open " + path + ": " + std::strerror(errno));
    std::vector<unsigned char> bytes;
    unsigned char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0)
        bytes.insert(bytes.end(), block, block + got);
    // fread returns 0 both at the end of the file and on an error; ferror tells the two apart. An
    // empty file gives an empty vector.
    if (std::ferror(file.get()))
        throw Failure("cannot read " + path + ": " + std::strerror(errno));
    return bytes;
}

void WriteFile(const std::string &path, const std::vector<unsigned char> &bytes)
{
    File file(std::fopen(path.c_str(), "wb"));
    if (!file)
        throw Failure("cannot create " + path + ": " + std::strerror(errno));
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // Buffered bytes may be written only at fclose, so its result counts too. release hands the
    // pointer over, so the unique_ptr doesn't close it again, and testing fclose first closes the
    // file even after a short write.
    written = std::fclose(file.release()) == 0 && written;
    if (!written) {
        // A partial file must not pass for a finished one. Opening with "wb" has already emptied
        // whatever stood at the path.
        std::remove(path.c_str());
        throw Failure("cannot write " + path + ": " + std::strerror(errno));
    }
}

// The local time to the millisecond, with its offset from UTC:
// 2026-05-04T13:02:07.250+02:00.
std::string Timestamp()
{
    FILETIME utc, local;
    GetSystemTimeAsFileTime(&utc);
    FileTimeToLocalFileTime(&utc, &local);
    SYSTEMTIME time;
    FileTimeToSystemTime(&local, &time);
    auto ticks = [](const FILETIME &t) {
        return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                      t.dwLowDateTime);
    };
    // FILETIME counts 100-nanosecond ticks, 600000000 to the minute. Two hours ahead of UTC is a
    // difference of 72000000000 ticks, so 120 minutes, printed as +02:00.
    long long minutes = (ticks(local) - ticks(utc)) / (10000000LL * 60);
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0)
        minutes = -minutes;
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u%c%02lld:%02lld",
                  time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                  time.wMilliseconds, sign, minutes / 60, minutes % 60);
    return text;
}

// Set by Ctrl+C, Ctrl+Break or the console closing: watch and trace --follow
// stop at once.
HANDLE g_stopWatch = nullptr;

// The system calls this on a thread of its own, so it does no more than set the event. TRUE marks
// Ctrl+C and Ctrl+Break as handled and keeps the default handler from ending the process.
BOOL WINAPI OnConsoleControl(DWORD)
{
    SetEvent(g_stopWatch);
    return TRUE;
}

// How a command that runs on ends: Ctrl+C and the like, or the end of its
// duration (0: none).
class UntilStopped {
public:
    explicit UntilStopped(std::uint64_t duration) : duration_(duration)
    {
        // Manual reset: once set, the event stays set, so later waits return at once too. It must
        // exist before the handler is installed, which uses it without a check.
        g_stopWatch = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (g_stopWatch == nullptr)
            throw Failure("cannot create an event: " + SystemMessage());
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
    ~UntilStopped() { SetConsoleCtrlHandler(OnConsoleControl, FALSE); }
    UntilStopped(const UntilStopped &) = delete;
    UntilStopped &operator=(const UntilStopped &) = delete;

    // Waits for the interval, or less when the duration ends first; false
    // once it is time to stop.
    bool Wait(std::uint64_t interval) const
    {
        // With a duration of 1000 and an interval of 300, a call at 900 ms waits 100 and returns
        // true, so the caller gets one more round near the end; a call at 1000 or later returns
        // false.
        ULONGLONG wait = interval;
        if (duration_ != 0) {
            const ULONGLONG elapsed = GetTickCount64() - start_;
            if (elapsed >= duration_)
                return false;
            if (duration_ - elapsed < wait)
                wait = duration_ - elapsed;
        }
        return WaitForSingleObject(g_stopWatch, static_cast<DWORD>(wait)) != WAIT_OBJECT_0;
    }

private:
    std::uint64_t duration_;
    ULONGLONG start_ = GetTickCount64();
};

struct ErrorRow {
    int code;
    const char *name;
};
constexpr ErrorRow kErrors[] = {
    {StatusOk, "StatusOk"},
    {StatusRuntimeNotRegistered, "StatusRuntimeNotRegistered"},
    {StatusProviderFileNotFound, "StatusProviderFileNotFound"},
    {StatusLoadLibraryFailed, "StatusLoadLibraryFailed"},
    {StatusEntryPointMissing, "StatusEntryPointMissing"},
    {StatusOffsetInvalid, "StatusOffsetInvalid"},
    {StatusDeviceNotFound, "StatusDeviceNotFound"},
    {StatusOutOfMemory, "StatusOutOfMemory"},
    {StatusRegistryReadError, "StatusRegistryReadError"},
    {StatusInvalidParameter, "StatusInvalidParameter"},
    {StatusProviderUnknownError, "StatusProviderUnknownError"},
};
static_assert(sizeof kErrors / sizeof kErrors[0] == 11, "0 and the ten codes -1000..-1009");

std::string ErrorLine(int code)
{
    const char *name = "-";
    for (const ErrorRow &row : kErrors)
        if (row.code == code)
            name = row.name;
    char text[64];
    // 26 is the length of the longest name in kErrors, so the messages line up. A code outside the
    // table keeps the name "-" and still gets whatever StatusMessage says.
    std::snprintf(text, sizeof text, "%6d  %-26s  ", code, name);
    return text + StatusMessage(code) + "\n";
}

}  // namespace

void RunRead(const std::string &typeText, const std::string &deviceText,
             const std::string &offsetText, const std::string &countText)
{
    const ValueType type = ParseType(typeText);
    const Device device = ParseDevice(deviceText);
    const std::uint32_t offset = ParseOffset(offsetText);
    const std::uint32_t count = countText.empty() ? 1 : ParseCount(countText, "COUNT");
    CheckRange(offset, count, TypeWidth(type), "COUNT values");

    LibrarySession session;
    // The lines are gathered and printed together, so a read that throws halfway leaves nothing on
    // stdout.
    std::string out;
    for (std::uint32_t i = 0; i < count; ++i)
        out += FormatValue(ReadValue(device, type, offset + i * TypeWidth(type))) + "\n";
    Print(out);
}

void RunWrite(const std::string &typeText, const std::string &deviceText,
              const std::string &offsetText, const std::vector<std::string> &valueTexts)
{
    const ValueType type = ParseType(typeText);
    const Device device = ParseDevice(deviceText);
    const std::uint32_t offset = ParseOffset(offsetText);
    std::vector<Value> values;
    // All the texts are parsed before the first write, and the position goes into the message: a
    // bad second text of three is reported as VALUE 2. A single one gets no number.
    for (std::size_t i = 0; i < valueTexts.size(); ++i) {
        try {
            values.push_back(ParseValue(type, valueTexts[i]));
        } catch (const BadInput &bad) {
            const std::string which =
                valueTexts.size() > 1 ? "VALUE " + std::to_string(i + 1) + " " : "VALUE ";
            throw BadInput(which + bad.what() + "; nothing was written");
        }
    }
    CheckRange(offset, values.size(), TypeWidth(type), "the VALUEs");

    LibrarySession session;
    // Several values are written whole or not at all: the device's size is
    // checked before the first. One value is left to the provider to judge.
    if (values.size() > 1) {
        // end is one past the last byte and may reach 0x100000000, so it needs 64 bits. Four
        // 4-byte values from offset 8 end at 24: a size of 24 passes, 23 fails.
        const std::uint64_t end = offset + std::uint64_t(values.size()) * TypeWidth(type);
        const std::uint32_t size = SharedMemorySize(device);
        if (end > size)
            throw Failure("the " + std::to_string(values.size()) + " values from offset " +
                          HexOffset(offset) + " run past the end of " + device.Describe() + " (" +
                          std::to_string(size) + " bytes); nothing was written");
    }
    for (std::size_t i = 0; i < values.size(); ++i)
        WriteValue(device, offset + static_cast<std::uint32_t>(i) * TypeWidth(type), values[i]);
}

void RunSize(const std::string &deviceText)
{
    const Device device = ParseDevice(deviceText);
    LibrarySession session;
    Print(std::to_string(SharedMemorySize(device)) + "\n");
}

void RunDump(const std::string &deviceText, const std::string &offsetText,
             const std::string &lengthText)
{
    const Device device = ParseDevice(deviceText);
    const std::uint32_t offset = ParseOffset(offsetText);
    const std::uint32_t length = ParseCount(lengthText, "LENGTH");
    CheckRange(offset, length, 1, "LENGTH bytes");

    LibrarySession session;
    const std::vector<unsigned char> bytes = ReadBytes(device, offset, length);
    Print(FormatDump(offset, bytes.data(), bytes.size()));
}

void RunWatch(const std::string &typeText, const std::string &deviceText,
              const std::string &offsetText, const WatchOptions &options)
{
    const ValueType type = ParseType(typeText);
    const Device device = ParseDevice(deviceText);
    const std::uint32_t offset = ParseOffset(offsetText);
    const std::uint64_t interval = ParseDuration(options.interval, 60 * 60 * 1000, "--interval");
    const std::uint64_t count = options.count.empty() ? 0 : ParseCount(options.count, "--count");
    const std::uint64_t duration =
        options.duration.empty()
            ? 0
            : ParseDuration(options.duration, 366ull * 24 * 60 * 60 * 1000, "--duration");

    LibrarySession session;
    const UntilStopped running(duration);
    Value last;
    std::uint64_t printed = 0;
    for (;;) {
        const Value value = ReadValue(device, type, offset);
        // The first reading is always printed, as last holds nothing yet; after that, only a
        // change is. A value that changes and returns between two reads goes unseen.
        if (printed == 0 || !SameBytes(value, last)) {
            Print(Timestamp() + " " + FormatValue(value) + "\n");
            last = value;
            // A count of 0 means no limit: printed is at least 1 when it is compared, so the two
            // can't be equal.
            if (++printed == count)
                break;
        }
        if (!running.Wait(interval))
            break;
    }
}

void RunTrace(const std::string &file, const TraceOptions &options)
{
    const std::uint64_t duration =
        options.duration.empty()
            ? 0
            : ParseDuration(options.duration, 366ull * 24 * 60 * 60 * 1000, "--duration");
    if (!options.duration.empty() && !options.follow)
        throw BadInput("--duration needs --follow");

    // Shared for writing too: the library may be appending to it right now.
    HANDLE handle = CreateFileA(file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw Failure("cannot open " + file + ": " + SystemMessage());
    // Made only after the test above: INVALID_HANDLE_VALUE isn't null, so unique_ptr would try to
    // close it.
    std::unique_ptr<void, decltype(&CloseHandle)> closer(handle, CloseHandle);

    // Whole lines only: a line still being written waits for its end. While
    // a program traces, the file ends in zero bytes that later lines fill:
    // following stops at the first one and waits there, and passes a run of
    // them only when text follows it and it stayed for some rounds (a
    // process died before it wrote the line it had reserved).
    std::string pending;
    // No file position has this value, so the first stop never looks like a repeated one. These
    // variables outlive each readLines call, which is how it counts rounds at the same place.
    std::uint64_t stoppedAt = ~std::uint64_t{0};
    int stoppedRounds = 0;
    auto readLines = [&](bool stopAtZero, auto &&onLine) {
        char buffer[65536];
        DWORD got = 0;
        // The :: picks the Windows call; the ReadFile above, which takes a path, would hide it.
        while (::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            DWORD use = got;
            if (stopAtZero) {
                const char *zero = static_cast<const char *>(std::memchr(buffer, '\0', got));
                if (zero != nullptr)
                    use = static_cast<DWORD>(zero - buffer);
            }
            // pending may already hold the start of a line from an earlier block or round. The
            // lines handed out keep their newline and point into pending, so they are valid only
            // until the erase below.
            pending.append(buffer, use);
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1)
                onLine(std::string_view(pending).substr(start, end + 1 - start));
            pending.erase(0, start);
            if (use == got)
                continue;
            // Goes back to the first zero byte, so the next round reads it again. With 4096 bytes
            // got and 100 used, that is 3996 back. at receives the resulting absolute position.
            LARGE_INTEGER back, at;
            back.QuadPart = -static_cast<LONGLONG>(got - use);
            SetFilePointerEx(handle, back, &at, FILE_CURRENT);
            const std::uint64_t offset = static_cast<std::uint64_t>(at.QuadPart);
            // The first stop at an offset gives 0 and each further one adds 1, so the eleventh in
            // a row gets past the test below. At the 200 ms wait between rounds that is about two
            // seconds.
            stoppedRounds = offset == stoppedAt ? stoppedRounds + 1 : 0;
            stoppedAt = offset;
            if (stoppedRounds < 10)
                break;
            // Past the zero bytes, if text follows them.
            std::uint64_t skip = 0;
            bool text = false;
            while (!text && ::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                DWORD i = 0;
                while (i < got && buffer[i] == '\0')
                    ++i;
                skip += i;
                text = i < got;
            }
            // Without text after them the zeros may still be filled in, so the position returns to
            // the first one. Otherwise it lands on the first byte of text and the outer loop reads
            // on.
            at.QuadPart = static_cast<LONGLONG>(offset + (text ? skip : 0));
            SetFilePointerEx(handle, at, nullptr, FILE_BEGIN);
            // Counting starts over, so a run of zeros that stays is scanned every tenth round
            // rather than in each one.
            stoppedRounds = 0;
            if (!text)
                break;
        }
    };

    TraceSummary summary;
    // Zero bytes don't stop this pass; with no newline after them, they end up in pending.
    readLines(false, [&](std::string_view line) { AddTraceLine(summary, line); });
    std::string out = "lines: " + std::to_string(summary.lines);
    if (summary.notUnderstood > 0)
        out += " (" + std::to_string(summary.notUnderstood) + " not trace lines)";
    out += "\nfirst: " + (summary.first.empty() ? "-" : summary.first) +
           "\nlast: " + (summary.last.empty() ? "-" : summary.last) + "\ncalls:\n";
    char row[160];
    for (const auto &[function, count] : summary.calls) {
        std::snprintf(row, sizeof row, "  %-52s %ld\n", function.c_str(), count);
        out += row;
    }
    out += "failures:\n";
    for (const auto &[status, count] : summary.failures) {
        std::snprintf(row, sizeof row, "  %-6d %8ld  ", status, count);
        out += row + StatusMessage(status) + "\n";
    }
    Print(out);
    if (!options.follow)
        return;

    // On from the start of the unfinished end, which may be zero bytes.
    LARGE_INTEGER back;
    // The summary pass left the file position behind the unfinished line, which is in pending.
    // Stepping back by that many bytes and clearing pending lets the following pass read the line
    // whole, without doubling its start.
    back.QuadPart = -static_cast<LONGLONG>(pending.size());
    SetFilePointerEx(handle, back, nullptr, FILE_CURRENT);
    pending.clear();
    const UntilStopped running(duration);
    Print("new lines:\n");
    for (;;) {
        readLines(true, [&](std::string_view line) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.remove_suffix(1);
            Print(std::string(line) + "\n");
        });
        if (!running.Wait(200))
            break;
    }
}

void RunSave(const std::string &deviceText, const std::string &file)
{
    const Device device = ParseDevice(deviceText);
    if (file.empty())
        throw BadInput("FILE is empty");
    LibrarySession session;
    const std::uint32_t size = SharedMemorySize(device);
    // The device is read in full before FILE is opened, so a failed read leaves an existing file
    // as it was.
    const std::vector<unsigned char> bytes = ReadBytes(device, 0, size);
    WriteFile(file, bytes);
}

void RunLoad(const std::string &deviceText, const std::string &file)
{
    const Device device = ParseDevice(deviceText);
    if (file.empty())
        throw BadInput("FILE is empty");
    const std::vector<unsigned char> bytes = ReadFile(file);
    LibrarySession session;
    const std::uint32_t size = SharedMemorySize(device);
    if (bytes.size() != size)
        throw Failure(file + " holds " + std::to_string(bytes.size()) + " bytes and " +
                      device.Describe() + " has " + std::to_string(size) + "; nothing was written");
    WriteBytes(device, 0, bytes);
}

void RunErrors(const std::vector<std::string> &codeTexts)
{
    std::vector<int> codes;
    for (const std::string &text : codeTexts) {
        Value code;
        try {
            code = ParseValue(ValueType::Int, text);
        } catch (const BadInput &bad) {
            throw BadInput(std::string("CODE ") + bad.what());
        }
        codes.push_back(code.integer);
    }
    if (codes.empty())
        for (const ErrorRow &row : kErrors)
            codes.push_back(row.code);
    std::string out;
    for (int code : codes)
        out += ErrorLine(code);
    Print(out);
}

void RunSimRegister(const std::string &versionText, const std::string &simDll)
{
    const std::string version =
        ParseVersionName(versionText.empty() ? std::string(kDefaultSimulatorVersion) : versionText);
    const std::string path = SimulatorPath(simDll);
    const std::size_t slash = path.find_last_of("\\/");
    // For ..\sim\Gaverth.DLL this is Gaverth.DLL, which passes the comparison below because it
    // ignores case.
    const std::string file = path.substr(slash + 1);
    if (_stricmp(file.c_str(), "gaverth.dll") != 0)
        throw BadInput("--sim-dll \"" + path +
                       "\" must be a file named gaverth.dll, the name the library loads");
    // Tested before RegisterSimulator is called, so a wrong path changes nothing. A folder named
    // gaverth.dll is refused as well.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw Failure("no simulator at " + path +
                      (simDll.empty() ? " (name one with --sim-dll)" : "") +
                      "; nothing was changed");
    Print(RegisterSimulator(version, path.substr(0, slash)));
}

void RunSimUnregister(const std::string &versionText)
{
    // An absent version goes on as an empty string; the default that RunSimRegister fills in isn't
    // used here.
    const std::string version = versionText.empty() ? std::string() : ParseVersionName(versionText);
    Print(UnregisterSimulator(version));
}

}  // namespace pelmora::tool
