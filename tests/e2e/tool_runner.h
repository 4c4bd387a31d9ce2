// Runs the built mbrtu as a child process in a scratch working directory and collects what it
// says. MBRTU_BINARY in the environment names another binary; MBRTU_EMULATOR (e.g. qemu-arm) is
// put in front of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A fresh directory under the system's temp folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

struct ToolResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The binary under test as an absolute path (a relative MBRTU_BINARY is taken from the current
// directory), with its emulator in front when there is one. Throws when there is no such file.
std::vector<std::string> toolCommand();
bool underEmulator();

// Where the child's standard output or error goes: collected (the default), closed, a file such
// as /dev/full, or a descriptor of the test's own (a pipe's write end, say).
struct Stream {
  enum Kind { kCollected, kClosed, kFile, kDescriptor } kind = kCollected;
  std::string path;
  int fd = -1;
};

// How the child starts the tool: words put before its command (a tracer and its options, say),
// and a limit on the child's address space in bytes (0 for none).
struct Launch {
  std::vector<std::string> before;
  size_t addressSpaceLimit = 0;
};

// A running mbrtu whose standard output and error are collected as they come.
class ToolProcess {
 public:
  ToolProcess(const std::string& workDir, const std::vector<std::string>& args, Stream out = {},
              Stream err = {}, const Launch& launch = {});
  ~ToolProcess();  // kills the child by its pid if it still runs
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Collects output until standard error holds `count` lines (or the child ends, or `limit`
  // passes); true when the lines are there.
  bool waitForErrLines(size_t count, std::chrono::milliseconds limit);
  const std::string& err() const { return result_.err; }
  const std::string& out() const { return result_.out; }

  // Waits for the child to end, killing it after `limit`, and gives everything it said (on the
  // streams that were collected).
  ToolResult finish(std::chrono::milliseconds limit);
  // Sends `signal` to the child and collects its end.
  ToolResult stop(int signal);

 private:
  bool collect(std::chrono::milliseconds limit, size_t wantedErrLines);
  void reap(bool block);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool exited_ = false;
  size_t errLines_ = 0;
  ToolResult result_;
};

// Runs mbrtu to its end in `workDir`.
ToolResult runTool(const std::string& workDir, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// The lines of `text`, each without its newline.
std::vector<std::string> linesOf(const std::string& text);

// True when every line of `err` is a log line ("YYYY/MM/DD HH:MM:SS message"); the messages,
// timestamps removed, go to `messages`.
bool splitLogLines(const std::string& err, std::vector<std::string>* messages);

// The messages of the run's log lines; a failure of the calling test when any line of standard
// error is not a log line.
std::vector<std::string> logMessages(const ToolResult& result);
