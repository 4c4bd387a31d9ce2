// Small helpers shared by the bench programs: the monotonic clock, medians and a summary table.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

static inline int64_t nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static inline int64_t timevalNs(struct timeval t) {
  return (int64_t)t.tv_sec * 1000000000 + (int64_t)t.tv_usec * 1000;
}

static inline int compareDoubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

// The median of n values (the mean of the middle two for even n); `values` is left as it was.
static inline double medianOf(const double* values, int n) {
  double* sorted = malloc(sizeof *sorted * (size_t)n);
  if (!sorted) abort();
  memcpy(sorted, values, sizeof *sorted * (size_t)n);
  qsort(sorted, (size_t)n, sizeof *sorted, compareDoubles);
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  free(sorted);
  return median;
}

// The q-quantile (0..1) of n values by the nearest rank.
static inline double quantileOf(const double* values, int n, double q) {
  double* sorted = malloc(sizeof *sorted * (size_t)n);
  if (!sorted) abort();
  memcpy(sorted, values, sizeof *sorted * (size_t)n);
  qsort(sorted, (size_t)n, sizeof *sorted, compareDoubles);
  double value = sorted[(int)(q * (n - 1) + 0.5)];
  free(sorted);
  return value;
}

// The median over the rounds of value[r] / base[r]: two contenders compared side by side.
static inline double pairedRatio(const double* values, const double* base, int n) {
  double* ratios = malloc(sizeof *ratios * (size_t)n);
  if (!ratios) abort();
  for (int r = 0; r < n; ++r) ratios[r] = values[r] / base[r];
  double median = medianOf(ratios, n);
  free(ratios);
  return median;
}
