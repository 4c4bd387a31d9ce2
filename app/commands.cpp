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
#include "util/signals.h"

namespace {

constexpr size_t kReadBufferSize = 1024;

// How long a read waits for input, and how long send waits for its answer once the frame has left
// the line: every read and write is given its deadline from it.
constexpr std::chrono::milliseconds kReadWait{5000};

// Ends the process with status 1 after logging `failure` when the port was set up but output
// failed or the device did not take the settings: the device gets its former settings back first.
// A stop signal that came meanwhile (output stuck on a pipe whose reader paused) ends it by that
// signal instead, the settings back all the same.
[[noreturn]] void failAfterClosing(SerialPort& port, const Error& failure) {
  if (failure.kind() != ErrorKind::kStopped) logLine(failure.message());
  if (Error closed = port.close()) logLine(closed.message());
  if (stopSignalTaken()) endByStopSignal();
  std::_Exit(1);
}

// What is logged of the bytes received when a stop signal ends a command.
enum class RxLine {
  kAlways,  // send's Rx line, empty or not
  kIfAny,   // the monitor's last batch, where there is one
};

// How long the last Rx line may wait for a standard error that is stuck: the device's settings must
// go back all the same.
constexpr std::chrono::seconds kLastLineWait{1};

// Ends the process by the stop signal that came (an interrupt, a termination): first the bytes
// received, with what the driver holds by now, are logged as `rxLine` says; then the device gets
// its former settings back.
[[noreturn]] void endStopped(SerialPort& port, uint8_t* buffer, size_t received, size_t size,
                             RxLine rxLine) {
  Result<size_t> held = port.readUntil(buffer + received, size - received, Clock::now());
  received += held.value;
  std::string line;
  if (received > 0 || rxLine == RxLine::kAlways) {
    logBytes(line, "Rx:", buffer, received, Clock::now() + kLastLineWait);
  }
  if (Error closed = port.close()) logLine(closed.message());
  endByStopSignal();
}

// An open port and the framing it runs.
struct OpenPort {
  SerialPort port;
  LineFraming framing;
};

// Applies the framing to a port just opened. Not being able to read the former settings is worth
// a line, not the end of the command; a device that does not take the framing is given its former
// settings back before the process ends.
void setUp(SerialPort& port, const LineFraming& framing) {
  if (port.savedSettingsError()) logLine(port.savedSettingsError().message());
  if (Error applied = port.apply(framing)) failAfterClosing(port, applied);
}

// The step both commands begin with: the port from the process settings, or a fatal error.
// The values are checked before the device is touched. From the open on, a stop signal is held
// back until the command can put the device's settings back.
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
  holdStopSignals();
  Result<SerialPort> opened = SerialPort::open(portSettings.Address);
  if (opened.error) fatal(opened.error.message());
  setUp(opened.value, framing.value);
  return {std::move(opened.value), framing.value};
}

// Opens the device at `path` again once it is back, trying every kReadWait, and sets it up with
// `framing` as before. Failures to open are what a device away gives, and pass silently, but for
// the first finding another program holding the device, which is said once. A stop signal
// meanwhile ends the process: no device holds settings of ours.
SerialPort reopen(const std::string& path, const LineFraming& framing) {
  bool saidBusy = false;
  for (;;) {
    if (stopSignalTaken() || sleepUntil(Clock::now() + kReadWait)) endByStopSignal();
    Result<SerialPort> opened = SerialPort::open(path);
    if (opened.error.kind() == ErrorKind::kBusy && !saidBusy) {
      logLine(opened.error.message());
      saidBusy = true;
    }
    if (opened.error) continue;
    setUp(opened.value, framing);
    return std::move(opened.value);
  }
}

// What ends a command whose log line (the Rx line, say) could not be written to standard error.
Error unloggedLine(std::string_view line, const Error& written) {
  return Error("could not write the " + std::string(line) +
               " to standard error: " + written.message());
}

// A Modbus RTU frame is 4 to 256 bytes with its CRC: the unit address and the function code at
// least, 253 bytes of data at most.
constexpr size_t kShortestRequest = 2;
constexpr size_t kLongestRequest = 254;

// Reads an answer to `frame` whole, into `buffer`: stepAnswer says after each batch whether to
// stop, to wait for a quiet gap, or to wait for the answer's first byte or the rest of an answer
// of a fixed length, never past the buffer or the deadline. The deadline is 5 s after the frame
// has left the line, and later by the time the answer begun takes on it: on a slow line neither is
// waiting time. Noise and an adapter's echo stay in the bytes before the answer. A failed read is
// logged and ends the answer with what had come; so is the deadline passing while an answer was
// still awaited.
Received readAnswer(SerialPort& port, std::chrono::microseconds perCharacter, const Bytes& frame,
                    uint8_t* buffer, size_t size, Deadline frameLeft) {
  Deadline answerDue = frameLeft + kReadWait;
  // A device hears the whole frame before it answers, and its first byte takes a character's time.
  Deadline answerPossible = frameLeft + perCharacter;
  Received received{.bytes = buffer};
  for (;;) {
    AnswerStep step = stepAnswer(frame, received, perCharacter);
    if (step.wait == AnswerWait::kStop || received.size == size) return received;
    if (stopSignalTaken()) return received;
    Deadline deadline = answerDue + step.wireTime;
    bool untilDeadline = step.wait == AnswerWait::kFirstByte || step.wait == AnswerWait::kRest;
    // An answer arriving at the end of the wait is still given the quiet that ends it.
    Deadline until = untilDeadline ? deadline : std::min(Clock::now(), deadline) + step.quietGap;
    Result<size_t> more = port.readUntil(buffer + received.size, size - received.size, until);
    if (more.error.kind() == ErrorKind::kStopped) return received;
    // Silence once an answer of no fixed length is arriving is the normal end of it.
    if (more.error && (untilDeadline || more.error.kind() != ErrorKind::kTimeout)) {
      logLine(more.error.message());
    }
    if (more.error || more.value == 0) return received;  // 0 bytes: the device is gone
    received.size += more.value;
    if (port.hasWire() && Clock::now() < answerPossible) {
      received.beforeAnswerPossible = received.size;
    }
  }
}

// The log line that says what is wrong with an answer that came, if anything is, and the exit
// status that tells a script what came back.
struct Judged {
  std::string problem;
  int status;
};

Judged judged(const AnswerVerdict& verdict) {
  switch (verdict.kind) {
    case AnswerKind::kAnswer:
      return {"", kStatusAnswered};
    case AnswerKind::kNone:
      return {"", kStatusNoAnswer};
    case AnswerKind::kException: {
      std::string_view name = exceptionName(verdict.exceptionCode);
      std::string code;
      appendHex(code, &verdict.exceptionCode, 1);
      return {"the device refused the request: exception " + code + " (" +
                  (name.empty() ? std::string("not defined by Modbus") : std::string(name)) + ")",
              kStatusRefused};
    }
    case AnswerKind::kBroken:
      break;
  }
  if (!verdict.cutShort) return {"the answer does not check: its CRC is wrong", kStatusBroken};
  std::string came = std::to_string(verdict.length);
  // Where the byte count that fixes the length never came, only what did can be said.
  std::string of = verdict.fixedLength == 0
                       ? "only " + came
                       : came + " of its " + std::to_string(verdict.fixedLength);
  return {"the answer is cut short: " + of + " bytes came", kStatusBroken};
}

}  // namespace

SendResult getModbusData(const RS485Config& settings, const std::string& modbusCommand) {
  // A request that is not whole hex bytes, or that no Modbus frame can hold, is refused before the
  // device is touched, so a typo can never put another frame on the bus than the one asked for.
  Result<Bytes> request = decodeHex(modbusCommand);
  if (request.error)
    fatal("send: the request must be hex digits in pairs: " + request.error.message());
  if (request.value.size() < kShortestRequest || request.value.size() > kLongestRequest) {
    fatal("send: the request must be " + std::to_string(kShortestRequest) + " to " +
          std::to_string(kLongestRequest) + " bytes before its CRC, not " +
          std::to_string(request.value.size()));
  }

  auto [port, framing] = openPort(settings);
  Bytes frame = CheckSum(request.value);
  if (Error printed = printText("发送命令hex: " + hexText(frame) + "\n")) {
    failAfterClosing(
        port, Error("could not write the frame line to standard output: " + printed.message()));
  }

  // Leftovers on the line are not the answer to this request.
  if (Error discarded = port.discardInput()) logLine(discarded.message());
  uint8_t revData[kReadBufferSize];
  if (stopSignalTaken()) endStopped(port, revData, 0, sizeof revData, RxLine::kAlways);
  // The frame takes its time on the line, which is no waiting time for the write or the answer.
  std::chrono::microseconds perCharacter = characterTime(framing);
  Deadline frameLeft = Clock::now() + static_cast<int64_t>(frame.size()) * perCharacter;
  if (Error written = port.writeAll(frame.data(), frame.size(), frameLeft + kReadWait)) {
    if (stopSignalTaken()) endStopped(port, revData, 0, sizeof revData, RxLine::kAlways);
    failAfterClosing(port, written);
  }

  Received received = readAnswer(port, perCharacter, frame, revData, sizeof revData, frameLeft);
  if (stopSignalTaken()) endStopped(port, revData, received.size, sizeof revData, RxLine::kAlways);
  std::string line;
  // An answer that could not be shown must not pass for a success.
  if (Error logged = logBytes(line, "Rx:", revData, received.size)) {
    if (stopSignalTaken())
      endStopped(port, revData, received.size, sizeof revData, RxLine::kAlways);
    failAfterClosing(port, unloggedLine("Rx line", logged));
  }
  Judged verdict = judged(judgeReceived(frame, received));
  if (!verdict.problem.empty()) {
    if (Error logged = logLine(verdict.problem)) {
      failAfterClosing(port, unloggedLine("line on the answer", logged));
    }
  }
  if (Error closed = port.close()) logLine(closed.message());
  std::string answer;
  appendHex(answer, revData, received.size);
  return {std::move(answer), verdict.status};
}

void readData(const RS485Config& settings) {
  auto [port, framing] = openPort(settings);
  uint8_t revData[kReadBufferSize];
  std::string line;
  line.reserve(64 + 2 * kReadBufferSize);
  for (;;) {
    if (stopSignalTaken()) endStopped(port, revData, 0, sizeof revData, RxLine::kIfAny);
    Deadline started = Clock::now();
    Result<size_t> received = port.readUntil(revData, sizeof revData, started + kReadWait);
    ErrorKind failure = received.error.kind();
    if (failure == ErrorKind::kStopped)
      endStopped(port, revData, 0, sizeof revData, RxLine::kIfAny);
    // An unplugged adapter, or a line whose other end closed: the same path may lead to the device
    // again (a /dev/serial/by-id link to an adapter plugged in again, under a new name).
    if (failure == ErrorKind::kGone || (!received.error && received.value == 0)) {
      std::string why = received.error ? received.error.message() : "hang-up";
      logLine("read: the device is gone (" + why + "); opening it again every " +
              std::to_string(kReadWait / std::chrono::seconds(1)) + " s");
      port.close();  // its settings cannot go back onto a device that is gone
      port = reopen(settings.Address, framing);
      logLine("read: the device is back");
      continue;
    }
    if (received.error) logLine(received.error.message());
    // The monitor's whole job is this line: when standard error cannot take it, stop.
    if (Error logged = logBytes(line, "Rx:", revData, received.value)) {
      if (stopSignalTaken())
        endStopped(port, revData, received.value, sizeof revData, RxLine::kIfAny);
      failAfterClosing(port, unloggedLine("Rx line", logged));
    }
    // A device that fails would otherwise be read again at once, without end: one error pair per
    // read wait is enough.
    if (received.error && failure != ErrorKind::kTimeout) sleepUntil(started + kReadWait);
  }
}
