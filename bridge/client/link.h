// The 64-bit library's side of the bridge: the link to the helper process,
// and calls through it.
#pragma once

#include <stdint.h>

#include "protocol.h"

namespace pelmora {
namespace bridge {

// Starts the helper unless one runs, and returns its Pelmora_Init's status;
// StatusLoadLibraryFailed when the helper cannot be started or ends first.
int InitThroughHost();
// Pelmora_Uninit in the helper, which then ends; waits for it to end.
int UninitThroughHost();

// One access operation through the helper. value is what a write sends and
// what a read receives (size bytes; a read's only on status 0); name is the
// by-name calls' device name, copied into the request.
int CallHost(Op op, int32_t device, uint32_t offset, const char *name, void *value,
             uint32_t size, bool read);

// Process and thread attach and detach, from DllMain.
bool AttachProcess(void *module);
void AttachThread();
void DetachThread();
void DetachProcess(bool processExits);

}  // namespace bridge
}  // namespace pelmora
