/*
 * Sets each requested bit rate on one open serial port and prints the rate asked, the one termios
 * reports back and the last one in the chip's log. codeOf and rateOf translate between bit/s and
 * termios codes through one table, and the log is read again for each speed. An unlisted rate ends
 * the sweep.
 */
#define _GNU_SOURCE
#include "sweep.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static const struct {
  speed_t code;
  unsigned long rate;
} kRates[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},         {B200, 200},         {B300, 300},         {B600, 600},
    {B1200, 1200},       {B1800, 1800},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
    {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

static int codeOf(unsigned long rate, speed_t* code) {
  for (size_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
    if (kRates[i].rate == rate) {
      *code = kRates[i].code;
      return 1;
    }
  }
  return 0;
}

// Gives 0 for a code outside the table, which the sweep then prints as the shown speed.
static unsigned long rateOf(speed_t code) {
  for (size_t i = 0; i < sizeof kRates / sizeof kRates[0]; ++i) {
    if (kRates[i].code == code) return kRates[i].rate;
  }
  return 0;
}

static int setSpeed(int fd, speed_t code) {
  struct termios settings;
  if (tcgetattr(fd, &settings) != 0) return -1;
  cfsetispeed(&settings, code);
  cfsetospeed(&settings, code);
  // TCSADRAIN lets output already written go out at the old speed first.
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
    speed_t code;
    // Text without a leading number parses to 0, which no table row has, so it is refused too.
    if (!codeOf(strtoul(speeds[i], NULL, 10), &code)) {
      fprintf(stderr, "usb_chip: no speed %s\n", speeds[i]);
      close(fd);
      return 1;
    }
    // Refused speeds leave the former one, as stty's would: what shows is what counts.
    (void)setSpeed(fd, B9600);
    (void)setSpeed(fd, code);
    struct termios settings;
    // Read back because tcsetattr can succeed when only some of the changes were made.
    unsigned long shown = tcgetattr(fd, &settings) == 0 ? rateOf(cfgetospeed(&settings)) : 0;
    char chip[32];
    lastLineSpeed(log, chip, sizeof chip);
    printf("%s:%lu:%s ", speeds[i], shown, chip);
  }
  printf("\n");
  close(fd);
  return 0;
}
