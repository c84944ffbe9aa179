// What the tool's commands throw when they stop, and the exit status each
// stands for. Free of Windows headers.
#pragma once

#include <stdexcept>

namespace pelmora::tool {

// Input that the tool refuses before it makes any call: exit status 2,
// with the command's usage line.
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An operation that was tried and failed (a library status, a file that
// cannot be read, a registry change refused): exit status 1.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace pelmora::tool
