#include "app/commands.h"

#include <cstdlib>

#include "app/answer.h"
#include "app/crc_modbus.h"
#include "app/hex.h"
#include "app/log.h"
#include "app/settings.h"
#include "serial/serial_port.h"
#include "util/fd_io.h"

namespace {

constexpr size_t kReadBufferSize = 1024;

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
    if (Error closed = port.close()) logLine(closed.message());
    fatal(applied.message());
  }
  return std::move(port);
}

// Reads an answer whole: the first bytes within the read wait, then more until judgeAnswer says
// it is complete or the line has been quiet long enough, never past the buffer or the wait.
// A failed read is logged and ends the answer with what had come.
size_t readAnswer(SerialPort& port, uint8_t* buffer, size_t size, Deadline deadline) {
  Result<size_t> first = port.readUntil(buffer, size, deadline);
  if (first.error) {
    logLine(first.error.message());
    return 0;
  }
  size_t received = first.value;
  while (received > 0 && received < size) {
    AnswerProgress progress = judgeAnswer(buffer, received);
    if (progress == AnswerProgress::kComplete) break;
    Deadline quietEnd = Clock::now() + quietGapFor(progress, port.framing());
    Result<size_t> more =
        port.readUntil(buffer + received, size - received, std::min(quietEnd, deadline));
    if (more.error) {
      if (!isTimeout(more.error)) logLine(more.error.message());
      break;
    }
    if (more.value == 0) break;  // end of input: the device is gone
    received += more.value;
  }
  return received;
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
    fatal("could not write the frame line to standard output: " + printed.message());
  }

  // Leftovers on the line are not the answer to this request.
  if (Error discarded = port.discardInput()) logLine(discarded.message());
  if (Error written = port.writeAll(frame.data(), frame.size(), Clock::now() + kReadWait)) {
    fatal(written.message());
  }

  uint8_t revData[kReadBufferSize];
  size_t received = readAnswer(port, revData, sizeof revData, Clock::now() + kReadWait);
  std::string line;
  Error logged = logBytes(line, "Rx:", revData, received);
  if (Error closed = port.close()) logLine(closed.message());
  // An answer that could not be shown must not pass for a success.
  if (logged) std::_Exit(1);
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
    if (logBytes(line, "Rx:", revData, received.value)) std::_Exit(1);
    // A device that fails or reports end of input would otherwise be read again at once, without
    // end: one error pair per read wait is enough.
    bool failed = received.error ? !isTimeout(received.error) : received.value == 0;
    if (failed) sleepUntil(started + kReadWait);
  }
}
