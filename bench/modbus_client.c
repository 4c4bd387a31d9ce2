// modbus_client: a bare libmodbus master that reads holding register 0 of unit 1 once, at
// 9600 8N1, and prints its value; the plain libmodbus way of doing what `mbrtu send 010300000001`
// does.
//
//   modbus_client DEVICE
#include <errno.h>
#include <modbus.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: modbus_client DEVICE\n");
    return 2;
  }
  modbus_t* context = modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
  if (!context) {
    fprintf(stderr, "modbus_new_rtu: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(context, 1);
  if (modbus_connect(context) != 0) {
    fprintf(stderr, "modbus_connect: %s\n", modbus_strerror(errno));
    modbus_free(context);
    return 1;
  }
  uint16_t value;
  int read = modbus_read_registers(context, 0, 1, &value);
  if (read != 1) fprintf(stderr, "modbus_read_registers: %s\n", modbus_strerror(errno));
  modbus_close(context);
  modbus_free(context);
  if (read != 1) return 1;
  printf("%u\n", value);
  return 0;
}
