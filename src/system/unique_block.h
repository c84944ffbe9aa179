// An owned block of the C run-time's heap, allocated and released through
// the run-time seam. Free of Windows headers.
#pragma once

#include "runtime_api.h"
#include "unique_resource.h"

namespace pelmora {

struct HeapBlockTraits {
    using Handle = char *;
    static void Close(char *block) { g_runtimeApi.Release(block); }
};
using UniqueBlock = UniqueResource<HeapBlockTraits>;

// A block of the given size, owned; empty when the allocation failed.
inline char *AllocateBlock(std::size_t bytes)
{
    return static_cast<char *>(g_runtimeApi.Allocate(bytes));
}

}  // namespace pelmora
