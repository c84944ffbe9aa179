// The provider functions' work: find the device, check the range, move the
// value. Every access of 1, 2, 4 or 8 bytes at an offset that is a multiple
// of its width is one atomic load or store, so that no reader, in any
// process, sees half of a concurrent write of the same width at the same
// offset. (Views start on a page, so an aligned offset is an aligned
// address.) Unaligned accesses are plain copies and may tear.
#pragma once

namespace pelmora {
namespace sim {

// Results: ProviderOk; ProviderDeviceNotFound when index is -1; ProviderOffsetInvalid when offset
// and width run past the device's end; ProviderUnknownError when its memory cannot
// be mapped. width is 1, 2, 4 or 8; pointers are not null.
[[nodiscard]] int Peek(int index, unsigned int offset, void *destination, unsigned int width);
[[nodiscard]] int Poke(int index, unsigned int offset, const void *source, unsigned int width);
[[nodiscard]] int Size(int index, unsigned int *sizeInBytes);
[[nodiscard]] int Reset(int index);

// The typed functions by device number.
template <typename T>
[[nodiscard]] int PeekByNumber(int number, unsigned int offset, T *value);
template <typename T>
[[nodiscard]] int PokeByNumber(int number, unsigned int offset, const T *value);
[[nodiscard]] int SizeByNumber(int number, unsigned int *sizeInBytes);

// The block functions by device name; byteCount must be 1, 2, 4 or 8.
[[nodiscard]] int PeekBlock(const char *name, unsigned int offset, void *destination,
                            int byteCount);
[[nodiscard]] int PokeBlock(const char *name, unsigned int offset, const void *source,
                            int byteCount);
[[nodiscard]] int SizeByName(const char *name, unsigned int *sizeInBytes);

}  // namespace sim
}  // namespace pelmora
