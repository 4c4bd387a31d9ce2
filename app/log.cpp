#include "app/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "app/hex.h"
#include "util/fd_io.h"

namespace {

// The log-line prefix for the second `now`, formatted once a second into a buffer of its own.
std::string_view logPrefixAt(time_t now) {
  // A monitor on a busy line logs thousands of lines a second: format each second once.
  static time_t cachedSecond = -1;
  static char cachedPrefix[32];
  static int cachedLength = 0;

  if (now != cachedSecond) {
    tm local{};
    ::localtime_r(&now, &local);
    cachedLength = std::snprintf(
        cachedPrefix, sizeof cachedPrefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cachedSecond = now;
  }
  return {cachedPrefix, static_cast<size_t>(cachedLength)};
}

std::string_view currentLogPrefix() { return logPrefixAt(::time(nullptr)); }

// What the process says when memory runs out; a literal, set by fatalWhenMemoryRunsOut.
const char* gOutOfMemoryMessage = nullptr;

void endOutOfMemory() { fatal(gOutOfMemoryMessage); }

}  // namespace

void appendLogPrefix(std::string& line) { line.append(currentLogPrefix()); }

void appendLogPrefix(std::string& line, time_t when) { line.append(logPrefixAt(when)); }

ZoneChoice chooseTimeZone(const char* environmentTz, bool localtimeExists,
                          std::optional<std::string_view> etcTz) {
  if (environmentTz) return {ZoneSource::kEnvironment, ""};
  if (localtimeExists) return {ZoneSource::kLocaltime, ""};
  if (etcTz) {
    std::string_view line = etcTz->substr(0, etcTz->find('\n'));
    constexpr std::string_view kBlanks = " \t\r\v\f";
    size_t first = line.find_first_not_of(kBlanks);
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
      // A NUL would cut the string short where the C library reads it: a file of another kind.
      if (line.find('\0') == std::string_view::npos) return {ZoneSource::kEtcTz, std::string(line)};
    }
  }
  return {ZoneSource::kUtc, "UTC0"};
}

// glibc reads the zone on the first call of tzset or localtime_r and never again for
// localtime_r, so the log lines keep what was read here. glibc itself knows TZ and
// /etc/localtime; /etc/TZ (which musl and uClibc read) it does not, so its line is handed over as
// TZ.
void loadTimeZone() {
  // The files are looked at only as far as the choice needs them, in its order.
  const char* environmentTz = std::getenv("TZ");
  struct stat localtime {};
  bool localtimeExists = !environmentTz && ::stat("/etc/localtime", &localtime) == 0;
  std::optional<std::string> etcTz;
  if (!environmentTz && !localtimeExists) {
    // A zone string is a few dozen bytes; a FIFO put there is not waited for.
    Result<std::string> read = readWholeFile("/etc/TZ", 1024, Clock::now());
    if (!read.error) etcTz = std::move(read.value);
  }
  ZoneChoice choice = chooseTimeZone(environmentTz, localtimeExists, etcTz);
  if (!choice.tz.empty()) ::setenv("TZ", choice.tz.c_str(), 1);
  ::tzset();
}

Error logLine(std::string_view message) {
  std::string line;
  line.reserve(32 + message.size());
  appendLogPrefix(line);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return writeAll(STDERR_FILENO, line);
}

Error logBytes(std::string& line, std::string_view label, const uint8_t* data, size_t size,
               Deadline deadline) {
  line.clear();
  appendLogPrefix(line);
  line.append(label);
  line.push_back(' ');
  appendHex(line, data, size);
  line.push_back('\n');
  return writeAll(STDERR_FILENO, line, deadline);
}

void fatal(std::string_view message) {
  // Put together on the stack: memory may be what ran out.
  char line[4096];
  std::string_view prefix = currentLogPrefix();
  if (prefix.size() + message.size() + 1 > sizeof line) {
    logLine(message);
    std::_Exit(1);
  }
  size_t length = prefix.copy(line, prefix.size());
  length += message.copy(line + length, message.size());
  if (message.empty() || message.back() != '\n') line[length++] = '\n';
  writeAll(STDERR_FILENO, std::string_view(line, length));
  std::_Exit(1);
}

void fatalWhenMemoryRunsOut(const char* message) {
  gOutOfMemoryMessage = message;
  std::set_new_handler(endOutOfMemory);
}

Error printText(std::string_view text) { return writeAll(STDOUT_FILENO, text); }

Error unwrittenLine(std::string_view line, std::string_view stream, const Error& written) {
  return Error("could not write the " + std::string(line) + " to " + std::string(stream) + ": " +
               written.message());
}
