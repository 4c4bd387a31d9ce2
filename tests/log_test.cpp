#include "app/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string strftimePrefix(time_t when) {
  tm local{};
  ::localtime_r(&when, &local);
  char text[64];
  size_t size = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, size);
}

// Every digit of the stamp in its place: the local time of the moment, as strftime writes it (the
// second may turn between the two readings, so either side of it passes).
TEST(LogPrefix, IsTheLocalTimeOfTheMoment) {
  time_t before = ::time(nullptr);
  std::string line = "kept:";
  appendLogPrefix(line);
  time_t after = ::time(nullptr);
  ASSERT_EQ(line.rfind("kept:", 0), 0u) << "the prefix is appended, not put in place";
  std::string prefix = line.substr(5);
  EXPECT_TRUE(prefix == strftimePrefix(before) || prefix == strftimePrefix(after))
      << "got \"" << prefix << "\", expected \"" << strftimePrefix(before) << "\"";
}

// Each source of the zone in its turn, and what counts as a zone in /etc/TZ: its first line, as
// OpenWrt writes it (with a newline) or as a hand may leave it (blanks, a CR), and nothing that
// holds no zone.
TEST(ChooseTimeZone, TakesTheFirstSourceTheSystemHas) {
  constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  const ZoneChoice environment{ZoneSource::kEnvironment, ""};
  const ZoneChoice localtime{ZoneSource::kLocaltime, ""};
  const ZoneChoice berlin{ZoneSource::kEtcTz, kBerlin};
  const ZoneChoice utc{ZoneSource::kUtc, "UTC0"};
  struct Case {
    const char* what;
    const char* environmentTz;
    bool localtimeExists;
    std::optional<std::string_view> etcTz;
    ZoneChoice wanted;
  };
  const Case cases[] = {
      {"TZ before both files", "<+0545>-5:45", true, "CET-1CEST\n", environment},
      {"TZ set empty (UTC to the C library)", "", true, "CET-1CEST\n", environment},
      {"/etc/localtime before /etc/TZ", nullptr, true, "CET-1CEST\n", localtime},
      {"/etc/TZ as OpenWrt writes it", nullptr, false, "CET-1CEST,M3.5.0,M10.5.0/3\n", berlin},
      {"/etc/TZ without a newline", nullptr, false, kBerlin, berlin},
      {"/etc/TZ with blanks and a CR", nullptr, false, " \tCET-1CEST,M3.5.0,M10.5.0/3 \r\n",
       berlin},
      {"/etc/TZ's first line only", nullptr, false, "CET-1CEST,M3.5.0,M10.5.0/3\nEST5EDT\n",
       berlin},
      {"nothing at all", nullptr, false, std::nullopt, utc},
      {"/etc/TZ empty", nullptr, false, "", utc},
      {"/etc/TZ blank", nullptr, false, " \t\r\n", utc},
      {"/etc/TZ's first line blank", nullptr, false, "\nCET-1CEST\n", utc},
      {"/etc/TZ with a NUL", nullptr, false, std::string_view("CET-1\0CEST\n", 11), utc},
  };
  for (const Case& c : cases) {
    ZoneChoice choice = chooseTimeZone(c.environmentTz, c.localtimeExists, c.etcTz);
    EXPECT_EQ(choice.source, c.wanted.source) << c.what;
    EXPECT_EQ(choice.tz, c.wanted.tz) << c.what;
  }
}

}  // namespace
