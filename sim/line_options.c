/*
 * Gathers a serial line's settings from command-line options and opens the line through libmodbus.
 * A caller starts from the defaults, passes each getopt_long result through takeLineOption, then
 * opens the line. The device has no default, so the caller must check that one was given.
 */
#include "line_options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

LineOptions defaultLineOptions(void) {
  /* By position, in the struct's order: the two 1s are stop bits, then unit. */
  LineOptions line = {NULL, 9600, 8, 1, 1, 'N'};
  return line;
}

long numberOption(const char* program, const char* name, const char* text, long low, long high,
                  void (*usage)(void)) {
  char* end;
  /* strtol reports overflow only through errno and leaves it alone on success, so an old error
     would reject a good number. */
  errno = 0;
  long value = strtol(text, &end, 10);
  /* An empty text leaves end at its start; "9600x" leaves it at the x. */
  if (errno || end == text || *end || value < low || value > high) {
    fprintf(stderr, "%s: --%s %s: want a number from %ld to %ld\n", program, name, text, low, high);
    usage();
  }
  return value;
}

int takeLineOption(LineOptions* line, int option, const char* value, const char* program,
                   void (*usage)(void)) {
  switch (option) {
    case 'D':
      line->device = value;
      return 1;
    case 'b':
      line->baud = numberOption(program, "baud", value, 1, 4000000, usage);
      return 1;
    case 'p':
      /* The length is tested first because strchr also finds the terminating zero, so an empty
         value would pass. */
      if (strlen(value) != 1 || !strchr("NEO", value[0])) usage();
      line->parity = value[0];
      return 1;
    case 'd':
      line->dataBits = numberOption(program, "data-bits", value, 5, 8, usage);
      return 1;
    case 's':
      line->stopBits = numberOption(program, "stop-bits", value, 1, 2, usage);
      return 1;
    case 'u':
      line->unit = numberOption(program, "unit", value, 1, 247, usage);
      return 1;
    default:
      return 0;
  }
}

modbus_t* openRtuLine(const LineOptions* line, const char* program) {
  modbus_t* ctx = modbus_new_rtu(line->device, (int)line->baud, line->parity, (int)line->dataBits,
                                 (int)line->stopBits);
  /* Each step runs only if the one before succeeded, so errno still belongs to the one that
     failed; it is printed before modbus_free can change it. */
  if (!ctx || modbus_set_slave(ctx, (int)line->unit) != 0 || modbus_connect(ctx) != 0) {
    fprintf(stderr, "%s: %s: %s\n", program, line->device, modbus_strerror(errno));
    if (ctx) modbus_free(ctx);
    return NULL;
  }
  return ctx;
}
