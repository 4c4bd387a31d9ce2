// The log lines' dates past 2038-01-19 03:14:07 UTC, the last second a 32-bit time_t holds. A
// program of its own, without googletest, so that a cross build makes it too: the host's tests run
// it, and scripts/test.sh runs the 32-bit ARM one under qemu-arm. Prints each wrong prefix and
// ends with status 1 when there is one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "app/log.h"

namespace {

// Berlin's rule as POSIX writes it: the zone's rules must still hold after 2038.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

struct Case {
  const char* zone;
  int64_t second;  // since the epoch, UTC
  const char* prefix;
};

// Worked out by hand from 2^31 s = 2038-01-19 03:14:08 UTC.
constexpr Case kCases[] = {
    {"UTC0", 2147483647, "2038/01/19 03:14:07 "},  // the last second of a 32-bit time_t
    {"UTC0", 2147483648, "2038/01/19 03:14:08 "},  // the first one past it
    {"UTC0", 4102444799, "2099/12/31 23:59:59 "},
    {kBerlin, 2214171000, "2040/03/01 00:30:00 "},  // 2040-02-29 23:30 UTC, winter time (+1)
    {kBerlin, 2224843200, "2040/07/02 14:00:00 "},  // 2040-07-02 12:00 UTC, summer time (+2)
};

}  // namespace

int main() {
  int wrong = 0;
  for (const Case& c : kCases) {
    ::setenv("TZ", c.zone, 1);
    loadTimeZone();
    std::string line;
    // A 32-bit time_t cuts the second short here: the date wraps round to the 20th century.
    appendLogPrefix(line, static_cast<time_t>(c.second));
    if (line != c.prefix) {
      std::printf("%lld in %s: \"%s\", expected \"%s\"\n", static_cast<long long>(c.second), c.zone,
                  line.c_str(), c.prefix);
      ++wrong;
    }
  }
  std::printf("%d of %zu log prefixes past 2038 right (time_t of %zu bits)\n",
              static_cast<int>(std::size(kCases)) - wrong, std::size(kCases), 8 * sizeof(time_t));
  return wrong == 0 ? 0 : 1;
}
