// The options that name and frame the serial line, shared by modbus_sim and modbus_poll:
//   --device PATH [--baud 9600] [--parity N|E|O] [--data-bits 8] [--stop-bits 1] [--unit 1]
// and, for modbus_sim alone, --pty PATH in place of --device: a line of its own (see openOwnPty).
#pragma once

#include <getopt.h>
#include <modbus.h>

typedef struct {
  const char* device;  // NULL until given
  int ownPty;          // with --pty: `device` is where to link the line's free end
  long baud, dataBits, stopBits, unit;
  char parity;
} LineOptions;

// The options' entries for a getopt_long table; their codes are 'D', 'b', 'p', 'd', 's', 'u', 'P'.
#define LINE_OPTION_ENTRIES                                                                  \
  {"device", required_argument, NULL, 'D'}, {"baud", required_argument, NULL, 'b'},          \
      {"parity", required_argument, NULL, 'p'}, {"data-bits", required_argument, NULL, 'd'}, \
      {"stop-bits", required_argument, NULL, 's'}, {"unit", required_argument, NULL, 'u'}, { \
    "pty", required_argument, NULL, 'P'                                                      \
  }

// No device, 9600 bit/s, 8N1, unit 1.
LineOptions defaultLineOptions(void);

// Takes one result of getopt_long: 1 when it was a line option and is stored, 0 for another. A
// bad value is told on standard error under `program`'s name, then `usage` ends the process.
int takeLineOption(LineOptions* line, int option, const char* value, const char* program,
                   void (*usage)(void));

// A decimal whole number within [low, high]; anything else is told as above and ends in `usage`.
long numberOption(const char* program, const char* name, const char* text, long low, long high,
                  void (*usage)(void));

// The line opened as a libmodbus RTU context for the unit; NULL, with a message, when it cannot.
modbus_t* openRtuLine(const LineOptions* line, const char* program);

// A new pseudo-terminal pair whose slave, set raw, is linked at `link` for another program to
// open as its serial port; the master is the line's own end. The slave stays open in `slave` too,
// so that the line lives on while its user comes and goes. The master's descriptor, or -1 with a
// message (nothing left behind) when it cannot be made. `link` must not exist yet.
int openOwnPty(const char* link, int* slave, const char* program);
