#include "app/commands.h"

#include <cstdlib>
#include <string_view>

#include "app/answer.h"
#include "app/crc_modbus.h"
#include "app/hex.h"
#include "app/log.h"
#include "app/settings.h"
#include "serial/serial_port.h"
#include "util/fd_io.h"

namespace {

constexpr size_t kReadBufferSize = 1024;

// Ends the process with status 1 after `message` when the port was set up but output failed or
// the device did not take the settings: the device gets its former settings back first.
[[noreturn]] void failAfterClosing(SerialPort& port, std::string_view message) {
  if (!message.empty()) logLine(message);
  if (Error closed = port.close()) logLine(closed.message());
  std::_Exit(1);
}

// The step both commands begin with: the port from the process settings, or a fatal error.
// The values are checked before the device is touched; a device that does not take them is given
// its former settings back before the process ends.
SerialPort openPort() {
  const RS485Config& settings = processSettings();
  PortSettings portSettings{.Address = settings.Address,
                            .BaudRate = settings.BaudRate,
                            .DataBits = settings.DataBits,
                            .StopBits = settings.StopBits,
                            .Parity = settings.Parity,
                            .readWait = kReadWait};
  Result<LineFraming> framing = lineFramingFor(portSettings);
  if (framing.error) fatal(framing.error.message());
  Result<SerialPort> opened = SerialPort::open(portSettings.Address);
  if (opened.error) fatal(opened.error.message());
  SerialPort& port = opened.value;
  // Not being able to read the former settings is worth a line, not the end of the command.
  if (port.savedSettingsError()) logLine(port.savedSettingsError().message());
  if (Error applied = port.apply(framing.value, portSettings.readWait)) {
    failAfterClosing(port, applied.message());
  }
  return std::move(port);
}

// Reads an answer to `frame` whole: stepAnswer says after each batch whether to stop, to wait for a
// quiet gap, or to wait for the answer's first byte, never past the buffer or the deadline. Noise
// and an adapter's echo stay in the bytes before the answer. A failed read is logged and ends the
// answer with what had come.
size_t readAnswer(SerialPort& port, const Bytes& frame, uint8_t* buffer, size_t size,
                  Deadline deadline) {
  size_t received = 0;
  for (;;) {
    AnswerStep step = stepAnswer(frame, buffer, received, port.framing());
    if (step.wait == AnswerWait::kStop || received == size) return received;
    bool firstByte = step.wait == AnswerWait::kFirstByte;
    Deadline until = firstByte ? deadline : std::min(Clock::now() + step.quietGap, deadline);
    Result<size_t> more = port.readUntil(buffer + received, size - received, until);
    // Silence after the first bytes is the normal end of an answer.
    if (more.error && (firstByte || more.error.kind() != ErrorKind::kTimeout)) {
      logLine(more.error.message());
    }
    if (more.error || more.value == 0) return received;  // 0 bytes: the device is gone
    received += more.value;
  }
}

}  // namespace

std::string getModbusData(const std::string& modbusCommand) {
  // A request that is not whole hex bytes is refused before the device is touched, so a typo can
  // never put another frame on the bus than the one asked for.
  Result<Bytes> request = decodeHex(modbusCommand);
  if (request.error)
    fatal("send: the request must be hex digits in pairs: " + request.error.message());

  SerialPort port = openPort();
  Bytes frame = CheckSum(request.value);
  if (Error printed = printText("发送命令hex: " + hexText(frame) + "\n")) {
    failAfterClosing(port,
                     "could not write the frame line to standard output: " + printed.message());
  }

  // Leftovers on the line are not the answer to this request.
  if (Error discarded = port.discardInput()) logLine(discarded.message());
  if (Error written = port.writeAll(frame.data(), frame.size(), Clock::now() + kReadWait)) {
    fatal(written.message());
  }

  uint8_t revData[kReadBufferSize];
  size_t received = readAnswer(port, frame, revData, sizeof revData, Clock::now() + kReadWait);
  std::string line;
  // An answer that could not be shown must not pass for a success.
  if (logBytes(line, "Rx:", revData, received)) failAfterClosing(port, "");
  if (Error closed = port.close()) logLine(closed.message());
  std::string answer;
  appendHex(answer, revData, received);
  return answer;
}

void readData() {
  SerialPort port = openPort();
  uint8_t revData[kReadBufferSize];
  std::string line;
  line.reserve(64 + 2 * kReadBufferSize);
  for (;;) {
    Deadline started = Clock::now();
    Result<size_t> received = port.read(revData, sizeof revData);
    if (received.error) logLine(received.error.message());
    // The monitor's whole job is this line: when standard error cannot take it, stop.
    if (logBytes(line, "Rx:", revData, received.value)) failAfterClosing(port, "");
    // A device that fails or reports end of input would otherwise be read again at once, without
    // end: one error pair per read wait is enough.
    bool failed =
        received.error ? received.error.kind() != ErrorKind::kTimeout : received.value == 0;
    if (failed) sleepUntil(started + kReadWait);
  }
}
