// One line of the trace as text, built in a buffer of kTraceLineRoom bytes:
// the time, the thread and the function, then fields. Numbers are written
// by hand, without the C run-time; a line that would be longer is cut short
// but still ends with its CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shortest.h"
#include "trace_clock.h"

namespace pelmora {

// The most bytes of one line, its CR LF included.
inline constexpr std::size_t kTraceLineRoom = 1024;

class TraceLineText {
public:
    // `time` holds kTraceTimeBytes of text.
    TraceLineText(char *buffer, const char *time, std::uint32_t thread, const char *function,
                  std::size_t length)
        : buffer_(buffer)
    {
        std::memcpy(buffer_, time, kTraceTimeBytes);
        char *p = Put(buffer_ + kTraceTimeBytes, " tid=");
        p = WriteDecimal(p, thread);
        *p++ = ' ';
        length_ = static_cast<std::size_t>(p - buffer_);
        Text(function, length);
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

    // " key=" and a number.
    template <std::size_t N, typename T>
    void Number(const char (&key)[N], T value)
    {
        if (kTextRoom - length_ < N + kNumberTextBytes)
            return;
        char *p = Put(buffer_ + length_, key);
        length_ = static_cast<std::size_t>(WriteShortestOrDecimal(p, value) - buffer_);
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

    // " key=" and `length` bytes of text in double quotes, with quotes,
    // backslashes and bytes outside printable ASCII escaped; with `goesOn`,
    // "..." before the closing quote, for a text that was longer.
    void Quoted(const char *key, std::size_t keyLength, const char *text, std::size_t length,
                bool goesOn)
    {
        Text(" ", 1);
        Text(key, keyLength);
        Text("=\"", 2);
        static const char kHex[] = "0123456789ABCDEF";
        std::size_t plain = 0;  // the start of a run to copy as it is
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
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
        Text(text + plain, length - plain);
        if (goesOn)
            Text("...\"", 4);
        else
            Text("\"", 1);
    }

    // A text of at most `limit` bytes up to its terminator; the byte at
    // text[limit] must be readable, and says whether it goes on.
    void Quoted(const char *key, const char *text, std::size_t limit)
    {
        std::size_t length = 0;
        while (length < limit && text[length] != '\0')
            ++length;
        Quoted(key, std::strlen(key), text, length, length == limit && text[limit] != '\0');
    }

    std::size_t Length() const { return length_; }

    // Ends the line with CR LF (past the text's room, so that a line cut
    // short still ends) and returns its length.
    std::size_t End()
    {
        buffer_[length_++] = '\r';
        buffer_[length_++] = '\n';
        return length_;
    }

private:
    template <std::size_t N>
    static char *Put(char *p, const char (&text)[N])
    {
        std::memcpy(p, text, N - 1);
        return p + N - 1;
    }
    static char *WriteShortestOrDecimal(char *p, std::int32_t v) { return WriteDecimal(p, v); }
    static char *WriteShortestOrDecimal(char *p, std::uint32_t v) { return WriteDecimal(p, v); }
    static char *WriteShortestOrDecimal(char *p, float v) { return WriteShortest(p, v); }
    static char *WriteShortestOrDecimal(char *p, double v) { return WriteShortest(p, v); }

    static constexpr std::size_t kTextRoom = kTraceLineRoom - 2;  // the rest is for CR LF

protected:
    char *buffer_;
    std::size_t length_ = 0;
};

}  // namespace pelmora
