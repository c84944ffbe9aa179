/*
 * Puts a malloc-backed heap and a lead-byte test behind g_runtimeApi, so that failed allocations
 * can be staged and bad releases stop the run. InstallHeap resets the shared g_heap and g_blocks
 * and points the table at Allocate, Release and IsLeadByte, which work on that state. Hooks have
 * to be set on the returned Heap after the call, since it clears earlier ones.
 */
#include "support/heap.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "runtime_api.h"
#include "support/check.h"

namespace pelmora {

// The harness's own instance of the run-time seam; InstallHeap fills it.
RuntimeApi g_runtimeApi;
const RuntimeApi kDefaultRuntimeApi = {std::malloc, std::free, nullptr};

}  // namespace pelmora

namespace fuzz {
namespace {

Heap g_heap;
std::unordered_set<void *> g_blocks;

void *Allocate(std::size_t bytes)
{
    // Counted before the refusal below, so allocations and lastSize cover failed requests too,
    // while outstanding does not.
    ++g_heap.allocations;
    g_heap.lastSize = bytes;
    if (bytes > kLargestBlock || (g_heap.shouldFail && g_heap.shouldFail(bytes)))
        return nullptr;
    // malloc(0) may return null, which the check below would take for an exhausted host.
    void *block = std::malloc(bytes == 0 ? 1 : bytes);
    FUZZ_CHECK(block != nullptr, "the host is out of memory");
    g_blocks.insert(block);
    ++g_heap.outstanding;
    return block;
}

void Release(void *block)
{
    FUZZ_CHECK(block != nullptr, "a null block was released");
    FUZZ_CHECK(g_blocks.erase(block) == 1, "released a block not handed out, or released twice");
    --g_heap.outstanding;
    std::free(block);
}

int IsLeadByte(unsigned int byte)
{
    FUZZ_CHECK(byte <= 0xFF, "the lead-byte test was given %u, not a byte", byte);
    return g_heap.isLead && g_heap.isLead(static_cast<unsigned char>(byte)) ? 1 : 0;
}

}  // namespace

Heap &InstallHeap()
{
    // Blocks of an earlier input that leaked were reported there.
    for (void *block : g_blocks)
        std::free(block);
    g_blocks.clear();
    g_heap = Heap{};
    pelmora::g_runtimeApi = {Allocate, Release, IsLeadByte};
    return g_heap;
}

std::function<bool(unsigned char)> LeadBytesFor(std::uint8_t mode, const std::uint8_t bitmap[16])
{
    switch (mode % 3) {
    case 0:
        return [](unsigned char) { return false; };
    case 1:
        return [](unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); };
    default: {
        std::array<std::uint8_t, 16> bits;
        std::memcpy(bits.data(), bitmap, bits.size());
        // The bitmap is captured by value, so the test does not depend on the caller's array
        // staying alive. For 0x9F it reads bits[3], bit 7.
        return [bits](unsigned char b) {
            return b >= 0x81 && b <= 0xFE && (bits[(b - 0x80) / 8] >> (b % 8) & 1) != 0;
        };
    }
    }
}

}  // namespace fuzz
