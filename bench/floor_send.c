// floor_send: the least a one-shot Modbus request can cost as a process, the floor that
// `mbrtu send 010300000001` is held against. It makes the same system calls on the device and
// nothing else:
//
//   floor_send DEVICE
//
// opens DEVICE (O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), keeps its settings, sets it raw at
// 9600 8N1, drops stale input, writes 01 03 00 00 00 01 84 0a (read holding register 0 of unit 1,
// CRC included), polls and reads until the 7 bytes of the answer are in (the length is known in
// advance; 5 s at most), puts the settings back, closes and prints the answer as hex. Status 0
// with the whole answer, 1 otherwise.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include "bench.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_send DEVICE\n");
    return 2;
  }
  static const unsigned char request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0a};
  enum { kAnswerSize = 7 };

  int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct termios saved;
  if (setRaw9600(fd, &saved) != 0) return 1;
  tcflush(fd, TCIFLUSH);
  if (write(fd, request, sizeof request) != (ssize_t)sizeof request) return 1;

  unsigned char answer[kAnswerSize];
  size_t got = 0;
  while (got < kAnswerSize) {
    struct pollfd ready = {fd, POLLIN, 0};
    int count = poll(&ready, 1, 5000);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ssize_t n = read(fd, answer + got, kAnswerSize - got);
    if (n > 0)
      got += (size_t)n;
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      break;
  }
  tcsetattr(fd, TCSANOW, &saved);
  close(fd);

  static const char digits[] = "0123456789abcdef";
  char text[2 * kAnswerSize + 1];
  for (size_t i = 0; i < got; ++i) {
    text[2 * i] = digits[answer[i] >> 4];
    text[2 * i + 1] = digits[answer[i] & 15];
  }
  text[2 * got] = '\n';
  if (write(STDOUT_FILENO, text, 2 * got + 1) < 0) return 1;
  return got == kAnswerSize ? 0 : 1;
}
