// Numbers as text for the call trace, without the C++ run-time: integers in
// decimal, and floats and doubles as the shortest text that reads back to
// the same bits, in the form std::to_chars gives (fixed or scientific,
// whichever is shorter, fixed on a tie: 0.1, 1e-45, 1e+20, 123456, -0, inf,
// -nan). Free of Windows headers, so it builds on the host as well.
#pragma once

#include <cstdint>

namespace pelmora {

// The longest text that WriteShortest makes, and more than any integer.
inline constexpr int kNumberTextBytes = 32;

// Each writes at `out` without a terminator and returns the end.
char *WriteShortest(char *out, double value);
char *WriteShortest(char *out, float value);
char *WriteDecimal(char *out, std::uint32_t value);
char *WriteDecimal(char *out, std::int32_t value);

}  // namespace pelmora
