// The shortest text of a binary float: the value lies in an interval of
// reals that round to it; the digits are those of the shortest decimal in
// that interval (the closest to the value when there are several, an even
// last digit on an exact tie). The interval's ends are found in fixed point
// by multiplying with a 128-bit power of five and shifting, and digits are
// dropped from all three numbers while the interval still holds a decimal
// of fewer digits. A float goes the same way as a double, with its own
// widths: the tables are precise enough for both.
#include "shortest.h"

#include <cstring>

#include "power_tables.h"

namespace pelmora {
namespace {

using shortest::kInversePowersOfFive;
using shortest::kInverseBits;
using shortest::kPowerBits;
using shortest::kPowersOfFive;

// ceil(log2(5^e)), and floor(log10(2^e)) and floor(log10(5^e)), for the
// exponents a double has.
int Pow5Bits(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 1217359u) >> 19) + 1; }
int Log10Pow2(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 78913u) >> 18); }
int Log10Pow5(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 732923u) >> 20); }

// The 128-bit product of two 64-bit numbers, with 32-bit multiplications
// only (the library is 32-bit).
void Multiply(std::uint64_t a, std::uint64_t b, std::uint64_t &high, std::uint64_t &low)
{
    const std::uint64_t a0 = static_cast<std::uint32_t>(a), a1 = a >> 32;
    const std::uint64_t b0 = static_cast<std::uint32_t>(b), b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = p10 + (p00 >> 32) + static_cast<std::uint32_t>(p01);
    low = (middle << 32) | static_cast<std::uint32_t>(p00);
    high = p11 + (middle >> 32) + (p01 >> 32);
}

// (m * factor) >> shift, with factor a 128-bit {low, high} and 64 <= shift < 128.
std::uint64_t MultiplyShift(std::uint64_t m, const std::uint64_t factor[2], int shift)
{
    std::uint64_t high0, low0, high1, low1;
    Multiply(m, factor[0], high0, low0);
    Multiply(m, factor[1], high1, low1);
    const std::uint64_t sumLow = low1 + high0;
    const std::uint64_t sumHigh = high1 + (sumLow < low1 ? 1 : 0);
    const int s = shift - 64;
    return s == 0 ? sumLow : (sumHigh << (64 - s)) | (sumLow >> s);
}

// x / D by multiplication with a reciprocal: a 64-bit division is a
// library call on a 32-bit processor. Small numbers take the 32-bit path.
struct Reciprocal {
    std::uint64_t factor;
    int before, after;  // x >> before times factor, the high half >> after
};

constexpr Reciprocal ReciprocalOf(std::uint32_t d)
{
    switch (d) {
    case 5: return {0xCCCCCCCCCCCCCCCDu, 0, 2};
    case 10: return {0xCCCCCCCCCCCCCCCDu, 0, 3};
    case 100: return {0x28F5C28F5C28F5C3u, 2, 2};
    case 10000: return {0x346DC5D63886594Bu, 0, 11};
    default: return {0xABCC77118461CEFDu, 0, 26};  // 10^8
    }
}

template <std::uint32_t D>
std::uint64_t Divide(std::uint64_t x)
{
    static_assert(D == 5 || D == 10 || D == 100 || D == 10000 || D == 100000000);
    if (x <= 0xFFFFFFFFu)
        return static_cast<std::uint32_t>(x) / D;
    constexpr Reciprocal r = ReciprocalOf(D);
    std::uint64_t high, low;
    Multiply(x >> r.before, r.factor, high, low);
    return high >> r.after;
}

int Pow5Factor(std::uint64_t value)
{
    int count = 0;
    for (std::uint64_t q; (q = Divide<5>(value)) * 5 == value; value = q)
        ++count;
    return count;
}

bool MultipleOfPowerOf5(std::uint64_t value, int p) { return Pow5Factor(value) >= p; }
bool MultipleOfPowerOf2(std::uint64_t value, int p) { return (value & ((std::uint64_t{1} << p) - 1)) == 0; }

// Drops the lowest Digits digits of all three while the interval still
// holds a shorter decimal, once or as often as it does.
template <std::uint32_t Step, int Digits>
void DropDigits(std::uint64_t &vr, std::uint64_t &vp, std::uint64_t &vm, int &removed,
                bool &roundUp, bool repeat)
{
    do {
        const std::uint64_t vpDiv = Divide<Step>(vp), vmDiv = Divide<Step>(vm);
        if (vpDiv <= vmDiv)
            return;
        const std::uint64_t vrDiv = Divide<Step>(vr);
        roundUp = vr - vrDiv * Step >= Step / 2;
        vr = vrDiv;
        vp = vpDiv;
        vm = vmDiv;
        removed += Digits;
    } while (repeat);
}

struct Decimal {
    std::uint64_t digits;  // without trailing zeros beyond the shortest
    int exponent;          // value = digits * 10^exponent
};

// The binary value itself, mantissa * 2^exponent.
struct Binary {
    std::uint64_t mantissa;
    int exponent;
};

// The shortest decimal of mantissa * 2^exponent as a binary float with
// `mantissaBits` stored bits and the given bias (mantissa and exponent as
// stored, not both zero, exponent not all ones).
Decimal ShortestDecimal(std::uint64_t ieeeMantissa, std::uint32_t ieeeExponent, int mantissaBits,
                        int bias)
{
    int e2;
    std::uint64_t m2;
    if (ieeeExponent == 0) {
        e2 = 1 - bias - mantissaBits - 2;
        m2 = ieeeMantissa;
    } else {
        e2 = static_cast<int>(ieeeExponent) - bias - mantissaBits - 2;
        m2 = (std::uint64_t{1} << mantissaBits) | ieeeMantissa;
    }
    // An even mantissa rounds to itself from both ends of its interval.
    const bool acceptBounds = (m2 & 1) == 0;
    // The value and the ends of its interval, times 4; the lower end is
    // nearer at a power of two.
    const std::uint64_t mv = 4 * m2;
    const int mmShift = ieeeMantissa != 0 || ieeeExponent <= 1 ? 1 : 0;

    std::uint64_t vr, vp, vm;
    int e10;
    bool vmIsTrailingZeros = false, vrIsTrailingZeros = false;
    if (e2 >= 0) {
        const int q = Log10Pow2(e2) - (e2 > 3 ? 1 : 0);
        e10 = q;
        const int k = kInverseBits + Pow5Bits(q) - 1;
        const int i = -e2 + q + k;
        const std::uint64_t *factor = kInversePowersOfFive[q];
        vr = MultiplyShift(mv, factor, i);
        vp = MultiplyShift(mv + 2, factor, i);
        vm = MultiplyShift(mv - 1 - mmShift, factor, i);
        if (q <= 21) {
            // Only a multiple of 5^q can leave q trailing decimal zeros.
            if (mv - 5 * Divide<5>(mv) == 0)
                vrIsTrailingZeros = MultipleOfPowerOf5(mv, q);
            else if (acceptBounds)
                vmIsTrailingZeros = MultipleOfPowerOf5(mv - 1 - mmShift, q);
            else
                vp -= MultipleOfPowerOf5(mv + 2, q) ? 1 : 0;
        }
    } else {
        const int q = Log10Pow5(-e2) - (-e2 > 1 ? 1 : 0);
        e10 = q + e2;
        const int i = -e2 - q;
        const int k = Pow5Bits(i) - kPowerBits;
        const int j = q - k;
        const std::uint64_t *factor = kPowersOfFive[i];
        vr = MultiplyShift(mv, factor, j);
        vp = MultiplyShift(mv + 2, factor, j);
        vm = MultiplyShift(mv - 1 - mmShift, factor, j);
        if (q <= 1) {
            // mv has at least two trailing binary zeros, so vr has q
            // trailing decimal ones.
            vrIsTrailingZeros = true;
            if (acceptBounds)
                vmIsTrailingZeros = mmShift == 1;
            else
                --vp;
        } else if (q < 63) {
            vrIsTrailingZeros = MultipleOfPowerOf2(mv, q);
        }
    }

    int removed = 0;
    unsigned lastRemovedDigit = 0;
    std::uint64_t output;
    if (vmIsTrailingZeros || vrIsTrailingZeros) {
        // The rare case: exact ends and ties need the digits dropped.
        for (;;) {
            const std::uint64_t vpDiv10 = Divide<10>(vp), vmDiv10 = Divide<10>(vm);
            if (vpDiv10 <= vmDiv10)
                break;
            const unsigned vmMod10 = static_cast<unsigned>(vm - 10 * vmDiv10);
            const std::uint64_t vrDiv10 = Divide<10>(vr);
            const unsigned vrMod10 = static_cast<unsigned>(vr - 10 * vrDiv10);
            vmIsTrailingZeros &= vmMod10 == 0;
            vrIsTrailingZeros &= lastRemovedDigit == 0;
            lastRemovedDigit = vrMod10;
            vr = vrDiv10;
            vp = vpDiv10;
            vm = vmDiv10;
            ++removed;
        }
        if (vmIsTrailingZeros) {
            for (;;) {
                const std::uint64_t vmDiv10 = Divide<10>(vm);
                if (vm - 10 * vmDiv10 != 0)
                    break;
                const std::uint64_t vpDiv10 = Divide<10>(vp), vrDiv10 = Divide<10>(vr);
                const unsigned vrMod10 = static_cast<unsigned>(vr - 10 * vrDiv10);
                vrIsTrailingZeros &= lastRemovedDigit == 0;
                lastRemovedDigit = vrMod10;
                vr = vrDiv10;
                vp = vpDiv10;
                vm = vmDiv10;
                ++removed;
            }
        }
        if (vrIsTrailingZeros && lastRemovedDigit == 5 && (vr & 1) == 0)
            lastRemovedDigit = 4;  // an exact tie rounds to even
        output = vr + ((vr == vm && (!acceptBounds || !vmIsTrailingZeros)) || lastRemovedDigit >= 5
                           ? 1
                           : 0);
    } else {
        // The common case: as many digits at a time as the interval
        // allows, eight, four, two, then one; only the highest digit
        // dropped decides the rounding.
        bool roundUp = false;
        DropDigits<100000000u, 8>(vr, vp, vm, removed, roundUp, false);
        DropDigits<10000u, 4>(vr, vp, vm, removed, roundUp, false);
        DropDigits<100u, 2>(vr, vp, vm, removed, roundUp, false);
        DropDigits<10u, 1>(vr, vp, vm, removed, roundUp, true);
        output = vr + (vr == vm || roundUp ? 1 : 0);
    }
    return Decimal{output, e10 + removed};
}

int DigitCount32(std::uint32_t v)
{
    int n = 1;
    for (std::uint32_t limit = 10; n < 10 && v >= limit; limit *= 10)
        ++n;
    return n;
}


int DigitCount(std::uint64_t v)
{
    if (v <= 0xFFFFFFFFu)
        return DigitCount32(static_cast<std::uint32_t>(v));
    const std::uint64_t high = Divide<100000000u>(v);
    return 8 + (high <= 0xFFFFFFFFu ? DigitCount32(static_cast<std::uint32_t>(high))
                                    : 8 + DigitCount32(static_cast<std::uint32_t>(
                                              Divide<100000000u>(high))));
}

// The digits of v, right-aligned to end at `end`: in 32-bit pieces of
// eight digits.
void WriteDigits(char *end, std::uint64_t v, int count)
{
    while (v > 0xFFFFFFFFu) {
        const std::uint64_t next = Divide<100000000u>(v);
        std::uint32_t piece = static_cast<std::uint32_t>(v - next * 100000000u);
        v = next;
        for (int i = 0; i < 8; ++i, --count) {
            *--end = static_cast<char>('0' + piece % 10);
            piece /= 10;
        }
    }
    for (std::uint32_t piece = static_cast<std::uint32_t>(v); count > 0; --count) {
        *--end = static_cast<char>('0' + piece % 10);
        piece /= 10;
    }
}

// The integer mantissa * 2^exponent (exponent >= 0, at most 96 bits) in
// decimal; its count of digits.
char *WriteExactInteger(char *out, Binary b)
{
    // Three 32-bit words, most significant first.
    std::uint32_t words[3] = {0, static_cast<std::uint32_t>(b.mantissa >> 32),
                              static_cast<std::uint32_t>(b.mantissa)};
    for (int s = 0; s < b.exponent; ++s) {
        words[0] = (words[0] << 1) | (words[1] >> 31);
        words[1] = (words[1] << 1) | (words[2] >> 31);
        words[2] <<= 1;
    }
    char text[32];
    char *end = text + sizeof text, *p = end;
    do {
        std::uint64_t remainder = 0;
        for (std::uint32_t &word : words) {
            const std::uint64_t part = (remainder << 32) | word;
            word = static_cast<std::uint32_t>(Divide<10>(part));
            remainder = part - 10 * std::uint64_t{word};
        }
        *--p = static_cast<char>('0' + remainder);
    } while ((words[0] | words[1] | words[2]) != 0);
    std::memcpy(out, p, static_cast<std::size_t>(end - p));
    return out + (end - p);
}

// digits * 10^exponent in the shorter of fixed and scientific form, fixed
// on a tie, as printf's %f or %e would write it with just these digits.
char *WriteDecimalForm(char *out, Decimal d, Binary b)
{
    const int n = DigitCount(d.digits);
    const int e = d.exponent + n - 1;  // of the first digit
    const int absE = e < 0 ? -e : e;
    const int scientific = n + (n > 1 ? 1 : 0) + 2 + (absE >= 100 ? 3 : 2);
    const int fixed = e >= 0 ? (n <= e + 1 ? e + 1 : n + 1) : 1 + 1 + (-e - 1) + n;
    if (fixed <= scientific) {
        if (e < 0) {
            *out++ = '0';
            *out++ = '.';
            for (int z = 0; z < -e - 1; ++z)
                *out++ = '0';
            WriteDigits(out + n, d.digits, n);
            return out + n;
        }
        if (n <= e + 1) {
            // An integer: past 2^53 the shortest digits end in zeros that
            // the value does not have; its exact digits are printed, as
            // printf's %f would.
            if (b.exponent > 0)
                return WriteExactInteger(out, b);
            WriteDigits(out + n, d.digits, n);
            out += n;
            for (int z = 0; z < e + 1 - n; ++z)
                *out++ = '0';
            return out;
        }
        char digits[24];
        WriteDigits(digits + n, d.digits, n);
        std::memcpy(out, digits, static_cast<std::size_t>(e + 1));
        out[e + 1] = '.';
        std::memcpy(out + e + 2, digits + e + 1, static_cast<std::size_t>(n - e - 1));
        return out + n + 1;
    }
    char digits[24];
    WriteDigits(digits + n, d.digits, n);
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, static_cast<std::size_t>(n - 1));
        out += n - 1;
    }
    *out++ = 'e';
    *out++ = e < 0 ? '-' : '+';
    if (absE >= 100)
        *out++ = static_cast<char>('0' + absE / 100);
    *out++ = static_cast<char>('0' + absE / 10 % 10);
    *out++ = static_cast<char>('0' + absE % 10);
    return out;
}

char *WriteSpecial(char *out, const char *text)
{
    std::size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

char *WriteBinary(char *out, bool negative, std::uint64_t mantissa, std::uint32_t exponent,
                  int mantissaBits, int exponentBits)
{
    const std::uint32_t allOnes = (1u << exponentBits) - 1;
    if (negative)
        *out++ = '-';
    if (exponent == allOnes)
        return WriteSpecial(out, mantissa != 0 ? "nan" : "inf");
    if (exponent == 0 && mantissa == 0) {
        *out++ = '0';
        return out;
    }
    const int bias = static_cast<int>(allOnes >> 1);
    const Binary binary =
        exponent == 0 ? Binary{mantissa, 1 - bias - mantissaBits}
                      : Binary{(std::uint64_t{1} << mantissaBits) | mantissa,
                               static_cast<int>(exponent) - bias - mantissaBits};
    return WriteDecimalForm(out, ShortestDecimal(mantissa, exponent, mantissaBits, bias), binary);
}

}  // namespace

char *WriteShortest(char *out, double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return WriteBinary(out, (bits >> 63) != 0, bits & ((std::uint64_t{1} << 52) - 1),
                       static_cast<std::uint32_t>(bits >> 52) & 0x7FF, 52, 11);
}

char *WriteShortest(char *out, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return WriteBinary(out, (bits >> 31) != 0, bits & ((1u << 23) - 1), (bits >> 23) & 0xFF, 23, 8);
}

char *WriteDecimal(char *out, std::uint32_t value)
{
    // Two digits at a time.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // The digits are counted first and written from the last one back.
    const int count = DigitCount32(value);
    char *p = out + count;
    while (value >= 100) {
        const std::uint32_t pair = value % 100;
        value /= 100;
        p -= 2;
        std::memcpy(p, kPairs + 2 * pair, 2);
    }
    if (value >= 10)
        std::memcpy(p - 2, kPairs + 2 * value, 2);
    else
        p[-1] = static_cast<char>('0' + value);
    return out + count;
}

char *WriteDecimal(char *out, std::int32_t value)
{
    if (value < 0) {
        *out++ = '-';
        return WriteDecimal(out, 0u - static_cast<std::uint32_t>(value));
    }
    return WriteDecimal(out, static_cast<std::uint32_t>(value));
}

}  // namespace pelmora
