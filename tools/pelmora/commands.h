// The tool's commands. Each takes the texts of its arguments as the command
// line gave them, checks every one of them (BadInput) before it makes its
// first call, then does its work: output on stdout, Failure on a failed
// operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmora::tool {

void RunRead(const std::string &type, const std::string &device, const std::string &offset,
             const std::string &count);
void RunWrite(const std::string &type, const std::string &device, const std::string &offset,
              const std::vector<std::string> &values);
void RunSize(const std::string &device);
void RunDump(const std::string &device, const std::string &offset, const std::string &length);

struct WatchOptions {
    std::string interval = "100ms";  // time between two reads
    std::string count;               // stop after this many lines; empty: no limit
    std::string duration;            // stop after this long; empty: no limit
};
void RunWatch(const std::string &type, const std::string &device, const std::string &offset,
              const WatchOptions &options);

void RunSave(const std::string &device, const std::string &file);
void RunLoad(const std::string &device, const std::string &file);
void RunErrors(const std::vector<std::string> &codes);

struct TraceOptions {
    bool follow = false;   // then print new lines as they come
    std::string duration;  // with follow: stop after this long; empty: until Ctrl+C
};
void RunTrace(const std::string &file, const TraceOptions &options);

void RunSimRegister(const std::string &version, const std::string &simDll);
void RunSimUnregister(const std::string &version);

}  // namespace pelmora::tool
