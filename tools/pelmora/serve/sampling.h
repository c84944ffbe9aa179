// What record and serve share: the watch list read from its file, one read
// of an entry with its outcome, and the time of a sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parse.h"
#include "formats.h"
#include "watch_list.h"

namespace pelmora::tool {

// The list in FILE: Failure when it cannot be read, BadInput naming the
// file and line of a fault, a device name that the active code page cannot
// hold among them.
std::vector<WatchEntry> LoadWatchList(const std::string &file);

struct Sample {
    int status = 0;       // 0, or the library's status for a failed read
    std::string failure;  // the failed call and the library's message
    Value value;          // when status is 0
};
Sample ReadEntry(const WatchEntry &entry);

// Now in UTC: 2026-05-04T11:02:07.250Z.
std::string UtcNow();

// A steady clock in milliseconds, with sub-millisecond resolution.
double SteadyMilliseconds();

}  // namespace pelmora::tool
