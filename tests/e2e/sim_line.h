// A serial line with a simulated Modbus RTU device on it, for end-to-end tests.
//
// socat links two ptys; the device (modbus_sim, built beside the tests) serves one end and the
// tool under test opens the other. A pty keeps no parity or character-size bits and socat passes
// bytes only, so framing is agreed by settings, not enforced by the line. Both are child processes
// (see child_process.h), sent SIGTERM when the line goes. Needs socat on the PATH.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "tool_runner.h"
#include "util/error.h"

// The simulated device: its framing and what its tables hold at the start.
struct SimDevice {
  int unit = 1;
  int baudRate = 9600;
  int dataBits = 8;
  int stopBits = 1;
  char parity = 'N';  // N, E or O
  // Table contents as modbus_sim takes them, "ADDR=VALUE,..." (decimal or 0x hex); empty leaves
  // the table at zero. Each table has `count` entries, addresses 0 to count - 1.
  std::string coils, discrete, holding, input;
  int count = 100;
};

class SimulatedLine {
 public:
  // Starts the line and the device in `dir`, which must outlive the line: the ends are the links
  // dir/tool.pty and dir/device.pty, the device's frame log is dir/device.log. Returns once the
  // device listens; the error names the child that failed and what it said.
  static Result<std::unique_ptr<SimulatedLine>> start(const std::string& dir,
                                                      const SimDevice& device = {});
  ~SimulatedLine();  // the device first: once socat goes, its end hangs up
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  // The end for the tool: the "Address" of its config.json.
  const std::string& toolPath() const { return toolPath_; }
  // The device's end. Bytes written here reach the tool as if the device had sent them.
  const std::string& devicePath() const { return devicePath_; }

  // A config.json for the tool on this line, with the device's framing, and the line the tool
  // prints for it.
  std::string configJson() const;
  std::string settingsLine() const;

  // The device's frame log so far, one line per event: "rx HEX" for each request it took for its
  // unit (broadcasts included), "tx HEX" for each answer, "error TEXT" for a request it could not
  // take (bad CRC, a frame cut short). Both lines of an exchange are there once its answer is out.
  std::string deviceLog() const;

  // Writes `bytes` into the device's end in one go, without the device seeing them: traffic for
  // the tool to read.
  void sendTowardsTool(const std::string& bytes) const;

 private:
  SimulatedLine() = default;

  std::string dir_;
  std::string toolPath_;
  std::string devicePath_;
  SimDevice device_;
  std::optional<ChildProcess> socat_;
  std::optional<ChildProcess> sim_;
};

// The device's frame log for exchanges given as hex frames, request then answer.
std::string deviceLogOf(const std::vector<std::pair<std::string, std::string>>& exchanges);

// A test on a simulated line, with the scratch directory's config.json pointing the tool at it.
class SimLineTest : public ::testing::Test {
 protected:
  // Starts the line with `device` on it; a failure names what went wrong.
  ::testing::AssertionResult startLine(const SimDevice& device = {});
  ChildResult runTool(const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return ::runTool(dir.path(), args, limit);
  }

  ScratchDir dir;
  std::unique_ptr<SimulatedLine> line;
};
