// The library's run-time seam on the host: a counted heap that fails an
// allocation when the target says so, and a lead-byte test the target
// chooses. Free of Windows headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fuzz {

// Largest block the heap hands out; a larger request fails, as a real heap
// may, and keeps the fuzzer inside its memory limit.
inline constexpr std::size_t kLargestBlock = 1u << 20;

struct Heap {
    // Asked before each allocation; true makes it fail.
    std::function<bool(std::size_t bytes)> shouldFail;
    std::function<bool(unsigned char)> isLead;  // none when empty
    long allocations = 0;
    long outstanding = 0;  // blocks handed out and not yet released
    std::size_t lastSize = 0;
};

// Puts a fresh heap into the run-time seam and returns it. A release of a
// block the heap did not hand out, or released already, aborts the run.
Heap &InstallHeap();

// Lead-byte tests a target may choose from its input: none (a single-byte
// code page), the lead bytes of code page 932, or any set of bytes from
// 0x81 to 0xFE given as a 16-byte bitmap of 0x80..0xFF.
std::function<bool(unsigned char)> LeadBytesFor(std::uint8_t mode, const std::uint8_t bitmap[16]);

}  // namespace fuzz
