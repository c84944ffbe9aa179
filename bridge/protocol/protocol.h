// The shared memory between a 64-bit pelmora.dll and its 32-bit helper,
// pelmora-host.exe. Both bitnesses compile this header: every field has a
// fixed width and a fixed offset, checked below.
//
// The client creates one unnamed section, an unnamed auto-reset event per
// side of every request slot and one that asks for a slot to be served, all
// of them not inheritable. It starts the helper with its own process id and
// the section's handle value on the command line; the helper opens the
// client's process and duplicates the section, and then every event whose
// value the header and the slots carry, into itself. No handle of the link is
// ever inheritable, so no other child of the client can receive one, whatever
// the client's other threads start at the same time. Handle values fit in 32
// bits in both bitnesses, as Windows guarantees for handles shared between
// 32-bit and 64-bit processes.
//
// One slot serves one call at a time. A call writes its request into the
// slot and publishes it by storing a new request number; the helper's thread
// for that slot answers by storing the same number as the reply number. Each
// side spins briefly on the number it waits for, then says it sleeps (a flag)
// and blocks on its event together with the other process's handle, so a
// dead peer ends the wait. The side that publishes signals the event only
// when the other says it sleeps; the flag and the number are both stored
// sequentially consistent, so a sleeper never misses a publication
// (handover.pml checks this with Spin).
//
// The client creates a slot's two events, and the helper starts the slot's
// thread, only when the client first marks the slot wanted and signals the
// start event, so a program with one calling thread costs one thread and
// two events, not one per slot; a program with hundreds of threads calling
// at once gets as many slots, each at full speed. The last slot is the
// client's Pelmora_Init and Pelmora_Uninit, which run under its lock; the
// others serve the calling threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pelmora {
namespace bridge {

inline constexpr uint32_t kMagic = 0x4C4D4550;  // "PEML"
inline constexpr uint32_t kProtocolVersion = 3;
// Slots for the calling threads, and one more for Init and Uninit. Threads
// beyond this many calling at the same moment wait their turn.
inline constexpr uint32_t kCallSlots = 512;
inline constexpr uint32_t kLifecycleSlot = kCallSlots;
inline constexpr uint32_t kSlotCount = kCallSlots + 1;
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
    // The helper ends without Pelmora_Uninit: after an Init that failed,
    // nothing is bound, and the program made no Uninit that the trace could
    // name.
    Quit,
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
    uint32_t requestEvent;                // the client's handle values, which
    uint32_t replyEvent;                  // the helper duplicates
    std::atomic<uint32_t> wanted;         // set by the client: serve this slot
    uint32_t thread;                      // the calling thread's id, for the trace
    uint32_t replySize;                   // a reply's value bytes, set by the helper
    uint8_t reserved[64 - 13 * 4 - 8];
    char name[kNameMax + 1];              // by name: the copied name
};
static_assert(offsetof(Slot, requestNumber) == 0 && offsetof(Slot, replyNumber) == 4 &&
                  offsetof(Slot, op) == 16 && offsetof(Slot, value) == 32 &&
                  offsetof(Slot, requestEvent) == 40 && offsetof(Slot, wanted) == 48 &&
                  offsetof(Slot, name) == 64 && sizeof(Slot) == 64 + kNameMax + 1,
              "one slot layout for both bitnesses");

struct alignas(64) Header {
    uint32_t magic;
    uint32_t version;
    uint32_t slotCount;
    uint32_t startEvent;  // the client's handle value: a slot became wanted
    uint32_t hostVersion; // a helper of another version writes its own here
    uint8_t reserved[64 - 20];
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

// The helper's exit codes, besides 0 (it ended as asked, or saw its client
// end). The client says what each means when the helper ends unasked.
// Its command line or the section is not what it expects (a helper of an
// earlier version also ends with this when the version differs).
inline constexpr uint32_t kHostExitBadStart = 3;
// The section is of another protocol version: the helper is not the one
// of this library's version; it wrote its own into the header.
inline constexpr uint32_t kHostExitOtherVersion = 4;
// A slot could not be served: its events could not be taken over, or its
// thread not started (the helper is out of memory or handles).
inline constexpr uint32_t kHostExitNoThread = 5;
// The code the client ends a helper with that did not end when asked, did
// not answer, or answered what no call can.
inline constexpr uint32_t kHostEndedByClient = 2;

}  // namespace bridge
}  // namespace pelmora
