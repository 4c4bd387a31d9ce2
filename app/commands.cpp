#include "app/commands.h"

#include "app/log.h"

std::string getModbusData(const std::string&) { fatal("send: the serial line is not built yet"); }

void readData() { fatal("read: the serial line is not built yet"); }
