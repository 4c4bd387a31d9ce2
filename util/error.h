// Error values: every call of ours that can fail returns one beside its result.
//
// An Error is empty on success and holds a message otherwise; nothing throws across our own
// interfaces. systemErrorText() is the one place where errno becomes text.
#pragma once

#include <string>
#include <utility>

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // True when this holds a failure.
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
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
