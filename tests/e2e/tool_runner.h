// The built mbrtu run as a child process in a scratch working directory, and readers of what it
// logs. MBRTU_BINARY in the environment names another binary (a relative path is taken from the
// test's directory); MBRTU_EMULATOR (e.g. qemu-arm) is put in front of it.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "child_process.h"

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

// True when the binary under test runs under an emulator.
bool underEmulator();

// How the tool is started: words put before its command (a tracer and its options, say), and a
// limit on the child's address space in bytes (0 for none).
struct Launch {
  std::vector<std::string> before;
  size_t addressSpaceLimit = 0;
};

// The binary under test started with `args` in `workDir`.
ChildProcess startTool(const std::string& workDir, const std::vector<std::string>& args,
                       Stream out = {}, Stream err = {}, const Launch& launch = {});
// The same run to its end, killed once `limit` has passed.
ChildResult runTool(const std::string& workDir, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

// The lines of `text`, each without its newline.
std::vector<std::string> linesOf(const std::string& text);

// True when every line of `err` is a log line ("YYYY/MM/DD HH:MM:SS message"); the messages,
// timestamps removed, go to `messages`.
bool splitLogLines(const std::string& err, std::vector<std::string>* messages);

// The messages of the run's log lines; a failure of the calling test when any line of standard
// error is not a log line.
std::vector<std::string> logMessages(const ChildResult& result);
// The same for the complete lines of a running tool's standard error; a line still being written
// is left for later.
std::vector<std::string> logMessagesSoFar(const std::string& err);

// The hex of every "Rx: " message, joined in order.
std::string rxHexJoined(const std::vector<std::string>& messages);

// A zone file (TZif) of a zone `utcOffset` seconds east of UTC all year, with one time type and no
// transitions, so that the expected local time needs no zone data of the system's.
std::string zoneFile(int utcOffset);
// "YYYY/MM/DD HH:MM:SS " of the second `when` in a zone `utcOffset` seconds east of UTC.
std::string prefixAt(time_t when, int utcOffset);
