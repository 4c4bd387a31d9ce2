// launch: runs several commands in turn, round after round, and compares their wall time, CPU
// time and peak memory, each measured by this process around posix_spawn and wait4.
//
//   launch [-r ROUNDS] [-w WARMUP] [-C DIR] [-o OUTDIR] [-k KILL_MS] [-s SUMMARY.tsv] [-f]
//          :: NAME EXPECT COMMAND [ARG...] [:: NAME EXPECT COMMAND [ARG...]]...
//
// Each round runs every contender once, in the order of bench.h's contenderAt. WARMUP rounds go
// first and are not counted. A run's
// wall time is taken from just before posix_spawn to just after wait4 returns; its CPU time
// (user + system), page faults (minor + major) and peak resident set come from the rusage that
// wait4 gives. The first
// contender is the base of the ratios: the ratio of the medians, and the median over the rounds
// of each round's own ratio (the two contenders side by side).
//
// Commands run in DIR (default: here) with standard input from /dev/null and standard output
// and error both into OUTDIR/NAME.out (default OUTDIR: DIR), the file of the last run kept. A run
// counts as failed when it does not exit with status 0 or when EXPECT (unless empty) is not in
// its output. With -k, a contender still running after KILL_MS milliseconds gets SIGTERM, and
// ending by that signal is then no failure.
//
// The peak resident set of a child is the larger of its own and that of the address space it
// left at the exec, which the kernel carries over. After posix_spawn (a vfork) that is this
// launcher's whole resident set; after fork (-f) only the pages the child got copied, this
// launcher's anonymous memory. Both are printed, so a figure at that level reads "no more".
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench.h"

extern char** environ;

struct Sample {
  int64_t wallNs;
  int64_t cpuNs;
  long maxRssKiB;
  long pageFaults;  // minor and major
};

struct Contender {
  ContenderArgs args;      // the tag: what its output must hold
  struct Sample* samples;  // one per counted round
  int failures;
};

static void die(const char* what) {
  fprintf(stderr, "launch: %s: %s\n", what, strerror(errno));
  exit(2);
}

// True when the file holds `needle`. Read after the run, once its time is taken.
static int fileHolds(const char* path, const char* needle) {
  if (needle[0] == '\0') return 1;
  FILE* file = fopen(path, "rb");
  if (!file) return 0;
  static char text[1 << 16];
  size_t size = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[size] = '\0';
  return strstr(text, needle) != NULL;
}

// Waits for `pid`, sending SIGTERM once `killMs` have passed (when > 0). SIGCHLD is blocked, so
// sigtimedwait sees the child end. Sets *killed when the signal was sent.
static int waitChild(pid_t pid, int killMs, struct rusage* usage, int* killed) {
  int status = 0;
  *killed = 0;
  if (killMs > 0) {
    sigset_t childSet;
    sigemptyset(&childSet);
    sigaddset(&childSet, SIGCHLD);
    int64_t deadline = nowNs() + (int64_t)killMs * 1000000;
    for (;;) {
      pid_t done = wait4(pid, &status, WNOHANG, usage);
      if (done == pid) return status;
      int64_t left = deadline - nowNs();
      if (left <= 0) break;
      struct timespec wait = {left / 1000000000, left % 1000000000};
      sigtimedwait(&childSet, NULL, &wait);
    }
    kill(pid, SIGTERM);
    *killed = 1;
  }
  while (wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) die("wait4");
  }
  return status;
}

// Resident set figures of this process from /proc/self/status, in KiB: VmRSS and RssAnon.
static void ownResidentSet(long* total, long* anonymous) {
  *total = *anonymous = -1;
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return;
  char text[256];
  while (fgets(text, sizeof text, status)) {
    sscanf(text, "VmRSS: %ld", total);
    sscanf(text, "RssAnon: %ld", anonymous);
  }
  fclose(status);
}

// fork and exec: the child's standard streams set up in the child.
static pid_t forkAndExec(char** argv, int out) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

static int useFork = 0;

static int runOnce(struct Contender* c, int killMs, struct Sample* sample) {
  int out = open(c->args.outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die(c->args.outPath);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  int64_t start = nowNs();
  pid_t pid;
  if (useFork) {
    pid = forkAndExec(c->args.argv, out);
  } else {
    int spawned = posix_spawnp(&pid, c->args.argv[0], &actions, &attributes, c->args.argv, environ);
    if (spawned != 0) {
      errno = spawned;
      die(c->args.argv[0]);
    }
  }
  struct rusage usage;
  int killed;
  int status = waitChild(pid, killMs, &usage, &killed);
  int64_t end = nowNs();

  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out);
  sample->wallNs = end - start;
  sample->cpuNs = timevalNs(usage.ru_utime) + timevalNs(usage.ru_stime);
  sample->maxRssKiB = usage.ru_maxrss;
  sample->pageFaults = usage.ru_minflt + usage.ru_majflt;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    fprintf(stderr, "launch: %s could not be started (status 127)\n", c->args.argv[0]);
  }
  int exitedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  int stoppedByUs = killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  return (exitedWell || stoppedByUs) && fileHolds(c->args.outPath, c->args.tag);
}

static void usage(void) {
  fprintf(stderr,
          "usage: launch [-r ROUNDS] [-w WARMUP] [-C DIR] [-o OUTDIR] [-k KILL_MS] [-s SUMMARY]\n"
          "              :: NAME EXPECT COMMAND [ARG...] [:: NAME EXPECT COMMAND [ARG...]]...\n");
  exit(2);
}

int main(int argc, char** argv) {
  const char* option[128] = {0};
  option['r'] = "100";
  option['w'] = "3";
  option['k'] = "0";
  int at = takeOptions(argc, argv, 1, "rwCoks", "f", option, usage);
  int rounds = countValue(option['r'], usage), warmup = countValue(option['w'], usage);
  int killMs = countValue(option['k'], usage);
  const char *dir = option['C'], *outDir = option['o'], *summaryPath = option['s'];
  useFork = option['f'] != NULL;
  if (rounds < 1) usage();

  // Paths are resolved before the change of directory.
  char outDirPath[4096];
  if (!realpath(outDir ? outDir : dir ? dir : ".", outDirPath)) die("output directory");
  int n;
  struct Contender* contenders =
      takeContenders(argc, argv, at, outDirPath, sizeof *contenders, &n, usage);
  for (int k = 0; k < n; ++k) {
    contenders[k].samples = calloc((size_t)rounds, sizeof *contenders[k].samples);
    if (!contenders[k].samples) die("calloc");
  }
  if (summaryPath) {
    static char summaryAbsolute[4096];
    if (summaryPath[0] != '/') {
      char here[4096];
      if (!getcwd(here, sizeof here)) die("getcwd");
      if (snprintf(summaryAbsolute, sizeof summaryAbsolute, "%s/%s", here, summaryPath) >=
          (int)sizeof summaryAbsolute) {
        usage();
      }
      summaryPath = summaryAbsolute;
    }
  }
  if (dir && chdir(dir) != 0) die(dir);
  if (killMs > 0) {
    sigset_t childSet;
    sigemptyset(&childSet);
    sigaddset(&childSet, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSet, NULL);
  }

  long residentBefore, anonymousBefore;
  ownResidentSet(&residentBefore, &anonymousBefore);
  for (int round = -warmup; round < rounds; ++round) {
    for (int turn = 0; turn < n; ++turn) {
      int k = contenderAt(round, turn, n);
      struct Sample sample;
      int ok = runOnce(&contenders[k], killMs, &sample);
      if (round < 0) continue;
      contenders[k].samples[round] = sample;
      if (!ok) ++contenders[k].failures;
    }
  }

  printf(
      "%d rounds (after %d warm-up), contenders in turn, started by %s; wall and CPU in ms, "
      "RSS in KiB (the launcher's own: %ld, anonymous %ld)\n",
      rounds, warmup, useFork ? "fork and exec" : "posix_spawn", residentBefore, anonymousBefore);
  printf("%-14s %5s %9s %9s %9s %9s %7s %8s %8s %9s %9s\n", "contender", "fail", "wall-med",
         "wall-p10", "wall-p90", "cpu-med", "faults", "rss-med", "rss-max", "x-medians",
         "x-paired");
  FILE* summary = openSummary(summaryPath,
                              "name\tfailures\trounds\twall_median_us\twall_p10_us\twall_p90_us\t"
                              "cpu_median_us\tpage_faults_median\trss_median_kib\trss_max_kib\t"
                              "ratio_of_medians\tmedian_paired_ratio",
                              "launch");
  double* values = malloc(sizeof *values * (size_t)rounds);
  double* base = malloc(sizeof *base * (size_t)rounds);
  if (!values || !base) die("malloc");
  for (int r = 0; r < rounds; ++r) base[r] = (double)contenders[0].samples[r].wallNs;
  double baseMedian = medianOf(base, rounds);
  for (int k = 0; k < n; ++k) {
    struct Contender* c = &contenders[k];
    for (int r = 0; r < rounds; ++r) values[r] = (double)c->samples[r].cpuNs;
    double cpuMedian = medianOf(values, rounds);
    long rssMax = 0;
    for (int r = 0; r < rounds; ++r) {
      values[r] = (double)c->samples[r].maxRssKiB;
      if (c->samples[r].maxRssKiB > rssMax) rssMax = c->samples[r].maxRssKiB;
    }
    double rssMedian = medianOf(values, rounds);
    for (int r = 0; r < rounds; ++r) values[r] = (double)c->samples[r].pageFaults;
    double faultsMedian = medianOf(values, rounds);
    for (int r = 0; r < rounds; ++r) values[r] = (double)c->samples[r].wallNs;
    double wallMedian = medianOf(values, rounds);
    double p10 = quantileOf(values, rounds, 0.1), p90 = quantileOf(values, rounds, 0.9);
    double paired = pairedRatio(values, base, rounds);
    double ofMedians = wallMedian / baseMedian;
    printf("%-14s %5d %9.3f %9.3f %9.3f %9.3f %7.0f %8.0f %8ld %9.3f %9.3f\n", c->args.name,
           c->failures, wallMedian / 1e6, p10 / 1e6, p90 / 1e6, cpuMedian / 1e6, faultsMedian,
           rssMedian, rssMax, ofMedians, paired);
    if (summary) {
      fprintf(summary, "%s\t%d\t%d\t%.1f\t%.1f\t%.1f\t%.1f\t%.0f\t%.0f\t%ld\t%.4f\t%.4f\n",
              c->args.name, c->failures, rounds, wallMedian / 1e3, p10 / 1e3, p90 / 1e3,
              cpuMedian / 1e3, faultsMedian, rssMedian, rssMax, ofMedians, paired);
    }
  }
  if (summary) fclose(summary);
  int failed = 0;
  for (int k = 0; k < n; ++k) {
    if (contenders[k].failures) {
      fprintf(stderr, "launch: %s failed %d of %d runs; its last output is in %s\n",
              contenders[k].args.name, contenders[k].failures, rounds, contenders[k].args.outPath);
      failed = 1;
    }
  }
  return failed;
}
