// mbrtu: sends Modbus RTU requests on a serial line and watches the line's traffic.
#include <cerrno>
#include <cstring>
#include <string>

#include "app/build_commit.h"
#include "app/commands.h"
#include "app/hex.h"
#include "app/log.h"
#include "app/settings.h"
#include "util/fd_io.h"
#include "util/signals.h"

namespace {

// The version and the commit the build came from: a static file on a board says which build it is.
constexpr const char* kUsage =
    "usage: mbrtu send HEX | mbrtu read (settings come from ./config.json); "
    "mbrtu " MBRTU_VERSION ", " MBRTU_COMMIT;
constexpr const char* kSplitRequest =
    "send: the request is one word of hex digits without blanks, e.g. mbrtu send 010300000002";
constexpr const char* kReadFailed = "Some error occured while reading file. Error: ";

// The process settings from ./config.json, or a fatal error.
RS485Config loadSettings() {
  Result<std::string> file = readSettingsFile(kSettingsPath);
  if (file.error) fatal(kReadFailed + file.error.message());
  Result<RS485Config> decoded = decodeSettings(file.value);
  if (decoded.error) fatal("Error occured during unmarshaling. Error: " + decoded.error.message());
  return std::move(decoded.value);
}

}  // namespace

int main(int argc, char** argv) {
  occupyClosedStandardDescriptors();
  interruptWaitsWhenContinued();
  ignoreBrokenPipes();
  ignoreFileSizeLimit();
  // Memory running out while the file is read or decoded is no fault of the file: it is a read
  // that failed, "read ./config.json: cannot allocate memory". Later it is a fatal line of its own.
  // Both texts are made now, while there is memory.
  static const std::string kReadOutOfMemory =
      std::string(kReadFailed) + "read " + kSettingsPath + ": " + systemErrorText(ENOMEM);
  static const std::string kOutOfMemory = systemErrorText(ENOMEM);
  fatalWhenMemoryRunsOut(kReadOutOfMemory.c_str());
  // Without a command there is nothing to run: the usage line says which build this is, needing
  // no settings file.
  bool sendsNothing = argc >= 2 && std::strcmp(argv[1], "send") == 0 && argc < 3;
  if (argc < 2 || sendsNothing) fatal(kUsage);
  // The process settings: made once here, read-only, handed to the command that runs.
  const RS485Config settings = loadSettings();
  fatalWhenMemoryRunsOut(kOutOfMemory.c_str());
  if (Error printed = printText(settingsLine(settings))) {
    fatal(unwrittenLine("settings line", "standard output", printed).message());
  }

  if (std::strcmp(argv[1], "read") == 0) endCommand(readData(settings));
  if (std::strcmp(argv[1], "send") == 0) {
    // "send 01 03 00 00 00 02" (or "send 01 0x03 ...") would otherwise put the first byte alone
    // on the bus. Other words after the request are ignored, as after every command.
    for (int i = 3; i < argc; ++i) {
      if (isHexWord(argv[i])) fatal(kSplitRequest);
    }
    endCommand(getModbusData(settings, argv[2]));
  }
  return 0;
}
