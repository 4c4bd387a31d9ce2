/*
 * Runs the tool under test in a directory of its own and turns what it logged into values a test
 * can compare. A command is put together from the launch words, the emulator, the binary and the
 * arguments, then handed to ChildProcess; the one-shot run is the same start followed by a wait to
 * the end. The log readers build on one another: text is split into lines, each line is matched
 * against the timestamp pattern, and the bare messages come out. The zone helpers are independent
 * of the rest and work out local time from a fixed offset.
 */
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mbrtu-e2e-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own
  // writable buffer.
  if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& contents) const {
  // The temporary stream is closed at the end of this statement, so the contents are written out
  // before a tool started next reads them.
  std::ofstream(path_ + "/" + name, std::ios::binary) << contents;
}

bool underEmulator() {
  const char* emulator = std::getenv("MBRTU_EMULATOR");
  return emulator && *emulator;
}

namespace {

std::vector<std::string> toolCommand(const std::vector<std::string>& args) {
  std::vector<std::string> command;
  // Pushed as a single argument: a value with spaces is not split into a program and its options.
  if (underEmulator()) command.push_back(std::getenv("MBRTU_EMULATOR"));
  const char* named = std::getenv("MBRTU_BINARY");
  // The child starts in a scratch directory, so a relative path is made whole first.
  command.push_back(std::filesystem::absolute(named && *named ? named : MBRTU_BINARY).string());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace

ChildProcess startTool(const std::string& workDir, const std::vector<std::string>& args, Stream out,
                       Stream err, const Launch& launch) {
  // With nohup before and an emulator set, the order is nohup, emulator, binary, arguments, so the
  // launch words wrap the emulator too.
  std::vector<std::string> command = launch.before;
  std::vector<std::string> tool = toolCommand(args);
  command.insert(command.end(), tool.begin(), tool.end());
  return ChildProcess(command, workDir, out, err, launch.addressSpaceLimit);
}

ChildResult runTool(const std::string& workDir, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) {
  return startTool(workDir, args).finish(limit);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts, while a final newline adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool splitLogLines(const std::string& err, std::vector<std::string>* messages) {
  // [^] matches any character, where a dot would stop at a carriage return inside a message.
  static const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^]*)$)");
  // Refused before the messages are cleared; a bad line further down instead leaves the messages
  // read up to it.
  if (!err.empty() && err.back() != '\n') return false;
  messages->clear();
  for (const std::string& line : linesOf(err)) {
    std::smatch match;
    if (!std::regex_match(line, match, kLogLine)) return false;
    messages->push_back(match[1]);
  }
  return true;
}

std::vector<std::string> logMessages(const ChildResult& result) {
  std::vector<std::string> messages;
  EXPECT_TRUE(splitLogLines(result.err, &messages)) << "not all log lines:\n" << result.err;
  return messages;
}

std::vector<std::string> logMessagesSoFar(const std::string& err) {
  std::vector<std::string> messages;
  // With no newline yet, rfind gives npos, and npos + 1 wraps to 0: the text is empty and so is
  // the list.
  EXPECT_TRUE(splitLogLines(err.substr(0, err.rfind('\n') + 1), &messages))
      << "not all log lines:\n"
      << err;
  return messages;
}

std::string rxHexJoined(const std::vector<std::string>& messages) {
  std::string joined;
  for (const std::string& message : messages) {
    if (message.rfind("Rx: ", 0) == 0) joined += message.substr(4);
  }
  return joined;
}

std::string zoneFile(int utcOffset) {
  std::string file = "TZif" + std::string(16, '\0');
  auto put32 = [&file](uint32_t value) {
    // Most significant byte first, as TZif wants: 3600 becomes 00 00 0e 10, and -3600, wrapped to
    // unsigned, ff ff f1 f0.
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<char>(value >> shift));
  };
  for (uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) put32(count);  // one type, "XYZ"
  put32(static_cast<uint32_t>(utcOffset));
  // The length is given because the text starts with a NUL, at which a plain append would stop.
  file.append("\0\0XYZ\0", 6);  // not summer time, abbreviation at 0
  return file;
}

std::string prefixAt(time_t when, int utcOffset) {
  // Shifting first and then formatting as UTC keeps the test process's own time zone out of it:
  // second 0 at offset 3600 gives "1970/01/01 01:00:00 ".
  time_t shifted = when + utcOffset;
  tm fields{};
  ::gmtime_r(&shifted, &fields);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &fields));
}
