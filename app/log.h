// The program's output: log lines on standard error, plain lines on standard output.
//
// A log line is "YYYY/MM/DD HH:MM:SS " in local time, the message, and a newline unless the message
// already ends in one. Each line reaches its descriptor in a single write, so concurrent writers
// never split or interleave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd_io.h"

// Writes one log line to standard error. Fails only when standard error cannot take it.
Error logLine(std::string_view message);

// Logs `label`, a blank and `size` bytes of `data` as hex text ("Rx: 0103..."), as one line.
// `line` is the caller's buffer, kept between calls so that a busy monitor allocates nothing per
// line. Fails when standard error cannot take the line, a stop signal comes while it waits for
// room, or `deadline` passes first.
Error logBytes(std::string& line, std::string_view label, const uint8_t* data, size_t size,
               Deadline deadline = kNoDeadline);

// Appends the log-line prefix for the current second to `line` ("2026/12/15 16:40:01 ").
void appendLogPrefix(std::string& line);
// The same for the second `when`.
void appendLogPrefix(std::string& line, time_t when);

// Where the log lines' local time comes from, the first of these that the system has: TZ in the
// environment (set empty, it means UTC); /etc/localtime, the zone file of Debian-like systems; the
// first line of /etc/TZ, a POSIX TZ string ("CET-1CEST,M3.5.0,M10.5.0/3"), where OpenWrt-style
// systems keep the zone, often with no /etc/localtime; else UTC.
enum class ZoneSource { kEnvironment, kLocaltime, kEtcTz, kUtc };

struct ZoneChoice {
  ZoneSource source;
  // What TZ is to be set to: /etc/TZ's line, or "UTC0"; empty where the C library reads the
  // zone itself (TZ, /etc/localtime).
  std::string tz;

  bool operator==(const ZoneChoice&) const = default;
};

// The choice, from TZ's value (null when unset), whether /etc/localtime is there (a link to
// nothing is not), and the contents of /etc/TZ (none when it could not be read). A file of /etc/TZ
// counts only where its first line, blanks and the line end trimmed, holds something.
ZoneChoice chooseTimeZone(const char* environmentTz, bool localtimeExists,
                          std::optional<std::string_view> etcTz);

// Reads the local time zone from where chooseTimeZone says, now, once for the whole run: later,
// while the device is open, a descriptor limit may leave no descriptor to open the zone's file
// with, and the log lines would fall back to UTC. Sets TZ in the process's environment where the
// zone comes from /etc/TZ or is UTC. Call it once standard input, output and error are occupied,
// just before the device is opened (a run that opens none need not pay for it).
void loadTimeZone();

// Logs `message` as one line and ends the process at once with status 1; nothing is closed or
// restored on the way out. Needs no memory of its own for a message of up to 4000 bytes.
[[noreturn]] void fatal(std::string_view message);

// From now on, memory running out anywhere (an allocation that fails) ends the process as
// fatal(message) does, at once: no exception, no unwinding, nothing closed or restored. A later
// call changes the message. `message` must live as long as the process.
void fatalWhenMemoryRunsOut(const char* message);

// Writes `text` to standard output as it stands (the caller supplies the newline).
Error printText(std::string_view text);

// The failure of a line that its stream did not take, as the process reports it: which line ("Rx
// line"), to which stream ("standard error"), and why (`written`'s text).
Error unwrittenLine(std::string_view line, std::string_view stream, const Error& written);
