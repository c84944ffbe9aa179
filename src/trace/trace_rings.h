// The side file of a trace file: the rings that hold each tracing
// thread's calls until their lines are written to the trace file.
//
// [0, 64 KiB)            the header: identity, ring count, the flush record,
//                        the processes tracing
// [64 KiB, 192 KiB)      one 128-byte header per ring
// [192 KiB, ...)         the rings' bytes, 512 KiB each (a mapping's offset
//                        must be a multiple of 64 KiB), added as needed
//
// Its fields have the same size and place in 32- and 64-bit code. Nothing
// read from it is trusted: a side file this library did not write, or of
// another version, is started anew, and counts and positions are checked
// against their limits before they are used.

#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "trace_clock.h"
#include "trace_file.h"

namespace pelmora::trace_rings {

inline constexpr std::uint32_t kMagic = 0x474E5250;  // "PRNG"
// 1: rings of text lines; 2: rings of records (trace_record.h) and text
// lines.
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::uint32_t kMaxRings = 1024;
inline constexpr std::uint32_t kMaxProcesses = 128;
inline constexpr std::uint32_t kRingHeadersAt = 64 * 1024;
inline constexpr std::uint32_t kRingHeaderBytes = 128;
inline constexpr std::uint32_t kRingsAt = 192 * 1024;
static_assert(kRingHeadersAt + kMaxRings * kRingHeaderBytes <= kRingsAt);
// The most text one flush writes at once, and the most of it one entry of a
// ring (a record's line, or one line written at once) can add.
inline constexpr std::uint32_t kBatchBytes = 1024 * 1024;
inline constexpr std::uint32_t kLineBytes = 4096;

struct ProcessId {
    DWORD id;
    DWORD createdLow;
    DWORD createdHigh;
};

struct SideHeader {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t ringBytes;
    std::uint32_t maxRings;
    // Rings the file holds; changed only under the mutex.
    volatile LONG rings;
    // Set while a flush writes: the trace file's size before it and after.
    volatile LONG flushing;
    volatile LONG64 flushFrom;
    volatile LONG64 flushEnd;
    ProcessId processes[kMaxProcesses];
};
static_assert(offsetof(SideHeader, flushFrom) == 24 && sizeof(ProcessId) == 12);
static_assert(sizeof(SideHeader) <= kRingHeadersAt);

// One ring: bytes [tail, head) hold whole entries not yet in the trace
// file, each a record (its first byte kRecordMark) or a line of text ending
// in LF (positions count bytes and wrap at 2^32; the ring's size divides
// that). The writing thread alone changes head; tail, pending, the owner
// and the clock change under the mutex.
struct RingHeader {
    volatile LONG head;
    char headLine[60];  // head alone in its cache line
    volatile LONG tail;
    // The tail a flush under way moves to once its write is complete.
    volatile LONG pendingTail;
    volatile LONG pending;
    ProcessId owner;  // id 0: free
    DWORD thread;
    std::uint32_t reserved;
    // The owner's clock when it last flushed the ring: the times of the
    // records it left, should it die.
    TraceClock clock;
    char rest[8];
};
static_assert(sizeof(RingHeader) == kRingHeaderBytes && offsetof(RingHeader, tail) == 64 &&
              offsetof(RingHeader, clock) == 96);

}  // namespace pelmora::trace_rings
