#include "tool_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mbrtu-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& contents) const {
  std::ofstream(path_ + "/" + name, std::ios::binary) << contents;
}

std::vector<std::string> toolCommand() {
  std::vector<std::string> command;
  const char* emulator = std::getenv("MBRTU_EMULATOR");
  if (emulator && *emulator) command.push_back(emulator);
  const char* named = std::getenv("MBRTU_BINARY");
  // The child starts in a scratch directory, so a relative path must be made whole first; a
  // wrong path is named plainly instead of showing as exit status 127.
  std::filesystem::path binary = std::filesystem::absolute(named && *named ? named : MBRTU_BINARY);
  if (!std::filesystem::is_regular_file(binary)) {
    throw std::runtime_error("no binary to test at " + binary.string());
  }
  command.push_back(binary.string());
  return command;
}

bool underEmulator() {
  const char* emulator = std::getenv("MBRTU_EMULATOR");
  return emulator && *emulator;
}

namespace {

// In the child: puts `stream` on `fd`, or leaves the collecting pipe there.
void redirect(const Stream& stream, int fd) {
  if (stream.kind == Stream::kClosed) {
    ::close(fd);
  } else if (stream.kind == Stream::kFile) {
    int file = ::open(stream.path.c_str(), O_WRONLY);
    ::dup2(file, fd);
    ::close(file);
  } else if (stream.kind == Stream::kDescriptor) {
    ::dup2(stream.fd, fd);
  }
}

}  // namespace

ToolProcess::ToolProcess(const std::string& workDir, const std::vector<std::string>& args,
                         Stream out, Stream err, const Launch& launch) {
  std::vector<std::string> command = launch.before;
  std::vector<std::string> tool = toolCommand();
  command.insert(command.end(), tool.begin(), tool.end());
  command.insert(command.end(), args.begin(), args.end());
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    if (devNull != STDIN_FILENO) ::close(devNull);
    redirect(out, STDOUT_FILENO);
    redirect(err, STDERR_FILENO);
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Last: this copy of the test process is far larger than the limit and could allocate no more.
    if (launch.addressSpaceLimit > 0) {
      rlimit limit{launch.addressSpaceLimit, launch.addressSpaceLimit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ToolProcess::~ToolProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool ToolProcess::collect(std::chrono::milliseconds limit, size_t wantedErrLines) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (wantedErrLines && errLines_ >= wantedErrLines) return true;
    if (outFd_ < 0 && errFd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        (i == 0 ? result_.out : result_.err).append(chunk, static_cast<size_t>(got));
        if (i == 1) errLines_ += static_cast<size_t>(std::count(chunk, chunk + got, '\n'));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? outFd_ : errFd_) = -1;
      }
    }
  }
}

bool ToolProcess::waitForErrLines(size_t count, std::chrono::milliseconds limit) {
  return collect(limit, count);
}

void ToolProcess::reap(bool block) {
  int status = 0;
  if (::waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
    exited_ = true;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

ToolResult ToolProcess::finish(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  collect(limit, 0);
  reap(false);
  // Output that went elsewhere than the collecting pipes says nothing about the end: wait for it.
  while (!exited_ && std::chrono::steady_clock::now() < deadline) {
    ::usleep(10000);
    reap(false);
  }
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    reap(true);
    collect(std::chrono::seconds(1), 0);
  }
  return result_;
}

ToolResult ToolProcess::stop(int signal) {
  ::kill(pid_, signal);
  return finish(std::chrono::seconds(10));
}

ToolResult runTool(const std::string& workDir, const std::vector<std::string>& args,
                   std::chrono::milliseconds limit) {
  ToolProcess tool(workDir, args);
  return tool.finish(limit);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool splitLogLines(const std::string& err, std::vector<std::string>* messages) {
  static const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^]*)$)");
  if (!err.empty() && err.back() != '\n') return false;
  messages->clear();
  for (const std::string& line : linesOf(err)) {
    std::smatch match;
    if (!std::regex_match(line, match, kLogLine)) return false;
    messages->push_back(match[1]);
  }
  return true;
}

std::vector<std::string> logMessages(const ToolResult& result) {
  std::vector<std::string> messages;
  EXPECT_TRUE(splitLogLines(result.err, &messages)) << "not all log lines:\n" << result.err;
  return messages;
}
