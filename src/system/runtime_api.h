// The C run-time calls that the library makes, reached through one table so
// that tests can fail an allocation or answer the lead-byte test for a code
// page of their choice. Free of Windows headers, so that the pure parts of
// the installation search build on any host.
#pragma once

#include <cstddef>

namespace pelmora {

struct RuntimeApi {
    void *(*Allocate)(std::size_t bytes);  // malloc
    void (*Release)(void *block);          // free
    // Nonzero when the byte is a lead byte of a double-byte character in the
    // active multibyte code page (_ismbblead).
    int (*IsLeadByte)(unsigned int byte);
};

extern RuntimeApi g_runtimeApi;
extern const RuntimeApi kDefaultRuntimeApi;

}  // namespace pelmora
