// The device that the processes of the stress test share, and where each
// of them keeps what.
#pragma once

#include <string>

namespace stress_layout {

// Every process's config: one device of 64 KiB.
const char kConfig[] = "1 daq1 65536\ndata-folder mem\n";
const short kNumber = 1;
const char kName[] = "daq1";
const unsigned kSize = 65536;
const int kWorkersMax = 16;

// Worker i's sequence counter, an int that only it writes.
inline unsigned CounterOffset(int worker) { return 0x100 + 8 * worker; }
// Worker i's own slots, 8 bytes per type, that only it writes.
inline unsigned OwnOffset(int worker, int type) { return 0x1000 + 0x100 * worker + 8 * type; }
// Slots that every worker writes with self-checking values: 8 per type.
const unsigned kSharedSlots = 8;
inline unsigned SharedOffset(int type, unsigned slot) { return 0x2000 + (type * kSharedSlots + slot) * 8; }

// The named objects that start the workers together: each releases the
// semaphore once it is ready, then waits for the event.
inline std::string ReadyName(const std::string &tag) { return "Local\\PelmoraStress." + tag + ".ready"; }
inline std::string GoName(const std::string &tag) { return "Local\\PelmoraStress." + tag + ".go"; }

}  // namespace stress_layout
