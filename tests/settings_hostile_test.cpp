// Settings files built to hurt: huge, deep or long. Each must give the record or a decoding error
// without crashing, and the decoder's peak memory must stay within a generous bound of the size
// of the file, decoded or refused: 4 times it, plus 64 MB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "app/settings.h"
#include "util/fd_io.h"

namespace {

constexpr size_t kMB = size_t{1} << 20;

// AddressSanitizer keeps freed blocks in quarantine and adds its shadow memory, so the peak it
// shows is not the decoder's alone.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MBRTU_UNDER_ASAN
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(MBRTU_UNDER_ASAN)
constexpr double kAllocatorOverhead = 2;
#else
constexpr double kAllocatorOverhead = 1;
#endif

// What the decoding child saw, in one pipe write.
struct Report {
  bool decoded;
  size_t addressSize;
  long peakGrowthKB;
  size_t messageSize;
  char message[400];
};

long peakResidentKB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Decodes `text` in a forked child, so that a crash shows as the child's status and the peak
// resident size measures the decoder alone: a child's peak starts at its size when forked, the
// text included.
Report decodeInChild(const std::string& text) {
  Report report{};
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return report;
  }
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    long before = peakResidentKB();
    Result<RS485Config> decoded = decodeSettings(text);
    report.peakGrowthKB = peakResidentKB() - before;
    report.decoded = !decoded.error;
    report.addressSize = decoded.value.Address.size();
    const std::string& message = decoded.error.message();
    report.messageSize = message.size();
    std::memcpy(report.message, message.data(),
                std::min(message.size(), sizeof report.message - 1));
    Error sent =
        writeAll(fds[1], std::string_view(reinterpret_cast<const char*>(&report), sizeof report));
    _exit(sent ? 2 : 0);
  }
  close(fds[1]);
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = read(fds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the decoding child ended with wait status " << status;
  EXPECT_EQ(got, sizeof report) << "the decoding child sent no report";
  return report;
}

// A run of JSON white space with a line break every 80 bytes, as a padded file would have.
std::string whiteSpace(size_t size) {
  std::string run(size, ' ');
  for (size_t i = 79; i < size; i += 80) run[i] = '\n';
  return run;
}

struct Case {
  const char* name;
  std::function<std::string()> text;
  bool decodes;
  size_t addressSize;   // when it decodes
  std::string message;  // prefix of the refusal when it does not
};

TEST(HostileSettings, HugeDeepOrLongFilesGiveAClearResultWithBoundedMemory) {
  const Case cases[] = {
      {"a 50 MB run of white space between the members",
       [] { return R"({"Address":"/dev/x",)" + whiteSpace(50 * kMB) + R"("BaudRate":9600})"; },
       true, 6, ""},
      {"a 50 MB string in a skipped member",
       [] { return R"({"Address":"/dev/x","Skip":")" + std::string(50 * kMB, 'x') + "\"}"; }, true,
       6, ""},
      {"1,000,000 nested arrays in a skipped member",
       [] {
         return R"({"Address":"/dev/x","Skip":)" + std::string(1000000, '[') +
                std::string(1000000, ']') + "}";
       },
       true, 6, ""},
      {"a 1 MB Address", [] { return R"({"Address":")" + std::string(kMB, 'a') + "\"}"; }, true,
       kMB, ""},
      {"a 50 MB file cut short in white space",
       [] { return R"({"Address":"/dev/x")" + whiteSpace(50 * kMB); }, false, 0,
       "line 655361, column 1: syntax error while parsing object - unexpected end of input"},
      {"a 50 MB file of line breaks cut short",
       [] { return R"({"Address":"/dev/x")" + std::string(50 * kMB, '\n'); }, false, 0,
       "line 52428801, column 1: syntax error while parsing object - unexpected end of input"},
      {"a 50 MB string never closed", [] { return R"({"Address":")" + std::string(50 * kMB, 'x'); },
       false, 0,
       "line 1, column 52428813: syntax error while parsing value - invalid string: "
       "missing closing quote; last read: '...xxxx"},
      {"a 50 MB number in a skipped member",
       [] { return R"({"Skip":1)" + std::string(50 * kMB, '0') + "}"; }, false, 0,
       "line 1, column 9: number overflow parsing '...000"},
      {"1,000,000 nested arrays never closed",
       [] { return R"({"Skip":)" + std::string(1000000, '['); }, false, 0,
       "line 1, column 1000009: syntax error while parsing value - unexpected end of input"},
  };
  for (const Case& c : cases) {
    std::string text = c.text();
    Report report = decodeInChild(text);
    std::string message(report.message, std::min(report.messageSize, sizeof report.message - 1));
    EXPECT_EQ(report.decoded, c.decodes) << c.name << ": " << message;
    if (c.decodes) {
      EXPECT_EQ(report.addressSize, c.addressSize) << c.name;
    } else {
      EXPECT_TRUE(message.starts_with(c.message)) << c.name << " gave: " << message;
      EXPECT_LE(report.messageSize, 400u)
          << c.name << " gave a refusal of " << report.messageSize << " bytes";
    }
    double inputMB = static_cast<double>(text.size()) / kMB;
    double growthMB = static_cast<double>(report.peakGrowthKB) / 1024;
    std::printf("[ memory ] %s: file %.1f MB, peak growth while decoding %.1f MB\n", c.name,
                inputMB, growthMB);
    // Beside the text the decoder holds a bit per open array or object and one token: a string it
    // keeps, as decoded (the 50 MB Address never closed), or a number's copy (a 50 MB number).
    double boundMB = kAllocatorOverhead * (4 * inputMB + 64);
    EXPECT_LE(growthMB, boundMB) << c.name;
  }
}

}  // namespace
