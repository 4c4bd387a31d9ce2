// floor_read: the least a line monitor can do per batch, the floor that `mbrtu read` is held
// against:
//
//   floor_read DEVICE
//
// opens DEVICE, sets it raw at 9600 8N1, then forever: select (5 s at most), one read of at most
// 1024 bytes, the bytes as hex in a line "Rx: <hex>", and one write of that line to standard
// error. Ends on end of input or an error.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/select.h>
#include <unistd.h>

#include "bench.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_read DEVICE\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  if (setRaw9600(fd, NULL) != 0) return 1;

  static const char digits[] = "0123456789abcdef";
  static const char prefix[] = "Rx: ";
  unsigned char buffer[1024];
  char line[sizeof prefix + 2 * sizeof buffer + 1];
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval wait = {5, 0};
    int count = select(fd + 1, &readable, NULL, NULL, &wait);
    if (count < 0 && errno != EINTR) return 1;
    ssize_t got = 0;
    if (count > 0) {
      got = read(fd, buffer, sizeof buffer);
      if (got == 0) return 0;
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return 1;
      }
    }
    size_t length = sizeof prefix - 1;
    for (size_t i = 0; i < sizeof prefix - 1; ++i) line[i] = prefix[i];
    for (ssize_t i = 0; i < got; ++i) {
      line[length++] = digits[buffer[i] >> 4];
      line[length++] = digits[buffer[i] & 15];
    }
    line[length++] = '\n';
    if (write(STDERR_FILENO, line, length) != (ssize_t)length) return 1;
  }
}
