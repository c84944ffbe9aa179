// What a traced access call leaves in its thread's ring: a record of fixed
// layout, and after it the bytes of the device name for a call by name.
// Making it is a few stores; its line is made from it later, off the
// calling thread (RecordText), byte for byte the line the call's values
// give. The same size and place in 32- and 64-bit code: the side file holds
// records, and a reader of either kind writes the lines of a process that
// died.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trace_clock.h"

namespace pelmora {

// The first byte of a record in a ring; a line of text begins with a digit.
inline constexpr std::uint8_t kRecordMark = 0x01;

// The most bytes of a device name a line shows.
inline constexpr std::size_t kTraceNameBytes = 64;

// The calls a record stands for. By number, one value of a type; by name, a
// block whose width says the type.
enum class TraceOp : std::uint8_t {
    ReadInteger,
    ReadShort,
    ReadByte,
    ReadFloat,
    ReadDouble,
    WriteInteger,
    WriteShort,
    WriteByte,
    WriteFloat,
    WriteDouble,
    SizeByNumber,
    PeekBlock,
    PokeBlock,
    SizeByName,
    Count,
};

enum : std::uint8_t {
    kRecordHasValue = 1,    // value holds what was read or written
    kRecordNameGoesOn = 2,  // the name is longer than the bytes kept
};

// Fields at most 4-byte aligned, so that the record is 36 bytes in 32- and
// 64-bit code alike.
#pragma pack(push, 4)
struct TraceRecord {
    std::uint8_t mark;       // kRecordMark
    std::uint8_t op;         // a TraceOp
    std::uint8_t nameBytes;  // bytes of the name after the record, 0 to 64
    std::uint8_t flags;
    std::uint32_t thread;    // the thread id the line shows
    std::uint64_t count;     // the time-stamp count as the call returned
    std::int32_t device;     // by number; by name, the block's width
    std::uint32_t offset;
    std::int32_t result;     // the provider's own result
    std::uint32_t value[2];  // the value's bytes, from its first
};
#pragma pack(pop)
static_assert(sizeof(TraceRecord) == 36 && offsetof(TraceRecord, value) == 28);

// The most bytes of a record with its name.
inline constexpr std::size_t kMaxRecordBytes = sizeof(TraceRecord) + kTraceNameBytes;

// True when the record's fields are ones this library writes.
bool RecordValid(const TraceRecord &record);

// Writes the record's line, ending in CR LF, at `out` (kTraceLineRoom bytes)
// and returns its length. `name` holds the record's name bytes.
std::size_t RecordText(const TraceRecord &record, const char *name, const TraceClock &clock,
                       TraceTimeText &time, char *out);

}  // namespace pelmora
