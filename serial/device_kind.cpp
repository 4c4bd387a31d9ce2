/*
 * Classifies a tty by its device numbers: the major alone tells a pseudo-terminal, while sysfs
 * gives the driver's name and USB release. Failed lookups yield an empty name or 0, not an error,
 * and hasWire takes an empty name as no wire.
 */
#include "serial/device_kind.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string_view>

#include "serial/driver_facts.h"
#include "util/fd_io.h"

namespace {

// Device majors of pseudo-terminals: Unix98 masters and slaves, and the old BSD pairs.
constexpr unsigned kUnix98MasterMajors[] = {128, 135};
constexpr unsigned kUnix98SlaveMajors[] = {136, 143};
constexpr unsigned kBsdMasterMajor = 2;
constexpr unsigned kBsdSlaveMajor = 3;
// A bcdDevice file holds four hex digits and a newline.
constexpr size_t kReleaseFileLimit = 16;

}  // namespace

bool isPseudoTerminalMajor(unsigned major) {
  // Each pair is the first and last major of an inclusive range: 137 is a slave's.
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
  // readlink adds no terminating NUL and cuts a long target silently, so a full buffer counts as
  // failure.
  if (size <= 0 || static_cast<size_t>(size) == sizeof target) return "";
  std::string_view path(target, static_cast<size_t>(size));
  return std::string(path.substr(path.rfind('/') + 1));
}

uint16_t usbReleaseOf(const std::string& sysfsRoot, unsigned major, unsigned minor) {
  char path[PATH_MAX];
  // The kernel follows the device link before it applies "..", so the climb starts from the port's
  // real directory, not from dev/char.
  int length = std::snprintf(path, sizeof path, "%s/dev/char/%u:%u/device/../../bcdDevice",
                             sysfsRoot.c_str(), major, minor);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return 0;
  Result<std::string> text = readWholeFile(path, kReleaseFileLimit, Clock::now());
  unsigned release = 0;
  // Four hex digits fill a uint16_t exactly: "0600" reads as 0x0600.
  if (text.error || std::sscanf(text.value.c_str(), "%4x", &release) != 1) return 0;
  return static_cast<uint16_t>(release);
}

// The order matters: factsOf is asked only about a named driver.
bool hasWire(bool pseudoTerminal, std::string_view driver) {
  return !pseudoTerminal && !driver.empty() && factsOf(driver).hasWire;
}
