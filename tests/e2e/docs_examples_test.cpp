// The worked requests of README.md and the manual page, run as the pages show them. Those a
// device answers from its tables go to the simulated device started as README says (its command
// line, its config.json), which holds what the examples read; the others (diagnostics, which
// libmodbus does not serve, an echoing adapter, and an echo that stops short) are played on a pty
// as the page shows them.
// The tool adds the CRC computed here (frames.h, apart from the tool's table), and the answer is
// the one the pages show, byte for byte. An example that a page gets wrong, or that README has
// and the manual page lacks, fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "frames.h"
#include "pty_device.h"
#include "sim_line.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

const std::string kSource = MBRTU_SOURCE_DIR;

struct Example {
  std::string request;  // without its CRC, as typed
  std::string answer;   // as the Rx: line shows it
};

// An exception answer has the function code's high bit set: the tool ends with status 2 and a line
// that names the exception after the Rx line.
bool isException(const std::string& answer) { return (bytesFromHex(answer)[1] & 0x80) != 0; }

// A page's examples in the order of these forms: a session shown whole ("$ mbrtu send REQUEST",
// the settings and frame lines, then "... Rx: ANSWER"); README's request table, a row per
// function code ("| `REQUEST` | `ANSWER`: ..."); and README's examples in prose ("`mbrtu send
// REQUEST` ... gives `Rx: ANSWER`").
std::vector<Example> examplesOf(const std::string& page) {
  std::vector<Example> examples;
  for (const std::regex& pattern :
       {std::regex(R"(\$ mbrtu send ([0-9a-f]+)\n[^\n]*\n[^\n]*\n[^\n]*Rx: ([0-9a-f]+))"),
        std::regex(R"(\| `([0-9a-f]+)` \| `([0-9a-f]+)`)"),
        std::regex(R"(`mbrtu send ([0-9a-f]+)`[^`]*gives\s+`Rx: ([0-9a-f]+)`)")}) {
    for (std::sregex_iterator at(page.begin(), page.end(), pattern), end; at != end; ++at) {
      examples.push_back({(*at)[1], (*at)[2]});
    }
  }
  return examples;
}

// Whether `page` holds `text` not followed by another hex digit.
bool holdsWhole(const std::string& page, const std::string& text) {
  for (size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) {
    size_t end = at + text.size();
    if (end == page.size() || !std::isxdigit(static_cast<unsigned char>(page[end]))) return true;
  }
  return false;
}

// README's examples, each checked to be in the manual page too, then the page's own sessions
// that README does not show (one request may have several answers: through an echo, say).
std::vector<Example> bothPagesExamples() {
  const std::string page = fileText(kSource + "/man/mbrtu.1.in");
  std::vector<Example> examples = examplesOf(fileText(kSource + "/README.md"));
  std::set<std::pair<std::string, std::string>> shown;
  for (const Example& example : examples) {
    shown.insert({example.request, example.answer});
    EXPECT_TRUE(holdsWhole(page, "mbrtu send " + example.request))
        << "the manual page lacks README's example mbrtu send " << example.request;
    EXPECT_TRUE(holdsWhole(page, "Rx: " + example.answer))
        << "the manual page lacks README's answer Rx: " << example.answer;
  }
  for (const Example& example : examplesOf(page)) {
    if (shown.insert({example.request, example.answer}).second) examples.push_back(example);
  }
  return examples;
}

// An answer that begins with a copy of the whole frame comes through an adapter that echoes.
bool throughAnEcho(const Example& example) {
  std::string frame = hexFromBytes(frameOf(example.request));
  return example.answer.size() > frame.size() && example.answer.rfind(frame, 0) == 0;
}

// An answer that is the start of the frame, its unit address and function code at least, is an
// adapter's echo that stopped short: judged at the end of the wait as the answer it begins.
bool echoCutShort(const Example& example) {
  std::string frame = hexFromBytes(frameOf(example.request));
  return example.answer.size() >= 4 && example.answer.size() < frame.size() &&
         frame.rfind(example.answer, 0) == 0;
}

// The simulated device (libmodbus) has no diagnostics (code 8) and no echo.
bool simulatedDeviceServes(const Example& example) {
  return example.request.substr(2, 2) != "08" && !throughAnEcho(example) && !echoCutShort(example);
}

// `text` with every run of blanks and line ends as one space, as a page's reader sees it.
std::string evened(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

TEST(DocsExamples, TheSimulatedDeviceStartedAsReadmeSaysGivesTheAnswersThePagesShow) {
  const std::string readme = fileText(kSource + "/README.md");
  // README starts the device with the line alone, and a config.json for that line.
  std::smatch command;
  ASSERT_TRUE(
      std::regex_search(readme, command, std::regex(R"re(\n(\S*sim/modbus_sim ([^\n]*)))re")))
      << "README gives no command line that starts sim/modbus_sim";
  std::smatch pty;
  std::string arguments = command[2];
  ASSERT_TRUE(std::regex_match(arguments, pty, std::regex(R"(--pty (\S+))")))
      << "README starts the device with more than --pty PATH, whose defaults this test proves: "
      << command[1];
  const std::string readmePath = pty[1];
  size_t configAt = readme.find("{\"Address\": \"" + readmePath + "\"");
  ASSERT_NE(configAt, std::string::npos)
      << "README gives no config.json whose Address is the device's " << readmePath;
  std::string configJson = readme.substr(configAt, readme.find('\n', configAt) - configAt);

  SimDevice device;
  device.ownDefaults = true;
  ScratchDir dir;
  Result<std::unique_ptr<SimulatedLine>> line = SimulatedLine::start(dir.path(), device);
  ASSERT_FALSE(line.error) << line.error.message();
  configJson.replace(configJson.find(readmePath), readmePath.size(), line.value->toolPath());
  dir.write("config.json", configJson);
  // What README says the device runs: 9600 bit/s, 8N1; there is no GateWay.
  const std::string settingsLine = "{ " + line.value->toolPath() + " 9600 8 1 N}\n";

  std::set<std::string> codes;
  size_t served = 0;
  for (const Example& example : bothPagesExamples()) {
    if (!simulatedDeviceServes(example)) continue;
    ++served;
    SCOPED_TRACE("mbrtu send " + example.request);
    codes.insert(example.request.substr(2, 2));
    std::string frame = hexFromBytes(frameOf(example.request));
    EXPECT_TRUE(crcChecks(bytesFromHex(example.answer)));
    ChildResult result = runTool(dir.path(), {"send", example.request});
    EXPECT_EQ(result.status, isException(example.answer) ? 2 : 0);
    EXPECT_EQ(result.out, settingsLine + "发送命令hex: " + frame + "\n");
    EXPECT_EQ(logMessages(result).front(), "Rx: " + example.answer);
  }
  // Read coils, discrete inputs, holding and input registers; write a coil, a register, coils,
  // registers; and an exception (the read of 40201).
  EXPECT_EQ(codes, (std::set<std::string>{"01", "02", "03", "04", "05", "06", "0f", "10"}));
  // The read of registers 0 and 1 of the Quick start and the manual's first example, a row per
  // code, the exception, and the manual's write of register 1.
  EXPECT_EQ(served, 11u);
}

TEST(DocsExamples, DiagnosticsAndEchoesAreLoggedAsThePagesShow) {
  const std::string readme = evened(fileText(kSource + "/README.md"));
  const std::string page = evened(fileText(kSource + "/man/mbrtu.1.in"));
  std::vector<Example> played;
  for (const Example& example : bothPagesExamples()) {
    if (!simulatedDeviceServes(example)) played.push_back(example);
  }
  // The counters of diagnostics answering with a count and with a count of 0 (the request again),
  // a read through an echoing adapter, and an echo that stops short.
  ASSERT_EQ(played.size(), 4u);
  for (const Example& example : played) {
    SCOPED_TRACE("mbrtu send " + example.request);
    PtyDevice device;
    ScratchDir dir;
    dir.write("config.json", device.config());
    std::string frame = frameOf(example.request);
    std::string answer = bytesFromHex(example.answer);
    Clock::time_point started = Clock::now();
    ChildProcess tool = startTool(dir.path(), {"send", example.request});
    EXPECT_EQ(device.receive(frame.size(), 10s), frame);
    device.send(answer);
    ChildResult result = tool.finish(15s);
    std::vector<std::string> logged = logMessages(result);
    if (echoCutShort(example)) {
      // Awaited whole until the wait's end, then judged as the answer it begins: the pages give
      // the line that says what is wrong with it.
      EXPECT_EQ(result.status, 4);
      EXPECT_GE(Clock::now() - started, 5s) << "the rest of the echo is awaited to the end";
      ASSERT_EQ(logged.size(), 3u);
      EXPECT_EQ(logged[0], "serial: timeout");
      EXPECT_EQ(logged[1], "Rx: " + example.answer);
      EXPECT_NE(readme.find(logged[2]), std::string::npos) << "README lacks " << logged[2];
      EXPECT_NE(page.find(logged[2]), std::string::npos) << "the manual lacks " << logged[2];
      continue;
    }
    EXPECT_TRUE(crcChecks(throughAnEcho(example) ? answer.substr(frame.size()) : answer));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(logged, std::vector<std::string>{"Rx: " + example.answer});
    EXPECT_LT(Clock::now() - started, 4s) << "a complete answer ends the wait well before 5 s";
  }
}

}  // namespace
