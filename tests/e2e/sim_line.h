// A serial line with a simulated Modbus RTU device on it, for end-to-end tests.
//
// The device (modbus_sim, built beside the tests) makes a pty and serves it; the tool under test
// opens its other end. A pty keeps no parity or character-size bits, so framing is agreed by
// settings, not enforced by the line. The device is a child process (see child_process.h), sent
// SIGTERM when the line goes.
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
  // True: only the line and the log are passed, as README starts the device by hand, and it runs
  // with its own unit, framing and tables: unit 1, 9600 8N1 (the defaults above, which
  // configJson and settingsLine then follow), and the tables that the examples of README and the
  // manual page read.
  bool ownDefaults = false;
};

class SimulatedLine {
 public:
  // Starts the device and its line in `dir`, which must outlive the line: the tool's end is the
  // link dir/tool.pty, the device's frame log is dir/device.log. Returns once the device says it
  // is ready; the error says what it said instead.
  static Result<std::unique_ptr<SimulatedLine>> start(const std::string& dir,
                                                      const SimDevice& device = {});
  ~SimulatedLine();  // stops the device, which takes its line and link with it
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  // The end for the tool: the "Address" of its config.json.
  const std::string& toolPath() const { return toolPath_; }

  // A config.json for the tool on this line, with the device's framing, and the line the tool
  // prints for it.
  std::string configJson() const;
  std::string settingsLine() const;

  // The device's frame log so far, one line per event: "rx HEX" for each request it took for its
  // unit (broadcasts included), "tx HEX" for each answer, "error TEXT" for a request it could not
  // take (bad CRC, a frame cut short). Both lines of an exchange are there once its answer is out.
  std::string deviceLog() const;

 private:
  SimulatedLine() = default;

  std::string dir_;
  std::string toolPath_;
  SimDevice device_;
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
