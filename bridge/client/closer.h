// Handles that the paths of calls give up are closed by a thread of the
// library's own, not by the calling thread.
//
// Under Wine, closing or duplicating a handle takes a lock of the process
// for the length of a request to the Wine server, and a thread ended by
// TerminateThread inside that request ends with the lock held: from then
// on every CloseHandle and DuplicateHandle of the process, and with them
// the exit of every thread, waits for good. A program that ends its
// threads with TerminateThread may end one anywhere in a call; so a call
// (taking a slot, waiting for one, handing it on) neither closes nor
// duplicates a handle. It puts the handle here, with no lock, and the
// closer closes it. The places where a thread is not inside a call of the
// program (Pelmora_Init and Pelmora_Uninit, a thread's normal end, the
// unload) close what is here themselves.
#pragma once

#include <windows.h>

namespace pelmora {
namespace bridge {

// The closer's wake-up, made at the DLL's load; without it there is no
// closer, and handles given up wait for the places that close them.
void AttachCloser();
// The DLL is unloaded while the process goes on, with or without
// Pelmora_Uninit: the closer ends and everything here is closed.
void DetachCloser();

// Gives a handle up, to be closed by the closer (or by the next place that
// closes what is here). Takes no lock and closes nothing, unless every
// place here is taken.
void DiscardHandle(HANDLE handle);
// Closes every handle given up so far; for places where no call of the
// program is made.
void CloseDiscarded();

// At Pelmora_Init and Pelmora_Uninit, under their lock: the closer thread
// starts (once), and ends again, closing what is left. Without a closer
// (it could not be started), handles given up wait for the next of these.
void StartCloser();
void StopCloser();

}  // namespace bridge
}  // namespace pelmora
