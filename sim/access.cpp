/*
 * Carries out reads, writes, size queries and resets on the simulated devices' memory. The
 * functions by number or name refuse null pointers, look the device up in LoadedConfig and pass
 * its index on, where -1 stands for no such device. Peek and Poke then let Locate check the range
 * and find the address, and move the value through Load or Store at the matching width.
 */
#include "access.h"

#include <stdint.h>
#include <string.h>

#include "memory.h"
#include "state.h"

namespace pelmora {
namespace sim {
namespace {

// GCC makes these plain moves for 1, 2 and 4 bytes and an x87 fild/fistp
// pair for 8, which is one atomic access on every processor since the
// Pentium; no bus lock, and a read writes nothing.
template <typename U>
void Load(const unsigned char *from, void *to)
{
    U value;
    // The atomic load needs an address aligned to U: a 4-byte read at an address ending in 6
    // leaves remainder 2 and is copied instead.
    if (reinterpret_cast<uintptr_t>(from) % sizeof(U) == 0)
        value = __atomic_load_n(reinterpret_cast<const U *>(from), __ATOMIC_RELAXED);
    else
        memcpy(&value, from, sizeof(U));
    memcpy(to, &value, sizeof(U));  // the caller's pointer may be unaligned
}

// Mirrors Load: the source may be unaligned, so it is first copied into a local, and the device
// then receives the value in one store when its address is aligned.
template <typename U>
void Store(unsigned char *to, const void *from)
{
    U value;
    memcpy(&value, from, sizeof(U));
    if (reinterpret_cast<uintptr_t>(to) % sizeof(U) == 0)
        __atomic_store_n(reinterpret_cast<U *>(to), value, __ATOMIC_RELAXED);
    else
        memcpy(to, &value, sizeof(U));
}

// Keeps other widths from the default case of Peek and Poke: a byteCount of 3 would be
// range-checked as 3 bytes but moved as 8.
bool IsBlockWidth(int byteCount)
{
    return byteCount == 1 || byteCount == 2 || byteCount == 4 || byteCount == 8;
}

// The address of offset in the device, once the range is checked and the
// memory mapped.
int Locate(int index, unsigned int offset, unsigned int width, unsigned char **at)
{
    // Must come before devices[index], which a failed lookup's -1 would read out of bounds.
    if (index < 0)
        return ProviderDeviceNotFound;
    // With size 65536, offset 65532 leaves 4 bytes: width 4 passes and width 8 is refused.
    unsigned int size = LoadedConfig().devices[index].size;
    // Written so that an offset near 2^32 cannot wrap past the check.
    if (offset > size || width > size - offset)
        return ProviderOffsetInvalid;
    // Asked for only after the range check, so a bad offset gives ProviderOffsetInvalid whether or
    // not the memory can be mapped.
    unsigned char *view = DeviceView(index);
    if (view == nullptr)
        return ProviderUnknownError;
    *at = view + offset;
    return ProviderOk;
}

}  // namespace

int Peek(int index, unsigned int offset, void *destination, unsigned int width)
{
    unsigned char *at = nullptr;
    int result = Locate(index, offset, width, &at);
    if (result != ProviderOk)
        return result;
    switch (width) {
    case 1: Load<uint8_t>(at, destination); break;
    case 2: Load<uint16_t>(at, destination); break;
    case 4: Load<uint32_t>(at, destination); break;
    default: Load<uint64_t>(at, destination); break;
    }
    return ProviderOk;
}

// The whole width is checked before anything is stored, so a refused write leaves the device
// unchanged.
int Poke(int index, unsigned int offset, const void *source, unsigned int width)
{
    unsigned char *at = nullptr;
    int result = Locate(index, offset, width, &at);
    if (result != ProviderOk)
        return result;
    switch (width) {
    case 1: Store<uint8_t>(at, source); break;
    case 2: Store<uint16_t>(at, source); break;
    case 4: Store<uint32_t>(at, source); break;
    default: Store<uint64_t>(at, source); break;
    }
    return ProviderOk;
}

// Answers from the configuration alone, so it needs no mapped view.
int Size(int index, unsigned int *sizeInBytes)
{
    if (index < 0)
        return ProviderDeviceNotFound;
    *sizeInBytes = LoadedConfig().devices[index].size;
    return ProviderOk;
}

int Reset(int index)
{
    if (index < 0)
        return ProviderDeviceNotFound;
    unsigned char *view = DeviceView(index);
    if (view == nullptr)
        return ProviderUnknownError;
    // Word by atomic word, so that a concurrent reader sees each 8-byte value
    // either as it was or as zero.
    unsigned int size = LoadedConfig().devices[index].size;
    // A size of 20 gives 2 words, and the second loop clears bytes 16 to 19. The reset as a whole
    // is not atomic: a reader may find some words cleared and others not yet.
    unsigned int words = size / 8;
    uint64_t *word = reinterpret_cast<uint64_t *>(view);
    for (unsigned int i = 0; i < words; ++i)
        __atomic_store_n(&word[i], 0, __ATOMIC_RELAXED);
    for (unsigned int i = words * 8; i < size; ++i)
        __atomic_store_n(&view[i], 0, __ATOMIC_RELAXED);
    return ProviderOk;
}

// The null test precedes the lookup, so a null value gives ProviderUnknownError even for an
// unknown number. T alone sets the width that is checked and moved.
template <typename T>
int PeekByNumber(int number, unsigned int offset, T *value)
{
    if (value == nullptr)
        return ProviderUnknownError;
    return Peek(FindDeviceByNumber(LoadedConfig(), number), offset, value, sizeof(T));
}

template <typename T>
int PokeByNumber(int number, unsigned int offset, const T *value)
{
    if (value == nullptr)
        return ProviderUnknownError;
    return Poke(FindDeviceByNumber(LoadedConfig(), number), offset, value, sizeof(T));
}

// The template bodies are visible only in this source file, so other sources can link against just
// the types instantiated here; a new value type needs its own pair of lines.
template int PeekByNumber<int>(int, unsigned int, int *);
template int PeekByNumber<short>(int, unsigned int, short *);
template int PeekByNumber<char>(int, unsigned int, char *);
template int PeekByNumber<float>(int, unsigned int, float *);
template int PeekByNumber<double>(int, unsigned int, double *);
template int PokeByNumber<int>(int, unsigned int, const int *);
template int PokeByNumber<short>(int, unsigned int, const short *);
template int PokeByNumber<char>(int, unsigned int, const char *);
template int PokeByNumber<float>(int, unsigned int, const float *);
template int PokeByNumber<double>(int, unsigned int, const double *);

int SizeByNumber(int number, unsigned int *sizeInBytes)
{
    if (sizeInBytes == nullptr)
        return ProviderUnknownError;
    return Size(FindDeviceByNumber(LoadedConfig(), number), sizeInBytes);
}

// The name must be tested before FindDeviceByName, which dereferences it when there are devices. A
// bad width is reported ahead of an unknown device, and the cast is reached only by a positive
// byteCount.
int PeekBlock(const char *name, unsigned int offset, void *destination, int byteCount)
{
    if (name == nullptr || destination == nullptr || !IsBlockWidth(byteCount))
        return ProviderUnknownError;
    return Peek(FindDeviceByName(LoadedConfig(), name), offset, destination,
                static_cast<unsigned int>(byteCount));
}

int PokeBlock(const char *name, unsigned int offset, const void *source, int byteCount)
{
    if (name == nullptr || source == nullptr || !IsBlockWidth(byteCount))
        return ProviderUnknownError;
    return Poke(FindDeviceByName(LoadedConfig(), name), offset, source,
                static_cast<unsigned int>(byteCount));
}

int SizeByName(const char *name, unsigned int *sizeInBytes)
{
    if (name == nullptr || sizeInBytes == nullptr)
        return ProviderUnknownError;
    return Size(FindDeviceByName(LoadedConfig(), name), sizeInBytes);
}

}  // namespace sim
}  // namespace pelmora
