// The one lock of the library: it serialises Pelmora_Init and
// Pelmora_Uninit, each for its whole run. It lives from process attach to
// process detach.
#pragma once

#include <windows.h>

namespace pelmora {

extern CRITICAL_SECTION LibraryLock;

// True between process attach and process detach.
bool LibraryLockCreated();

// Holds the lock for the scope it is declared in.
class LibraryLockGuard {
public:
    LibraryLockGuard() { EnterCriticalSection(&LibraryLock); }
    ~LibraryLockGuard() { LeaveCriticalSection(&LibraryLock); }
    LibraryLockGuard(const LibraryLockGuard &) = delete;
    LibraryLockGuard &operator=(const LibraryLockGuard &) = delete;
};

}  // namespace pelmora
