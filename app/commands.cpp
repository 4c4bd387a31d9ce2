#include "app/commands.h"

#include <chrono>

#include "app/hex.h"
#include "app/log.h"
#include "modbus/answer.h"
#include "modbus/crc_modbus.h"
#include "modbus/frame.h"
#include "serial/port_settings.h"
#include "serial/serial_port.h"
#include "util/fd_io.h"
#include "util/signals.h"

namespace {

using std::chrono::milliseconds;

// How long send waits for an answer's first byte once the frame has left the line.
constexpr milliseconds kAnswerWait{5000};
// How long the frame's write may take beyond the time the frame takes on the line.
constexpr milliseconds kWriteBudget{5000};
// How long each of the monitor's reads waits: a silent line is said once per wait, and so is a
// device that keeps failing.
constexpr milliseconds kReadWait{5000};
// How often the monitor tries to open a device that is gone.
constexpr milliseconds kReopenPace{5000};

// Applies the framing to a port just opened. Not being able to read the former settings is worth a
// line, not the end of the command.
Error setUp(SerialPort& port, const LineFraming& framing) {
  if (port.savedSettingsError()) logLine(port.savedSettingsError().message());
  return port.apply(framing);
}

// The step both commands begin with: the port from the process settings, set up. The values are
// checked before the device is touched, and they or a device that cannot be opened are fatal; a
// device that does not take the framing ends the command with its former settings back. From the
// open on, a stop signal is held back until the command can put the device's settings back.
SerialPort openPort(const RS485Config& settings) {
  PortSettings portSettings{.Address = settings.Address,
                            .BaudRate = settings.BaudRate,
                            .DataBits = settings.DataBits,
                            .StopBits = settings.StopBits,
                            .Parity = settings.Parity};
  Result<LineFraming> framing = framingFor(portSettings);
  if (framing.error) fatal(framing.error.message());
  // While a descriptor is still free for the zone's file, and only where a log line will follow.
  loadTimeZone();
  holdStopSignals();
  Result<SerialPort> opened = SerialPort::open(portSettings.Address);
  if (opened.error) fatal(opened.error.message());
  if (Error failed = setUp(opened.value, framing.value)) {
    endCommand({.port = std::move(opened.value), .error = failed});
  }
  return std::move(opened.value);
}

// Opens the device at `path` again once it is back, trying every kReopenPace, and sets it up with
// `framing` as before. Failures to open are what a device away gives, and pass silently, but for
// the first finding another program holding the device, which is said once. Fails with kind
// kStopped when a stop signal comes meanwhile; a device back that does not take the framing ends
// the command.
Result<SerialPort> reopen(const std::string& path, const LineFraming& framing) {
  bool saidBusy = false;
  for (;;) {
    if (Error stop = stopSignalAsError()) return {SerialPort(), stop};
    if (Error slept = sleepUntil(Clock::now() + kReopenPace)) return {SerialPort(), slept};
    Result<SerialPort> opened = SerialPort::open(path);
    if (opened.error.kind() == ErrorKind::kBusy && !saidBusy) {
      logLine(opened.error.message());
      saidBusy = true;
    }
    if (opened.error) continue;
    if (Error failed = setUp(opened.value, framing)) {
      endCommand({.port = std::move(opened.value), .error = failed});
    }
    return opened;
  }
}

// The request `modbusCommand` asks for, or a fatal error: text that is not whole hex bytes, or a
// request that no Modbus frame can hold, is refused before the device is touched, so that a typo
// can never put another frame on the bus than the one asked for.
Bytes requestOf(const std::string& modbusCommand) {
  Result<Bytes> request = decodeHex(modbusCommand);
  if (request.error)
    fatal("send: the request must be hex digits in pairs: " + request.error.message());
  if (request.value.size() < kShortestRequest || request.value.size() > kLongestRequest) {
    fatal("send: the request must be " + std::to_string(kShortestRequest) + " to " +
          std::to_string(kLongestRequest) + " bytes before its CRC, not " +
          std::to_string(request.value.size()));
  }
  return std::move(request.value);
}

// Reads an answer to `frame` whole into `buffer` (kReadBufferSize bytes), as `received`:
// stepAnswer says after each batch whether to stop, to wait for a quiet gap, or to wait for the
// answer's first byte or the rest of an answer of a fixed length, never past the buffer or the
// deadline. The deadline is kAnswerWait after the frame has left the line, and later by the time
// the answer begun takes on it: on a slow line neither is waiting time. Noise and an adapter's echo
// stay in the bytes before the answer. A failed read is logged and ends the answer with what had
// come; so is the deadline passing while an answer was still awaited. Fails only when a stop signal
// ends the wait, with what had come in `received`.
Error readAnswer(SerialPort& port, const Bytes& frame, Instant frameLeft, uint8_t* buffer,
                 Received& received) {
  std::chrono::microseconds perCharacter = port.characterTime();
  Deadline answerDue = frameLeft + kAnswerWait;
  // A device hears the whole frame before it answers, its first byte takes a character's time, and
  // a copy of the frame as long as the frame itself.
  Instant answerPossible = frameLeft + perCharacter;
  Instant copyPossible = frameLeft + static_cast<int64_t>(frame.size()) * perCharacter;
  for (;;) {
    AnswerStep step = stepAnswer(frame, received, perCharacter);
    if (step.wait == AnswerWait::kStop || received.size == kReadBufferSize) return Error();
    Deadline deadline = answerDue + step.wireTime;
    bool untilDeadline = step.wait == AnswerWait::kFirstByte || step.wait == AnswerWait::kRest;
    // An answer arriving at the end of the wait is still given the quiet that ends it.
    Deadline until = untilDeadline ? deadline : std::min(Clock::now(), deadline) + step.quietGap;
    Result<size_t> more =
        port.readUntil(buffer + received.size, kReadBufferSize - received.size, until);
    if (more.error.kind() == ErrorKind::kStopped) return more.error;
    // Silence once an answer of no fixed length is arriving is the normal end of it.
    if (more.error && (untilDeadline || more.error.kind() != ErrorKind::kTimeout)) {
      logLine(more.error.message());
    }
    if (more.error || more.value == 0) return Error();  // 0 bytes: the device is gone
    received.size += more.value;
    if (port.hasWire()) {
      Instant now = Clock::now();
      if (now < answerPossible) received.beforeAnswerPossible = received.size;
      if (now < copyPossible) received.beforeCopyPossible = received.size;
    }
  }
}

// The log line that says what is wrong with an answer that came, if anything is, and the exit
// status that tells a script what came back.
struct Judged {
  std::string problem;
  int status;
};

Judged judged(const AnswerVerdict& verdict, size_t received) {
  switch (verdict.kind) {
    case AnswerKind::kAnswer:
      return {"", kStatusAnswered};
    case AnswerKind::kNone:
      // Noise that fills the buffer ends the read long before the wait: say why it ended.
      if (received == kReadBufferSize) {
        return {"the read buffer filled (" + std::to_string(kReadBufferSize) +
                    " bytes) before any answer began",
                kStatusNoAnswer};
      }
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

Outcome getModbusData(const RS485Config& settings, const std::string& modbusCommand) {
  Bytes frame = CheckSum(requestOf(modbusCommand));
  Outcome outcome{.port = openPort(settings)};
  SerialPort& port = outcome.port;
  // An answer's last byte then reaches the tool as soon as the adapter can hand it over. Only here:
  // the monitor's lines follow the driver's timing, which an operator may have set on purpose.
  port.askLowLatency();
  if (Error printed = printText("发送命令hex: " + hexText(frame) + "\n")) {
    outcome.error = printed.kind() == ErrorKind::kStopped
                        ? printed
                        : unwrittenLine("frame line", "standard output", printed);
    return outcome;
  }
  // From here on what came is shown, whatever ends the command.
  outcome.rxLine = RxLine::kAlways;

  // Leftovers on the line are not the answer to this request.
  if (Error discarded = port.discardInput()) logLine(discarded.message());
  if (Error stop = stopSignalAsError()) {
    outcome.error = stop;
    return outcome;
  }
  // The frame takes its time on the line, which is no waiting time for the write or the answer.
  Instant frameLeft = Clock::now() + static_cast<int64_t>(frame.size()) * port.characterTime();
  if (Error written = port.writeAll(frame.data(), frame.size(), frameLeft + kWriteBudget)) {
    // A write that failed has nothing to show, unless a stop signal cut it short.
    outcome.error = stopSignalAsError() ? stoppedBySignal() : written;
    if (outcome.error.kind() != ErrorKind::kStopped) outcome.rxLine = RxLine::kNone;
    return outcome;
  }

  outcome.received.resize(kReadBufferSize);
  Received received{.bytes = outcome.received.data()};
  outcome.error = readAnswer(port, frame, frameLeft, outcome.received.data(), received);
  outcome.received.resize(received.size);
  if (outcome.error) return outcome;
  Judged verdict = judged(judgeReceived(frame, received), received.size);
  outcome.verdict = verdict.problem;
  outcome.status = verdict.status;
  return outcome;
}

Outcome readData(const RS485Config& settings) {
  Outcome outcome{.port = openPort(settings), .rxLine = RxLine::kIfAny};
  Bytes& batch = outcome.received;
  std::string line;
  line.reserve(64 + 2 * kReadBufferSize);
  for (;;) {
    if (Error stop = stopSignalAsError()) {
      outcome.error = stop;
      return outcome;
    }
    batch.resize(kReadBufferSize);
    Instant started = Clock::now();
    Result<size_t> received =
        outcome.port.readUntil(batch.data(), batch.size(), started + kReadWait);
    batch.resize(received.value);
    ErrorKind failure = received.error.kind();
    if (failure == ErrorKind::kStopped) {
      outcome.error = received.error;
      return outcome;
    }
    // An unplugged adapter, or a line whose other end closed: the same path may lead to the device
    // again (a /dev/serial/by-id link to an adapter plugged in again, under a new name).
    if (failure == ErrorKind::kGone || (!received.error && received.value == 0)) {
      std::string why = received.error ? received.error.message() : "hang-up";
      logLine("read: the device is gone (" + why + "); opening it again every " +
              std::to_string(kReopenPace / std::chrono::seconds(1)) + " s");
      LineFraming framing = outcome.port.framing();
      outcome.port.close();  // its settings cannot go back onto a device that is gone
      Result<SerialPort> back = reopen(settings.Address, framing);
      if (back.error) {
        outcome.error = back.error;
        return outcome;
      }
      outcome.port = std::move(back.value);
      logLine("read: the device is back");
      continue;
    }
    if (received.error) logLine(received.error.message());
    // The monitor's whole job is this line: when standard error cannot take it, stop.
    if (Error logged = logBytes(line, "Rx:", batch.data(), batch.size())) {
      if (logged.kind() == ErrorKind::kStopped) {
        outcome.error = logged;  // the batch is still owed
      } else {
        outcome.rxLine = RxLine::kNone;
        outcome.error = unwrittenLine("Rx line", "standard error", logged);
      }
      return outcome;
    }
    batch.clear();
    // A device that fails would otherwise be read again at once, without end: one error pair per
    // read wait is enough.
    if (received.error && failure != ErrorKind::kTimeout) {
      if (Error slept = sleepUntil(started + kReadWait)) {
        outcome.error = slept;
        return outcome;
      }
    }
  }
}
