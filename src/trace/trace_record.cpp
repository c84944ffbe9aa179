/*
 * Turns a binary call record into its line of trace text. RecordText picks the function name from
 * the operation, or from the block's width for a call by name, then appends device, offset, value
 * and status in that order. The value's raw bytes are typed by the same operation or width.
 * RecordText checks neither the operation nor the name length itself, so RecordValid has to come
 * first for a record that may be damaged.
 */
#include "trace_record.h"

#include <cstring>

#include "status.h"
#include "trace_line.h"

namespace pelmora {
namespace {

struct Name {
    const char *text;
    std::size_t length;
};

template <std::size_t N>
constexpr Name Named(const char (&text)[N])
{
    // N counts the literal's terminator, which must not reach the line.
    return Name{text, N - 1};
}

// The library's function of each operation, by number.
constexpr Name kByNumber[] = {
    Named("Pelmora_ReadInteger"),  Named("Pelmora_ReadShort"),  Named("Pelmora_ReadByte"),
    Named("Pelmora_ReadFloat"),    Named("Pelmora_ReadDouble"), Named("Pelmora_WriteInteger"),
    Named("Pelmora_WriteShort"),   Named("Pelmora_WriteByte"),  Named("Pelmora_WriteFloat"),
    Named("Pelmora_WriteDouble"),  Named("Pelmora_SharedMemorySize"),
};

// A block by name, by its width. Four bytes are an Integer or a Float: the
// provider cannot tell them apart, so the line names both.
Name BlockFunction(bool write, std::int32_t byteCount)
{
    switch (byteCount) {
    case 1: return write ? Named("Pelmora_WriteByteByName") : Named("Pelmora_ReadByteByName");
    case 2: return write ? Named("Pelmora_WriteShortByName") : Named("Pelmora_ReadShortByName");
    case 4:
        return write ? Named("Pelmora_WriteIntegerByName|Pelmora_WriteFloatByName")
                     : Named("Pelmora_ReadIntegerByName|Pelmora_ReadFloatByName");
    case 8: return write ? Named("Pelmora_WriteDoubleByName") : Named("Pelmora_ReadDoubleByName");
    // Any other width gets a general name, and Value then adds no field for it.
    default: return write ? Named("PokeBlockByName") : Named("PeekBlockByName");
    }
}

template <typename T>
T Bits(const std::uint32_t (&value)[2])
{
    // A copy, because the array is only 4-byte aligned and a double may need more. T may be at
    // most 8 bytes.
    T typed;
    std::memcpy(&typed, &value, sizeof typed);
    return typed;
}

// The value as the tool shows it: bytes as 0 to 255, floats and doubles as
// their shortest text.
void Value(TraceLineText &line, TraceOp op, std::int32_t byteCount, const std::uint32_t (&value)[2])
{
    switch (op) {
    case TraceOp::ReadInteger:
    case TraceOp::WriteInteger: line.Number(" value=", Bits<std::int32_t>(value)); break;
    case TraceOp::ReadShort:
    case TraceOp::WriteShort:
        line.Number(" value=", static_cast<std::int32_t>(Bits<std::int16_t>(value)));
        break;
    case TraceOp::ReadByte:
    case TraceOp::WriteByte:
        // Unsigned, so the byte 0x9C shows as 156, not -100.
        line.Number(" value=", static_cast<std::uint32_t>(Bits<std::uint8_t>(value)));
        break;
    case TraceOp::ReadFloat:
    case TraceOp::WriteFloat: line.Number(" value=", Bits<float>(value)); break;
    case TraceOp::ReadDouble:
    case TraceOp::WriteDouble: line.Number(" value=", Bits<double>(value)); break;
    case TraceOp::SizeByNumber:
    case TraceOp::SizeByName: line.Number(" value=", Bits<std::uint32_t>(value)); break;
    case TraceOp::PeekBlock:
    case TraceOp::PokeBlock:
        switch (byteCount) {
        // Recurs once at most: the operation passed on is no block, so its width of 0 is not
        // looked at.
        case 1: Value(line, TraceOp::ReadByte, 0, value); break;
        case 2: Value(line, TraceOp::ReadShort, 0, value); break;
        case 4:
            // Both readings of the same bits: 0x3F800000 gives value=1065353216 and a float= of
            // one.
            line.Number(" value=", Bits<std::int32_t>(value));
            line.Number(" float=", Bits<float>(value));
            break;
        case 8: Value(line, TraceOp::ReadDouble, 0, value); break;
        default: break;
        }
        break;
    default: break;
    }
}

}  // namespace

bool RecordValid(const TraceRecord &record)
{
    // 3 is kRecordHasValue and kRecordNameGoesOn together; a new flag must widen this mask.
    return record.mark == kRecordMark && record.op < static_cast<std::uint8_t>(TraceOp::Count) &&
           record.nameBytes <= kTraceNameBytes && (record.flags & ~3u) == 0;
}

std::size_t RecordText(const TraceRecord &record, const char *name, const TraceClock &clock,
                       TraceTimeText &time, char *out)
{
    const auto op = static_cast<TraceOp>(record.op);
    // Relies on the order of TraceOp: the operations before PeekBlock, 0 to 10, are exactly the
    // indexes of kByNumber.
    const bool byName = op >= TraceOp::PeekBlock;
    const Name function = op == TraceOp::SizeByName
                              ? Named("Pelmora_SharedMemorySizeByName")
                          : byName ? BlockFunction(op == TraceOp::PokeBlock, record.device)
                                   : kByNumber[record.op];
    char stamp[kTraceTimeBytes];
    time.Write(stamp, record.count, clock);
    TraceLineText line(out, stamp, record.thread, function.text, function.length);
    // Quoted adds the space and equals sign itself, while Number's key carries them.
    if (byName)
        line.Quoted("device", 6, name, record.nameBytes, (record.flags & kRecordNameGoesOn) != 0);
    else
        line.Number(" device=", record.device);
    // A size query has no offset to show.
    if (op != TraceOp::SizeByNumber && op != TraceOp::SizeByName)
        line.Offset(record.offset);
    if ((record.flags & kRecordHasValue) != 0)
        Value(line, op, record.device, record.value);
    line.Number(" status=", static_cast<std::int32_t>(TranslateProviderResult(record.result)));
    return line.End();
}

}  // namespace pelmora
