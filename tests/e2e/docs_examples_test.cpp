// The worked requests that README.md and the manual page give for each function code, run
// against a simulated device that holds what the examples say: the tool adds the CRC computed
// here (frames.h, apart from the tool's table), and the answer is the one the pages show, byte
// for byte. An example that a page gets wrong, or that only one of the pages has, fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "frames.h"
#include "sim_line.h"

namespace {

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Example {
  std::string request;  // without its CRC, as typed
  std::string answer;   // as the Rx: line shows it
};

// An exception answer has the function code's high bit set: the tool ends with status 2 and a line
// that names the exception after the Rx line.
bool isException(const std::string& answer) { return (bytesFromHex(answer)[1] & 0x80) != 0; }

// README's request table, a row per function code ("| `REQUEST` | `ANSWER`: ..."), and the
// exception example of its prose ("`mbrtu send REQUEST` ... gives `Rx: ANSWER`").
std::vector<Example> readmeExamples(const std::string& readme) {
  std::vector<Example> examples;
  for (const std::regex& pattern :
       {std::regex(R"(\| `([0-9a-f]+)` \| `([0-9a-f]+)`)"),
        std::regex(R"(`mbrtu send ([0-9a-f]+)`[^`]*gives `Rx: ([0-9a-f]+)`)")}) {
    for (std::sregex_iterator at(readme.begin(), readme.end(), pattern), end; at != end; ++at) {
      examples.push_back({(*at)[1], (*at)[2]});
    }
  }
  return examples;
}

TEST(DocsExamples, EveryFunctionCodesExampleGetsTheAnswerThePagesShow) {
  const std::string source = MBRTU_SOURCE_DIR;
  std::vector<Example> examples = readmeExamples(fileText(source + "/README.md"));
  const std::string page = fileText(source + "/man/mbrtu.1.in");

  // What the examples read: coils 1, 4 and 10; inputs 1 and 3; 1234 and 42 in 40101-40102; 250
  // in 30001. 200 entries, so that 40101 (address 100) is there and 40201 (address 200) is not.
  SimDevice device;
  device.count = 200;
  device.coils = "0=1,3=1,9=1";
  device.discrete = "0=1,2=1";
  device.holding = "100=1234,101=42";
  device.input = "0=250";
  ScratchDir dir;
  Result<std::unique_ptr<SimulatedLine>> line = SimulatedLine::start(dir.path(), device);
  ASSERT_FALSE(line.error) << line.error.message();
  dir.write("config.json", line.value->configJson());

  std::set<std::string> codes;
  for (const Example& example : examples) {
    SCOPED_TRACE("mbrtu send " + example.request);
    codes.insert(example.request.substr(2, 2));
    std::string frame = hexFromBytes(frameOf(example.request));
    EXPECT_TRUE(crcChecks(bytesFromHex(example.answer)));
    ChildResult result = runTool(dir.path(), {"send", example.request});
    EXPECT_EQ(result.status, isException(example.answer) ? 2 : 0);
    EXPECT_EQ(result.out, line.value->settingsLine() + "发送命令hex: " + frame + "\n");
    EXPECT_EQ(logMessages(result).front(), "Rx: " + example.answer);
    // The manual page carries the same example.
    EXPECT_NE(page.find("mbrtu send " + example.request + "\n"), std::string::npos);
    EXPECT_NE(page.find("Rx: " + example.answer + "\""), std::string::npos);
  }
  // Read coils, discrete inputs, holding and input registers; write a coil, a register, coils,
  // registers: each has its example, and so has an exception (the read of 40201).
  EXPECT_EQ(codes, (std::set<std::string>{"01", "02", "03", "04", "05", "06", "0f", "10"}));
  EXPECT_EQ(examples.size(), 9u);
}

}  // namespace
