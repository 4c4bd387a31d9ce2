// The entry as a user meets it: settings read and shown first, then the command word.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool_runner.h"

namespace {

constexpr const char* kReadFailure = "Some error occured while reading file. Error: ";
constexpr const char* kDecodeFailure = "Error occured during unmarshaling. Error: ";
constexpr const char* kUsage =
    "usage: mbrtu send HEX | mbrtu read (settings come from ./config.json); mbrtu ";

// The commit git says the sources are at, as the usage line names it: the first 12 hex digits of
// HEAD, and whether tracked files differ from it; "unknown commit" where git knows none.
std::string commitOfSources() {
  ChildResult head = ChildProcess({"git", "-C", MBRTU_SOURCE_DIR, "rev-parse", "HEAD"})
                         .finish(std::chrono::seconds(20));
  if (head.status != 0 || head.out.size() != 41) return "unknown commit";
  ChildResult diff = ChildProcess({"git", "-C", MBRTU_SOURCE_DIR, "diff", "--quiet", "HEAD", "--"})
                         .finish(std::chrono::seconds(20));
  return "commit " + head.out.substr(0, 12) +
         (diff.status == 0 ? "" : " plus changes not committed");
}

// A device path that cannot exist: a command that got as far as opening it would say so.
constexpr const char* kConfig =
    R"({"GateWay":"gw","Address":"/nonexistent/ttyX","BaudRate":9600,"DataBits":8,"StopBits":1,"Parity":"N"})";
constexpr const char* kSettingsLine = "{gw /nonexistent/ttyX 9600 8 1 N}\n";

TEST(Entry, WordsThatNameNoCommandEndQuietlyAfterTheSettingsLine) {
  ScratchDir dir;
  dir.write("config.json", kConfig);
  for (const char* word : {"READ", "Send", "sendx", "rea", "", "nothing"}) {
    ChildResult result = runTool(dir.path(), {word, "010300000001"});
    EXPECT_EQ(result.status, 0) << word;
    EXPECT_EQ(result.out, kSettingsLine) << word;
    EXPECT_EQ(result.err, "") << word << ": the device must not be touched";
  }
}

// Nothing is read or opened for the usage line: it tells which build a file on a board is, even
// where there is no settings file (or a broken one).
TEST(Entry, MissingArgumentsGiveUsageWithTheBuildWithoutTheSettingsFile) {
  // The version the package and the manual page carry, and the commit the sources are at.
  const std::string usage = std::string(kUsage) + MBRTU_VERSION + ", " + commitOfSources();
  for (const char* config : {"", "{broken"}) {
    ScratchDir dir;
    if (*config) dir.write("config.json", config);
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"send"}}) {
      ChildResult result = runTool(dir.path(), args);
      EXPECT_EQ(result.status, 1) << args.size();
      EXPECT_EQ(result.out, "") << "no settings line";
      EXPECT_EQ(logMessages(result), std::vector<std::string>{usage});
    }
  }
}

TEST(Entry, TheCommandWordsReachTheirCommands) {
  // Both commands open the port first, so the missing device shows they ran.
  ScratchDir dir;
  dir.write("config.json", kConfig);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"read"}, {"read", "now"}, {"send", "0103", "extra"}}) {
    ChildResult result = runTool(dir.path(), args);
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_EQ(result.out, kSettingsLine);
    EXPECT_EQ(logMessages(result), std::vector<std::string>{"no such file or directory"})
        << args[0];
  }
}

TEST(Entry, ASettingsFileThatCannotBeReadIsFatalWhateverTheWord) {
  ScratchDir missing;
  ScratchDir directory;
  std::filesystem::create_directory(directory.path() + "/config.json");
  struct Case {
    const ScratchDir* dir;
    std::string message;
  } cases[] = {
      {&missing, std::string(kReadFailure) + "open ./config.json: no such file or directory"},
      {&directory, std::string(kReadFailure) + "read ./config.json: is a directory"},
  };
  for (const Case& c : cases) {
    for (const char* word : {"read", "send", "READ"}) {
      ChildResult result = runTool(c.dir->path(), {word, "0103"});
      EXPECT_EQ(result.status, 1) << word;
      EXPECT_EQ(result.out, "") << word;
      EXPECT_EQ(logMessages(result), std::vector<std::string>{c.message}) << word;
    }
  }
}

TEST(Entry, ASettingsFileThatDoesNotDecodeIsFatalBeforeTheSettingsLine) {
  struct Case {
    std::string json;
    const char* problem;
  } cases[] = {
      {R"({"BaudRate":"9600"})",
       "line 1, column 13: BaudRate takes a whole number within signed 32 bits, not a string"},
      {"[1]", "line 1, column 1: the settings must be a JSON object, not an array"},
      // What a power cut can leave of the file: its blocks allocated, none of them written.
      {std::string(4096, '\0'),
       "line 1, column 1: a NUL byte, which JSON does not allow (a power cut while the file was "
       "written can leave these)"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    dir.write("config.json", c.json);
    ChildResult result = runTool(dir.path(), {"read"});
    EXPECT_EQ(result.status, 1) << c.problem;
    EXPECT_EQ(result.out, "") << c.problem;
    EXPECT_EQ(logMessages(result),
              std::vector<std::string>{std::string(kDecodeFailure) + c.problem});
  }
}

TEST(Entry, ValuesThatDecodeAreShownAsTheyAre) {
  struct Case {
    const char* json;
    const char* line;
  } cases[] = {
      {"{}", "{  0 0 0 }\n"},
      {"null", "{  0 0 0 }\n"},
      {R"({"baudrate":9600,"PARITY":"N","Timeout":3,"StopBits":1,"StopBits":2})",
       "{  9600 0 2 N}\n"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    dir.write("config.json", c.json);
    ChildResult result = runTool(dir.path(), {"-"});
    EXPECT_EQ(result.status, 0) << c.json;
    EXPECT_EQ(result.out, c.line) << c.json;
  }
}

}  // namespace
