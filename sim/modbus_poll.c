// modbus_poll: a libmodbus RTU client that polls a device on a serial line with a mix of requests,
// to put real client traffic on a line for the tests to watch.
//
//   modbus_poll --device PATH [--baud 9600] [--parity N|E|O] [--data-bits 8] [--stop-bits 1]
//               [--unit 1] [--rounds 45]
//
// Round r sends request r % 9 of this cycle, one after the other, each once its answer is in:
//   read coils 0..12, read discrete inputs 0..6, read holding registers 0..3, read input
//   registers 0..2, write single coil r % 20, write single register r % 10, write coils 30..40,
//   write registers 40..42, read holding register 200 (an exception answer from a device with
//   fewer registers: illegal data address).
// The values written change with r. Every answer is waited for up to 2 seconds.
//
// Prints "done ROUNDS" on standard output at the end. Status 0 when every round got the answer
// it wanted, 1 when one did not (each such round is named on standard error) or the line could
// not be opened, 2 for bad arguments.
#include <errno.h>
#include <getopt.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "line_options.h"

static void usage(void) {
  fputs(
      "usage: modbus_poll --device PATH [--baud 9600] [--parity N|E|O] [--data-bits 8]\n"
      "                   [--stop-bits 1] [--unit 1] [--rounds 45]\n",
      stderr);
  exit(2);
}

// One request of the cycle; 1 when its answer was the one wanted.
static int pollOnce(modbus_t* ctx, long round) {
  uint8_t bits[16];
  uint16_t registers[8];
  switch (round % 9) {
    case 0:
      return modbus_read_bits(ctx, 0, 13, bits) == 13;
    case 1:
      return modbus_read_input_bits(ctx, 0, 7, bits) == 7;
    case 2:
      return modbus_read_registers(ctx, 0, 4, registers) == 4;
    case 3:
      return modbus_read_input_registers(ctx, 0, 3, registers) == 3;
    case 4:
      return modbus_write_bit(ctx, (int)(round % 20), (int)(round / 9 % 2)) == 1;
    case 5:
      return modbus_write_register(ctx, (int)(round % 10), (uint16_t)(round * 257)) == 1;
    case 6:
      for (int i = 0; i < 11; ++i) bits[i] = (uint8_t)((round >> (i % 5)) & 1);
      return modbus_write_bits(ctx, 30, 11, bits) == 11;
    case 7:
      for (int i = 0; i < 3; ++i) registers[i] = (uint16_t)(round * 1000 + i);
      return modbus_write_registers(ctx, 40, 3, registers) == 3;
    default:
      return modbus_read_registers(ctx, 200, 1, registers) == -1 && errno == EMBXILADD;
  }
}

int main(int argc, char** argv) {
  LineOptions line = defaultLineOptions();
  long rounds = 45;

  static const struct option options[] = {
      LINE_OPTION_ENTRIES,
      {"rounds", required_argument, NULL, 'r'},
      {NULL, 0, NULL, 0},
  };
  int option;
  while ((option = getopt_long(argc, argv, "", options, NULL)) != -1) {
    if (takeLineOption(&line, option, optarg, "modbus_poll", usage)) continue;
    switch (option) {
      case 'r':
        rounds = numberOption("modbus_poll", "rounds", optarg, 1, 1000000, usage);
        break;
      default:
        usage();
    }
  }
  if (!line.device || optind != argc) usage();

  modbus_t* ctx = openRtuLine(&line, "modbus_poll");
  if (!ctx) return 1;
  modbus_set_response_timeout(ctx, 2, 0);

  int status = 0;
  for (long round = 0; round < rounds; ++round) {
    if (!pollOnce(ctx, round)) {
      fprintf(stderr, "modbus_poll: round %ld (request %ld of the cycle): %s\n", round, round % 9,
              modbus_strerror(errno));
      status = 1;
    }
  }
  printf("done %ld\n", rounds);
  modbus_close(ctx);
  modbus_free(ctx);
  return status;
}
