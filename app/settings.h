// The settings file ./config.json and the record it decodes into: the process settings, which the
// entry makes once and hands, read-only, to the command it runs.
//
// The file holds one JSON value: an object or null. Member names match the fields exactly or,
// failing that, with letter case ignored; unknown members are skipped whatever they hold; null
// leaves a field as it is; the last occurrence of a key wins. Text fields take strings, integer
// fields take numbers without fraction or exponent within signed 32 bits; anything else is a
// decoding error that says where and what. Where is the line and column an editor shows: lines
// counted by line feeds, columns by characters (a UTF-8 sequence or a tab is one), both from 1, a
// leading byte-order mark not counted. A NUL byte is named as such wherever it stands, and the end
// of the input is named only where the text ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

inline constexpr const char* kSettingsPath = "./config.json";

struct RS485Config {
  std::string GateWay;  // shown and kept, used by no command
  std::string Address;  // path of the serial device node
  int32_t BaudRate = 0;
  int32_t DataBits = 0;
  int32_t StopBits = 0;
  std::string Parity;

  bool operator==(const RS485Config&) const = default;
};

// Decodes the text of a settings file into a fresh record. Any bytes are safe: they are read once,
// and nesting of any depth takes no stack. The error is the decoder's description alone, on one
// line of bounded length: the line and column, then the problem.
Result<RS485Config> decodeSettings(std::string_view text);

// The largest settings file read: far above any real one, and it bounds the memory a file
// without end (a link to /dev/zero) can take.
inline constexpr size_t kSettingsFileLimit = 64 * 1024 * 1024;

// How long a settings file that is not a regular one may take to give its bytes: a pipe's writer
// (config.json a link to /dev/stdin) has them at once, and a FIFO nobody writes to is reported
// instead of waited for without end.
inline constexpr std::chrono::seconds kSettingsFileWait{1};

// Reads the whole file at `path`. The error names the failed operation (open or read) and the
// path, then the system's description: a file beyond kSettingsFileLimit bytes is too large (EFBIG),
// and one that gave nothing within kSettingsFileWait would block (EAGAIN).
Result<std::string> readSettingsFile(const char* path);

// The settings line: the six values in the record's order, GateWay to Parity, between braces and
// separated by blanks, the text values exactly as they are, and a newline.
std::string settingsLine(const RS485Config& config);
