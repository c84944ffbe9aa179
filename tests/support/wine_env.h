// Process environment and file locations for the Windows test programs.
#pragma once

#include <string>

// Sets OS for this process (nullptr unsets it). Wine sets OS=Windows_NT in
// every process, so tests choose the setting here, not in the shell.
void SetOsVariable(const char *value);

// The folder of the running program, with a trailing backslash.
std::string ProgramFolder();

// The full path of a stand-in variant's "gaverth.dll" (bin/standin/<variant>),
// or of the complete one next to the program for "complete".
std::string StandinPath(const std::string &variant);

// Creates a folder under the temporary folder that did not exist before,
// named prefix-PROCESS-TICKS-N, and returns its path without a trailing
// backslash (empty when none can be made). A killed run leaves its folders
// behind, and Wine reuses process ids, so a name made of the process id
// alone can find an old folder with old files in it.
std::string NewScratchFolder(const std::string &prefix);
