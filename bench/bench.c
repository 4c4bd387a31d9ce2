/*
 * Turns raw timings into nanoseconds and robust statistics, parses the shared command line and
 * prepares the serial line. The statistics work on private copies, so a caller's values stay in
 * round order and can go from one to the next. Parsing runs in two steps: takeOptions stops at the
 * first "::", and its index is where takeContenders starts. The parsers carry on after calling
 * usage(), so that callback must not return.
 */
#include "bench.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int64_t nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int64_t timevalNs(struct timeval t) {
  return (int64_t)t.tv_sec * 1000000000 + (int64_t)t.tv_usec * 1000;
}

static int compareDoubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  // Gives only the sign: a difference cut to int would make 1.2 and 1.5 equal.
  return (x > y) - (x < y);
}

// The caller frees the copy; running out of memory aborts.
static double* sortedCopy(const double* values, int n) {
  double* sorted = malloc(sizeof *sorted * (size_t)n);
  if (!sorted) abort();
  memcpy(sorted, values, sizeof *sorted * (size_t)n);
  qsort(sorted, (size_t)n, sizeof *sorted, compareDoubles);
  return sorted;
}

double medianOf(const double* values, int n) {
  double* sorted = sortedCopy(values, n);
  // Needs n of at least 1. For n = 4 this averages sorted[1] and sorted[2].
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  free(sorted);
  return median;
}

double quantileOf(const double* values, int n, double q) {
  double* sorted = sortedCopy(values, n);
  // Adding 0.5 before the cut rounds to the nearest index: n = 100 and q = 0.9 give 89.6, so
  // sorted[89].
  double value = sorted[(int)(q * (n - 1) + 0.5)];
  free(sorted);
  return value;
}

double pairedRatio(const double* values, const double* base, int n) {
  double* ratios = malloc(sizeof *ratios * (size_t)n);
  if (!ratios) abort();
  for (int r = 0; r < n; ++r) ratios[r] = values[r] / base[r];
  double median = medianOf(ratios, n);
  free(ratios);
  return median;
}

int contenderAt(int round, int turn, int n) {
  int first = (round < 0 ? -round : round) % n;
  // Adding n keeps the descending case from going negative: with n = 3, round 1 runs 1, 0, 2.
  return (round % 2 != 0 ? first - turn + n : first + turn) % n;
}

int takeOptions(int argc, char** argv, int first, const char* valued, const char* flags,
                const char* values[128], void (*usage)(void)) {
  int i = first;
  for (; i < argc && strcmp(argv[i], "::") != 0; ++i) {
    const char* option = argv[i];
    if (option[0] != '-' || !option[1] || option[2]) usage();
    if (strchr(flags, option[1])) {
      values[(unsigned char)option[1]] = "";
    } else if (strchr(valued, option[1]) && i + 1 < argc) {
      values[(unsigned char)option[1]] = argv[++i];
    } else {
      usage();
    }
  }
  return i;
}

int countValue(const char* text, void (*usage)(void)) {
  char* end;
  // strtol reports overflow only through errno, so an older error must be cleared first.
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno || end == text || *end || value < 0 || value > INT_MAX) usage();
  return (int)value;
}

void* takeContenders(int argc, char** argv, int at, const char* outDir, size_t size, int* n,
                     void (*usage)(void)) {
  *n = 0;
  for (int i = at; i < argc; ++i) *n += strcmp(argv[i], "::") == 0;
  if (*n == 0) usage();
  // Exactly as many as there are: the launcher's own memory shows in the peaks of its children.
  char* contenders = calloc((size_t)*n, size);
  if (!contenders) abort();
  for (int k = 0; at < argc; ++k) {  // argv[at] is "::"
    if (at + 3 >= argc) usage();
    ContenderArgs* c = (ContenderArgs*)(contenders + size * (size_t)k);
    c->name = argv[at + 1];
    c->tag = argv[at + 2];
    c->argv = &argv[at + 3];
    int end = at + 3;
    while (end < argc && strcmp(argv[end], "::") != 0) ++end;
    c->argc = end - (at + 3);
    // Ends this contender's argv in place. The slot still serves as the next start, since only the
    // entries after it are read.
    if (end < argc) argv[end] = NULL;
    at = end;
    int length = snprintf(c->outPath, sizeof c->outPath, "%s/%s.out", outDir, c->name);
    // snprintf returns the full length wanted, so a length of the buffer's size or more means a
    // cut path.
    if (length < 0 || length >= (int)sizeof c->outPath) usage();
  }
  return contenders;
}

FILE* openSummary(const char* path, const char* header, const char* program) {
  if (!path) return NULL;
  FILE* summary = fopen(path, "w");
  if (!summary) {
    fprintf(stderr, "%s: %s: %s\n", program, path, strerror(errno));
    exit(2);
  }
  fprintf(summary, "%s\n", header);
  return summary;
}

int setRaw9600(int fd, struct termios* saved) {
  struct termios raw;
  if (tcgetattr(fd, &raw) != 0) return -1;
  // Copied before cfmakeraw changes the settings, so the caller can restore them.
  if (saved) *saved = raw;
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  cfsetspeed(&raw, B9600);
  return tcsetattr(fd, TCSANOW, &raw);
}
