#include "app/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "util/fd_io.h"

void appendLogPrefix(std::string& line) {
  // A monitor on a busy line logs thousands of lines a second: format each second once.
  static time_t cachedSecond = -1;
  static char cachedPrefix[32];
  static int cachedLength = 0;

  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    tm local{};
    ::localtime_r(&now, &local);
    cachedLength = std::snprintf(
        cachedPrefix, sizeof cachedPrefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cachedSecond = now;
  }
  line.append(cachedPrefix, static_cast<size_t>(cachedLength));
}

Error logLine(std::string_view message) {
  std::string line;
  line.reserve(32 + message.size());
  appendLogPrefix(line);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
  logLine(message);
  ::_exit(1);
}

Error printText(std::string_view text) { return writeAll(STDOUT_FILENO, text); }
