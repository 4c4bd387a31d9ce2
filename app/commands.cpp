#include "app/commands.h"

#include <chrono>
#include <cstdlib>

#include "app/hex.h"
#include "app/log.h"
#include "app/settings.h"
#include "modbus/answer.h"
#include "modbus/crc_modbus.h"
#include "serial/line_settings.h"
#include "serial/serial_port.h"
#include "util/fd_io.h"

namespace {

constexpr size_t kReadBufferSize = 1024;

// How long a read waits for input, and how long send waits for its answer: the only wait there
// is, each read and write is given its deadline from it.
constexpr std::chrono::milliseconds kReadWait{5000};

// Ends the process with status 1 after logging `failure` when the port was set up but output
// failed or the device did not take the settings: the device gets its former settings back first.
[[noreturn]] void failAfterClosing(SerialPort& port, const Error& failure) {
  logLine(failure.message());
  if (Error closed = port.close()) logLine(closed.message());
  std::_Exit(1);
}

// An open port and the framing it runs.
struct OpenPort {
  SerialPort port;
  LineFraming framing;
};

// The step both commands begin with: the port from the process settings, or a fatal error.
// The values are checked before the device is touched; a device that does not take them is given
// its former settings back before the process ends.
OpenPort openPort(const RS485Config& settings) {
  PortSettings portSettings{.Address = settings.Address,
                            .BaudRate = settings.BaudRate,
                            .DataBits = settings.DataBits,
                            .StopBits = settings.StopBits,
                            .Parity = settings.Parity};
  Result<LineFraming> framing = lineFramingFor(portSettings.BaudRate, portSettings.DataBits,
                                               portSettings.StopBits, portSettings.Parity);
  if (framing.error) fatal(framing.error.message());
  // While a descriptor is still free for the zone's file, and only where a log line will follow.
  loadTimeZone();
  Result<SerialPort> opened = SerialPort::open(portSettings.Address);
  if (opened.error) fatal(opened.error.message());
  SerialPort& port = opened.value;
  // Not being able to read the former settings is worth a line, not the end of the command.
  if (port.savedSettingsError()) logLine(port.savedSettingsError().message());
  if (Error applied = port.apply(framing.value)) failAfterClosing(port, applied);
  return {std::move(port), framing.value};
}

// What ends a command whose log line could not be written to standard error.
Error unloggedLine(const Error& written) {
  return Error("could not write the Rx line to standard error: " + written.message());
}

// Reads an answer to `frame` whole: stepAnswer says after each batch whether to stop, to wait for a
// quiet gap, or to wait for the answer's first byte or the rest of an answer of a fixed length,
// never past the buffer or the deadline. Noise and an adapter's echo stay in the bytes before the
// answer. A failed read is logged and ends the answer with what had come; so is the deadline
// passing while an answer was still awaited.
size_t readAnswer(SerialPort& port, const LineFraming& framing, const Bytes& frame, uint8_t* buffer,
                  size_t size, Deadline deadline) {
  size_t received = 0;
  for (;;) {
    AnswerStep step = stepAnswer(frame, buffer, received, characterTime(framing));
    if (step.wait == AnswerWait::kStop || received == size) return received;
    bool untilDeadline = step.wait == AnswerWait::kFirstByte || step.wait == AnswerWait::kRest;
    Deadline until = untilDeadline ? deadline : std::min(Clock::now() + step.quietGap, deadline);
    Result<size_t> more = port.readUntil(buffer + received, size - received, until);
    // Silence once an answer of no fixed length is arriving is the normal end of it.
    if (more.error && (untilDeadline || more.error.kind() != ErrorKind::kTimeout)) {
      logLine(more.error.message());
    }
    if (more.error || more.value == 0) return received;  // 0 bytes: the device is gone
    received += more.value;
  }
}

}  // namespace

std::string getModbusData(const RS485Config& settings, const std::string& modbusCommand) {
  // A request that is not whole hex bytes is refused before the device is touched, so a typo can
  // never put another frame on the bus than the one asked for.
  Result<Bytes> request = decodeHex(modbusCommand);
  if (request.error)
    fatal("send: the request must be hex digits in pairs: " + request.error.message());

  auto [port, framing] = openPort(settings);
  Bytes frame = CheckSum(request.value);
  if (Error printed = printText("发送命令hex: " + hexText(frame) + "\n")) {
    failAfterClosing(
        port, Error("could not write the frame line to standard output: " + printed.message()));
  }

  // Leftovers on the line are not the answer to this request.
  if (Error discarded = port.discardInput()) logLine(discarded.message());
  if (Error written = port.writeAll(frame.data(), frame.size(), Clock::now() + kReadWait)) {
    fatal(written.message());
  }

  uint8_t revData[kReadBufferSize];
  size_t received =
      readAnswer(port, framing, frame, revData, sizeof revData, Clock::now() + kReadWait);
  std::string line;
  // An answer that could not be shown must not pass for a success.
  if (Error logged = logBytes(line, "Rx:", revData, received)) {
    failAfterClosing(port, unloggedLine(logged));
  }
  if (Error closed = port.close()) logLine(closed.message());
  std::string answer;
  appendHex(answer, revData, received);
  return answer;
}

void readData(const RS485Config& settings) {
  SerialPort port = openPort(settings).port;
  uint8_t revData[kReadBufferSize];
  std::string line;
  line.reserve(64 + 2 * kReadBufferSize);
  for (;;) {
    Deadline started = Clock::now();
    Result<size_t> received = port.readUntil(revData, sizeof revData, started + kReadWait);
    if (received.error) logLine(received.error.message());
    // The monitor's whole job is this line: when standard error cannot take it, stop.
    if (Error logged = logBytes(line, "Rx:", revData, received.value)) {
      failAfterClosing(port, unloggedLine(logged));
    }
    // A device that fails or reports end of input would otherwise be read again at once, without
    // end: one error pair per read wait is enough.
    bool failed =
        received.error ? received.error.kind() != ErrorKind::kTimeout : received.value == 0;
    if (failed) sleepUntil(started + kReadWait);
  }
}
