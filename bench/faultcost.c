// faultcost: what one page fault costs on this machine, for reading the launchers' fault counts:
// the time per first touch of a fresh anonymous page (the kernel's fault path and the zeroing of
// the page), the median of 21 runs of 1000 pages each.
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/mman.h>

#include "bench.h"

int main(void) {
  enum { kPages = 1000, kRuns = 21 };
  double perFault[kRuns];
  for (int run = 0; run < kRuns; ++run) {
    char* pages = mmap(NULL, (size_t)kPages * 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return 1;
    madvise(pages, (size_t)kPages * 4096, MADV_NOHUGEPAGE);  // one fault per 4 KiB page
    int64_t start = nowNs();
    for (size_t i = 0; i < kPages; ++i) ((volatile char*)pages)[i * 4096] = 1;
    perFault[run] = (double)(nowNs() - start) / 1e3 / kPages;
    munmap(pages, (size_t)kPages * 4096);
  }
  printf("%.2f\n", medianOf(perFault, kRuns));
  return 0;
}
