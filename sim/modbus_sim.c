// modbus_sim: a simulated Modbus RTU device on a serial line (a pty in the tests and the demo).
//
//   modbus_sim (--device PATH | --pty PATH) [--baud 9600] [--parity N|E|O] [--data-bits 8]
//              [--stop-bits 1] [--unit 1] [--count 100] [--coils LIST] [--discrete LIST]
//              [--holding LIST] [--input LIST] [--log FILE]
//   modbus_sim --help | -h
//
// --device serves a serial device that exists (a port, or a pty someone else made). --pty makes
// the line itself: a new pty, raw, whose free end is linked at PATH for the program under test to
// open as its port, while the device serves the other; the link goes when the device ends. The
// line outlives its users: one may open and close it after another.
//
// Each of the four tables (coils, discrete inputs, holding registers, input registers) holds
// --count entries at addresses 0 .. count-1, all zero unless set. LIST sets some of them:
// ADDR=VALUE[,ADDR=VALUE...], each number decimal or 0x-prefixed hex, e.g.
// --holding 0=1234,1=0xBEEF --coils 0=1,3=1. Bits take 0 or 1, registers 0 .. 0xFFFF.
// Given none of --count and the four LIST options, the device holds what the examples of README
// and the manual page read (exampleTables below), so that a user can try them by hand.
//
// The device answers requests for its own unit id only: a request for another unit is dropped
// and the next frame is taken as a request again; a broadcast (unit 0) is carried out without an
// answer. Requests outside the tables get libmodbus's exceptions (illegal data address and so
// on). Writes change the tables for the following requests.
//
// Once the line is there and served it prints "ready" on standard output, its only output there:
// a caller reads that one line from a pipe, with a deadline, and need not poll. With --log, every
// request it takes and every answer it gives becomes a line "rx HEX" or "tx HEX" (whole frames,
// CRC included, lower-case hex), and a request it could not take a line "error TEXT"; each line
// is flushed at once. SIGTERM or SIGINT end it with status 0; bad arguments give status 2 and the
// usage on standard error, a line that cannot be opened or made, or that hangs up, status 1.
// --help prints the usage on standard output and ends with status 0.
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "line_options.h"

static FILE* frameLog = NULL;
static int lineFd = -1;

static void logFrame(const char* direction, const uint8_t* bytes, size_t size) {
  fprintf(frameLog, "%s ", direction);
  for (size_t i = 0; i < size; ++i) fprintf(frameLog, "%02x", bytes[i]);
  fputc('\n', frameLog);
  fflush(frameLog);
}

// libmodbus writes each answer with a single write() on the line and has no hook to show it. This
// definition takes the place of libc's write() for the shared library, so the answer can be logged
// on its way out; the bytes themselves go through the system call unchanged. The line is logged
// before the bytes go, so whoever has read the answer finds it in the log already.
ssize_t write(int fd, const void* bytes, size_t size) {
  if (fd == lineFd && frameLog) logFrame("tx", bytes, size);
  return syscall(SYS_write, fd, bytes, size);
}

typedef enum { kCoils, kDiscrete, kHolding, kInput, kTableCount } Table;
static const char* const tableOptions[kTableCount] = {"coils", "discrete", "holding", "input"};

// The tables when no table option is given, as the examples read them: coils 00001, 00004 and
// 00010 on; inputs 10001 and 10003 on; 1 and 42 in holding registers 40001-40002, 1234 and 42 in
// 40101-40102; 250 in input register 30001. 200 entries, so that 40101 (address 100) is there and
// 40201 (address 200), the exception example's, is not.
static const long exampleCount = 200;
static const char* const exampleTables[kTableCount] = {"0=1,3=1,9=1", "0=1,2=1",
                                                       "0=1,1=42,100=1234,101=42", "0=250"};

static void printUsage(FILE* to) {
  fputs(
      "usage: modbus_sim (--device PATH | --pty PATH) [--baud 9600] [--parity N|E|O]\n"
      "                  [--data-bits 8] [--stop-bits 1] [--unit 1] [--count 100]\n"
      "                  [--coils LIST] [--discrete LIST] [--holding LIST] [--input LIST]\n"
      "                  [--log FILE]\n"
      "       modbus_sim --help\n"
      "LIST: ADDR=VALUE[,ADDR=VALUE...], numbers decimal or 0x hex\n",
      to);
  fprintf(to, "Without --count and LISTs, the tables that README's examples read:\n  --count %ld",
          exampleCount);
  for (int table = 0; table < kTableCount; ++table) {
    fprintf(to, " --%s %s", tableOptions[table], exampleTables[table]);
  }
  fputc('\n', to);
}

static void usage(void) {
  printUsage(stderr);
  exit(2);
}

// A whole number in decimal or with a 0x prefix in hex, within [low, high]; `end` gets the
// character after it. A leading 0 does not mean octal.
static int parseNumber(const char* text, long low, long high, const char** end, long* value) {
  int hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* at = hex ? text + 2 : text;
  const char* first = at;
  long number = 0;
  for (;; ++at) {
    int digit = isdigit((unsigned char)*at)           ? *at - '0'
                : hex && isxdigit((unsigned char)*at) ? (tolower((unsigned char)*at) - 'a' + 10)
                                                      : -1;
    if (digit < 0) break;
    number = number * (hex ? 16 : 10) + digit;
    if (number > high) return 0;
  }
  *end = at;
  *value = number;
  return at != first && number >= low;
}

// Applies one LIST to a table; false (with a message) when it does not parse or does not fit.
static int applyList(modbus_mapping_t* map, Table table, const char* list, int count) {
  long maxValue = (table == kCoils || table == kDiscrete) ? 1 : 0xFFFF;
  const char* at = list;
  for (;;) {
    long address, value;
    const char* end;
    if (!parseNumber(at, 0, count - 1, &end, &address) || *end != '=' ||
        !parseNumber(end + 1, 0, maxValue, &end, &value) || (*end != ',' && *end != '\0')) {
      fprintf(stderr, "modbus_sim: --%s %s: want ADDR=VALUE,... with ADDR < %d, VALUE <= %ld\n",
              tableOptions[table], list, count, maxValue);
      return 0;
    }
    switch (table) {
      case kCoils:
        map->tab_bits[address] = (uint8_t)value;
        break;
      case kDiscrete:
        map->tab_input_bits[address] = (uint8_t)value;
        break;
      case kHolding:
        map->tab_registers[address] = (uint16_t)value;
        break;
      default:
        map->tab_input_registers[address] = (uint16_t)value;
        break;
    }
    if (*end == '\0') return 1;
    at = end + 1;
  }
}

// A new pseudo-terminal pair whose slave, set raw, is linked at `link` for another program to
// open as its serial port; the master is the line's own end. The slave stays open in `slave` too,
// so that the line lives on while its user comes and goes. The master's descriptor, or -1 with a
// message (nothing left behind) when it cannot be made. `link` must not exist yet.
static int openOwnPty(const char* link, int* slave) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* name = master < 0 || grantpt(master) || unlockpt(master) ? NULL : ptsname(master);
  *slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  // Raw from the start: a new pty echoes and edits lines, which would send the device's answers
  // back to it before the user has set the port up.
  struct termios raw;
  if (*slave >= 0 && tcgetattr(*slave, &raw) == 0) {
    cfmakeraw(&raw);
    if (tcsetattr(*slave, TCSANOW, &raw) == 0 && symlink(name, link) == 0) return master;
  }
  fprintf(stderr, "modbus_sim: %s: %s\n", name && *slave >= 0 ? link : "a new pty",
          strerror(errno));
  if (*slave >= 0) close(*slave);
  if (master >= 0) close(master);
  *slave = -1;
  return -1;
}

// With --pty, the line is the device's own, linked at the device path; its slave is held open.
// With --device, the context that opened the device: closing it puts the device's former
// settings back.
static int ownPty = 0;
static int ownSlave = -1;
static modbus_t* opened = NULL;

// The line's descriptor, opened or made as the options say; -1 (with a message) when it cannot.
static int openLine(const LineOptions* line) {
  if (ownPty) return openOwnPty(line->device, &ownSlave);
  opened = openRtuLine(line, "modbus_sim");
  return opened ? modbus_get_socket(opened) : -1;
}

static void closeLine(const LineOptions* line) {
  if (!ownPty) {
    modbus_close(opened);
    modbus_free(opened);
  } else {
    close(lineFd);
    close(ownSlave);
    unlink(line->device);
  }
  lineFd = -1;
}

// A fresh libmodbus context serving the line as the unit; NULL (with a message) when it cannot.
// A new one drops what the last kept: after a request for another unit, libmodbus takes the next
// frame for that unit's answer and drops it, and on this line nobody gives that answer.
static modbus_t* serveLine(const LineOptions* line) {
  modbus_t* ctx = modbus_new_rtu(line->device, (int)line->baud, line->parity, (int)line->dataBits,
                                 (int)line->stopBits);
  if (!ctx || modbus_set_slave(ctx, (int)line->unit) != 0 || modbus_set_socket(ctx, lineFd) != 0) {
    fprintf(stderr, "modbus_sim: %s: %s\n", line->device, modbus_strerror(errno));
    if (ctx) modbus_free(ctx);
    return NULL;
  }
  return ctx;
}

int main(int argc, char** argv) {
  LineOptions line = defaultLineOptions();
  const char* ptyPath = NULL;
  const char* logPath = NULL;
  const char* lists[kTableCount] = {NULL, NULL, NULL, NULL};
  long count = 100;
  int tablesGiven = 0;

  static const struct option options[] = {
      LINE_OPTION_ENTRIES,
      {"pty", required_argument, NULL, 'P'},
      {"count", required_argument, NULL, 'n'},
      {"coils", required_argument, NULL, 'C'},
      {"discrete", required_argument, NULL, 'I'},
      {"holding", required_argument, NULL, 'H'},
      {"input", required_argument, NULL, 'R'},
      {"log", required_argument, NULL, 'L'},
      {"help", no_argument, NULL, 'h'},
      {NULL, 0, NULL, 0},
  };
  int option;
  while ((option = getopt_long(argc, argv, "h", options, NULL)) != -1) {
    if (takeLineOption(&line, option, optarg, "modbus_sim", usage)) continue;
    switch (option) {
      case 'P':
        ptyPath = optarg;
        break;
      case 'n':
        count = numberOption("modbus_sim", "count", optarg, 1, 65536, usage);
        tablesGiven = 1;
        break;
      case 'C':
        lists[kCoils] = optarg;
        tablesGiven = 1;
        break;
      case 'I':
        lists[kDiscrete] = optarg;
        tablesGiven = 1;
        break;
      case 'H':
        lists[kHolding] = optarg;
        tablesGiven = 1;
        break;
      case 'R':
        lists[kInput] = optarg;
        tablesGiven = 1;
        break;
      case 'L':
        logPath = optarg;
        break;
      case 'h':
        printUsage(stdout);
        return 0;
      default:
        usage();
    }
  }
  // One line: a device that exists, or one of its own.
  if (!line.device == !ptyPath || optind != argc) usage();
  if (ptyPath) {
    line.device = ptyPath;
    ownPty = 1;
  }
  if (!tablesGiven) {
    count = exampleCount;
    for (int table = 0; table < kTableCount; ++table) lists[table] = exampleTables[table];
  }

  modbus_mapping_t* map = modbus_mapping_new((int)count, (int)count, (int)count, (int)count);
  if (!map) {
    fprintf(stderr, "modbus_sim: tables: %s\n", modbus_strerror(errno));
    return 1;
  }
  for (int table = 0; table < kTableCount; ++table) {
    if (lists[table] && !applyList(map, (Table)table, lists[table], (int)count)) usage();
  }
  if (logPath && !(frameLog = fopen(logPath, "w"))) {
    fprintf(stderr, "modbus_sim: %s: %s\n", logPath, strerror(errno));
    return 1;
  }

  if ((lineFd = openLine(&line)) < 0) return 1;
  modbus_t* ctx = serveLine(&line);
  if (!ctx) {
    closeLine(&line);
    return 1;
  }

  // The stop signals are blocked and read from a descriptor beside the line, so one that comes
  // while a request is being answered is taken at the next wait, never lost in libmodbus's retries.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, NULL);
  int stopFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) {
    fprintf(stderr, "modbus_sim: signalfd: %s\n", strerror(errno));
    closeLine(&line);
    return 1;
  }

  puts("ready");
  fflush(stdout);

  int status = 0;
  uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    struct pollfd waits[2] = {{stopFd, POLLIN, 0}, {lineFd, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "modbus_sim: poll: %s\n", strerror(errno));
      status = 1;
      break;
    }
    if (waits[0].revents) break;
    if (waits[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // The other end of a pty has gone: nothing more will come.
      fprintf(stderr, "modbus_sim: %s hung up\n", line.device);
      status = 1;
      break;
    }
    int size = modbus_receive(ctx, request);
    if (size > 0) {
      if (frameLog) logFrame("rx", request, (size_t)size);
      modbus_reply(ctx, request, size, map);
    } else if (size == 0) {
      // A request for another unit: start afresh (see serveLine).
      modbus_free(ctx);
      if (!(ctx = serveLine(&line))) {
        status = 1;
        break;
      }
    } else if (frameLog) {
      fprintf(frameLog, "error %s\n", modbus_strerror(errno));
      fflush(frameLog);
    }
  }

  if (ctx) modbus_free(ctx);
  closeLine(&line);
  modbus_mapping_free(map);
  close(stopFd);
  if (frameLog) fclose(frameLog);
  return status;
}
