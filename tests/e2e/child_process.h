// A program run as a child of the test: started with standard input from /dev/null, what it writes
// on standard output and error collected as it comes, stopped and reaped by its own pid.
//
// A child never outlives the test process: it gets SIGKILL should the test die before reaping it
// (a crashed test leaves no `mbrtu read` running for ever), and the object kills its child when
// it goes. The kernel sends that signal when the *thread* that forked ends, so children are
// started from the process's main thread only, where the tests run; elsewhere the start fails.
// A program that cannot be run ends with status 127 and says why on `err` ("could not run PATH:
// REASON"); a child that cannot be made at all has status -1 and the reason there too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Where a child's standard output or error goes: collected (the default), closed, a file such as
// /dev/full, or a descriptor of the test's own (a pipe's write end, say).
struct Stream {
  enum Kind { kCollected, kClosed, kFile, kDescriptor } kind = kCollected;
  std::string path;
  int fd = -1;
};

// How a child ended and what it said on the streams that were collected.
struct ChildResult {
  int status = -1;  // exit status, or 128 + signal; -1 when it could not be started
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts `argv` (its first word looked up on the PATH) in `workDir`, or in the test's own
  // directory when that is empty, with its address space limited to `addressSpaceLimit` bytes
  // (0 for no limit).
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& workDir = "",
                        Stream out = {}, Stream err = {}, size_t addressSpaceLimit = 0);
  ~ChildProcess();  // kills the child if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }  // -1 when it could not be started
  // Sends `signal` to the child while it has not been reaped.
  void signal(int signal) const;

  // Collects output until `ready(out, err)` holds (true), or the collected streams close or
  // `limit` passes (false).
  bool waitUntil(const std::function<bool(const std::string& out, const std::string& err)>& ready,
                 std::chrono::milliseconds limit);
  // Collects output until standard error holds `count` lines; true when they are there.
  bool waitForErrLines(size_t count, std::chrono::milliseconds limit);
  // Collects whatever comes within `limit`.
  void collectFor(std::chrono::milliseconds limit);
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

  // Waits for the child to end, killing it once `limit` has passed, and gives its end and all
  // it said.
  ChildResult finish(std::chrono::milliseconds limit);
  // Sends `signal`, then finishes within `limit`.
  ChildResult stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  // Reads the collected streams until `done()` holds, both close, or `limit` passes.
  bool collect(std::chrono::milliseconds limit, const std::function<bool()>& done);
  void reap(bool block);
  void closeStreams();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int outFd_ = -1;
  int errFd_ = -1;
  size_t errLines_ = 0;
  ChildResult result_;
};
