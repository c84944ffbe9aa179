// The files that save writes and load reads: a device's memory byte for
// byte.
#pragma once

#include <string>
#include <vector>

namespace pelmora::tool {

// The whole file; Failure naming it when it cannot be read.
std::vector<unsigned char> ReadWholeFile(const std::string &path);

// Creates or replaces the file with the bytes; Failure naming it, and no
// file left behind, when it cannot be written.
void WriteWholeFile(const std::string &path, const std::vector<unsigned char> &bytes);

}  // namespace pelmora::tool
