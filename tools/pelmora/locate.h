// `pelmora locate`: which setting pelmora.dll will choose and why, on a
// desktop the installations in the order its search tries them and what
// became of each, then the status that the DLL's own Pelmora_Init returns.
#pragma once

namespace pelmora::tool {

// Prints the report; Failure (exit status 1) when Pelmora_Init fails.
void RunLocate();

}  // namespace pelmora::tool
