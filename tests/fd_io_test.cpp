#include "util/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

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

  Result<std::string> whole = readWholeFile(path.c_str(), contents.size());
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.value, contents);
  Result<std::string> cut = readWholeFile(path.c_str(), contents.size() - 1);
  EXPECT_EQ(cut.error.message(), "read " + path + ": file too large");
  // A file that never ends is refused at the limit, not read until memory runs out.
  Result<std::string> endless = readWholeFile("/dev/zero", 100000);
  EXPECT_EQ(endless.error.message(), "read /dev/zero: file too large");
  EXPECT_EQ(readWholeFile((dir / "none").c_str(), 10).error.message(),
            "open " + (dir / "none").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
