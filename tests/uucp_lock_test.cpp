// UUCP lock files as minicom and its kin keep them, in a lock folder of the test's own.
#include "serial/uucp_lock.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

TEST(UucpLock, IsNamedByTheDevicesRealPathUnderDev) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/dev/ttyUSB0", "LCK..ttyUSB0"}, {"/dev/ttyS1", "LCK..ttyS1"},
      {"/dev/pts/3", "LCK..pts_3"},     {"/dev/usb/tts/0", "LCK..usb_tts_0"},
      {"/tmp/bus", "LCK..tmp_bus"},
  };
  for (const Case& c : cases) EXPECT_EQ(uucpLockName(c.path), c.name) << c.path;
}

TEST(UucpLock, ItsOwnerIsReadInEveryFormProgramsWrite) {
  int binary = 4242;
  struct Case {
    std::string contents;
    int owner;
  } cases[] = {
      {"      1234\n", 1234},           // HDB UUCP
      {"1234\n", 1234},                 // no columns
      {"  1234 minicom root\n", 1234},  // with the program and the user
      {std::string(reinterpret_cast<char*>(&binary), sizeof binary), 4242},  // an old binary int
      {"", 0},
      {"\n", 0},
      {"minicom\n", 0},
      {"99999999999999999999\n", 0},  // no process id fits
  };
  for (const Case& c : cases) EXPECT_EQ(uucpLockOwner(c.contents), c.owner) << c.contents;
}

// A pty stands for the device, and a folder of the test's own for /var/lock.
class UucpLockFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[128];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    device_ = name;
    folder_ = fs::temp_directory_path() / ("mbrtu-lock-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    file_ = folder_ / uucpLockName(device_);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
    fs::remove_all(folder_);
  }

  void writeLock(const std::string& contents) const { std::ofstream(file_) << contents; }
  std::string lockContents() const {
    std::ostringstream text;
    text << std::ifstream(file_).rdbuf();
    return text.str();
  }
  // A process id that no process has any longer.
  static int goneProcess() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }

  int master_ = -1, slave_ = -1;
  std::string device_;
  fs::path folder_, file_;
};

TEST_F(UucpLockFolder, AFreeDeviceIsLockedWithThisProcessAndReleasedOnce) {
  Result<UucpLock> lock = UucpLock::take(device_, folder_);
  ASSERT_FALSE(lock.error) << lock.error.message();
  EXPECT_EQ(lock.value.file(), file_.string());
  char expected[16];
  std::snprintf(expected, sizeof expected, "%10d\n", ::getpid());
  EXPECT_EQ(lockContents(), expected);
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "other programs read the owner whatever the umask";
  lock.value.release();
  EXPECT_FALSE(fs::exists(file_));
  // A lock file another program made meanwhile is not ours to remove.
  writeLock("      1\n");
  lock.value.release();
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(UucpLockFolder, ALinkToTheDeviceFindsTheDevicesLock) {
  fs::path link = folder_ / "by-id-link";
  fs::create_symlink(device_, link);
  Result<UucpLock> lock = UucpLock::take(link.string(), folder_);
  ASSERT_FALSE(lock.error) << lock.error.message();
  EXPECT_EQ(lock.value.file(), file_.string());
}

TEST_F(UucpLockFolder, ALiveOwnerRefusesTheDeviceAndAStaleLockIsTakenOver) {
  pid_t owner = ::fork();
  if (owner == 0) {
    ::pause();
    ::_exit(0);
  }
  char line[16];
  std::snprintf(line, sizeof line, "%10d\n", owner);
  writeLock(line);
  Result<UucpLock> refused = UucpLock::take(device_, folder_);
  EXPECT_EQ(refused.error.kind(), ErrorKind::kBusy);
  EXPECT_EQ(refused.error.message(), "serial: " + device_ + " is in use by process " +
                                         std::to_string(owner) + ", which holds the lock file " +
                                         file_.string());
  EXPECT_EQ(lockContents(), line) << "another's lock is left as it is";
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);

  // Its process is gone, or it names none: stale, and ours takes its place.
  for (std::string stale : {std::to_string(goneProcess()) + "\n", std::string("garbage\n")}) {
    writeLock(stale);
    Result<UucpLock> taken = UucpLock::take(device_, folder_);
    ASSERT_FALSE(taken.error) << stale << ": " << taken.error.message();
    EXPECT_EQ(uucpLockOwner(lockContents()), ::getpid()) << stale;
  }
}

// Where no lock can be taken (no lock folder, a read-only one, a device that is not there), none
// is held, and the device is used all the same.
TEST_F(UucpLockFolder, WhereNoneCanBeTakenNoneIsAndNothingFails) {
  for (const auto& [path, folder] :
       {std::pair{device_, (folder_ / "none").string()},
        std::pair{(folder_ / "no-device").string(), folder_.string()}}) {
    Result<UucpLock> lock = UucpLock::take(path, folder);
    EXPECT_FALSE(lock.error) << path << " " << folder;
    EXPECT_EQ(lock.value.file(), "") << path << " " << folder;
  }
}

}  // namespace
