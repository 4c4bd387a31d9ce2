// UUCP lock files: the lock that minicom and other serial programs take on a device, a file
// LCK..NAME in the lock folder (/var/lock) holding the owner's process id, NAME the device's real
// path under /dev with each / turned into _ (LCK..ttyUSB0, LCK..pts_3), whatever link led to it.
//
// A lock whose process lives refuses the device to everyone else; one whose process is gone (or
// that names none) is stale and ignored. Taking one needs no rights of its own: where the folder is
// writable, a lock is taken (a stale one removed first), and where it is not, none is, and the
// device is used all the same, the locks of others still honoured.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

inline constexpr const char* kUucpLockFolder = "/var/lock";

// "LCK..ttyUSB0" for the real path "/dev/ttyUSB0", "LCK..pts_3" for "/dev/pts/3"; a path outside
// /dev gives its whole length after the first /, each further / turned into _.
std::string uucpLockName(std::string_view realPath);

// The process id a lock file's contents name: ten-column ASCII as HDB UUCP writes it, with or
// without a program's and a user's name after it, or a binary int as old programs wrote it; 0 where
// they name none.
int uucpLockOwner(std::string_view contents);

class UucpLock {
 public:
  UucpLock() = default;
  ~UucpLock() { release(); }
  UucpLock(UucpLock&& other) noexcept;
  UucpLock& operator=(UucpLock&& other) noexcept;
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;

  // The lock of the device at `path` in `folder`: fails with kind kBusy when another process that
  // lives holds it, the message naming `path`, the lock file and its process; otherwise takes it
  // where it can. A path that leads nowhere takes none (the device's open says why).
  static Result<UucpLock> take(const std::string& path,
                               const std::string& folder = kUucpLockFolder);

  // The lock file this holds, empty where none was taken.
  const std::string& file() const { return file_; }

  // Removes the lock file this took, once.
  void release();

 private:
  std::string file_;
};
