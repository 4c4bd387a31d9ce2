#include "sim_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd_io.h"

namespace {

// Generous: both children are ready within milliseconds on an idle machine.
constexpr std::chrono::seconds kReadyLimit(10);

struct Child {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

// Runs `argv` (looked up on the PATH) with standard input from /dev/null and standard output and
// error on pipes. The child gets SIGTERM should this process die without stopping it.
Result<Child> spawn(const std::vector<std::string>& argv) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return {{}, Error("pipe: " + systemErrorText(errno))};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return {{}, Error("pipe: " + systemErrorText(errno))};
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::string failed = argv[0] + ": " + systemErrorText(errno) + "\n";
    (void)!::write(STDERR_FILENO, failed.data(), failed.size());
    ::_exit(127);
  }
  int forkErrno = errno;
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return {{}, Error("fork: " + systemErrorText(forkErrno))};
  }
  return {{pid, outPipe[0], errPipe[0]}, Error()};
}

// Collects the child's output until `ready` holds for it, both pipes close or `limit` passes;
// true in the first case. `out` and `err` get what was said.
bool waitUntil(const Child& child,
               const std::function<bool(const std::string& out, const std::string& err)>& ready,
               std::string* out, std::string* err, std::chrono::milliseconds limit = kReadyLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool outOpen = true, errOpen = true;
  while (!ready(*out, *err)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if ((!outOpen && !errOpen) || left.count() <= 0) return false;
    pollfd fds[2] = {{outOpen ? child.outFd : -1, POLLIN, 0},
                     {errOpen ? child.errFd : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        (i == 0 ? out : err)->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  return true;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

Result<std::unique_ptr<SimulatedLine>> SimulatedLine::start(const std::string& dir,
                                                            const SimDevice& device) {
  // Built here, so that leaving early on failure stops whatever has started.
  std::unique_ptr<SimulatedLine> line(new SimulatedLine());
  line->dir_ = dir;
  line->toolPath_ = dir + "/tool.pty";
  line->devicePath_ = dir + "/device.pty";
  line->device_ = device;

  Result<Child> socat = spawn({"socat", "-d", "-d", "pty,raw,echo=0,link=" + line->toolPath_,
                               "pty,raw,echo=0,link=" + line->devicePath_});
  if (socat.error) return {nullptr, Error("socat: " + socat.error.message())};
  line->socatPid_ = socat.value.pid;
  line->socatErrFd_ = socat.value.errFd;
  closeFd(socat.value.outFd);
  // socat says this once both ptys and their links are in place.
  std::string socatOut, socatErr;
  if (!waitUntil(
          socat.value,
          [](const std::string&, const std::string& err) {
            return err.find("starting data transfer loop") != std::string::npos;
          },
          &socatOut, &socatErr)) {
    return {nullptr, Error("socat did not link the ptys: " + socatErr)};
  }

  std::vector<std::string> simArgs = {MODBUS_SIM_BINARY,
                                      "--device",
                                      line->devicePath_,
                                      "--log",
                                      dir + "/device.log",
                                      "--baud",
                                      std::to_string(device.baudRate),
                                      "--parity",
                                      std::string(1, device.parity),
                                      "--data-bits",
                                      std::to_string(device.dataBits),
                                      "--stop-bits",
                                      std::to_string(device.stopBits),
                                      "--unit",
                                      std::to_string(device.unit)};
  for (auto [option, list] : {std::pair{"--coils", &device.coils},
                              {"--discrete", &device.discrete},
                              {"--holding", &device.holding},
                              {"--input", &device.input}}) {
    if (!list->empty()) simArgs.insert(simArgs.end(), {option, *list});
  }
  Result<Child> sim = spawn(simArgs);
  if (sim.error) return {nullptr, Error("modbus_sim: " + sim.error.message())};
  line->simPid_ = sim.value.pid;
  line->simOutFd_ = sim.value.outFd;
  line->simErrFd_ = sim.value.errFd;
  std::string simOut, simErr;
  if (!waitUntil(
          sim.value, [](const std::string& out, const std::string&) { return out == "ready\n"; },
          &simOut, &simErr)) {
    return {nullptr, Error("modbus_sim did not get ready: " + simOut + simErr)};
  }
  return {std::move(line), Error()};
}

SimulatedLine::~SimulatedLine() {
  // The device first: once socat goes, its end hangs up.
  stop(simPid_);
  stop(socatPid_);
  closeFd(simOutFd_);
  closeFd(simErrFd_);
  closeFd(socatErrFd_);
}

std::string SimulatedLine::configJson() const {
  std::ostringstream json;
  json << R"({"GateWay":"sim","Address":")" << toolPath_ << R"(","BaudRate":)" << device_.baudRate
       << R"(,"DataBits":)" << device_.dataBits << R"(,"StopBits":)" << device_.stopBits
       << R"(,"Parity":")" << device_.parity << "\"}";
  return json.str();
}

std::string SimulatedLine::deviceLog() const {
  std::ifstream log(dir_ + "/device.log", std::ios::binary);
  std::ostringstream text;
  text << log.rdbuf();
  return text.str();
}

Error SimulatedLine::sendTowardsTool(const Bytes& bytes) const {
  int fd = ::open(devicePath_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error("open " + devicePath_ + ": " + systemErrorText(errno));
  Error written =
      writeAll(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ::close(fd);
  return written;
}

HelperRun runModbusPoll(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {MODBUS_POLL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  HelperRun run;
  Result<Child> child = spawn(argv);
  if (child.error) {
    run.err = "modbus_poll: " + child.error.message();
    return run;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Nothing counts as ready: the output is collected until the pipes close at the child's end.
  waitUntil(
      child.value, [](const std::string&, const std::string&) { return false; }, &run.out, &run.err,
      limit);
  if (std::chrono::steady_clock::now() >= deadline) ::kill(child.value.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.value.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  closeFd(child.value.outFd);
  closeFd(child.value.errFd);
  return run;
}
