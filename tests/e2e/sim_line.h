// A serial line with a simulated Modbus RTU device on it, for end-to-end tests.
//
// socat links two ptys; the device (modbus_sim, built beside the tests) serves one end and the
// tool under test opens the other. A pty keeps no parity or character-size bits and socat passes
// bytes only, so framing is agreed by settings, not enforced by the line. Both children are
// stopped by their own pids (SIGTERM, then reaped) when the line goes, and are also sent SIGTERM
// if the test process dies first. Needs socat on the PATH.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

// The simulated device: its framing and what its tables hold at the start.
struct SimDevice {
  int unit = 1;
  int baudRate = 9600;
  int dataBits = 8;
  int stopBits = 1;
  char parity = 'N';  // N, E or O
  // Table contents as modbus_sim takes them, "ADDR=VALUE,..." (decimal or 0x hex); empty leaves
  // the table at zero. Each table has 100 entries, addresses 0 to 99.
  std::string coils, discrete, holding, input;
};

class SimulatedLine {
 public:
  // Starts the line and the device in `dir`, which must outlive the line: the ends are the links
  // dir/tool.pty and dir/device.pty, the device's frame log is dir/device.log. Returns once the
  // device listens; the error names the child that failed and what it said.
  static Result<std::unique_ptr<SimulatedLine>> start(const std::string& dir,
                                                      const SimDevice& device = {});
  ~SimulatedLine();
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  // The end for the tool: the "Address" of its config.json.
  const std::string& toolPath() const { return toolPath_; }
  // The device's end. Bytes written here reach the tool as if the device had sent them.
  const std::string& devicePath() const { return devicePath_; }

  // A config.json for the tool on this line, with the device's framing.
  std::string configJson() const;

  // The device's frame log so far, one line per event: "rx HEX" for each request it took for its
  // unit (broadcasts included), "tx HEX" for each answer, "error TEXT" for a request it could not
  // take (bad CRC, a frame cut short). Both lines of an exchange are there once its answer is out.
  std::string deviceLog() const;

  // Writes `bytes` into the device's end in one go, without the device seeing them: traffic for
  // the tool to read.
  Error sendTowardsTool(const Bytes& bytes) const;

 private:
  SimulatedLine() = default;

  std::string dir_;
  std::string toolPath_;
  std::string devicePath_;
  SimDevice device_;
  pid_t socatPid_ = -1;
  pid_t simPid_ = -1;
  int socatErrFd_ = -1;  // kept open so that socat's late notices have somewhere to go
  int simOutFd_ = -1;
  int simErrFd_ = -1;
};

// A helper program run to its end: its exit status (128 + signal when it was killed) and what it
// said.
struct HelperRun {
  int status = -1;
  std::string out, err;
};

// Runs modbus_poll, the libmodbus client built beside the tests, with `args` to its end; it is
// killed (SIGKILL, by its pid) once `limit` has passed.
HelperRun runModbusPoll(const std::vector<std::string>& args, std::chrono::milliseconds limit);
