// The tool's reader of the library's call trace. Any line is read without
// fault, and a line it takes has a time, a function and the status it
// holds; a line written as the library writes one (its time, thread,
// function, a device name quoted and escaped as the library does, an
// offset, a value and a status, CR LF) is always taken with those fields.
// Input: a byte choosing a raw line (even) or a written one (odd); a raw
// line is the rest of the input, which is also split into lines as the tool
// reads a trace, whole and in pieces. A written one takes four bytes of status,
// a byte choosing the function, a byte of the name's length, the name's
// bytes, then digits of the time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/check.h"
#include "trace_summary.h"

using namespace pelmora::tool;

namespace {

const char *const kFunctions[] = {
    "Pelmora_Init", "Pelmora_Uninit", "Pelmora_ReadInteger", "Pelmora_WriteDoubleByName",
    "Pelmora_ReadIntegerByName|Pelmora_ReadFloatByName", "Pelmora_SharedMemorySizeByName",
};

// The library's quoting of a device name: at most 64 bytes, quotes and
// backslashes escaped with a backslash, bytes outside printable ASCII as
// \xNN, and "..." before the closing quote when the name goes on.
std::string Quoted(const std::string &name)
{
    std::string text = "\"";
    std::size_t i = 0;
    for (; i < 64 && i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        char escape[8];
        if (c == '"' || c == '\\')
            std::snprintf(escape, sizeof escape, "\\%c", c);
        else if (c < 0x20 || c >= 0x7F)
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
        else
            std::snprintf(escape, sizeof escape, "%c", c);
        text += escape;
    }
    return text + (i < name.size() ? "...\"" : "\"");
}

void CheckWritten(const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t *end = data + size;
    auto byte = [&]() -> std::uint8_t { return data < end ? *data++ : 0; };
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits = bits << 8 | byte();
    const int status = static_cast<int>(bits);
    const std::string function = kFunctions[byte() % (sizeof kFunctions / sizeof kFunctions[0])];
    std::string name;
    for (std::size_t length = byte(); length > 0 && data < end; --length)
        name += static_cast<char>(byte());
    // The name stops at a zero byte, as the library reads it.
    name = name.substr(0, name.find('\0'));
    char time[32];
    std::snprintf(time, sizeof time, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", byte() * 40u % 10000,
                  byte() % 13, byte() % 32, byte() % 24, byte() % 60, byte() % 60, byte() * 4u % 1000);
    std::string line = std::string(time) + " tid=" + std::to_string(byte() * 257u) + " " + function +
                       " device=" + Quoted(name) + " offset=4294967295 value=-1.5e-07 status=" +
                       std::to_string(status) + "\r\n";
    TraceLineFields fields;
    FUZZ_CHECK(ParseTraceLine(line, fields), "refused: %s", line.c_str());
    FUZZ_CHECK(fields.time == time && fields.function == function && fields.hasStatus &&
                   fields.status == status,
               "read as %s %s status=%d: %s", fields.time.c_str(), fields.function.c_str(),
               fields.status, line.c_str());
}

// The lines a splitter gives for the bytes fed in pieces of the given
// sizes (cycled), each with its cut mark, the pending rest last.
std::string Split(std::string_view bytes, std::string_view sizes)
{
    TraceLineSplitter splitter;
    std::string lines;
    auto onLine = [&](std::string_view line, bool cut) {
        FUZZ_CHECK(line.size() <= TraceLineSplitter::kMaxLine, "a line of %zu bytes kept",
                   line.size());
        FUZZ_CHECK(cut || (!line.empty() && line.back() == '\n'), "a whole line without its end");
        lines += std::string(cut ? "C" : "L") + std::to_string(line.size()) + ":" +
                 std::string(line) + "|";
    };
    for (std::size_t at = 0, piece = 0; at < bytes.size(); ++piece) {
        std::size_t size = sizes.empty() ? bytes.size()
                                         : 1 + static_cast<unsigned char>(sizes[piece % sizes.size()]);
        size = std::min(size, bytes.size() - at);
        splitter.Add(bytes.substr(at, size), onLine);
        at += size;
    }
    return lines + "P" + std::string(splitter.Pending()) + (splitter.PendingCut() ? "C" : "");
}

void CheckRaw(std::string_view line)
{
    // However the bytes come in, the same lines come out.
    FUZZ_CHECK(Split(line, std::string_view()) == Split(line, line.substr(0, 8)),
               "lines depend on how the bytes were read");
    TraceLineFields fields;
    TraceSummary summary;
    AddTraceLine(summary, line);
    if (!ParseTraceLine(line, fields)) {
        FUZZ_CHECK(summary.lines == 1 && summary.notUnderstood == 1, "a refused line counted");
        return;
    }
    FUZZ_CHECK(fields.time.size() == 23 && fields.time[10] == 'T', "time \"%s\"",
               fields.time.c_str());
    FUZZ_CHECK(!fields.function.empty() && fields.function.find('=') == std::string::npos &&
                   line.find(" " + fields.function) != std::string_view::npos,
               "function \"%s\"", fields.function.c_str());
    FUZZ_CHECK(fields.hasStatus && line.find(" status=") != std::string_view::npos,
               "status %d from a line without one", fields.status);
    FUZZ_CHECK(summary.lines == 1 && summary.notUnderstood == 0 &&
                   summary.calls[fields.function] == 1 && summary.first == fields.time &&
                   summary.failures.size() == (fields.status != 0 ? 1u : 0u),
               "the summary of one line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 1)
        CheckWritten(data + 1, size - 1);
    else
        CheckRaw(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
    return 0;
}
