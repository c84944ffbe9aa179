// The simulator's device list: the format of its config file, its limits and
// its parser. Pure logic, free of Windows headers: the simulator DLL and the
// pelmora tool share it, and it builds on the host too.
//
// The file is text, one entry a line; '#' starts a comment that runs to the
// end of the line, and blank lines are ignored. Fields are separated by
// spaces or tabs. A device line is
//     NUMBER NAME SIZE
// NUMBER is decimal, -32768 to 32767; NAME is 1 to 63 bytes, any byte above
// the space but '#' and DEL; SIZE is the device's memory in bytes, decimal or 0x
// hexadecimal, 1 to 64 MiB. At most 64 devices, 256 MiB in all; no number and
// no name twice. Control characters other than tab are refused, in comments
// too. One optional line names the folder whose files back the devices'
// memory:
//     data-folder PATH
// PATH runs to the end of the line (or to a '#'); it may be put in double
// quotes, which lets it hold a '#'. The simulator expands %VARIABLES% in it
// and takes a relative path from the config file's folder; the result may be
// 241 bytes long (config_source.h). A file that lists no device is refused,
// as is anything else the above does not allow.
#pragma once

#include <stddef.h>

namespace pelmora {
namespace sim {

constexpr int kDeviceNumberMin = -32768;
constexpr int kDeviceNumberMax = 32767;
constexpr size_t kNameMax = 63;                      // longest device name, in bytes
constexpr unsigned int kDeviceSizeMin = 1;           // bytes
constexpr unsigned int kDeviceSizeMax = 64u << 20;   // 64 MiB
constexpr unsigned int kTotalSizeMax = 256u << 20;   // all devices together
constexpr int kDeviceMax = 64;
constexpr size_t kPathMax = 260;                     // longest path, with its terminator
constexpr size_t kReasonMax = 160;

struct Device {
    int number;
    char name[kNameMax + 1];  // zero-terminated
    unsigned int size;        // bytes
    int line;                 // the config file's line that names it; 0 for the built-in set
};

struct Config {
    int deviceCount;
    Device devices[kDeviceMax];  // in the order of the file
    // The data-folder line's path as written (relative or holding %VARIABLES%
    // maybe), or empty when the file names no folder.
    char dataFolder[kPathMax];
    int dataFolderLine;  // the line that named it, or 0
};

struct ConfigError {
    int line;                 // 1-based; 0 when the fault is not tied to a line
    char reason[kReasonMax];  // zero-terminated English text, no trailing period
};

// Parses a config file's text (length bytes; need not be zero-terminated; a
// UTF-8 byte order mark and CR LF line ends are accepted). Names and the
// path are kept as the file's bytes (UTF-8); the simulator converts names
// to the active code page when it loads. true with *config filled; false
// with *error saying the first fault, *config unspecified. Messages show
// bytes that would be invisible or garbled (a byte order mark, a no-break
// space, a byte that is not UTF-8) as escapes: \uFEFF, \u00A0, \xFC.
[[nodiscard]] bool ParseConfig(const char *text, size_t length, Config *config,
                               ConfigError *error);

// The set used when there is no config file: devices 0 to 3 named daq0 to
// daq3, 65536 bytes each, no data folder.
void BuiltInConfig(Config *config);

// The index of a device in config->devices, or -1. Names compare exactly.
int FindDeviceByNumber(const Config &config, int number);
int FindDeviceByName(const Config &config, const char *name);

// text (length bytes) for a message, as the parser quotes its tokens: in
// single quotes, shortened past 32 bytes, invisible characters and bytes
// that are not UTF-8 as escapes. Returns buffer, always terminated.
const char *QuoteForMessage(const char *text, size_t length, char *buffer, size_t size);

// "FILE, line N: REASON", or "FILE: REASON" when the fault has no line,
// truncated to fit size bytes and always terminated. Returns buffer.
const char *FormatConfigError(const char *file, const ConfigError &error, char *buffer,
                              size_t size);

}  // namespace sim
}  // namespace pelmora
