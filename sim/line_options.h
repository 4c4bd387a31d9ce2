// The options that name and frame the serial line, shared by modbus_sim and modbus_poll:
//   --device PATH [--baud 9600] [--parity N|E|O] [--data-bits 8] [--stop-bits 1] [--unit 1]
#pragma once

#include <getopt.h>
#include <modbus.h>

typedef struct {
  const char* device;  // NULL until given
  long baud, dataBits, stopBits, unit;
  char parity;
} LineOptions;

// The options' entries for a getopt_long table; their codes are 'D', 'b', 'p', 'd', 's', 'u'.
#define LINE_OPTION_ENTRIES                                                                  \
  {"device", required_argument, NULL, 'D'}, {"baud", required_argument, NULL, 'b'},          \
      {"parity", required_argument, NULL, 'p'}, {"data-bits", required_argument, NULL, 'd'}, \
      {"stop-bits", required_argument, NULL, 's'}, {                                         \
    "unit", required_argument, NULL, 'u'                                                     \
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
