// The values a torn-read check writes: each one's two halves agree with each
// other, so that a read made of halves of two different writes shows.
#pragma once

#include <stdint.h>

// A double in [2, 4): the key in the high half's mantissa bits, a hash of
// it in the low half.
inline uint64_t DoublePattern(uint32_t k)
{
    uint32_t key = k & 0xFFFFF;
    uint32_t high = 0x40000000u | key;
    uint32_t low = (key * 2654435761u) ^ 0x5BD1E995u;
    return (static_cast<uint64_t>(high) << 32) | low;
}

inline bool IsDoublePattern(uint64_t bits)
{
    uint32_t high = static_cast<uint32_t>(bits >> 32);
    return (high & 0xFFF00000u) == 0x40000000u && bits == DoublePattern(high & 0xFFFFF);
}

// The same for a 32-bit integer: the key in the high 16 bits.
inline uint32_t IntPattern(uint32_t k)
{
    uint32_t key = k & 0xFFFF;
    return (key << 16) | (((key * 40503u) ^ 0x9E37u) & 0xFFFF);
}

inline bool IsIntPattern(uint32_t bits)
{
    return bits == IntPattern(bits >> 16);
}
