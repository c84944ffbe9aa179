// The shared memory between a 64-bit pelmora.dll and its 32-bit helper,
// pelmora-host.exe. Both bitnesses compile this header: every field has a
// fixed width and a fixed offset, checked below.
//
// The client creates one unnamed section and, for every request slot, two
// unnamed auto-reset events, all inheritable, and starts the helper with
// exactly these handles (and its own process handle) in its handle list.
// The events' handle values go in their slots; the section's value and the
// client's process handle go on the helper's command line. Handle values fit in 32
// bits in both bitnesses, as Windows guarantees for handles shared between
// 32-bit and 64-bit processes.
//
// One slot serves one calling thread at a time. A call writes its request
// into the slot and publishes it by storing a new request number with
// release ordering; the helper's thread for that slot answers by storing the
// same number as the reply number. Each side spins briefly on the number it
// waits for, then says it sleeps (a flag) and blocks on its event together
// with the other process's handle, so a dead peer ends the wait. The side
// that publishes signals the event only when the other says it sleeps; the
// flag and the number are both sequentially consistent, so a sleeper never
// misses a publication.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pelmora {
namespace bridge {

inline constexpr uint32_t kMagic = 0x4C4D4550;  // "PEML"
inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint32_t kSlotCount = 64;
// The longest device name a call by name carries, in bytes, without its
// terminator. A longer name reaches no provider (StatusDeviceNotFound).
inline constexpr uint32_t kNameMax = 255;

// What a slot's request asks the helper to do.
enum class Op : uint32_t {
    Init = 1,
    Uninit,  // Pelmora_Uninit; the helper then ends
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
    SharedMemorySize,
    ReadIntegerByName,
    ReadShortByName,
    ReadByteByName,
    ReadFloatByName,
    ReadDoubleByName,
    WriteIntegerByName,
    WriteShortByName,
    WriteByteByName,
    WriteFloatByName,
    WriteDoubleByName,
    SharedMemorySizeByName,
};

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "the hand-over words must be plain lock-free 32-bit words in both bitnesses");

// One request slot, a cache line for the hand-over words and the call, the
// name after it.
struct alignas(64) Slot {
    std::atomic<uint32_t> requestNumber;  // written by the client
    std::atomic<uint32_t> replyNumber;    // written by the helper
    std::atomic<uint32_t> hostSleeps;     // the helper blocks on requestEvent
    std::atomic<uint32_t> clientSleeps;   // the client blocks on replyEvent
    uint32_t op;                          // an Op
    int32_t device;                       // the device number, by number
    uint32_t offset;
    int32_t status;                       // the reply's status
    uint8_t value[8];                     // a write's value; a read's result
    uint32_t requestEvent;                // handle values, the same in both
    uint32_t replyEvent;                  // processes (inherited)
    std::atomic<uint32_t> owner;          // client side: 0 free, 1 taken
    uint8_t reserved[64 - 11 * 4 - 8];
    char name[kNameMax + 1];              // by name: the copied name
};
static_assert(offsetof(Slot, requestNumber) == 0 && offsetof(Slot, replyNumber) == 4 &&
                  offsetof(Slot, op) == 16 && offsetof(Slot, value) == 32 &&
                  offsetof(Slot, requestEvent) == 40 && offsetof(Slot, owner) == 48 &&
                  offsetof(Slot, name) == 64 && sizeof(Slot) == 64 + kNameMax + 1,
              "one slot layout for both bitnesses");

struct alignas(64) Header {
    uint32_t magic;
    uint32_t version;
    uint32_t slotCount;
    uint8_t reserved[64 - 12];
};
static_assert(sizeof(Header) == 64, "one header layout for both bitnesses");

struct Shared {
    Header header;
    Slot slots[kSlotCount];
};
static_assert(offsetof(Shared, slots) == 64, "slots start on the second cache line");

// How long a side spins before it blocks, in microseconds: the client for
// the provider's answer, the helper after each reply, so that a caller's
// next call finds it still spinning. Long against a call (well under a
// microsecond), short against a program's pause between bursts, so an idle
// program costs no measurable CPU.
inline constexpr uint32_t kClientSpinMicroseconds = 30;
inline constexpr uint32_t kHostSpinMicroseconds = 30;

// The helper's exit code when its command line or the section is not what
// this protocol expects.
inline constexpr uint32_t kHostExitBadStart = 3;

}  // namespace bridge
}  // namespace pelmora
