#include "trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "shortest.h"
#include "status.h"
#include "trace_clock.h"
#include "trace_file.h"

namespace pelmora {
namespace {

// The provider's own entry points, which the tracing ones call.
ProviderEntryPoints g_provider;
char g_fileName[MAX_PATH];

// The thread id a thread's lines name in place of its own, when set: a
// thread-local value, its index taken by the first SetTraceThreadId (a
// process that never calls it takes none).
std::atomic<DWORD> g_namedThreadIndex{TLS_OUT_OF_INDEXES};

std::uint32_t NamedThreadId()
{
    const DWORD index = g_namedThreadIndex.load(std::memory_order_acquire);
    if (index != TLS_OUT_OF_INDEXES)
        if (const auto id = reinterpret_cast<std::uintptr_t>(TlsGetValue(index)))
            return static_cast<std::uint32_t>(id);
    return static_cast<std::uint32_t>(GetCurrentThreadId());
}

// The longest stretch of a device name written to a line.
constexpr std::size_t kNameBytes = 64;

// One line of the trace, built on the stack and placed in the file whole.
// The access calls' lines are put together from copied words and numbers
// written by hand; only the rare lines use the C run-time's formatter.
class Line {
public:
    explicit Line(const char *function) : Line(function, std::strlen(function)) {}
    // The access calls' names have their lengths known when compiled.
    Line(const char *function, std::size_t length)
    {
        char *p = WriteTraceTime(buffer_);
        p = Put(p, " tid=");
        p = WriteDecimal(p, NamedThreadId());
        *p++ = ' ';
        std::memcpy(p, function, length);  // the longest name fits with room to spare
        length_ = static_cast<std::size_t>(p + length - buffer_);
    }

    // Text that fits, or as much of it as does.
    void Text(const char *text, std::size_t length)
    {
        if (length > kTextRoom - length_)
            length = kTextRoom - length_;
        std::memcpy(buffer_ + length_, text, length);
        length_ += length;
    }
    template <std::size_t N>
    void Text(const char (&text)[N]) { Text(text, N - 1); }
    void Text(const char *text) { Text(text, std::strlen(text)); }

    // " key=" and a number.
    template <std::size_t N, typename T>
    void Number(const char (&key)[N], T value)
    {
        if (kTextRoom - length_ < N + kNumberTextBytes)
            return;
        char *p = Put(buffer_ + length_, key);
        length_ = static_cast<std::size_t>(WriteNumber(p, value) - buffer_);
    }

    // " offset=" and the offset in hexadecimal as the tool writes offsets
    // (0x10, 0x0), so that a line can be searched for as a message shows it.
    void Offset(std::uint32_t offset)
    {
        constexpr char kKey[] = " offset=0x";
        if (kTextRoom - length_ < sizeof kKey + 8)
            return;
        char *p = Put(buffer_ + length_, kKey);
        int shift = 28;
        while (shift > 0 && (offset >> shift) == 0)
            shift -= 4;
        for (; shift >= 0; shift -= 4)
            *p++ = "0123456789abcdef"[(offset >> shift) & 15];
        length_ = static_cast<std::size_t>(p - buffer_);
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
        Text(" ");
        Text(key);
        Text("=\"");
        static const char kHex[] = "0123456789ABCDEF";
        std::size_t i = 0, plain = 0;  // plain: the start of a run to copy as it is
        for (; i < limit && text[i] != '\0'; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
                continue;
            Text(text + plain, i - plain);
            plain = i + 1;
            char escaped[4] = {'\\', static_cast<char>(c), 0, 0};
            if (c == '"' || c == '\\') {
                Text(escaped, 2);
            } else {
                escaped[1] = 'x';
                escaped[2] = kHex[c >> 4];
                escaped[3] = kHex[c & 15];
                Text(escaped, 4);
            }
        }
        Text(text + plain, i - plain);
        if (i == limit && text[i] != '\0')
            Text("...\"");
        else
            Text("\"");
    }

    void Status(int providerResult)
    {
        Number(" status=", static_cast<std::int32_t>(TranslateProviderResult(providerResult)));
    }

    void Write()
    {
        // Past the text's room, so that a line cut short still ends.
        buffer_[length_++] = '\r';
        buffer_[length_++] = '\n';
        AppendTraceLine(buffer_, length_);
    }

private:
    template <std::size_t N>
    static char *Put(char *p, const char (&text)[N])
    {
        std::memcpy(p, text, N - 1);
        return p + N - 1;
    }
    static char *WriteNumber(char *p, std::int32_t v) { return WriteDecimal(p, v); }
    static char *WriteNumber(char *p, std::uint32_t v) { return WriteDecimal(p, v); }
    static char *WriteNumber(char *p, float v) { return WriteShortest(p, v); }
    static char *WriteNumber(char *p, double v) { return WriteShortest(p, v); }

    static constexpr std::size_t kRoom = 1024;
    static constexpr std::size_t kTextRoom = kRoom - 2;  // the rest is for CR LF
    char buffer_[kRoom];
    std::size_t length_ = 0;
};

void Value(Line &line, int value) { line.Number(" value=", static_cast<std::int32_t>(value)); }
void Value(Line &line, short value) { line.Number(" value=", static_cast<std::int32_t>(value)); }
// Bytes as the tool shows them: 0 to 255.
void Value(Line &line, char value)
{
    line.Number(" value=", static_cast<std::uint32_t>(static_cast<unsigned char>(value)));
}
void Value(Line &line, float value) { line.Number(" value=", value); }
void Value(Line &line, double value) { line.Number(" value=", value); }
void Value(Line &line, unsigned int value) { line.Number(" value=", static_cast<std::uint32_t>(value)); }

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
        line.Number(" value=", static_cast<std::int32_t>(asInteger));
        line.Number(" float=", asFloat);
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

constexpr std::size_t LengthOf(const char *text)
{
    std::size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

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
    constexpr const char *kFunction = ByNumberFunction<T>(false);
    Line line(kFunction, LengthOf(kFunction));
    line.Number(" device=", static_cast<std::int32_t>(daqDevNum));
    line.Offset(static_cast<std::uint32_t>(offset));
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
    constexpr const char *kFunction = ByNumberFunction<T>(true);
    Line line(kFunction, LengthOf(kFunction));
    line.Number(" device=", static_cast<std::int32_t>(daqDevNum));
    line.Offset(static_cast<std::uint32_t>(offset));
    Value(line, *value);
    line.Status(result);
    line.Write();
    return result;
}

int TraceSizeByNumber(int daqDevNum, unsigned int *size)
{
    int result = g_provider.MMDAQNumOfUserDevRegs(daqDevNum, size);
    Line line("Pelmora_SharedMemorySize");
    line.Number(" device=", static_cast<std::int32_t>(daqDevNum));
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
    line.Offset(static_cast<std::uint32_t>(offset));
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
    line.Offset(static_cast<std::uint32_t>(offset));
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


}  // namespace

void OpenTrace()
{
    CloseTraceFile();
    // Read directly, not through the system-call seam: the trace's own calls
    // are not part of what the seam lets tests fail and count.
    DWORD length = GetEnvironmentVariableA(kTraceVariable, g_fileName, sizeof g_fileName);
    if (length == 0)
        return;
    if (length >= sizeof g_fileName) {
        char text[160];
        _snprintf(text, sizeof text - 1,
                  "pelmora: the trace file named by PELMORA_TRACE has %lu characters, more than "
                  "MAX_PATH; calls go on untraced\n",
                  static_cast<unsigned long>(length - 1));
        text[sizeof text - 1] = '\0';
        OutputDebugStringA(text);
        return;
    }
    StartTraceClock();
    const char *why = nullptr;
    unsigned long error = 0;
    if (!OpenTraceFile(g_fileName, why, error))
        ComplainOnce(why, error);
}

void CloseTrace()
{
    if (!TraceOn())
        return;
    // The lines of calls that returned before go first: the flusher writes
    // each thread's lines in order, but not the threads' in the order of
    // their calls.
    FlushTraceFile();
    Line line("Pelmora_Uninit");
    line.Text(" status=0");
    line.Write();
    CloseTraceFile();
}

void CloseTraceAtExit(bool processEnding)
{
    if (processEnding) {
        CloseTraceFileAtExit();
    } else {
        CloseTraceFile();
        ForgetTraceThreads();
    }
}

bool TraceOn() { return TraceFileOpen(); }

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
    // Init is rare and slow anyway: its line is in the file when it returns.
    FlushTraceFile();
}

void TraceInitAlreadyBound()
{
    if (!TraceOn())
        return;
    Line line("Pelmora_Init");
    line.Text(" status=0 already-bound");
    line.Write();
    FlushTraceFile();
}

void SetTraceThreadId(std::uint32_t id)
{
    DWORD index = g_namedThreadIndex.load(std::memory_order_acquire);
    if (index == TLS_OUT_OF_INDEXES) {
        const DWORD mine = TlsAlloc();
        if (mine == TLS_OUT_OF_INDEXES)
            return;
        if (g_namedThreadIndex.compare_exchange_strong(index, mine, std::memory_order_acq_rel))
            index = mine;
        else
            TlsFree(mine);  // another thread's came first
    }
    TlsSetValue(index, reinterpret_cast<void *>(static_cast<std::uintptr_t>(id)));
}

}  // namespace pelmora
