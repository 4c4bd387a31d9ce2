// What the bench programs share: the monotonic clock, medians and ratios; the command line of the
// two that compare contenders (launch, ptybench): options, then contenders parted by "::"; and a
// line set raw at 9600 8N1.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <termios.h>

int64_t nowNs(void);  // CLOCK_MONOTONIC
int64_t timevalNs(struct timeval t);

// The median of n values (the mean of the middle two for even n); `values` is left as it was.
double medianOf(const double* values, int n);
// The q-quantile (0..1) of n values by the nearest rank.
double quantileOf(const double* values, int n, double q);
// The median over the rounds of value[r] / base[r]: two contenders compared side by side.
double pairedRatio(const double* values, const double* base, int n);

// Which of n contenders runs `turn` (0 .. n-1) of round `round` (negative in the warm-up): round r
// starts with contender |r| mod n and goes on in ascending order in even rounds and descending in
// odd ones, so that no contender always follows the same one.
int contenderAt(int round, int turn, int n);

// The options from argv[first] up to the first "::": "-X VALUE" for each letter X of `valued`,
// "-X" alone for each of `flags`. values[X] gets VALUE, or "" for a flag; letters not given keep
// what they held. Anything else, or a value missing, ends in usage(). Gives the index of the
// first "::" (argc when there is none).
int takeOptions(int argc, char** argv, int first, const char* valued, const char* flags,
                const char* values[128], void (*usage)(void));
// A whole number from 0 to INT_MAX, or usage().
int countValue(const char* text, void (*usage)(void));

// One contender: "NAME TAG COMMAND [ARG...]", TAG being what the program checks its runs by.
typedef struct {
  const char* name;
  const char* tag;
  char** argv;  // NULL-terminated in place: the next "::" is overwritten
  int argc;
  char outPath[4096];  // OUTDIR/NAME.out, where its runs' output goes
} ContenderArgs;

// The contenders from argv[at] (a "::") on, as a zeroed array of *n structs of `size` bytes, a
// program's own, each with its ContenderArgs as first member. None, one without a command, or a
// path too long end in usage().
void* takeContenders(int argc, char** argv, int at, const char* outDir, size_t size, int* n,
                     void (*usage)(void));

// The summary table (TSV) at `path`, opened with its header line (the column names, parted by
// tabs) written; NULL when `path` is NULL. One that cannot be made ends the process with status 2,
// named under `program`.
FILE* openSummary(const char* path, const char* header, const char* program);

// The terminal raw at 9600 8N1: receiver on, modem lines ignored, reads returning at once (MIN 0,
// TIME 0). `saved`, unless NULL, gets the former settings. 0, or -1 with errno set.
int setRaw9600(int fd, struct termios* saved);
