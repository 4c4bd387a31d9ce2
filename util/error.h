// Error values: every call of ours that can fail returns one beside its result.
//
// An Error is empty on success (kind kNone); a failure has another kind and always a message, for
// people. Nothing throws across our own interfaces. systemErrorText() is the one place where errno
// becomes text. A caller that must treat one failure apart from the others tests its kind, never
// its wording.
#pragma once

#include <string>
#include <utility>

// What sort of failure an Error holds, for the few that callers handle apart.
enum class ErrorKind {
  kNone,     // no failure
  kTimeout,  // a wait ended with nothing to show for it
  kStopped,  // a wait ended by a stop signal (util/signals.h)
  kGone,     // the device is gone: unplugged, or its other end closed
  kBusy,     // the device is in use by another program
  kOther,    // any other failure; its message says which
};

class Error {
 public:
  Error() = default;
  // A failure: `message` says what failed and must not be empty; `kind` is not kNone.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind == ErrorKind::kNone ? ErrorKind::kOther : kind) {}

  // True when this holds a failure.
  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
};

// A value together with the error that may have prevented it; `value` is meaningful only when
// `error` is empty.
template <typename T>
struct Result {
  T value{};
  Error error;
};

// The system's description of an errno value with a lower-case first letter, as in
// "no such file or directory" or "inappropriate ioctl for device".
std::string systemErrorText(int errnoValue);
