#include "serial/uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/fd_io.h"

namespace {

constexpr std::string_view kDeviceFolder = "/dev/";
constexpr std::string_view kLockPrefix = "LCK..";
// Another program may take or drop the lock between a look at it and the taking.
constexpr int kTries = 3;
// The most of a lock file read: its owner's id, with a name or two after it.
constexpr size_t kLockFileLimit = 256;

// Whether process `pid` lives: another user's answers EPERM, and lives all the same.
bool lives(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Writes a lock file for this process at `file`, readable by all whatever the umask (other
// programs must read the id); false where the folder takes none.
bool writeLockFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::fchmod(fd, 0644);
  // HDB UUCP's form: the id in ten columns and a newline.
  std::string id = std::to_string(::getpid());
  std::string line = std::string(id.size() < 10 ? 10 - id.size() : 0, ' ') + id + "\n";
  bool written = writeAll(fd, line.data(), line.size(), Clock::now()).value == line.size();
  ::close(fd);
  if (!written) ::unlink(file.c_str());
  return written;
}

}  // namespace

std::string uucpLockName(std::string_view realPath) {
  std::string_view name = realPath;
  if (name.substr(0, kDeviceFolder.size()) == kDeviceFolder) {
    name.remove_prefix(kDeviceFolder.size());
  } else if (!name.empty() && name.front() == '/') {
    name.remove_prefix(1);
  }
  std::string lock(kLockPrefix);
  for (char c : name) lock.push_back(c == '/' ? '_' : c);
  return lock;
}

int uucpLockOwner(std::string_view contents) {
  size_t at = contents.find_first_not_of(" \t");
  if (at != std::string_view::npos && std::isdigit(static_cast<unsigned char>(contents[at]))) {
    int pid = 0;
    std::from_chars_result read = std::from_chars(contents.data() + at, contents.end(), pid);
    return read.ec == std::errc() ? pid : 0;
  }
  if (contents.size() == sizeof(int)) {
    int pid = 0;
    std::memcpy(&pid, contents.data(), sizeof pid);
    return pid;
  }
  return 0;
}

UucpLock::UucpLock(UucpLock&& other) noexcept : file_(std::exchange(other.file_, "")) {}

UucpLock& UucpLock::operator=(UucpLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::exchange(other.file_, "");
  }
  return *this;
}

Result<UucpLock> UucpLock::take(const std::string& path, const std::string& folder) {
  Result<UucpLock> result;
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return result;
  std::string file = folder + "/" + uucpLockName(real);
  for (int tries = 0; tries < kTries; ++tries) {
    if (writeLockFile(file)) {
      result.value.file_ = file;
      return result;
    }
    // Not writable here, or a lock is there already: whose?
    if (errno != EEXIST) return result;
    Result<std::string> contents = readWholeFile(file.c_str(), kLockFileLimit, Clock::now());
    if (contents.error) continue;  // removed meanwhile; or unreadable, so whose it is is unknown
    int owner = uucpLockOwner(contents.value);
    if (lives(owner) && owner != ::getpid()) {
      result.error = Error("serial: " + path + " is in use by process " + std::to_string(owner) +
                               ", which holds the lock file " + file,
                           ErrorKind::kBusy);
      return result;
    }
    // Stale: removed, where the folder lets us, so that ours can take its place.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return result;
  }
  return result;
}

void UucpLock::release() {
  if (file_.empty()) return;
  ::unlink(file_.c_str());
  file_.clear();
}
