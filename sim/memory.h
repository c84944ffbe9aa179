// Each device's memory: a view of a named file mapping over the device's file
// in the data folder, so that every process that loads the simulator with
// the same data folder sees the same bytes, and the bytes outlive them.
#pragma once

#include "config.h"

namespace pelmora {
namespace sim {

// The view of each device's memory once mapped, else null; published with
// release ordering.
extern unsigned char *g_views[kDeviceMax];

// Maps the device's memory (under a lock; once) and returns its view.
unsigned char *MapDeviceView(int index);

// The view of config device index's memory, mapped on first use; null when
// it cannot be made (the folder or the file cannot be created, the disk has
// no room for the device's bytes, the address space is full, another
// process maps the device with a smaller size).
inline unsigned char *DeviceView(int index)
{
    unsigned char *view = __atomic_load_n(&g_views[index], __ATOMIC_ACQUIRE);
    return view != nullptr ? view : MapDeviceView(index);
}

// Unmaps every view and closes every mapping; for an unload by FreeLibrary.
void ReleaseDeviceViews();

// Creates a folder and the folders above it that are missing; true when it
// exists afterwards.
bool EnsureFolder(const wchar_t *path);

}  // namespace sim
}  // namespace pelmora
