#include "trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "status.h"
#include "trace_clock.h"
#include "trace_file.h"
#include "trace_line.h"
#include "trace_record.h"

namespace pelmora {
namespace {

// The provider's own entry points, which the tracing ones call.
ProviderEntryPoints g_provider;
char g_fileName[MAX_PATH];

// A rare line (Init, Uninit), made on the calling thread and placed in the
// file whole: the time now, and what the C run-time's formatter writes.
struct LineBuffers {
    char time[kTraceTimeBytes];
    char text[kTraceLineRoom];
};

class Line : private LineBuffers, public TraceLineText {
public:
    explicit Line(const char *function)
        : TraceLineText(text, Now(time), TraceFileThreadId(), function, std::strlen(function))
    {
    }

    using TraceLineText::Text;
    void Text(const char *more) { Text(more, std::strlen(more)); }

    [[gnu::format(printf, 2, 3)]] void Format(const char *format, ...)
    {
        if (length_ >= kTraceLineRoom - 2)
            return;
        va_list arguments;
        va_start(arguments, format);
        // The C run-time's own formatter: mingw's would add its own copy of
        // printf to the DLL. It gives -1 and no terminator when the text is
        // cut, which only the length here relies on.
        std::size_t room = kTraceLineRoom - 2 - length_;
        int written = _vsnprintf(buffer_ + length_, room, format, arguments);
        va_end(arguments);
        length_ += written >= 0 && static_cast<std::size_t>(written) <= room
                       ? static_cast<std::size_t>(written)
                       : room;
    }

    void Write()
    {
        const std::size_t length = End();
        AppendTraceLine(buffer_, length);
    }

private:
    static const char *Now(char *out)
    {
        WriteTraceTime(out);
        return out;
    }
};

// ---- the tracing entry points -------------------------------------------
// Each calls the provider's and leaves a record of the call: a few stores,
// its line made later by the flusher.

// The operation that moves one value of T by device number.
template <typename T>
constexpr TraceOp ByNumberOp(bool write)
{
    if constexpr (std::is_same_v<T, int>)
        return write ? TraceOp::WriteInteger : TraceOp::ReadInteger;
    else if constexpr (std::is_same_v<T, short>)
        return write ? TraceOp::WriteShort : TraceOp::ReadShort;
    else if constexpr (std::is_same_v<T, char>)
        return write ? TraceOp::WriteByte : TraceOp::ReadByte;
    else if constexpr (std::is_same_v<T, float>)
        return write ? TraceOp::WriteFloat : TraceOp::ReadFloat;
    else
        return write ? TraceOp::WriteDouble : TraceOp::ReadDouble;
}

// A record of a call, its time the count as the provider returned.
TraceRecord Record(TraceOp op, int device, unsigned int offset, int result)
{
    TraceRecord record;
    record.mark = kRecordMark;
    record.op = static_cast<std::uint8_t>(op);
    record.nameBytes = 0;
    record.flags = 0;
    record.thread = 0;
    record.count = TraceCount();
    record.device = device;
    record.offset = offset;
    record.result = result;
    record.value[0] = record.value[1] = 0;
    return record;
}

template <typename T>
void Keep(TraceRecord &record, const void *value)
{
    __builtin_memcpy(&record.value, value, sizeof(T));
    record.flags |= kRecordHasValue;
}

// The value of a block, by its width: one of the widths of a type, which
// is shown; any other is not.
void KeepBlock(TraceRecord &record, const void *block, int byteCount)
{
    switch (byteCount) {
    case 1: Keep<std::uint8_t>(record, block); break;
    case 2: Keep<std::uint16_t>(record, block); break;
    case 4: Keep<std::uint32_t>(record, block); break;
    case 8: Keep<std::uint64_t>(record, block); break;
    default: break;
    }
}

template <auto Entry, typename T>
int TraceReadByNumber(int daqDevNum, unsigned int offset, T *value)
{
    int result = (g_provider.*Entry)(daqDevNum, offset, value);
    TraceRecord record = Record(ByNumberOp<T>(false), daqDevNum, offset, result);
    if (result == 0)
        Keep<T>(record, value);
    AppendTraceRecord(record, nullptr);
    return result;
}

template <auto Entry, typename T>
int TraceWriteByNumber(int daqDevNum, unsigned int offset, const T *value)
{
    // The value is the library's own copy, alive for the whole call.
    int result = (g_provider.*Entry)(daqDevNum, offset, value);
    TraceRecord record = Record(ByNumberOp<T>(true), daqDevNum, offset, result);
    Keep<T>(record, value);
    AppendTraceRecord(record, nullptr);
    return result;
}

int TraceSizeByNumber(int daqDevNum, unsigned int *size)
{
    int result = g_provider.MMDAQNumOfUserDevRegs(daqDevNum, size);
    TraceRecord record = Record(TraceOp::SizeByNumber, daqDevNum, 0, result);
    if (result == 0)
        Keep<unsigned int>(record, size);
    AppendTraceRecord(record, nullptr);
    return result;
}

// The name is read after the provider's call, which has read it already.
int TracePeekBlock(const char *deviceName, unsigned int offset, void *destination, int byteCount)
{
    int result = g_provider.PeekBlockByName(deviceName, offset, destination, byteCount);
    TraceRecord record = Record(TraceOp::PeekBlock, byteCount, offset, result);
    if (result == 0)
        KeepBlock(record, destination, byteCount);
    AppendTraceRecord(record, deviceName);
    return result;
}

int TracePokeBlock(const char *deviceName, unsigned int offset, const void *source, int byteCount)
{
    int result = g_provider.PokeBlockByName(deviceName, offset, source, byteCount);
    TraceRecord record = Record(TraceOp::PokeBlock, byteCount, offset, result);
    KeepBlock(record, source, byteCount);
    AppendTraceRecord(record, deviceName);
    return result;
}

int TraceSizeByName(const char *deviceName, unsigned int *size)
{
    int result = g_provider.MemorySizeByName(deviceName, size);
    TraceRecord record = Record(TraceOp::SizeByName, 0, 0, result);
    if (result == 0)
        Keep<unsigned int>(record, size);
    AppendTraceRecord(record, deviceName);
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

void SetTraceThreadId(std::uint32_t id) { SetTraceFileThreadId(id); }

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

}  // namespace pelmora
