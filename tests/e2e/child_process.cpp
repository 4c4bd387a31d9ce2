/*
 * Forks and execs a program, gathers its piped output in `result_`, and turns its wait status into
 * a single number. The constructor sets up the pipes and the child; afterwards the waiting methods
 * run through `collect`, differing only in the condition that ends it. `reap` alone records the
 * end, and `finish` joins the two. A descriptor of -1 means there is nothing to read, and `pid_`
 * with `reaped_` tells whether there is still a child to signal.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

void writeText(int fd, const char* text) { (void)!::write(fd, text, std::strlen(text)); }

// In the child: puts `stream` on `fd` unless it is collected, where the pipe already is.
void redirect(const Stream& stream, const char* path, int fd) {
  if (stream.kind == Stream::kClosed) {
    ::close(fd);
  } else if (stream.kind == Stream::kFile) {
    int file = ::open(path, O_WRONLY);
    ::dup2(file, fd);
    ::close(file);
  } else if (stream.kind == Stream::kDescriptor) {
    ::dup2(stream.fd, fd);
  }
}

// A pipe for a collected stream; the ends stay -1 for the others.
bool pipeFor(const Stream& stream, int ends[2]) {
  return stream.kind != Stream::kCollected || ::pipe2(ends, O_CLOEXEC) == 0;
}

// Resetting to -1 makes a second close of the same descriptor harmless.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workDir,
                           Stream out, Stream err, size_t addressSpaceLimit) {
  if (::gettid() != ::getpid()) {
    result_.err =
        "a child is started from the main thread only: its death signal follows the "
        "thread that forks\n";
    return;
  }
  // Everything the child needs is made before the fork: between fork and exec it only makes
  // system calls.
  std::vector<std::string> words = argv;
  // These pointers lead into `words`, which must stay unchanged until the exec.
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  std::string cannotRun = "could not run " + (words.empty() ? std::string() : words[0]) + ": ";
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (words.empty() || !pipeFor(out, outPipe) || !pipeFor(err, errPipe)) {
    // Saved first, since the closes below may change errno.
    int failure = errno;
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    result_.err = cannotRun + (words.empty() ? "no program named" : std::strerror(failure)) + "\n";
    return;
  }
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the death signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    // With descriptor 0 closed in the parent, open may return 0 itself; closing it would take
    // standard input away again.
    if (devNull != STDIN_FILENO) ::close(devNull);
    // The copies made by dup2 lack the close-on-exec flag, so they survive the exec while the
    // pipe's original ends close.
    if (outPipe[1] >= 0) ::dup2(outPipe[1], STDOUT_FILENO);
    if (errPipe[1] >= 0) ::dup2(errPipe[1], STDERR_FILENO);
    redirect(out, out.path.c_str(), STDOUT_FILENO);
    redirect(err, err.path.c_str(), STDERR_FILENO);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
    if (addressSpaceLimit > 0) {
      rlimit limit{addressSpaceLimit, addressSpaceLimit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    }
    ::execvp(args[0], args.data());
    const char* reason = std::strerror(errno);
    writeText(STDERR_FILENO, cannotRun.c_str());
    writeText(STDERR_FILENO, reason);
    writeText(STDERR_FILENO, "\n");
    ::_exit(127);
  }
  int forkFailure = errno;
  // While the parent held a write end, its reads would never meet end of file.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (pid_ < 0) {
    closeStreams();
    result_.err = "fork: " + std::string(std::strerror(forkFailure)) + "\n";
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  closeStreams();
}

void ChildProcess::signal(int signal) const {
  // A reaped pid may belong to another process by now, and kill with -1 would signal every process
  // it may.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

bool ChildProcess::collect(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so a condition that already holds succeeds even with a limit of
    // 0.
    if (done()) return true;
    std::chrono::milliseconds left = leftUntil(deadline);
    // Less than a whole millisecond counts as passed; a negative timeout would make poll wait for
    // ever.
    if ((outFd_ < 0 && errFd_ < 0) || left.count() <= 0) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // poll skips descriptors of -1. After EINTR the revents are still 0, so the loop just starts
    // over with the time left.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        (i == 0 ? result_.out : result_.err).append(chunk, static_cast<size_t>(got));
        // Counts newlines, so "a\nb" is one line until the second one ends.
        if (i == 1) errLines_ += static_cast<size_t>(std::count(chunk, chunk + got, '\n'));
      } else if (got == 0 || errno != EINTR) {
        closeFd(i == 0 ? outFd_ : errFd_);
      }
    }
  }
}

bool ChildProcess::waitUntil(
    const std::function<bool(const std::string& out, const std::string& err)>& ready,
    std::chrono::milliseconds limit) {
  return collect(limit, [&] { return ready(result_.out, result_.err); });
}

bool ChildProcess::waitForErrLines(size_t count, std::chrono::milliseconds limit) {
  return collect(limit, [&] { return errLines_ >= count; });
}

void ChildProcess::collectFor(std::chrono::milliseconds limit) {
  collect(limit, [] { return false; });
}

void ChildProcess::reap(bool block) {
  int status = 0;
  pid_t ended;
  // With WNOHANG, waitpid gives 0 while the child runs, and nothing is recorded.
  while ((ended = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (ended == pid_) {
    reaped_ = true;
    // An exit with 2 gives 2; an end by SIGTERM (15) gives 143.
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

ChildResult ChildProcess::finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return result_;
  Clock::time_point deadline = Clock::now() + limit;
  // Ends early once both pipes close, usually as the child exits; a descendant holding a write end
  // makes it last the whole limit.
  collectFor(limit);
  reap(false);
  // Streams that are not collected say nothing about the end: wait for it.
  while (!reaped_ && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reap(false);
  }
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
    // Takes what the pipes still hold, for a bounded time because a descendant may keep them open.
    collectFor(std::chrono::seconds(1));
  }
  return result_;
}

ChildResult ChildProcess::stop(int signal, std::chrono::milliseconds limit) {
  this->signal(signal);
  return finish(limit);
}

void ChildProcess::closeStreams() {
  closeFd(outFd_);
  closeFd(errFd_);
}
