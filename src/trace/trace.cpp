#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "status.h"

namespace pelmora {
namespace {

// The provider's own entry points, which the tracing ones call.
ProviderEntryPoints g_provider;
HANDLE g_file = INVALID_HANDLE_VALUE;
char g_fileName[MAX_PATH];
// Set once the first write has failed: said once, never again.
volatile LONG g_writeFailed;
// One write at a time from this process: appends of several threads at once
// are not whole on every system (Wine loses some).
SRWLOCK g_writeLock = SRWLOCK_INIT;

// The longest stretch of a device name written to a line.
constexpr std::size_t kNameBytes = 64;

// Says why the trace is not written, where a user with a debugger output
// viewer finds it; the calls go on untraced.
void Complain(const char *what, DWORD error)
{
    char text[MAX_PATH + 160];
    int length = _snprintf(text, sizeof text - 1,
                           "pelmora: the trace file \"%s\" %s (system error %lu); calls go on "
                           "untraced\n",
                           g_fileName, what, static_cast<unsigned long>(error));
    text[length >= 0 ? length : sizeof text - 1] = '\0';
    OutputDebugStringA(text);
}

// One line of the trace, built on the stack and appended with one write, so
// that lines of many threads never interleave.
class Line {
public:
    explicit Line(const char *function)
    {
        SYSTEMTIME now;
        GetLocalTime(&now);
        Format("%04u-%02u-%02uT%02u:%02u:%02u.%03u tid=%lu %s", now.wYear, now.wMonth, now.wDay,
               now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
               static_cast<unsigned long>(GetCurrentThreadId()), function);
    }

    [[gnu::format(printf, 2, 3)]] void Format(const char *format, ...)
    {
        if (length_ >= kTextRoom)
            return;
        va_list arguments;
        va_start(arguments, format);
        // The C run-time's own formatter: mingw's would add its own copy of
        // printf to the DLL. It gives -1 and no terminator when the text is
        // cut, which only the length here relies on.
        std::size_t room = kTextRoom - length_;
        int written = _vsnprintf(buffer_ + length_, room, format, arguments);
        va_end(arguments);
        length_ += written >= 0 && static_cast<std::size_t>(written) <= room
                       ? static_cast<std::size_t>(written)
                       : room;
    }

    // A text in double quotes, at most `limit` bytes of it, with quotes,
    // backslashes and bytes outside printable ASCII escaped; "..." ends a
    // text that goes on. The byte at text[limit] must be readable.
    void Quoted(const char *key, const char *text, std::size_t limit)
    {
        Format(" %s=\"", key);
        std::size_t i = 0;
        for (; i < limit && text[i] != '\0'; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\')
                Format("\\%c", c);
            else if (c < 0x20 || c >= 0x7F)
                Format("\\x%02X", c);
            else
                Format("%c", c);
        }
        Format(i == limit && text[i] != '\0' ? "...\"" : "\"");
    }

    void Status(int providerResult)
    {
        Format(" status=%d", TranslateProviderResult(providerResult));
    }

    void Write()
    {
        // Past the text's room, so that a line cut short still ends.
        buffer_[length_++] = '\r';
        buffer_[length_++] = '\n';
        DWORD written = 0;
        AcquireSRWLockExclusive(&g_writeLock);
        BOOL wrote = WriteFile(g_file, buffer_, static_cast<DWORD>(length_), &written, nullptr);
        DWORD error = GetLastError();
        ReleaseSRWLockExclusive(&g_writeLock);
        if ((!wrote || written != length_) && InterlockedExchange(&g_writeFailed, 1) == 0)
            Complain("cannot be written", error);
    }

private:
    static constexpr std::size_t kRoom = 1024;
    static constexpr std::size_t kTextRoom = kRoom - 2;  // the rest is for CR LF
    char buffer_[kRoom];
    std::size_t length_ = 0;
};

void Value(Line &line, int value) { line.Format(" value=%d", value); }
void Value(Line &line, short value) { line.Format(" value=%d", value); }
void Value(Line &line, char value) { line.Format(" value=%d", static_cast<signed char>(value)); }
void Value(Line &line, float value) { line.Format(" value=%.9g", static_cast<double>(value)); }
void Value(Line &line, double value) { line.Format(" value=%.17g", value); }
void Value(Line &line, unsigned int value) { line.Format(" value=%u", value); }

// A block of a by-name call, read as the type of its width. Four bytes are
// an Integer or a Float: the provider cannot tell them apart, so both are
// shown.
void BlockValue(Line &line, const void *block, int byteCount)
{
    switch (byteCount) {
    case 1: Value(line, *static_cast<const char *>(block)); break;
    case 2: Value(line, *static_cast<const short *>(block)); break;
    case 4: {
        int asInteger;
        float asFloat;
        std::memcpy(&asInteger, block, sizeof asInteger);
        std::memcpy(&asFloat, block, sizeof asFloat);
        line.Format(" value=%d float=%.9g", asInteger, static_cast<double>(asFloat));
        break;
    }
    case 8: Value(line, *static_cast<const double *>(block)); break;
    default: break;
    }
}

const char *BlockFunction(bool write, int byteCount)
{
    switch (byteCount) {
    case 1: return write ? "Pelmora_WriteByteByName" : "Pelmora_ReadByteByName";
    case 2: return write ? "Pelmora_WriteShortByName" : "Pelmora_ReadShortByName";
    case 4:
        return write ? "Pelmora_WriteIntegerByName|Pelmora_WriteFloatByName"
                     : "Pelmora_ReadIntegerByName|Pelmora_ReadFloatByName";
    case 8: return write ? "Pelmora_WriteDoubleByName" : "Pelmora_ReadDoubleByName";
    default: return write ? "PokeBlockByName" : "PeekBlockByName";
    }
}

// ---- the tracing entry points -------------------------------------------

// The library's function that moves one value of T by device number.
template <typename T>
constexpr const char *ByNumberFunction(bool write)
{
    if constexpr (std::is_same_v<T, int>)
        return write ? "Pelmora_WriteInteger" : "Pelmora_ReadInteger";
    else if constexpr (std::is_same_v<T, short>)
        return write ? "Pelmora_WriteShort" : "Pelmora_ReadShort";
    else if constexpr (std::is_same_v<T, char>)
        return write ? "Pelmora_WriteByte" : "Pelmora_ReadByte";
    else if constexpr (std::is_same_v<T, float>)
        return write ? "Pelmora_WriteFloat" : "Pelmora_ReadFloat";
    else
        return write ? "Pelmora_WriteDouble" : "Pelmora_ReadDouble";
}

template <auto Entry, typename T>
int TraceReadByNumber(int daqDevNum, unsigned int offset, T *value)
{
    int result = (g_provider.*Entry)(daqDevNum, offset, value);
    Line line(ByNumberFunction<T>(false));
    line.Format(" device=%d offset=%u", daqDevNum, offset);
    if (result == 0)
        Value(line, *value);
    line.Status(result);
    line.Write();
    return result;
}

template <auto Entry, typename T>
int TraceWriteByNumber(int daqDevNum, unsigned int offset, const T *value)
{
    // The value is the library's own copy, alive for the whole call.
    int result = (g_provider.*Entry)(daqDevNum, offset, value);
    Line line(ByNumberFunction<T>(true));
    line.Format(" device=%d offset=%u", daqDevNum, offset);
    Value(line, *value);
    line.Status(result);
    line.Write();
    return result;
}

int TraceSizeByNumber(int daqDevNum, unsigned int *size)
{
    int result = g_provider.MMDAQNumOfUserDevRegs(daqDevNum, size);
    Line line("Pelmora_SharedMemorySize");
    line.Format(" device=%d", daqDevNum);
    if (result == 0)
        Value(line, *size);
    line.Status(result);
    line.Write();
    return result;
}

// The name is read after the provider's call, which has read it already.
int TracePeekBlock(const char *deviceName, unsigned int offset, void *destination, int byteCount)
{
    int result = g_provider.PeekBlockByName(deviceName, offset, destination, byteCount);
    Line line(BlockFunction(false, byteCount));
    line.Quoted("device", deviceName, kNameBytes);
    line.Format(" offset=%u", offset);
    if (result == 0)
        BlockValue(line, destination, byteCount);
    line.Status(result);
    line.Write();
    return result;
}

int TracePokeBlock(const char *deviceName, unsigned int offset, const void *source, int byteCount)
{
    int result = g_provider.PokeBlockByName(deviceName, offset, source, byteCount);
    Line line(BlockFunction(true, byteCount));
    line.Quoted("device", deviceName, kNameBytes);
    line.Format(" offset=%u", offset);
    BlockValue(line, source, byteCount);
    line.Status(result);
    line.Write();
    return result;
}

int TraceSizeByName(const char *deviceName, unsigned int *size)
{
    int result = g_provider.MemorySizeByName(deviceName, size);
    Line line("Pelmora_SharedMemorySizeByName");
    line.Quoted("device", deviceName, kNameBytes);
    if (result == 0)
        Value(line, *size);
    line.Status(result);
    line.Write();
    return result;
}

using P = ProviderEntryPoints;

// The value type of an export that moves one value by device number, const
// for a write.
template <typename Fn>
struct ByNumberValue;
template <typename T>
struct ByNumberValue<int(PROVIDER_CALL *)(int, unsigned int, T *)> {
    using Type = T;
};

// The tracing entry point of an export, chosen by the export's type.
template <auto Entry>
constexpr auto TracingEntry()
{
    using Fn = std::remove_reference_t<decltype(std::declval<P &>().*Entry)>;
    if constexpr (std::is_same_v<Fn, PeekBlockByNameFn>)
        return &TracePeekBlock;
    else if constexpr (std::is_same_v<Fn, PokeBlockByNameFn>)
        return &TracePokeBlock;
    else if constexpr (std::is_same_v<Fn, MemorySizeByNameFn>)
        return &TraceSizeByName;
    else if constexpr (std::is_same_v<Fn, MMDAQNumOfUserDevRegsFn>)
        return &TraceSizeByNumber;
    else {
        using Value = typename ByNumberValue<Fn>::Type;
        if constexpr (std::is_const_v<Value>)
            return &TraceWriteByNumber<Entry, std::remove_const_t<Value>>;
        else
            return &TraceReadByNumber<Entry, Value>;
    }
}

// Copies at most size - 1 bytes and terminates.
void CopyText(char *to, std::size_t size, const char *from)
{
    std::size_t length = from != nullptr ? strnlen(from, size - 1) : 0;
    std::memcpy(to, from, length);
    to[length] = '\0';
}

void NoteInstallation(void *context, const SearchStep &step)
{
    InitReport &report = *static_cast<InitReport *>(context);
    if (step.event == SearchEvent::TryStarted)
        CopyText(report.installation, sizeof report.installation, step.name);
    else if (step.event == SearchEvent::ProviderLoaded && step.module != nullptr)
        CopyText(report.providerPath, sizeof report.providerPath, step.text);
}

void CloseFile()
{
    if (g_file != INVALID_HANDLE_VALUE)
        CloseHandle(g_file);
    g_file = INVALID_HANDLE_VALUE;
}

}  // namespace

void OpenTrace()
{
    CloseFile();
    g_writeFailed = 0;
    // Read directly, not through the system-call seam: the trace's own calls
    // are not part of what the seam lets tests fail and count.
    DWORD length = GetEnvironmentVariableA(kTraceVariable, g_fileName, sizeof g_fileName);
    if (length == 0)
        return;
    if (length >= sizeof g_fileName) {
        g_fileName[0] = '\0';
        Complain("named by PELMORA_TRACE is longer than MAX_PATH", ERROR_FILENAME_EXCED_RANGE);
        return;
    }
    // Appending only: each write lands at the end of the file, whole, also
    // with other processes tracing to it.
    g_file = CreateFileA(g_fileName, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_file == INVALID_HANDLE_VALUE)
        Complain("cannot be opened for appending", GetLastError());
}

void CloseTrace()
{
    if (!TraceOn())
        return;
    Line line("Pelmora_Uninit");
    line.Format(" status=0");
    line.Write();
    CloseFile();
}

bool TraceOn() { return g_file != INVALID_HANDLE_VALUE; }

SearchObserver TraceSearchObserver(InitReport &report)
{
    return TraceOn() ? SearchObserver{NoteInstallation, &report} : SearchObserver{nullptr, nullptr};
}

ProviderEntryPoints TracedEntryPoints(const ProviderEntryPoints &provider)
{
    g_provider = provider;
    ProviderEntryPoints traced{};
#define PELMORA_TRACE_ENTRY(name, result, parameters) traced.name = TracingEntry<&P::name>();
    PELMORA_PROVIDER_EXPORTS(PELMORA_TRACE_ENTRY)
#undef PELMORA_TRACE_ENTRY
    return traced;
}

void TraceInit(int status, const InitReport &report)
{
    if (!TraceOn())
        return;
    Line line("Pelmora_Init");
    line.Format(" status=%d", status);
    if (status != StatusOk)
        line.Quoted("message", StatusMessage(status), std::strlen(StatusMessage(status)));
    const SettingChoice &choice = report.choice;
    line.Format(" setting=%s", choice.setting == Setting::PharLap ? "PharLap" : "desktop");
    if (choice.length == 0)
        line.Format(" os=unset");
    else if (choice.length >= sizeof choice.value)
        line.Format(" os=too-long(%lu)", static_cast<unsigned long>(choice.length - 1));
    else
        line.Quoted("os", choice.value, sizeof choice.value - 1);
    // The installation whose provider loaded, bound or not.
    if (report.providerPath[0] != '\0') {
        line.Quoted("installation", report.installation, sizeof report.installation - 1);
        line.Quoted("path", report.providerPath, sizeof report.providerPath - 1);
    }
    if (report.missingExport != nullptr)
        line.Format(" missing=%s", report.missingExport);
    if (HMODULE module = g_providerTable.module.load(std::memory_order_relaxed)) {
        char file[MAX_PATH];
        DWORD length = GetModuleFileNameA(module, file, sizeof file);
        if (length > 0 && length < sizeof file)
            line.Quoted("module", file, length);
    }
    line.Write();
}

void TraceInitAlreadyBound()
{
    if (!TraceOn())
        return;
    Line line("Pelmora_Init");
    line.Format(" status=0 already-bound");
    line.Write();
}

}  // namespace pelmora
