// The log lines' local time as the system keeps its zone: TZ in the environment first, then
// /etc/localtime, then /etc/TZ (the POSIX TZ string of OpenWrt-style systems), else UTC.
//
// The tool runs in a mount namespace of its own (unshare: as root, or as root of a user namespace)
// where a directory of the test's is bind-mounted over /etc, so the real binary reads the real
// paths and the test chooses what they hold, with no switch in the tool for tests. A static binary
// needs nothing else of /etc, and qemu-user, put in front of a cross-built one, finds its
// libraries without /etc/ld.so.cache.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using namespace std::chrono_literals;

constexpr int kHour = 3600;

// Why the tool cannot be given an /etc of the test's here, or "" when it can.
const std::string& whyNoEtcOfOurOwn() {
  static const std::string why = [] {
    ChildResult probe = ChildProcess({"unshare", "--mount", "--map-root-user", "true"}).finish(10s);
    if (probe.status == 0) return std::string();
    return "unshare makes no mount namespace here (status " + std::to_string(probe.status) +
           "): " + probe.err;
  }();
  return why;
}

struct Case {
  const char* what;
  std::optional<std::string> environmentTz;  // none: TZ unset
  std::optional<int> localtimeOffset;        // /etc/localtime: a zone this far east of UTC
  std::optional<std::string> etcTz;          // /etc/TZ's contents
  int wantedOffset;                          // the log line's zone, east of UTC
};

// Each source in its turn, every later one there as well, and the stamp of the one log line (the
// device that cannot be opened, read just after the zone) checked against the clock.
TEST(LocalTime, ComesFromTheFirstPlaceTheSystemKeepsItIn) {
  if (!whyNoEtcOfOurOwn().empty()) GTEST_SKIP() << whyNoEtcOfOurOwn();
  const std::string minus3 = "<-03>3\n";
  const Case cases[] = {
      {"TZ, before both files", "<+0545>-5:45", 2 * kHour, minus3, 5 * kHour + 45 * 60},
      {"TZ set empty: UTC, before both files", "", 2 * kHour, minus3, 0},
      {"/etc/localtime, TZ unset, before /etc/TZ", std::nullopt, 2 * kHour, minus3, 2 * kHour},
      {"/etc/TZ, with neither TZ nor /etc/localtime", std::nullopt, std::nullopt, minus3,
       -3 * kHour},
      // Summer time all year (from day 0 at 0:00 to day 365 at 25:00, POSIX's way of saying so):
      // the rule is read as well, not the standard offset alone, whatever the date.
      {"/etc/TZ with a summer-time rule", std::nullopt, std::nullopt, "<+01>-1<+02>,0/0,J365/25\n",
       2 * kHour},
      {"none of them: UTC", std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("config.json", R"({"Address": "/nonexistent/tty", "BaudRate": 9600})");
    std::string etc = dir.path() + "/etc";
    std::filesystem::create_directory(etc);
    if (c.localtimeOffset) dir.write("etc/localtime", zoneFile(*c.localtimeOffset));
    if (c.etcTz) dir.write("etc/TZ", *c.etcTz);
    std::vector<std::string> before = {
        "unshare", "--mount", "--map-root-user",
        "sh",      "-c",      R"(mount --bind "$0" /etc && exec "$@")",
        etc,       "env"};
    if (c.environmentTz) {
      before.push_back("TZ=" + *c.environmentTz);
    } else {
      before.insert(before.end(), {"-u", "TZ"});
    }

    time_t started = ::time(nullptr);
    ChildResult result = startTool(dir.path(), {"read"}, {}, {}, {.before = before}).finish(20s);
    time_t ended = ::time(nullptr);
    EXPECT_EQ(result.status, 1) << c.what << ": " << result.err;
    ASSERT_EQ(logMessages(result).size(), 1u) << c.what << ": " << result.err;
    std::string prefix = result.err.substr(0, 20);
    bool local = false;
    for (time_t second = started; second <= ended; ++second)
      local |= prefix == prefixAt(second, c.wantedOffset);
    EXPECT_TRUE(local) << c.what << ": \"" << prefix << "\", not "
                       << prefixAt(started, c.wantedOffset) << "to "
                       << prefixAt(ended, c.wantedOffset) << "(UTC " << prefixAt(ended, 0) << ")";
  }
}

}  // namespace
