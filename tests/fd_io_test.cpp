#include "util/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A pipe whose write end is non-blocking, as the serial port is.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd = fds[0];
    writeEnd = fds[1];
    ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(readEnd);
    ::close(writeEnd);
  }
  size_t capacity() const { return static_cast<size_t>(::fcntl(writeEnd, F_GETPIPE_SZ)); }
};

TEST(WriteAll, AFullDescriptorGivesTheCountSoFarWhenTheDeadlinePasses) {
  Pipe pipe;
  std::string data(pipe.capacity() + 100, 'x');
  Deadline deadline = Clock::now() + 200ms;
  Result<size_t> written = writeAll(pipe.writeEnd, data.data(), data.size(), deadline);
  EXPECT_FALSE(written.error) << written.error.message();
  EXPECT_EQ(written.value, pipe.capacity()) << "the rest waits for room that never comes";
  EXPECT_GE(Clock::now(), deadline) << "it waited for room until the deadline";
}

TEST(WriteAll, WaitsForRoomAndWritesEveryByte) {
  Pipe pipe;
  std::string data(3 * pipe.capacity(), 'y');
  std::string drained;
  std::thread reader([&] {
    char buffer[4096];
    while (drained.size() < data.size()) {
      ssize_t got = ::read(pipe.readEnd, buffer, sizeof buffer);
      if (got <= 0) break;
      drained.append(buffer, static_cast<size_t>(got));
    }
  });
  Result<size_t> written = writeAll(pipe.writeEnd, data.data(), data.size(), Clock::now() + 20s);
  reader.join();
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.value, data.size());
  EXPECT_EQ(drained, data);
}

// Makes every write(2) to `fd` in this process fail with EAGAIN, as a driver may answer while poll
// calls the descriptor writable; other descriptors and calls are left alone.
bool refuseWritesWithEagain(int fd) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs `write` in a child whose writes to `pipe` are all refused with EAGAIN (the filter cannot be
// taken off again), and gives the child's exit status, or -1 when it was still writing after 20 s:
// before the write kept time of its own it looped here for ever.
int statusOfRefusedWrite(const Pipe& pipe, int (*write)(int fd)) {
  pid_t child = ::fork();
  if (child < 0) return -2;
  if (child == 0) ::_exit(refuseWritesWithEagain(pipe.writeEnd) ? write(pipe.writeEnd) : 10);
  int status = 0;
  Deadline limit = Clock::now() + 20s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= limit) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(WriteAll, ADescriptorThatAlwaysRefusesEndsAtTheDeadline) {
  Pipe pipe;
  int status = statusOfRefusedWrite(pipe, [](int fd) {
    Deadline deadline = Clock::now() + 300ms;
    Result<size_t> written = writeAll(fd, "0103", 4, deadline);
    if (written.error) return 11;            // EAGAIN is no failure here, only a wait
    if (written.value != 0) return 12;       // nothing could be written
    if (Clock::now() < deadline) return 13;  // it ended before its deadline
    return 0;
  });
  EXPECT_NE(status, -1) << "the write did not end at its deadline";
  EXPECT_NE(status, 10) << "no seccomp filter could be set";
  EXPECT_EQ(status, 0);
  ::fcntl(pipe.readEnd, F_SETFL, O_NONBLOCK);
  char leaked;
  EXPECT_EQ(::read(pipe.readEnd, &leaked, 1), -1) << "the pipe stayed empty";
}

// The program's own output has no deadline: it waits while a reader is slow, but a descriptor that
// calls itself writable and refuses every write for 5 s has failed.
TEST(WriteAll, OutputWithoutADeadlineFailsWhenRefusedForFiveSeconds) {
  Pipe pipe;
  int status = statusOfRefusedWrite(pipe, [](int fd) {
    Deadline started = Clock::now();
    Error written = writeAll(fd, "Rx: 0103\n");
    if (written.message() != "resource temporarily unavailable") return 11;
    if (Clock::now() < started + 5s) return 13;  // refused for less than 5 s
    return 0;
  });
  EXPECT_NE(status, -1) << "the write never gave up";
  EXPECT_NE(status, 10) << "no seccomp filter could be set";
  EXPECT_NE(status, 11) << "not failed with EAGAIN's text";
  EXPECT_NE(status, 13) << "failed before 5 s of refusals";
  EXPECT_EQ(status, 0);
}

TEST(WriteAll, AReaderGoneIsTheSystemsError) {
  Pipe pipe;
  ::close(pipe.readEnd);
  pipe.readEnd = -1;
  ::signal(SIGPIPE, SIG_IGN);
  Result<size_t> written = writeAll(pipe.writeEnd, "ab", 2, kNoDeadline);
  EXPECT_EQ(written.error.message(), "broken pipe");
  EXPECT_EQ(written.value, 0u);
}

TEST(WaitFor, NothingToReadEndsAtTheDeadlineNotBefore) {
  Pipe pipe;
  Deadline deadline = Clock::now() + 150ms;
  Result<short> ready = waitFor(pipe.readEnd, POLLIN, deadline);
  EXPECT_FALSE(ready.error);
  EXPECT_EQ(ready.value, 0);
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_EQ(::write(pipe.writeEnd, "z", 1), 1);
  ready = waitFor(pipe.readEnd, POLLIN, kNoDeadline);
  EXPECT_TRUE(ready.value & POLLIN);
}

TEST(ReadWholeFile, ReadsUpToItsLimitAndRefusesMore) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("fd_io_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "file").string();
  std::string contents(10000, 'q');
  std::ofstream(path) << contents;

  Result<std::string> whole = readWholeFile(path.c_str(), contents.size(), kNoDeadline);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.value, contents);
  Result<std::string> cut = readWholeFile(path.c_str(), contents.size() - 1, kNoDeadline);
  EXPECT_EQ(cut.error.message(), "read " + path + ": file too large");
  // A file that never ends is refused at the limit, not read until memory runs out.
  Result<std::string> endless = readWholeFile("/dev/zero", 100000, kNoDeadline);
  EXPECT_EQ(endless.error.message(), "read /dev/zero: file too large");
  EXPECT_EQ(readWholeFile((dir / "none").c_str(), 10, kNoDeadline).error.message(),
            "open " + (dir / "none").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

// A file that is not a regular one is waited for until the deadline, as with config.json a link to
// /dev/stdin: a pipe whose writer comes late reads whole, one whose writer gives nothing fails at
// the deadline instead of waiting for ever.
TEST(ReadWholeFile, AFileThatIsNotRegularIsWaitedForUntilTheDeadline) {
  Pipe pipe;
  std::string path = "/proc/self/fd/" + std::to_string(pipe.readEnd);
  Deadline deadline = Clock::now() + 100ms;
  Result<std::string> empty = readWholeFile(path.c_str(), 100, deadline);
  EXPECT_EQ(empty.error.message(), "read " + path + ": resource temporarily unavailable");
  EXPECT_EQ(empty.value, "");
  EXPECT_GE(Clock::now(), deadline);

  std::thread writer([&pipe] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(::write(pipe.writeEnd, "{}", 2), 2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(::write(pipe.writeEnd, "[]", 2), 2);
    ::close(pipe.writeEnd);
    pipe.writeEnd = -1;
  });
  Result<std::string> late = readWholeFile(path.c_str(), 100, Clock::now() + 20s);
  writer.join();
  EXPECT_FALSE(late.error) << late.error.message();
  EXPECT_EQ(late.value, "{}[]");

  Result<std::string> nothing = readWholeFile("/dev/null", 100, kNoDeadline);
  EXPECT_FALSE(nothing.error) << nothing.error.message();
  EXPECT_EQ(nothing.value, "");
}

}  // namespace
