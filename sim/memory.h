// Each device's memory: a view of a named file mapping over the device's file
// in the data folder, so that every process that loads the simulator with
// the same data folder sees the same bytes, and the bytes outlive them.
#pragma once

namespace pelmora {
namespace sim {

// The view of config device index's memory, mapped on first use; null when
// it cannot be made (the folder or the file cannot be created, the address
// space is full, another process maps the device with a smaller size).
unsigned char *DeviceView(int index);

// Unmaps every view and closes every mapping; for an unload by FreeLibrary.
void ReleaseDeviceViews();

// Creates a folder and the folders above it that are missing; true when it
// exists afterwards.
bool EnsureFolder(const char *path);

}  // namespace sim
}  // namespace pelmora
