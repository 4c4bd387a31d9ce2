#include "app/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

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

}  // namespace
