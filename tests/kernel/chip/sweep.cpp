#include "sweep.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "serial/terminal_settings.h"  // the tool's one table of speed codes

static int setSpeed(int fd, speed_t code) {
  struct termios settings;
  if (tcgetattr(fd, &settings) != 0) return -1;
  cfsetispeed(&settings, code);
  cfsetospeed(&settings, code);
  return tcsetattr(fd, TCSADRAIN, &settings);
}

// The speed of the log's last "line" entry, into `text` ("" if none).
static void lastLineSpeed(const char* log, char* text, size_t size) {
  text[0] = '\0';
  FILE* file = fopen(log, "r");
  if (!file) return;
  char entry[1024];
  while (fgets(entry, sizeof entry, file)) {
    unsigned long speed;
    if (sscanf(entry, "line %lu ", &speed) == 1) snprintf(text, size, "%lu", speed);
  }
  fclose(file);
}

int sweepSpeeds(const char* device, const char* log, char* const* speeds, int count) {
  int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "usb_chip: %s: %s\n", device, strerror(errno));
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    speed_t code = speedCodeFor(strtol(speeds[i], nullptr, 10));
    if (code == B0) {
      fprintf(stderr, "usb_chip: no speed %s\n", speeds[i]);
      close(fd);
      return 1;
    }
    // Refused speeds leave the former one, as stty's would: what shows is what counts.
    (void)setSpeed(fd, B9600);
    (void)setSpeed(fd, code);
    struct termios settings;
    unsigned long shown = tcgetattr(fd, &settings) == 0 ? baudNamedBy(cfgetospeed(&settings)) : 0;
    char chip[32];
    lastLineSpeed(log, chip, sizeof chip);
    printf("%s:%lu:%s ", speeds[i], shown, chip);
  }
  printf("\n");
  close(fd);
  return 0;
}
