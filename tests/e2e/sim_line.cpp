/*
 * Runs a simulated serial device as a child process on a pseudo-terminal and builds the texts
 * tests need to talk to it and check it. The path and parameters given at the start are kept, and
 * the tool's configuration and expected settings line are made from them. A test's setup starts
 * the line, waits until it is ready, then writes the configuration. Destroying the line stops the
 * child with SIGTERM.
 */
#include "sim_line.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// Generous: the device is ready within milliseconds on an idle machine.
constexpr std::chrono::seconds kReadyLimit(10);

}  // namespace

Result<std::unique_ptr<SimulatedLine>> SimulatedLine::start(const std::string& dir,
                                                            const SimDevice& device) {
  // Built here, so that leaving early on failure stops whatever has started.
  std::unique_ptr<SimulatedLine> line(new SimulatedLine());
  line->dir_ = dir;
  line->toolPath_ = dir + "/tool.pty";
  line->device_ = device;

  std::vector<std::string> simArgs = {MODBUS_SIM_BINARY, "--pty", line->toolPath_, "--log",
                                      dir + "/device.log"};
  // With ownDefaults the simulator gets none of these values, yet configJson() still reports
  // device_, so its fields must match the simulator's defaults.
  if (!device.ownDefaults) {
    simArgs.insert(simArgs.end(),
                   {"--baud", std::to_string(device.baudRate), "--parity",
                    std::string(1, device.parity), "--data-bits", std::to_string(device.dataBits),
                    "--stop-bits", std::to_string(device.stopBits), "--unit",
                    std::to_string(device.unit), "--count", std::to_string(device.count)});
    // The element type is deduced from the first entry alone, so that one must spell out
    // std::pair.
    for (auto [option, list] : {std::pair{"--coils", &device.coils},
                                {"--discrete", &device.discrete},
                                {"--holding", &device.holding},
                                {"--input", &device.input}}) {
      if (!list->empty()) simArgs.insert(simArgs.end(), {option, *list});
    }
  }
  // Its one line on standard output says that the line is made and served.
  ChildProcess& sim = line->sim_.emplace(simArgs);
  // The whole output must equal the line: any extra text keeps this from matching.
  if (!sim.waitUntil([](const std::string& out, const std::string&) { return out == "ready\n"; },
                     kReadyLimit)) {
    return {nullptr, Error("modbus_sim did not get ready: " + sim.out() + sim.err())};
  }
  return {std::move(line), Error()};
}

SimulatedLine::~SimulatedLine() {
  // sim_ is empty if no child was launched.
  if (sim_) sim_->stop(SIGTERM);
}

// The path goes in unescaped, so it must hold no quote or backslash.
std::string SimulatedLine::configJson() const {
  std::ostringstream json;
  json << R"({"GateWay":"sim","Address":")" << toolPath_ << R"(","BaudRate":)" << device_.baudRate
       << R"(,"DataBits":)" << device_.dataBits << R"(,"StopBits":)" << device_.stopBits
       << R"(,"Parity":")" << device_.parity << "\"}";
  return json.str();
}

// For example, 9600, 8, 1 and N end the line in " 9600 8 1 N}" and a newline.
std::string SimulatedLine::settingsLine() const {
  return "{sim " + toolPath_ + " " + std::to_string(device_.baudRate) + " " +
         std::to_string(device_.dataBits) + " " + std::to_string(device_.stopBits) + " " +
         device_.parity + "}\n";
}

// A missing or empty log gives an empty string.
std::string SimulatedLine::deviceLog() const {
  std::ifstream log(dir_ + "/device.log", std::ios::binary);
  std::ostringstream text;
  text << log.rdbuf();
  return text.str();
}

// One exchange {"0103", "0183"} becomes "rx 0103\ntx 0183\n".
std::string deviceLogOf(const std::vector<std::pair<std::string, std::string>>& exchanges) {
  std::string log;
  for (const auto& [request, answer] : exchanges) log += "rx " + request + "\ntx " + answer + "\n";
  return log;
}

::testing::AssertionResult SimLineTest::startLine(const SimDevice& device) {
  Result<std::unique_ptr<SimulatedLine>> started = SimulatedLine::start(dir.path(), device);
  if (started.error) return ::testing::AssertionFailure() << started.error.message();
  line = std::move(started.value);
  dir.write("config.json", line->configJson());
  return ::testing::AssertionSuccess();
}
