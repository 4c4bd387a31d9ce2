// Prints the tool's table of driver facts (serial/driver_facts.h) as JSON, built from the same
// sources as the tool, so that the checks of the pages and the kernel stage read the table itself:
// [{"driver": "ch341-uart", "wire": true, "low_latency": false, "hidden": {"1152000": 1200000}}]
#include <cstdio>

#include "serial/driver_facts.h"

int main() {
  std::printf("[");
  const char* between = "";
  for (const DriverFacts& facts : knownDrivers()) {
    std::printf("%s\n {\"driver\": \"%.*s\", \"wire\": %s, \"low_latency\": %s, \"hidden\": {",
                between, static_cast<int>(facts.name.size()), facts.name.data(),
                facts.hasWire ? "true" : "false",
                facts.lowLatencyShortensDelivery ? "true" : "false");
    const char* comma = "";
    for (const HiddenBaud& hidden : facts.hiddenBauds) {
      std::printf("%s\"%u\": %u", comma, static_cast<unsigned>(hidden.asked),
                  static_cast<unsigned>(hidden.runs));
      comma = ", ";
    }
    std::printf("}}");
    between = ",";
  }
  std::printf("\n]\n");
  return 0;
}
