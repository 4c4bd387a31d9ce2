#include "serial/device_kind.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string_view>

#include "serial/driver_facts.h"

namespace {

// Device majors of pseudo-terminals: Unix98 masters and slaves, and the old BSD pairs.
constexpr unsigned kUnix98MasterMajors[] = {128, 135};
constexpr unsigned kUnix98SlaveMajors[] = {136, 143};
constexpr unsigned kBsdMasterMajor = 2;
constexpr unsigned kBsdSlaveMajor = 3;

}  // namespace

bool isPseudoTerminalMajor(unsigned major) {
  return (major >= kUnix98MasterMajors[0] && major <= kUnix98MasterMajors[1]) ||
         (major >= kUnix98SlaveMajors[0] && major <= kUnix98SlaveMajors[1]) ||
         major == kBsdMasterMajor || major == kBsdSlaveMajor;
}

std::string driverNameOf(const std::string& sysfsRoot, unsigned major, unsigned minor) {
  char link[PATH_MAX];
  int length = std::snprintf(link, sizeof link, "%s/dev/char/%u:%u/device/driver",
                             sysfsRoot.c_str(), major, minor);
  if (length < 0 || static_cast<size_t>(length) >= sizeof link) return "";
  char target[PATH_MAX];
  ssize_t size = ::readlink(link, target, sizeof target);
  if (size <= 0 || static_cast<size_t>(size) == sizeof target) return "";
  std::string_view path(target, static_cast<size_t>(size));
  return std::string(path.substr(path.rfind('/') + 1));
}

bool hasWire(bool pseudoTerminal, std::string_view driver) {
  return !pseudoTerminal && !driver.empty() && factsOf(driver).hasWire;
}
