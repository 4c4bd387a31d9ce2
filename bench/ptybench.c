// ptybench: runs line monitors on a fresh pseudo-terminal each and measures them from the line's
// far end (the pty master).
//
//   ptybench flood [-r ROUNDS] [-w WARMUP] [-m MIB] [-o OUTDIR] [-s SUMMARY]
//                  :: NAME CHECK COMMAND [ARG...] [:: NAME CHECK COMMAND [ARG...]]...
//   ptybench idle [-d SECONDS] [-o OUTDIR] [-s SUMMARY] :: NAME CHECK COMMAND [ARG...]
//
// For every run: a new pty, set raw (no echo) from this side; ./config.json written with the
// pty's path as Address (for mbrtu), and @PTY@ in the arguments replaced by that path. The
// contender runs with standard output and error both into OUTDIR/NAME.out (default OUTDIR: the
// current directory), started by fork and exec while this process is still small: the kernel
// carries the old address space's peak resident set over into the child's.
//
// flood: once the contender holds the pty open (seen in /proc), MIB MiB of pseudo-random bytes
// (the same in every run) are written into the master in 64 KiB writes, each returning as soon as
// the line has room: as fast as the contender takes them. The throughput is the bytes over the
// time from the first write to the end of the last (what is then still in the pty's buffers,
// some 70 KB at most, is left out of the time). Once the line's input queue has stayed empty and
// the output file has stopped growing, the contender gets SIGTERM; its CPU time (user + system)
// and peak resident set come from wait4. CHECK "rx": the hex of the contender's "Rx: " lines,
// joined, must be the bytes written; "-": no check. A contender that ends during the flood, or
// takes no byte for 10 s, fails the run and is killed (a timer ticks once a second during the
// writes to notice it; the writes themselves stay the same blocking writes). Rounds run the
// contenders in turn, in the order of bench.h's contenderAt; the first contender is the base of
// the ratios.
//
// Every contender runs in a process group of its own, which is killed when this program ends
// early (an error, SIGINT, SIGTERM or SIGHUP), so that nothing it started is left running.
//
// idle: nobody writes. One second after the contender holds the pty open, its voluntary and
// involuntary context switches are read from /proc/PID/status, and again SECONDS later (default
// 60); each voluntary switch is one sleep, so one wake-up. The process counted is the one that
// holds the pty (the contender, or its child when the contender is a wrapper such as strace).
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench.h"

enum { kChunk = 64 * 1024, kStallSeconds = 10 };

struct Contender {
  ContenderArgs args;  // the tag: "rx" when its output must be the input as Rx lines
  int checkRx;
  double* mbPerS;
  double* cpuMsPerMb;
  double* rssKiB;
  int failures;
};

struct Line {
  int master;
  int slave;
  char path[128];
};

// The running contender, also the id of its process group; 0 when none runs.
static volatile sig_atomic_t childPid;

// Kills the contender's process group (a wrapper such as strace and what it traces as well).
static void killChild(void) {
  pid_t pid = childPid;
  if (pid > 0) kill(-pid, SIGKILL);
}

static void onEndSignal(int signal) {
  killChild();
  struct sigaction action = {.sa_handler = SIG_DFL};
  sigaction(signal, &action, NULL);
  raise(signal);
}

static const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Every way out of this program kills a contender still running: exit() through atexit, the
// usual ending signals through onEndSignal.
static void killChildAtEnd(void) {
  atexit(killChild);
  struct sigaction action = {.sa_handler = onEndSignal};
  sigfillset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
    sigaction(kEndSignals[i], &action, NULL);
  }
}

static void die(const char* what) {
  fprintf(stderr, "ptybench: %s: %s\n", what, strerror(errno));
  exit(2);
}

static void sleepMs(int ms) {
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

static void openLine(struct Line* line) {
  line->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line->master < 0 || grantpt(line->master) != 0 || unlockpt(line->master) != 0) die("pty");
  if (ptsname_r(line->master, line->path, sizeof line->path) != 0) die("ptsname");
  line->slave = open(line->path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (line->slave < 0) die(line->path);
  if (setRaw9600(line->slave, NULL) != 0) die("raw line");

  FILE* config = fopen("config.json", "w");
  if (!config) die("config.json");
  fprintf(config,
          "{\"GateWay\":\"bench\",\"Address\":\"%s\",\"BaudRate\":9600,\"DataBits\":8,"
          "\"StopBits\":1,\"Parity\":\"N\"}\n",
          line->path);
  fclose(config);
}

static void closeLine(struct Line* line) {
  close(line->slave);
  close(line->master);
}

// Starts the contender with @PTY@ replaced; its output goes to its file, truncated.
static pid_t start(struct Contender* c, const struct Line* line) {
  char** argv = calloc((size_t)c->args.argc + 1, sizeof *argv);
  if (!argv) die("calloc");
  for (int i = 0; i < c->args.argc; ++i) {
    argv[i] = strcmp(c->args.argv[i], "@PTY@") == 0 ? (char*)line->path : c->args.argv[i];
  }
  int out = open(c->args.outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die(c->args.outPath);
  // The ending signals wait until childPid is set, so that none leaves the child behind.
  sigset_t endSignals, before;
  sigemptyset(&endSignals);
  for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
    sigaddset(&endSignals, kEndSignals[i]);
  }
  sigprocmask(SIG_BLOCK, &endSignals, &before);
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    setpgid(0, 0);
    // Ignored or caught here, but not to be inherited (a background job of a script starts with
    // SIGINT ignored).
    signal(SIGPIPE, SIG_DFL);
    for (size_t i = 0; i < sizeof kEndSignals / sizeof kEndSignals[0]; ++i) {
      signal(kEndSignals[i], SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &before, NULL);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execvp(argv[0], argv);
    fprintf(stderr, "ptybench: %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);  // also here: the group must exist before the child can be killed by it
  childPid = pid;
  sigprocmask(SIG_SETMASK, &before, NULL);
  close(out);
  free(argv);
  return pid;
}

// True when `pid` holds `path` open and is no longer this program (a child between fork and exec
// still has the line's descriptors).
static int holdsPath(pid_t pid, const char* path) {
  static char self[4096];
  if (!self[0] && readlink("/proc/self/exe", self, sizeof self - 1) < 0) die("/proc/self/exe");
  char exePath[64], exe[4096];
  snprintf(exePath, sizeof exePath, "/proc/%d/exe", (int)pid);
  ssize_t exeSize = readlink(exePath, exe, sizeof exe - 1);
  if (exeSize < 0) return 0;
  exe[exeSize] = '\0';
  if (strcmp(exe, self) == 0) return 0;
  char dirPath[64];
  snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", (int)pid);
  DIR* dir = opendir(dirPath);
  if (!dir) return 0;
  int found = 0;
  struct dirent* entry;
  while (!found && (entry = readdir(dir)) != NULL) {
    char linkPath[384], target[256];
    snprintf(linkPath, sizeof linkPath, "%s/%s", dirPath, entry->d_name);
    ssize_t size = readlink(linkPath, target, sizeof target - 1);
    if (size <= 0) continue;
    target[size] = '\0';
    found = strcmp(target, path) == 0;
  }
  closedir(dir);
  return found;
}

// The process among `pid` and its descendants (three levels) that holds `path` open, or 0.
static pid_t holderOf(pid_t pid, const char* path, int depth) {
  if (holdsPath(pid, path)) return pid;
  if (depth == 0) return 0;
  char childrenPath[64];
  snprintf(childrenPath, sizeof childrenPath, "/proc/%d/task/%d/children", (int)pid, (int)pid);
  FILE* children = fopen(childrenPath, "r");
  if (!children) return 0;
  int child;
  pid_t found = 0;
  while (!found && fscanf(children, "%d", &child) == 1) found = holderOf(child, path, depth - 1);
  fclose(children);
  return found;
}

// Waits (10 s at most) until the contender or one of its children holds the pty open.
static pid_t waitForHolder(pid_t pid, const char* path, const char* name) {
  for (int i = 0; i < 2000; ++i) {
    pid_t holder = holderOf(pid, path, 3);
    if (holder) return holder;
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      fprintf(stderr, "ptybench: %s ended before it opened the line\n", name);
      exit(1);
    }
    sleepMs(5);
  }
  fprintf(stderr, "ptybench: %s did not open the line within 10 s\n", name);
  exit(1);
}

// Ends the run: SIGTERM to the process that holds the line (a wrapper such as strace then ends
// with it and reports), then waits for the contender.
static void stop(pid_t pid, pid_t holder, struct rusage* usage) {
  kill(holder, SIGTERM);
  int status;
  while (wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) die("wait4");
  }
  childPid = 0;
}

// Ends a failed run at once: SIGKILL to the contender's whole group, then waits for it.
static void killAndReap(pid_t pid, struct rusage* usage) {
  kill(-pid, SIGKILL);
  int status;
  while (wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) die("wait4");
  }
  childPid = 0;
}

// Set once a second by the timer that runs during the flood writes.
static volatile sig_atomic_t tick;

static void onTick(int signal) {
  (void)signal;
  tick = 1;
}

// The flood timer: SIGALRM every second, interrupting a blocked write (no SA_RESTART), or off.
static void floodTimer(int on) {
  struct itimerval timer = {{on, 0}, {on, 0}};
  if (setitimer(ITIMER_REAL, &timer, NULL) != 0) die("setitimer");
}

// True when the contender has ended (left unreaped, for wait4 to give its usage).
static int hasEnded(pid_t pid) {
  siginfo_t info = {0};
  return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

static uint8_t* floodBytes(size_t size) {
  uint8_t* data = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) die("mmap");
  uint64_t state = 0x9e3779b97f4a7c15u;  // xorshift64: the same bytes every run
  for (size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    memcpy(data + i, &state, size - i < 8 ? size - i : 8);
  }
  return data;
}

static off_t fileSize(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 ? info.st_size : -1;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many leading bytes of `data` the "Rx: " lines of the file give, in order; -1 when they
// give a different byte, or more bytes than `size`.
static long long rxBytesMatching(const char* path, const uint8_t* data, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0) die(path);
  if (info.st_size == 0) {
    close(fd);
    return 0;
  }
  const char* text = mmap(NULL, (size_t)info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (text == MAP_FAILED) die("mmap");
  const char* end = text + info.st_size;
  size_t matched = 0;
  long long result = 0;
  for (const char* line = text; line < end && result >= 0;) {
    const char* lineEnd = memchr(line, '\n', (size_t)(end - line));
    if (!lineEnd) break;  // a line still being written
    const char* rx = memmem(line, (size_t)(lineEnd - line), "Rx: ", 4);
    if (rx) {
      for (const char* p = rx + 4; p + 1 < lineEnd; p += 2) {
        int high = hexValue(p[0]), low = hexValue(p[1]);
        if (high < 0 || low < 0 || matched == size || data[matched] != (high << 4 | low)) {
          result = -1;
          break;
        }
        ++matched;
      }
    }
    line = lineEnd + 1;
  }
  munmap((void*)text, (size_t)info.st_size);
  return result < 0 ? -1 : (long long)matched;
}

// One flood run; false when the contender's log is not the input.
static int floodOnce(struct Contender* c, size_t size, double* mbPerS, double* cpuMsPerMb,
                     double* rssKiB) {
  struct Line line;
  openLine(&line);
  pid_t pid = start(c, &line);
  pid_t holder = waitForHolder(pid, line.path, c->args.name);
  sleepMs(100);  // its settings applied and its first wait begun
  uint8_t* data = floodBytes(size);

  // A blocked write returns at each tick, with what it wrote so far or EINTR; the contender has
  // stalled once no byte went through for kStallSeconds ticks in a row.
  size_t written = 0, writtenAtTick = 0;
  int stalledTicks = 0, ended = 0;
  tick = 0;
  floodTimer(1);
  int64_t begin = nowNs();
  while (written < size) {
    size_t chunk = size - written < kChunk ? size - written : kChunk;
    ssize_t n = write(line.master, data + written, chunk);
    if (n < 0 && errno != EINTR) die("write to the pty");
    if (n > 0) written += (size_t)n;
    if (tick) {
      tick = 0;
      stalledTicks = written == writtenAtTick ? stalledTicks + 1 : 0;
      writtenAtTick = written;
      ended = hasEnded(pid);
      if (ended || stalledTicks >= kStallSeconds) break;
    }
  }
  int64_t end = nowNs();
  floodTimer(0);
  if (written < size) {
    if (ended) {
      fprintf(stderr, "ptybench: %s ended after taking %zu of %zu bytes; the run fails\n",
              c->args.name, written, size);
    } else {
      fprintf(stderr, "ptybench: %s took no byte for %d s (%zu of %zu taken); the run fails\n",
              c->args.name, kStallSeconds, written, size);
    }
    struct rusage usage;
    killAndReap(pid, &usage);
    munmap(data, size);
    closeLine(&line);
    double megabytes = (double)written / 1e6, cpuMs;
    cpuMs = (double)(timevalNs(usage.ru_utime) + timevalNs(usage.ru_stime)) / 1e6;
    *mbPerS = megabytes / ((double)(end - begin) / 1e9);
    *cpuMsPerMb = written > 0 ? cpuMs / megabytes : 0;
    *rssKiB = (double)usage.ru_maxrss;
    return 0;
  }

  // Drained: the line's input queue empty and the output file unchanged for 30 ms in a row.
  off_t lastSize = -1;
  int quiet = 0;
  for (int i = 0; i < 6000 && quiet < 3; ++i) {
    sleepMs(10);
    int queued = 0;
    if (ioctl(line.slave, FIONREAD, &queued) != 0) die("FIONREAD");
    off_t size = fileSize(c->args.outPath);
    quiet = queued == 0 && size == lastSize ? quiet + 1 : 0;
    lastSize = size;
  }
  int ok = 1;
  if (c->checkRx) {
    long long matched = rxBytesMatching(c->args.outPath, data, size);
    for (int i = 0; i < 1000 && matched >= 0 && (size_t)matched < size; ++i) {
      sleepMs(10);
      matched = rxBytesMatching(c->args.outPath, data, size);
    }
    ok = matched >= 0 && (size_t)matched == size;
    if (!ok) {
      fprintf(stderr, "ptybench: %s logged %s (%lld of %zu bytes in order)\n", c->args.name,
              matched < 0 ? "other bytes than were written" : "too few bytes", matched, size);
    }
  }
  struct rusage usage;
  stop(pid, holder, &usage);
  munmap(data, size);
  closeLine(&line);

  double megabytes = (double)size / 1e6;
  *mbPerS = megabytes / ((double)(end - begin) / 1e9);
  *cpuMsPerMb = (double)(timevalNs(usage.ru_utime) + timevalNs(usage.ru_stime)) / 1e6 / megabytes;
  *rssKiB = (double)usage.ru_maxrss;
  return ok;
}

struct Switches {
  long voluntary;
  long involuntary;
};

static struct Switches switchesOf(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE* status = fopen(path, "r");
  if (!status) die(path);
  struct Switches counts = {-1, -1};
  char text[256];
  while (fgets(text, sizeof text, status)) {
    sscanf(text, "voluntary_ctxt_switches: %ld", &counts.voluntary);
    sscanf(text, "nonvoluntary_ctxt_switches: %ld", &counts.involuntary);
  }
  fclose(status);
  return counts;
}

static int countLines(const char* path, const char* needle) {
  FILE* file = fopen(path, "r");
  if (!file) return -1;
  char text[4096];
  int count = 0;
  while (fgets(text, sizeof text, file)) count += strstr(text, needle) != NULL;
  fclose(file);
  return count;
}

static int idle(struct Contender* c, int seconds, const char* summaryPath) {
  struct Line line;
  openLine(&line);
  pid_t pid = start(c, &line);
  pid_t holder = waitForHolder(pid, line.path, c->args.name);
  sleepMs(1000);
  struct Switches before = switchesOf(holder);
  sleepMs(seconds * 1000);
  struct Switches after = switchesOf(holder);
  struct rusage usage;
  stop(pid, holder, &usage);
  closeLine(&line);

  long wakeUps = after.voluntary - before.voluntary;
  long preempted = after.involuntary - before.involuntary;
  double cpuMs = (double)(timevalNs(usage.ru_utime) + timevalNs(usage.ru_stime)) / 1e6;
  int rxLines = countLines(c->args.outPath, "Rx: ");
  printf(
      "%s on a silent line for %d s: %ld wake-ups (voluntary context switches), %ld "
      "preemptions; whole run: %.1f ms CPU, peak RSS %ld KiB, %d \"Rx: \" lines\n",
      c->args.name, seconds, wakeUps, preempted, cpuMs, usage.ru_maxrss, rxLines);
  FILE* summary = openSummary(
      summaryPath, "name\tseconds\twake_ups\tpreemptions\tcpu_ms\trss_kib\trx_lines", "ptybench");
  if (summary) {
    fprintf(summary, "%s\t%d\t%ld\t%ld\t%.1f\t%ld\t%d\n", c->args.name, seconds, wakeUps, preempted,
            cpuMs, usage.ru_maxrss, rxLines);
    fclose(summary);
  }
  return 0;
}

static void usage(void) {
  fprintf(stderr,
          "usage: ptybench flood [-r ROUNDS] [-w WARMUP] [-m MIB] [-o OUTDIR] [-s SUMMARY]\n"
          "                      :: NAME CHECK COMMAND [ARG...] [:: NAME CHECK COMMAND...]...\n"
          "       ptybench idle [-d SECONDS] [-o OUTDIR] [-s SUMMARY] :: NAME CHECK COMMAND...\n");
  exit(2);
}

int main(int argc, char** argv) {
  if (argc < 2) usage();
  int flood = strcmp(argv[1], "flood") == 0;
  if (!flood && strcmp(argv[1], "idle") != 0) usage();
  const char* option[128] = {0};
  option['r'] = "5";
  option['w'] = "1";
  option['m'] = "16";
  option['d'] = "60";
  option['o'] = ".";
  int at = takeOptions(argc, argv, 2, "rwmdos", "", option, usage);
  int rounds = countValue(option['r'], usage), warmup = countValue(option['w'], usage);
  int mebibytes = countValue(option['m'], usage), seconds = countValue(option['d'], usage);
  const char *outDir = option['o'], *summaryPath = option['s'];
  if (rounds < 1 || mebibytes < 1 || seconds < 1) usage();
  signal(SIGPIPE, SIG_IGN);
  killChildAtEnd();
  struct sigaction tickAction = {.sa_handler = onTick};  // no SA_RESTART: a write returns
  sigaction(SIGALRM, &tickAction, NULL);

  int n;
  struct Contender* contenders =
      takeContenders(argc, argv, at, outDir, sizeof *contenders, &n, usage);
  for (int k = 0; k < n; ++k) {
    struct Contender* c = &contenders[k];
    c->checkRx = strcmp(c->args.tag, "rx") == 0;
    c->mbPerS = calloc((size_t)rounds, sizeof(double));
    c->cpuMsPerMb = calloc((size_t)rounds, sizeof(double));
    c->rssKiB = calloc((size_t)rounds, sizeof(double));
    if (!c->mbPerS || !c->cpuMsPerMb || !c->rssKiB) die("calloc");
  }
  if (!flood) return idle(&contenders[0], seconds, summaryPath);

  size_t size = (size_t)mebibytes << 20;
  for (int round = -warmup; round < rounds; ++round) {
    for (int turn = 0; turn < n; ++turn) {
      int k = contenderAt(round, turn, n);
      struct Contender* c = &contenders[k];
      double mbPerS, cpuMsPerMb, rssKiB;
      int ok = floodOnce(c, size, &mbPerS, &cpuMsPerMb, &rssKiB);
      if (round < 0) continue;
      c->mbPerS[round] = mbPerS;
      c->cpuMsPerMb[round] = cpuMsPerMb;
      c->rssKiB[round] = rssKiB;
      if (!ok) ++c->failures;
    }
  }

  printf("%d rounds (after %d warm-up) of %d MiB each, contenders in turn; MB = 10^6 bytes\n",
         rounds, warmup, mebibytes);
  printf("%-12s %5s %9s %9s %9s %11s %9s %9s %9s %9s %9s\n", "contender", "fail", "MB/s-med",
         "MB/s-min", "MB/s-max", "cpu-ms/MB", "rss-max", "x-MB/s", "x-MB/s-p", "x-cpu", "x-cpu-p");
  FILE* summary = openSummary(summaryPath,
                              "name\tfailures\trounds\tmb_per_s_median\tcpu_ms_per_mb_median\t"
                              "rss_max_kib\tthroughput_ratio_of_medians\tthroughput_paired_ratio\t"
                              "cpu_ratio_of_medians\tcpu_paired_ratio",
                              "ptybench");
  const struct Contender* base = &contenders[0];
  double baseRate = medianOf(base->mbPerS, rounds), baseCpu = medianOf(base->cpuMsPerMb, rounds);
  for (int k = 0; k < n; ++k) {
    const struct Contender* c = &contenders[k];
    double rate = medianOf(c->mbPerS, rounds), cpu = medianOf(c->cpuMsPerMb, rounds);
    double rssMax = 0;
    for (int r = 0; r < rounds; ++r) rssMax = c->rssKiB[r] > rssMax ? c->rssKiB[r] : rssMax;
    double rateRatio = rate / baseRate, ratePaired = pairedRatio(c->mbPerS, base->mbPerS, rounds);
    double cpuRatio = cpu / baseCpu,
           cpuPaired = pairedRatio(c->cpuMsPerMb, base->cpuMsPerMb, rounds);
    printf("%-12s %5d %9.1f %9.1f %9.1f %11.2f %9.0f %9.3f %9.3f %9.3f %9.3f\n", c->args.name,
           c->failures, rate, quantileOf(c->mbPerS, rounds, 0), quantileOf(c->mbPerS, rounds, 1),
           cpu, rssMax, rateRatio, ratePaired, cpuRatio, cpuPaired);
    if (summary) {
      fprintf(summary, "%s\t%d\t%d\t%.2f\t%.3f\t%.0f\t%.4f\t%.4f\t%.4f\t%.4f\n", c->args.name,
              c->failures, rounds, rate, cpu, rssMax, rateRatio, ratePaired, cpuRatio, cpuPaired);
    }
  }
  if (summary) fclose(summary);
  int failed = 0;
  for (int k = 0; k < n; ++k) failed |= contenders[k].failures > 0;
  return failed;
}
