// Prints the tool's table of driver facts (serial/driver_facts.h) as JSON, built from the same
// sources as the tool, so that the checks of the pages and the kernel stage read the table itself:
// [{"driver": "ftdi_sio", "wire": true, "low_latency": true,
//   "hidden": [{"asked": 2500000, "runs": 2400000, "releases": [1536, 4096]}]}]
// (releases: the chips' bcdDevice the row holds for; none for every chip)
#include <cstdio>

#include "serial/driver_facts.h"

int main() {
  std::printf("[");
  const char* between = "";
  for (const DriverFacts& facts : knownDrivers()) {
    std::printf("%s\n {\"driver\": \"%.*s\", \"wire\": %s, \"low_latency\": %s, \"hidden\": [",
                between, static_cast<int>(facts.name.size()), facts.name.data(),
                facts.hasWire ? "true" : "false",
                facts.lowLatencyShortensDelivery ? "true" : "false");
    const char* comma = "";
    for (const HiddenBaud& hidden : facts.hiddenBauds) {
      std::printf("%s{\"asked\": %u, \"runs\": %u, \"releases\": [", comma,
                  static_cast<unsigned>(hidden.asked), static_cast<unsigned>(hidden.runs));
      const char* next = "";
      for (uint16_t release : hidden.releases) {
        std::printf("%s%u", next, static_cast<unsigned>(release));
        next = ", ";
      }
      std::printf("]}");
      comma = ", ";
    }
    std::printf("]}");
    between = ",";
  }
  std::printf("\n]\n");
  return 0;
}
