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
