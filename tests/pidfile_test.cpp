// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The PID file with real files under /var/run inside the sandbox: creation,
// removal at exit, locking against other processes, reading back and probing.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fault.h"
#include "internal.h"
#include "testbed.h"

namespace {

using Texts = std::vector<std::string>;

constexpr char kName[] = "qvpid";
constexpr char kOther[] = "qvother";
// No call on these paths fails with it, so an errno put back from entry is unmistakable.
constexpr int kEntryErrno = EILSEQ;

std::string pid_path(const std::string &name) {
  return "/var/run/" + name + "/" + name + ".pid";
}
const std::string kPath = pid_path(kName);
const std::string kOtherPath = pid_path(kOther);
const std::string kUnknownPath = "/var/run/unknown.pid";

std::string pid_line(pid_t pid) {
  return std::to_string(pid) + "\n";
}
// A stale file holding a longer PID than any writer's here.
const std::string kStale = "1234567\n";

// No file but the PID file in its directory: no temporary left behind.
void expect_nothing_else_in(const std::string &directory) {
  for (const std::string &entry : testbed::dir_entries(directory)) {
    EXPECT_TRUE(entry == "." || entry == ".." || entry == std::string(kName) + ".pid") << entry;
  }
}

// As qvd_daemon records a name: a heap copy replacing the previous one.
void record_name(const char *name) {
  free(daemon_state.name);
  daemon_state.name = name != nullptr ? strdup(name) : nullptr;
}

std::string with_error(const std::string &text, int error) {
  return text + strerror(error);
}
std::string cant_create(const std::string &path, int error) {
  return with_error("Cant create pid file " + path + ". ", error);
}
std::string summary(const std::string &path, int error) {
  return with_error("Could not create PID file " + path + ": ", error);
}
std::string write_failed(int error) {
  return with_error("Could not write PID to pid-file. ", error);
}
std::string close_failed(int error) {
  return with_error("Failed to close pid-file. ", error);
}
std::string flock_failed(int error) {
  return with_error("Failed call to flock(). ", error);
}
std::string remove_failed(const std::string &path, int error) {
  return with_error("Failed to remove PID-file " + path + ". ", error);
}

void clear_path(const std::string &path) {
  if (unlink(path.c_str()) != 0 && errno == EISDIR) rmdir(path.c_str());
}

// Waits until pid sleeps in a kernel function whose name holds `where`
// (/proc/PID/wchan), polling the state rather than guessing a delay.
bool wait_until_blocked(pid_t pid, const char *where) {
  const std::string file = "/proc/" + std::to_string(pid) + "/wchan";
  for (int attempt = 0; attempt < 20000; ++attempt) {
    std::ifstream in(file);
    std::string wchan;
    if (!std::getline(in, wchan)) return false;
    if (wchan.find(where) != std::string::npos) return true;
    timespec pause{0, 500000};
    nanosleep(&pause, nullptr);
  }
  return false;
}
// A held lock is tried again after each pause of nanosleep(2).
constexpr char kWaitingForLock[] = "nanosleep";

// Descriptors on files: the syslog socket that the first message opens is not one.
std::vector<int> file_fds() {
  std::vector<int> fds;
  for (int fd : testbed::open_fds()) {
    if (testbed::fd_target(0, fd).rfind("socket:", 0) != 0) fds.push_back(fd);
  }
  return fds;
}

bool has_data(int fd) {
  pollfd waiter{fd, POLLIN, 0};
  return poll(&waiter, 1, 0) > 0;
}

// A libc call made to fail with `error` from its nth call on, `times` times.
struct Fault {
  const char *function = nullptr;
  int nth = 1, times = 1, error = 0;

  void arm() const {
    if (function != nullptr) qvd_fault_arm(function, nth, error, times);
  }
  bool is(const char *name) const { return function != nullptr && strcmp(function, name) == 0; }
};

// A handler without SA_RESTART, so that a blocking call returns EINTR; it
// tells the test through a pipe that it ran.
int handled_fd = -1;
void note_signal(int) {
  char byte = 's';
  (void)!write(handled_fd, &byte, 1);
}
void interrupt_with_sigusr1(int notify_fd) {
  handled_fd = notify_fd;
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGUSR1, &action, nullptr);
}

// In a forked child: a private mount namespace in which the file at path
// is /dev/full, so that every write to it fails with ENOSPC.
bool bind_refusing_device(const std::string &path) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return mount("/dev/full", path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

class PidFile : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    testbed::make_dir("/var/run/" + std::string(kName));
    testbed::make_dir("/var/run/" + std::string(kOther));
    record_name(kName);
    daemon_state.no_syslog = false;
    umask(022);
    log_.emplace();
  }

  // Every message received so far; each at LOG_ERR, with no facility bits of its own.
  Texts messages() {
    Texts texts;
    for (const testbed::LogRecord &record : log_->take()) {
      EXPECT_EQ(record.priority, LOG_USER | LOG_ERR) << record.text;
      texts.push_back(record.text);
    }
    return texts;
  }

  std::optional<testbed::SyslogCapture> log_;
};

TEST(BuildPidFilePath, FormatsTheNameFallsBackAndCutsSilently) {
  const std::string fits(504, 'a'), cut(505, 'b'), long_name(600, 'c');
  struct Case {
    const char *name;
    size_t length;  // of the path that results
  } cases[] = {
      {"alpha", 24},
      {nullptr, 20},
      {fits.c_str(), 1022},
      {cut.c_str(), 1023},
      {long_name.c_str(), 1023},
  };
  for (const Case &c : cases) {
    record_name(c.name);
    std::string full = c.name != nullptr ? pid_path(c.name) : kUnknownPath;
    build_pid_file_path();
    EXPECT_EQ(daemon_state.pid_file_path, full.substr(0, sizeof daemon_state.pid_file_path - 1));
    EXPECT_EQ(strlen(daemon_state.pid_file_path), c.length);
  }
}

TEST_F(PidFile, CreationWritesThePidWithModeAndOwnerRight) {
  struct Case {
    const char *label;
    mode_t mask;
    bool existing;  // a stale file of another user, mode 0600, with other content
  } cases[] = {
      {"new file under mask 077", 077, false},
      {"new file under mask 0", 0, false},
      {"existing file under mask 077", 077, true},
      {"existing file under mask 0", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    clear_path(kPath);
    if (c.existing) {
      testbed::write_file(kPath, "4242\nsecond line of a stale file\n", 0600);
      ASSERT_EQ(chown(kPath.c_str(), testbed::kOtherUid, testbed::kGroupGid), 0);
    }
    umask(c.mask);
    errno = kEntryErrno;
    int result = qvd_create_pid_file();
    int error = errno;
    EXPECT_EQ(umask(022), c.mask);
    EXPECT_EQ(result, QVD_OK);
    EXPECT_EQ(error, kEntryErrno);
    EXPECT_EQ(testbed::read_file(kPath), pid_line(getpid()));
    EXPECT_EQ(testbed::file_mode(kPath), c.existing ? 0600u : 0644u);
    EXPECT_EQ(testbed::file_uid(kPath), c.existing ? testbed::kOtherUid : 0u);
    EXPECT_STREQ(daemon_state.pid_file_path, kPath.c_str());
    EXPECT_EQ(messages(), Texts{});
  }
}

TEST_F(PidFile, CreationFailsOnWhatTheOpenRefuses) {
  const std::string target = "/var/run/" + std::string(kName) + "/target";
  enum Setup { kNothing, kLinkToFile, kDanglingLink, kDirectory };
  struct Case {
    const char *label;
    std::string name;
    Setup setup;
    int error;
  } cases[] = {
      {"missing directory", "qvmissing", kNothing, ENOENT},
      {"symlink to a file", kName, kLinkToFile, ELOOP},
      {"symlink to nothing", kName, kDanglingLink, ELOOP},
      {"directory at the path", kName, kDirectory, EISDIR},
      // The path is cut at 1023 characters without a word; the open then fails on it.
      {"name of 600 characters", std::string(600, 'n'), kNothing, ENAMETOOLONG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    clear_path(kPath);
    clear_path(target);
    if (c.setup == kLinkToFile) testbed::write_file(target, "precious\n", 0600);
    if (c.setup == kLinkToFile || c.setup == kDanglingLink) {
      ASSERT_EQ(symlink(target.c_str(), kPath.c_str()), 0);
    }
    if (c.setup == kDirectory) {
      ASSERT_EQ(mkdir(kPath.c_str(), 0755), 0);
    }
    record_name(c.name.c_str());
    const std::string path = pid_path(c.name).substr(0, 1023);

    umask(027);
    errno = kEntryErrno;
    int result = qvd_create_pid_file();
    int error = errno;
    EXPECT_EQ(umask(022), 027u);
    EXPECT_EQ(result, QVD_ERR_PID_FILE_CREATE);
    EXPECT_EQ(error, c.error) << strerror(error);
    EXPECT_EQ(daemon_state.pid_file_path, path);
    EXPECT_EQ(messages(), (Texts{cant_create(path, c.error), summary(path, c.error)}));
    if (c.setup == kLinkToFile) {
      EXPECT_EQ(testbed::read_file(target), "precious\n");
      EXPECT_EQ(testbed::file_mode(target), 0600u);
    }
    if (c.setup == kDanglingLink) {
      EXPECT_FALSE(testbed::path_exists(target));
    }
    if (c.name == "qvmissing") {
      EXPECT_FALSE(testbed::path_exists("/var/run/qvmissing"));
    }
  }
}

TEST_F(PidFile, CreationWithoutANameDoesNothingAtAll) {
  for (const char *name : {static_cast<const char *>(nullptr), ""}) {
    SCOPED_TRACE(name == nullptr ? "null" : "empty");
    record_name(name);
    strcpy(daemon_state.pid_file_path, "/earlier/path");
    const auto before = testbed::dir_entries("/var/run"),
               before_own = testbed::dir_entries("/var/run/qvpid");
    umask(027);
    errno = kEntryErrno;
    EXPECT_EQ(qvd_create_pid_file(), QVD_ERR_PID_FILE_NAME);
    EXPECT_EQ(errno, kEntryErrno);
    EXPECT_EQ(umask(022), 027u);
    EXPECT_STREQ(daemon_state.pid_file_path, "/earlier/path");
    EXPECT_EQ(testbed::dir_entries("/var/run"), before);
    EXPECT_EQ(testbed::dir_entries("/var/run/qvpid"), before_own);
    EXPECT_EQ(messages(), Texts{});
  }
}

// In a forked child: a private mount namespace in which the PID file's
// directory is a full file system, so that a new file cannot be written.
bool fill_directory(const std::string &directory) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("none", directory.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
  int fd = open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

// What a creation reports when a later step fails, and whether its
// removal is still registered: each case in its own child, which then
// exits normally so that the removal (if any) runs.
TEST_F(PidFile, CreationFailuresAfterTheOpen) {
  struct Report {
    int result, error;
    mode_t mask_after;
    int fclose_calls;
    bool same_fds;
    bool at_path;  // a file at the path after the call, as the child sees it
  };
  enum Setup {
    kNoFile,
    kStaleFile,  // kStale at the path, a longer PID than the child's
    kRefusing,   // /dev/full at the path
    kFullSpace,  // no file, and no room for one
  };
  // What the path holds after the call: a file that a refused write left
  // does not name the process, so the removal at exit leaves it.
  enum After { kNothing, kLine, kPadded, kStaleLeft, kUnread };
  struct Case {
    const char *label;
    Setup setup;
    Fault fault{};
    bool no_syslog;
    int result, error;  // error 0: the entry value
    Texts messages;     // of the call and of the exit, in order
    After after;
    bool left_at_exit;
  };
  const Fault close_eio{"fclose", 1, 1, EIO}, lock_enolck{"flock", 1, 1, ENOLCK};
  const Case cases[] = {
      {"write refused",
       kRefusing,
       {},
       false,
       QVD_ERR_PID_FILE_WRITE,
       ENOSPC,
       {write_failed(ENOSPC), summary(kPath, ENOSPC)},
       kUnread,
       true},
      {"write refused and close failed",
       kRefusing,
       close_eio,
       false,
       QVD_ERR_PID_FILE_CLOSE,
       EIO,
       {write_failed(ENOSPC), close_failed(EIO), summary(kPath, EIO)},
       kUnread,
       true},
      // A new file that could not be written never appears.
      {"write of a new file refused",
       kFullSpace,
       {},
       false,
       QVD_ERR_PID_FILE_WRITE,
       ENOSPC,
       {write_failed(ENOSPC), summary(kPath, ENOSPC)},
       kNothing,
       false},
      {"close failed",
       kNoFile,
       close_eio,
       false,
       QVD_ERR_PID_FILE_CLOSE,
       EIO,
       {close_failed(EIO), summary(kPath, EIO)},
       kLine,
       false},
      {"close failed, logging off",
       kNoFile,
       close_eio,
       true,
       QVD_ERR_PID_FILE_CLOSE,
       EIO,
       {},
       kLine,
       false},
      {"close interrupted", kNoFile, {"fclose", 1, 1, EINTR}, false, QVD_OK, 0, {}, kLine, false},
      // The new line, padded over the old one, has been written: the file
      // names the process, and so it goes at exit.
      {"truncation refused",
       kStaleFile,
       {"ftruncate", 1, 1, EIO},
       false,
       QVD_ERR_PID_FILE_WRITE,
       EIO,
       {write_failed(EIO), summary(kPath, EIO)},
       kPadded,
       false},
      {"no stream on a new file",
       kNoFile,
       {"fdopen", 1, 1, ENOMEM},
       false,
       QVD_ERR_PID_FILE_CREATE,
       ENOMEM,
       {cant_create(kPath, ENOMEM), summary(kPath, ENOMEM)},
       kNothing,
       false},
      {"no stream on an existing file",
       kStaleFile,
       {"fdopen", 1, 1, ENOMEM},
       false,
       QVD_ERR_PID_FILE_CREATE,
       ENOMEM,
       {cant_create(kPath, ENOMEM), summary(kPath, ENOMEM)},
       kStaleLeft,
       true},
      {"new file not linked into place",
       kNoFile,
       {"link", 1, 1, EIO},
       false,
       QVD_ERR_PID_FILE_CREATE,
       EIO,
       {cant_create(kPath, EIO), summary(kPath, EIO)},
       kNothing,
       false},
      {"lock failed", kNoFile, lock_enolck, false, QVD_OK, 0, {flock_failed(ENOLCK)}, kLine, false},
      // An interrupted write is made again; one that writes nothing fails
      // with an errno of its own, not one left from an earlier call.
      {"write interrupted", kNoFile, {"write", 1, 1, EINTR}, false, QVD_OK, 0, {}, kLine, false},
      {"write over a stale file interrupted",
       kStaleFile,
       {"write", 1, 1, EINTR},
       false,
       QVD_OK,
       0,
       {},
       kLine,
       false},
      {"write that writes nothing",
       kNoFile,
       {"write.nothing", 1, 1, EIO},
       false,
       QVD_ERR_PID_FILE_WRITE,
       EIO,
       {write_failed(EIO), summary(kPath, EIO)},
       kNothing,
       false},
      {"unlock failed",
       kNoFile,
       {"flock", 2, 1, ENOLCK},
       false,
       QVD_OK,
       0,
       {flock_failed(ENOLCK)},
       kLine,
       false},
      {"lock failed and write refused",
       kRefusing,
       lock_enolck,
       false,
       QVD_ERR_PID_FILE_WRITE,
       ENOSPC,
       {flock_failed(ENOLCK), write_failed(ENOSPC), summary(kPath, ENOSPC)},
       kUnread,
       true},
  };
  const std::string directory = "/var/run/" + std::string(kName);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    clear_path(kPath);
    if (c.setup == kStaleFile) testbed::write_file(kPath, kStale);
    testbed::Pipe report, release;
    pid_t child = testbed::fork_child([&] {
      report.close_read();
      release.close_write();
      if (c.setup == kRefusing && !bind_refusing_device(kPath)) return 2;
      if (c.setup == kFullSpace && !fill_directory(directory)) return 2;
      const std::vector<int> fds = file_fds();
      qvd_fault_watch("fclose");
      c.fault.arm();
      daemon_state.no_syslog = c.no_syslog;
      errno = kEntryErrno;
      Report r{};
      r.result = qvd_create_pid_file();
      r.error = errno;
      r.mask_after = umask(022);
      r.fclose_calls = qvd_fault_calls("fclose");
      qvd_fault_clear();
      r.same_fds = file_fds() == fds;
      r.at_path = testbed::path_exists(kPath);
      testbed::write_value(report.write_fd, r);
      char byte;
      (void)!read(release.read_fd, &byte, 1);
      exit(0);
    });
    report.close_write();
    release.close_read();
    Report r = testbed::read_value<Report>(report.read_fd);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.error, c.error != 0 ? c.error : kEntryErrno) << strerror(r.error);
    EXPECT_EQ(r.mask_after, 022u);
    EXPECT_EQ(r.fclose_calls, c.fault.is("fdopen") ? 0 : 1);
    EXPECT_TRUE(r.same_fds);
    EXPECT_EQ(r.at_path, c.after != kNothing);
    // The write has reached the file before the close.
    const std::string line = pid_line(child);
    const std::string expected = c.after == kLine ? line
                                 : c.after == kPadded
                                     ? line + std::string(kStale.size() - line.size(), '\n')
                                     : kStale;
    if (c.after == kLine || c.after == kPadded || c.after == kStaleLeft) {
      EXPECT_EQ(testbed::read_file(kPath), expected);
    }
    release.close_write();
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
    EXPECT_EQ(testbed::path_exists(kPath), c.left_at_exit);
    EXPECT_EQ(messages(), c.messages);
    expect_nothing_else_in(directory);
  }
}

TEST_F(PidFile, RemovalAtExitBelongsToTheCreatingProcess) {
  enum End { kExit, kUnderscoreExit, kSigkill };
  auto create = [] { return qvd_create_pid_file() == QVD_OK; };
  // Runs body in a grandchild that ends with exit(3).
  auto in_grandchild_exiting = [](const std::function<void()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      body();
      exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
  };
  struct Case {
    const char *label;
    std::function<bool()> body;  // in the child: false when a step went wrong
    End end;
    bool own_left, other_left;
    Texts messages;
  } cases[] = {
      {"exit(3) removes the file", create, kExit, false, true, {}},
      {"_exit(2) leaves it", create, kUnderscoreExit, true, true, {}},
      {"SIGKILL leaves it", create, kSigkill, true, true, {}},
      {"two creations: one removal, registered once",
       [&] { return create() && create(); },
       kExit,
       false,
       true,
       {}},
      {"two creations with logging off at exit",
       [&] {
         bool made = create() && create();
         daemon_state.no_syslog = true;
         return made;
       },
       kExit,
       false,
       true,
       {}},
      {"a name recorded after the creation changes nothing",
       [&] {
         bool made = create();
         record_name(kOther);
         return made;
       },
       kExit,
       false,
       true,
       {}},
      {"no name recorded at exit changes nothing",
       [&] {
         bool made = create();
         record_name(nullptr);
         return made;
       },
       kExit,
       false,
       true,
       {}},
      {"a refused creation adds no removal",
       [&] {
         bool made = create();
         record_name(nullptr);
         return made && qvd_create_pid_file() == QVD_ERR_PID_FILE_NAME;
       },
       kExit,
       false,
       true,
       {}},
      {"a forked child's exit leaves the parent's file",
       [&] { return create() && in_grandchild_exiting([] {}) && testbed::path_exists(kPath); },
       kExit,
       false,
       true,
       {}},
      // The child's own creation replaces the record it inherited, so the
      // registration it inherited removes the child's file, once.
      {"a forked child removes only the file it created",
       [&] {
         return create() && in_grandchild_exiting([&] {
                  record_name(kOther);
                  create();
                }) &&
                testbed::path_exists(kPath) && !testbed::path_exists(kOtherPath);
       },
       kUnderscoreExit,
       true,
       false,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    clear_path(kPath);
    testbed::write_file(kOtherPath, "another daemon's file\n");
    testbed::write_file(kUnknownPath, "unknown\n");
    pid_t child = testbed::fork_child([&] {
      int code = c.body() ? 0 : 3;
      if (c.end == kSigkill) kill(getpid(), SIGKILL);
      if (c.end == kExit) exit(code);
      return code;  // fork_child ends the child with _exit(2)
    });
    int status = testbed::wait_for(child);
    if (c.end == kSigkill) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_EQ(testbed::exit_code_of(status), 0);
    }
    EXPECT_EQ(testbed::path_exists(kPath), c.own_left);
    EXPECT_EQ(testbed::path_exists(kOtherPath), c.other_left);
    EXPECT_TRUE(testbed::path_exists(kUnknownPath));
    EXPECT_EQ(messages(), c.messages);
  }
}

// The stop path's removal: the file of the name recorded now, and only
// while it still names the process that was stopped.
TEST_F(PidFile, DirectRemovalTakesOnlyTheStoppedProcesssFile) {
  ASSERT_EQ(qvd_create_pid_file(), QVD_OK);
  constexpr pid_t kStopped = 12;
  struct Case {
    const char *label;
    const char *name;
    const char *content;  // null: no file
    bool removed;
    Texts messages;
    Fault fault{};
  } cases[] = {
      {"another name recorded since the creation", kOther, "12\n", true, {}},
      {"the unlink fails",
       kOther,
       "12\n",
       false,
       {remove_failed(kOtherPath, EROFS)},
       {"unlink", 1, 1, EROFS}},
      {"no name recorded", nullptr, "12\n", true, {}},
      {"no file to remove", kOther, nullptr, false, {remove_failed(kOtherPath, ENOENT)}},
      {"the file names another process by now", kOther, "13\n", false, {}},
      {"the file is empty", kOther, "", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    record_name(c.name);
    const std::string path = c.name != nullptr ? pid_path(c.name) : kUnknownPath;
    clear_path(path);
    if (c.content != nullptr) testbed::write_file(path, c.content);
    c.fault.arm();
    errno = kEntryErrno;
    remove_pid_file(kStopped);
    int error = errno;
    qvd_fault_clear();
    EXPECT_EQ(testbed::path_exists(path), c.content != nullptr && !c.removed);
    EXPECT_TRUE(testbed::path_exists(kPath));
    EXPECT_EQ(daemon_state.pid_file_path, path);
    // Nothing puts errno back after a failure: it is that of the open or
    // of the unlink.
    EXPECT_EQ(error, c.fault.function != nullptr ? c.fault.error
                     : c.content != nullptr      ? kEntryErrno
                                                 : ENOENT);
    EXPECT_EQ(messages(), c.messages);
  }
}

TEST_F(PidFile, ReaderWaitsForTheWritersLock) {
  testbed::write_file(kPath, "");
  int holder = open(kPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  testbed::Pipe result;
  pid_t child = testbed::fork_child([&] {
    result.close_read();
    testbed::write_value(result.write_fd, read_running_pid());
    return 0;
  });
  result.close_write();
  ASSERT_TRUE(wait_until_blocked(child, kWaitingForLock));
  EXPECT_FALSE(has_data(result.read_fd));
  const std::string line = pid_line(getpid());
  ASSERT_EQ(write(holder, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_EQ(flock(holder, LOCK_UN), 0);
  EXPECT_EQ(testbed::read_value<int>(result.read_fd), getpid());
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  close(holder);
  EXPECT_EQ(messages(), Texts{});
}

// A writer started while the test holds the lock on a file that holds
// content: meanwhile() acts while the writer waits for that lock, and once it
// is released the writer must succeed, with the entry errno, and leave its
// own PID at the path. meanwhile() is given the pipe the writer reports on.
void writer_behind_the_lock(const std::string &content,
                            const std::function<void(int report_fd)> &meanwhile) {
  testbed::write_file(kPath, content);
  int holder = open(kPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  testbed::Pipe result;
  pid_t child = testbed::fork_child([&] {
    result.close_read();
    errno = kEntryErrno;
    std::array<int, 2> outcome = {qvd_create_pid_file(), errno};
    testbed::write_value(result.write_fd, outcome);
    return 0;
  });
  result.close_write();
  ASSERT_TRUE(wait_until_blocked(child, kWaitingForLock));
  meanwhile(result.read_fd);
  ASSERT_EQ(flock(holder, LOCK_UN), 0);
  auto outcome = testbed::read_value<std::array<int, 2>>(result.read_fd);
  EXPECT_EQ(outcome[0], QVD_OK);
  EXPECT_EQ(outcome[1], kEntryErrno);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  EXPECT_EQ(testbed::read_file(kPath), pid_line(child));
  close(holder);
}

// The old content stays until the writer has the lock: a reader never finds
// the file empty.
TEST_F(PidFile, WriterTruncatesOnlyOnceItHasTheLock) {
  writer_behind_the_lock("4242\nstale\n", [](int report_fd) {
    EXPECT_EQ(testbed::read_file(kPath), "4242\nstale\n");
    EXPECT_FALSE(has_data(report_fd));
  });
  EXPECT_EQ(messages(), Texts{});
}

// A removal that unlinks the file while the writer waits for its lock, and
// another file there by the time it has the lock: the writer opens the path
// afresh, so the PID lands where readers look.
TEST_F(PidFile, WriterWhoseFileWasUnlinkedMeanwhileWritesANewOne) {
  writer_behind_the_lock("4242\n", [](int) {
    ASSERT_EQ(unlink(kPath.c_str()), 0);
    testbed::write_file(kPath, "4243\n");
  });
  EXPECT_EQ(messages(), Texts{});
}

// The PID is in the file, whole, before the writer lets go of its lock, on a
// new file as on a rewrite of a longer stale one: a reader that locks finds
// the old text or the new line, nothing between.
TEST_F(PidFile, ThePidIsWrittenBeforeTheLockIsReleased) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "rewrite" : "new file");
    clear_path(kPath);
    if (stale) testbed::write_file(kPath, kStale);
    qvd_fault_forget_unlocked();
    ASSERT_EQ(qvd_create_pid_file(), QVD_OK);
    EXPECT_STREQ(qvd_fault_unlocked_text(), pid_line(getpid()).c_str());
  }
  EXPECT_EQ(messages(), Texts{});
}

// A path whose file is never the one just locked (lstat(2) finds none each
// time, as when the directory's owner keeps unlinking it) is opened afresh
// three times; the file of the fourth open is written, and the start goes on.
TEST_F(PidFile, WriterOpensAnUnlinkedFileAfreshOnlyAFewTimes) {
  alarm(30);  // a writer that never gave up fails the case instead of holding the run
  testbed::write_file(kPath, kStale);
  qvd_fault_watch("open");
  qvd_fault_arm("lstat", 1, ENOENT, 0);
  errno = kEntryErrno;
  const int result = qvd_create_pid_file();
  const int error = errno;
  const int opens = qvd_fault_calls("open"), lstats = qvd_fault_calls("lstat");
  qvd_fault_clear();
  EXPECT_EQ(result, QVD_OK);
  EXPECT_EQ(error, kEntryErrno);
  EXPECT_EQ(opens, 4);
  EXPECT_EQ(lstats, 3);
  EXPECT_EQ(testbed::read_file(kPath), pid_line(getpid()));
  EXPECT_EQ(messages(), Texts{});
  alarm(0);
}

// Whether the kernel lets a process without CAP_DAC_READ_SEARCH link a
// descriptor it opened itself (Linux 6.10 on); older ones say ENOENT.
bool user_links_own_descriptor(const std::string &directory) {
  const pid_t child = testbed::fork_child([&directory] {
    if (setuid(testbed::kUserUid) != 0) return 2;
    const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return 2;
    const std::string probe = directory + "/probe";
    if (linkat(fd, "", AT_FDCWD, probe.c_str(), AT_EMPTY_PATH) != 0) return errno == ENOENT ? 1 : 2;
    unlink(probe.c_str());
    return 0;
  });
  const int code = testbed::exit_code_of(testbed::wait_for(child));
  EXPECT_NE(code, 2) << "the probe failed";
  return code == 0;
}

// A new file is written before it is linked into place: unnamed, linked
// from its descriptor by root (and by anyone, on a kernel that allows it),
// else through /proc; where the file system has no unnamed files, or /proc
// is missing to a process that needs it, under a temporary name beside it,
// unlinked again. Either way the file has mode 0644 whatever the mask, the
// writer's owner, its line, and nothing else stays in the directory.
TEST_F(PidFile, ANewFileIsWrittenBeforeItIsLinkedIntoPlace) {
  const std::string directory = "/var/run/" + std::string(kName);
  ASSERT_EQ(chown(directory.c_str(), testbed::kUserUid, 0), 0);
  const bool user_links = user_links_own_descriptor(directory);
  struct Case {
    const char *label;
    Fault fault;
    bool no_proc;
    uid_t user;
    bool leftover;  // a temporary of the writer's PID, left by an earlier life
    int unlinks;    // of temporaries
    int links;      // link(2) and linkat(2) calls
  } cases[] = {
      {"unnamed, linked from its descriptor", {}, false, 0, false, 0, 1},
      {"unnamed, linked by a service user",
       {},
       false,
       testbed::kUserUid,
       false,
       0,
       user_links ? 1 : 2},
      {"a file system without unnamed files",
       {"open_tmpfile", 1, 1, EOPNOTSUPP},
       false,
       0,
       false,
       1,
       1},
      {"a kernel without unnamed files", {"open_tmpfile", 1, 1, EISDIR}, false, 0, false, 1, 1},
      {"no /proc, which root does not need", {}, true, 0, false, 0, 1},
      {"no /proc, as a service user",
       {},
       true,
       testbed::kUserUid,
       false,
       user_links ? 0 : 1,
       user_links ? 1 : 3},
      {"a leftover temporary of the same PID",
       {"open_tmpfile", 1, 1, EOPNOTSUPP},
       false,
       0,
       true,
       2,
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    clear_path(kPath);
    ASSERT_EQ(chown(directory.c_str(), c.user, 0), 0);
    testbed::Pipe report;
    pid_t child = testbed::fork_child([&] {
      report.close_read();
      if (c.no_proc && !testbed::hide_proc()) return 2;
      if (c.user != 0 && setuid(c.user) != 0) return 2;
      if (c.leftover) testbed::write_file(directory + "/.pid." + std::to_string(getpid()), "9\n");
      umask(077);
      qvd_fault_watch("unlink");
      qvd_fault_watch("link");
      c.fault.arm();
      errno = kEntryErrno;
      std::array<int, 4> outcome = {qvd_create_pid_file(), errno, qvd_fault_calls("unlink"),
                                    qvd_fault_calls("link")};
      qvd_fault_clear();
      testbed::write_value(report.write_fd, outcome);
      return 0;
    });
    report.close_write();
    const auto outcome = testbed::read_value<std::array<int, 4>>(report.read_fd);
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
    EXPECT_EQ(outcome[0], QVD_OK);
    EXPECT_EQ(outcome[1], kEntryErrno) << strerror(outcome[1]);
    EXPECT_EQ(outcome[2], c.unlinks);
    EXPECT_EQ(outcome[3], c.links);
    EXPECT_EQ(testbed::read_file(kPath), pid_line(child));
    EXPECT_EQ(testbed::file_mode(kPath), 0644u);
    EXPECT_EQ(testbed::file_uid(kPath), c.user);
    expect_nothing_else_in(directory);
    EXPECT_EQ(messages(), Texts{});
  }
  ASSERT_EQ(chown(directory.c_str(), 0, 0), 0);
}

// ---- a reader that never locks ---------------------------------------------

// What a follower found over all its reads.
struct Followed {
  int reads = 0;   // the file was there
  int absent = 0;  // it was not, as between rounds
  int whole = 0;   // "PID\n"
  int padded = 0;  // "PID\n" and line feeds, as long as the stale file
  int without_one_pid = 0;
  char first_bad[32] = {};  // the first such read, as read
};

// Text with its line feeds shown as \n and its zeros as \0.
std::string shown(const std::string &text) {
  std::string out;
  for (char c : text) {
    out += c == '\n' ? std::string("\\n") : c == '\0' ? std::string("\\0") : std::string(1, c);
  }
  return out;
}

// Whether text is one PID and a line feed, followed by nothing or by line
// feeds up to the stale file's length; its number then. A read that the
// cut to the new line overtakes keeps the old length but finds zeros in
// the part cut off, which the kernel clears first (tmpfs shows it under
// load): those count as padding too, since they hold no digit.
std::optional<long long> one_pid(const std::string &text, bool &padded) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || text[0] == '0' || digits >= text.size() || text[digits] != '\n') {
    return std::nullopt;
  }
  if (text.find_first_not_of(std::string("\n\0", 2), digits) != std::string::npos) {
    return std::nullopt;
  }
  padded = text.size() != digits + 1;
  if (padded && text.size() != kStale.size()) return std::nullopt;
  return std::stoll(text.substr(0, digits));
}

// Follows kPath as systemd follows a PID file: on every change in its
// directory that the kernel reports for the file, opens it and reads it
// whole, never taking the lock. Runs in a child of its own until finish().
class Follower {
 public:
  Follower() {
    testbed::Pipe ready;
    pid_ = testbed::fork_child([&] {
      ready.close_read();
      control_.close_write();
      out_.close_read();
      const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      const std::string directory = "/var/run/" + std::string(kName);
      if (events < 0 ||
          inotify_add_watch(events, directory.c_str(),
                            IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        return 2;
      }
      testbed::write_value(ready.write_fd, 'r');
      follow(events);
      return 0;
    });
    ready.close_write();
    control_.close_read();
    out_.close_write();
    EXPECT_EQ(testbed::read_value<char>(ready.read_fd), 'r') << "no inotify";
  }

  // Once every change so far has been read: how many reads found no single
  // PID until now.
  int reads_without_one_pid() {
    testbed::write_value(control_.write_fd, 'm');
    return testbed::read_value<int>(out_.read_fd);
  }

  // Once every change so far has been read: what was found, and every PID.
  Followed finish(std::set<long long> &numbers) {
    control_.close_write();
    const auto found = testbed::read_value<Followed>(out_.read_fd);
    const auto count = testbed::read_value<size_t>(out_.read_fd);
    for (size_t n = 0; n < count; ++n) numbers.insert(testbed::read_value<long long>(out_.read_fd));
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(pid_)), 0);
    return found;
  }

 private:
  void follow(int events) {
    std::set<long long> numbers;
    Followed found;
    for (;;) {
      pollfd waiting[2] = {{events, POLLIN, 0}, {control_.read_fd, POLLIN, 0}};
      poll(waiting, 2, -1);
      read_on_each_event(events, found, numbers);
      if (waiting[1].revents == 0) continue;
      // The kernel queued every event of what the test did before it wrote
      // this, and the reads above took them all.
      char mark;
      if (read(control_.read_fd, &mark, 1) != 1) break;
      read_on_each_event(events, found, numbers);
      testbed::write_value(out_.write_fd, found.without_one_pid);
    }
    read_on_each_event(events, found, numbers);
    testbed::write_value(out_.write_fd, found);
    testbed::write_value(out_.write_fd, numbers.size());
    for (long long number : numbers) testbed::write_value(out_.write_fd, number);
  }

  static void read_on_each_event(int events, Followed &found, std::set<long long> &numbers) {
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(events, buffer, sizeof buffer)) > 0) {
      for (char *at = buffer; at < buffer + length;) {
        const auto *event = reinterpret_cast<const inotify_event *>(at);
        const bool ours =
            event->len > 0 && strcmp(event->name, kPath.c_str() + kPath.rfind('/') + 1) == 0;
        if (ours || (event->mask & IN_Q_OVERFLOW) != 0) read_once(found, numbers);
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  static void read_once(Followed &found, std::set<long long> &numbers) {
    const int fd = open(kPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ++found.absent;
      return;
    }
    char text[64];
    size_t size = 0;
    ssize_t got;
    while (size < sizeof text && (got = read(fd, text + size, sizeof text - size)) > 0) {
      size += static_cast<size_t>(got);
    }
    close(fd);
    ++found.reads;
    bool padded = false;
    const std::string content(text, size);
    if (const auto pid = one_pid(content, padded)) {
      ++(padded ? found.padded : found.whole);
      numbers.insert(*pid);
    } else if (found.without_one_pid++ == 0) {
      snprintf(found.first_bad, sizeof found.first_bad, "\"%s\"", shown(content).c_str());
    }
  }

  testbed::Pipe control_, out_;
  pid_t pid_ = -1;
};

// Puts the stale file at the path in one step, as a rename does, so that
// the follower never sees it half made.
void place_stale() {
  const std::string staged = "/var/run/" + std::string(kOther) + "/stale";
  testbed::write_file(staged, kStale);
  ASSERT_EQ(rename(staged.c_str(), kPath.c_str()), 0) << strerror(errno);
}

// A reader that does not lock, as systemd's, finds exactly one PID whenever
// it looks: a new file appears holding its line, and a rewrite of a longer
// stale PID shows that PID, the new one followed by line feeds (or by the
// zeros of the part being cut), or the new one, never an empty file nor two
// numbers. Each round is a start, with the
// check, that stays in the foreground and ends without removing its file.
TEST_F(PidFile, AReaderThatDoesNotLockFindsOnePidWheneverItLooks) {
  struct Case {
    const char *label;
    bool stale;           // a longer stale PID at the path, else no file
    bool temporary_name;  // no unnamed files: a temporary name is linked
    int rounds;
  } cases[] = {
      {"new files", false, false, 300},
      {"rewrites of a longer stale PID", true, false, 300},
      {"new files under a temporary name", false, true, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Follower follower;
    std::set<long long> written = {std::stoll(kStale)};
    int bad_reads = 0, bad_rounds = 0;
    for (int round = 0; round < c.rounds; ++round) {
      if (c.stale) {
        place_stale();
      } else {
        clear_path(kPath);
      }
      const pid_t writer = testbed::fork_child([&] {
        if (c.temporary_name) Fault{"open_tmpfile", 1, 1, EOPNOTSUPP}.arm();
        return qvd_daemon(kName, nullptr, nullptr, nullptr,
                          QVD_NO_DETACH | QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_NO_SYSLOG,
                          nullptr) == QVD_OK
                   ? 0
                   : 3;
      });
      written.insert(writer);
      const int code = testbed::exit_code_of(testbed::wait_for(writer));
      const std::string content = testbed::read_file(kPath);
      if (code != 0 || content != pid_line(writer)) {
        ADD_FAILURE() << "round " << round << ": exit " << code << ", \"" << shown(content) << '"';
        break;
      }
      const int bad_so_far = follower.reads_without_one_pid();
      if (bad_so_far > bad_reads) ++bad_rounds;
      bad_reads = bad_so_far;
    }
    std::set<long long> seen;
    const Followed found = follower.finish(seen);
    printf(
        "%s: %d of %d rounds without one PID; %d reads (%d the whole line, %d padded), "
        "%d without one PID, %d found no file\n",
        c.label, bad_rounds, c.rounds, found.reads, found.whole, found.padded,
        found.without_one_pid, found.absent);
    EXPECT_EQ(found.without_one_pid, 0) << "first: " << found.first_bad;
    EXPECT_GE(found.reads, c.rounds / 2) << "the follower hardly looked";
    EXPECT_EQ(found.padded > 0 && !c.stale, false);
    for (long long number : seen) EXPECT_EQ(written.count(number), 1u) << number;
    expect_nothing_else_in("/var/run/" + std::string(kName));
  }
}

// An interrupted flock(2) is made again at once; a signal during the wait
// for someone else's lock neither ends the wait nor loses the lock.
TEST_F(PidFile, InterruptedLockingGoesOnUntilTheLockIsGranted) {
  testbed::write_file(kPath, "");
  int fd = open(kPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  qvd_fault_arm("flock", 1, EINTR, 2);
  qvd_fault_watch("nanosleep");
  errno = kEntryErrno;
  flock_retry(fd, LOCK_EX);
  EXPECT_EQ(errno, kEntryErrno);
  EXPECT_EQ(qvd_fault_calls("flock"), 3);
  EXPECT_EQ(qvd_fault_calls("nanosleep"), 0) << "an interrupted call is no held lock";
  qvd_fault_clear();
  flock_retry(fd, LOCK_UN);
  close(fd);

  int holder = open(kPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  testbed::Pipe handled, report, release;
  pid_t child = testbed::fork_child([&] {
    handled.close_read();
    report.close_read();
    release.close_write();
    interrupt_with_sigusr1(handled.write_fd);
    int own = open(kPath.c_str(), O_RDONLY | O_CLOEXEC);
    errno = kEntryErrno;
    flock_retry(own, LOCK_EX);
    testbed::write_value(report.write_fd, errno);
    char byte;
    (void)!read(release.read_fd, &byte, 1);  // holds the lock until told
    return 0;
  });
  handled.close_write();
  report.close_write();
  release.close_read();
  ASSERT_TRUE(wait_until_blocked(child, kWaitingForLock));
  ASSERT_EQ(kill(child, SIGUSR1), 0);
  testbed::read_value<char>(handled.read_fd);
  ASSERT_TRUE(wait_until_blocked(child, kWaitingForLock));  // waiting again, not returned
  EXPECT_FALSE(has_data(report.read_fd));
  ASSERT_EQ(flock(holder, LOCK_UN), 0);
  EXPECT_EQ(testbed::read_value<int>(report.read_fd), kEntryErrno);
  errno = 0;
  EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  release.close_write();
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  close(holder);
  EXPECT_EQ(messages(), Texts{});
}

// Someone else's lock is tried again after each pause of exactly 1 ms, for
// a second by the monotonic clock: 1000 pauses, each followed by a try. The
// clock here moves only by the pauses asked for, so the counts are exact and
// the wait costs no real time.
TEST_F(PidFile, ALockHeldElsewhereIsTriedAgainEveryMillisecondForASecond) {
  alarm(30);  // a wait that never ended fails the case instead of holding the run
  testbed::write_file(kPath, "");
  const int holder = open(kPath.c_str(), O_RDONLY | O_CLOEXEC);
  const int fd = open(kPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);  // another open file: its lock is not ours
  qvd_fault_watch("flock");
  qvd_fault_sleeps_record();
  qvd_fault_clock_follows_sleeps(1);
  errno = kEntryErrno;
  flock_retry(fd, LOCK_EX);
  const int error = errno;
  qvd_fault_clock_follows_sleeps(0);
  const int tries = qvd_fault_calls("flock");
  const std::string pauses = qvd_fault_sleeps();
  qvd_fault_clear();
  EXPECT_EQ(error, EWOULDBLOCK);
  EXPECT_EQ(pauses, "0.001000000*1000");
  EXPECT_EQ(tries, 1 + 1000) << "the first try, then one after each pause";
  EXPECT_EQ(messages(), Texts{flock_failed(EWOULDBLOCK)});
  close(fd);
  close(holder);
  alarm(0);
}

struct ReadOutcome {
  int result, error;
  int fclose_calls;
  bool same_fds;
};

struct ReadSetup {
  uid_t caller = 0;
  Fault fault = {};  // armed around the call
  bool no_syslog = false;
};

// Entry errno EINTR: an empty file must not look like an interrupted read
// because of what errno held before (glibc's fscanf also happens to clear
// errno at a plain end of file).
constexpr int kReadEntryErrno = EINTR;

ReadOutcome read_in_child(const ReadSetup &setup) {
  testbed::Pipe out;
  pid_t child = testbed::fork_child([&] {
    out.close_read();
    if (setup.caller != 0 && setuid(setup.caller) != 0) return 2;
    const std::vector<int> fds = file_fds();
    qvd_fault_watch("fclose");
    setup.fault.arm();
    daemon_state.no_syslog = setup.no_syslog;
    errno = kReadEntryErrno;
    ReadOutcome outcome{};
    outcome.result = read_running_pid();
    outcome.error = errno;
    outcome.fclose_calls = qvd_fault_calls("fclose");
    qvd_fault_clear();
    outcome.same_fds = file_fds() == fds;
    testbed::write_value(out.write_fd, outcome);
    return 0;
  });
  out.close_write();
  ReadOutcome outcome = testbed::read_value<ReadOutcome>(out.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  return outcome;
}

// What the reader finds at the path.
struct Contents {
  enum Kind { kAbsent, kFile, kDirectory } kind;
  std::string text;
};
Contents file_with(const std::string &text) {
  return {Contents::kFile, text};
}
const Contents kAbsent{Contents::kAbsent, ""};
const Contents kDirectoryAtPath{Contents::kDirectory, ""};

void place(const std::string &path, const Contents &contents) {
  clear_path(path);
  if (contents.kind == Contents::kDirectory) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  } else if (contents.kind == Contents::kFile) {
    testbed::write_file(path, contents.text);
  }
}

class PidFileReading : public PidFile {
 protected:
  void SetUp() override {
    PidFile::SetUp();
    if (IsSkipped()) return;
    // A live process of another user, and the ID of one that has ended.
    testbed::Pipe ready;
    other_user_ = testbed::fork_child([&] {
      ready.close_read();
      release_.close_write();
      if (setuid(testbed::kOtherUid) != 0) return 2;
      testbed::write_value(ready.write_fd, 1);
      char byte;
      (void)!read(release_.read_fd, &byte, 1);
      return 0;
    });
    ready.close_write();
    release_.close_read();
    EXPECT_EQ(testbed::read_value<int>(ready.read_fd), 1);
    dead_ = testbed::fork_child([] { return 0; });
    testbed::wait_for(dead_);
  }
  void TearDown() override {
    if (other_user_ > 0) {
      release_.close_write();
      testbed::wait_for(other_user_);
    }
  }

  testbed::Pipe release_;
  pid_t other_user_ = -1, dead_ = -1;
};

TEST_F(PidFileReading, ContentsGiveTheRunningPidOrMinusOne) {
  const pid_t live = getpid();
  struct Case {
    std::string label;
    const char *name;
    Contents contents;
    uid_t caller;
    int result, error;  // error 0: the entry value
  } cases[] = {
      {"absent", kName, kAbsent, 0, -1, 0},
      {"empty", kName, file_with(""), 0, -1, 0},
      {"white space only", kName, file_with("  \n"), 0, -1, 0},
      {"text", kName, file_with("abc"), 0, -1, 0},
      {"zero", kName, file_with("0"), 0, -1, 0},
      {"negative", kName, file_with("-7"), 0, -1, 0},
      // A probe of PID 1 (root's) would fail with EPERM for this caller.
      {"one, unprobed", kName, file_with("1"), testbed::kUserUid, 1, 0},
      {"sign, spaces and a second line", kName, file_with(" +" + std::to_string(live) + "\nxyz"), 0,
       live, 0},
      {"ended process", kName, file_with(pid_line(dead_)), 0, -1, ESRCH},
      {"another user's process, probed by a user", kName, file_with(pid_line(other_user_)),
       testbed::kUserUid, -1, EPERM},
      {"another user's process, probed by root", kName, file_with(pid_line(other_user_)), 0,
       other_user_, 0},
      {"no name recorded", nullptr, file_with(pid_line(live)), 0, live, 0},
      {"directory at the path", kName, kDirectoryAtPath, 0, -1, EISDIR},
      // Beyond int: refused, never cut down to some other PID (here 1).
      {"too large for int", kName, file_with("4294967297\n"), testbed::kUserUid, -1, 0},
      {"largest int", kName, file_with("2147483647\n"), 0, -1, ESRCH},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    record_name(c.name);
    const std::string path = c.name != nullptr ? kPath : kUnknownPath;
    place(path, c.contents);
    ReadOutcome outcome = read_in_child({.caller = c.caller});
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.error, c.error != 0 ? c.error : kReadEntryErrno) << strerror(outcome.error);
    EXPECT_EQ(outcome.fclose_calls, c.contents.kind == Contents::kAbsent ? 0 : 1);
    EXPECT_TRUE(outcome.same_fds);
    EXPECT_EQ(messages(), Texts{});
    clear_path(path);
  }
}

TEST_F(PidFileReading, FailuresAroundTheRead) {
  const pid_t live = getpid();
  const Fault close_eio{"fclose", 1, 1, EIO};
  struct Case {
    const char *label;
    Contents contents;
    ReadSetup setup;
    int result, error;  // error 0: the entry value
    Texts messages;
  } cases[] = {
      {"no stream", file_with(pid_line(live)), {.fault = {"fdopen", 1, 1, ENOMEM}}, -1, 0, {}},
      {"close failed: the result stands",
       file_with(pid_line(live)),
       {.fault = close_eio},
       live,
       EIO,
       {close_failed(EIO)}},
      {"close failed, then the probe",
       file_with(pid_line(dead_)),
       {.fault = close_eio},
       -1,
       ESRCH,
       {close_failed(EIO)}},
      {"close failed after a read error",
       kDirectoryAtPath,
       {.fault = close_eio},
       -1,
       EIO,
       {close_failed(EIO)}},
      {"close failed, logging off",
       file_with(pid_line(live)),
       {.fault = close_eio, .no_syslog = true},
       live,
       EIO,
       {}},
      {"close interrupted",
       file_with(pid_line(live)),
       {.fault = {"fclose", 1, 1, EINTR}},
       live,
       0,
       {}},
      {"lock and unlock failed",
       file_with(pid_line(live)),
       {.fault = {"flock", 1, 2, ENOLCK}},
       live,
       0,
       {flock_failed(ENOLCK), flock_failed(ENOLCK)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    place(kPath, c.contents);
    ReadOutcome outcome = read_in_child(c.setup);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.error, c.error != 0 ? c.error : kReadEntryErrno) << strerror(outcome.error);
    EXPECT_EQ(outcome.fclose_calls, c.setup.fault.is("fdopen") ? 0 : 1);
    EXPECT_TRUE(outcome.same_fds);
    EXPECT_EQ(messages(), c.messages);
  }
}

// A FIFO planted at the path: neither the open nor the read may wait for a
// writer that never comes. What the reader gets is defined in each state.
TEST_F(PidFile, AFifoAtThePathNeverHoldsTheReader) {
  ASSERT_EQ(mkfifo(kPath.c_str(), 0644), 0);
  auto read_now = [] {
    testbed::Pipe result;
    pid_t child = testbed::fork_child([&] {
      alarm(30);  // a hang fails the case instead of the whole run
      errno = kEntryErrno;
      std::array<int, 2> outcome = {read_running_pid(), errno};
      testbed::write_value(result.write_fd, outcome);
      return 0;
    });
    result.close_write();
    auto outcome = testbed::read_value<std::array<int, 2>>(result.read_fd);
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
    return outcome;
  };
  // Nobody writes: a plain end of file.
  EXPECT_EQ(read_now(), (std::array<int, 2>{-1, kEntryErrno}));
  // A writer that holds it open and writes nothing: the read would block.
  int writer = open(kPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0) << strerror(errno);
  EXPECT_EQ(read_now(), (std::array<int, 2>{-1, EAGAIN}));
  // What the writer sends is read like a file's content.
  const std::string line = pid_line(getpid());
  ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(read_now(), (std::array<int, 2>{getpid(), kEntryErrno}));
  close(writer);
  EXPECT_EQ(messages(), Texts{});
}

// The locked stop's reader and the removal read the file without stdio,
// piece by piece: they must take the number exactly as the stream's
// fscanf(3) does (one sign, before the digits only; a number that no long
// long holds never wrapped round to a PID), also where it spans two pieces
// or follows a long run of white space.
TEST_F(PidFile, TheReaderWithoutAStreamTakesTheNumberAsTheStreamDoes) {
  const std::string spaces(100, ' ');
  struct Case {
    const char *label;
    std::string contents;
    int named;  // what fscanf's "%lld" makes of it, as a candidate PID
  } cases[] = {
      {"a line", "4242\n", 4242},
      {"white space, then text", " \t\n 17 junk", 17},
      {"a plus sign", "+8", 8},
      {"a plus sign after the digits", "4242+1", 4242},
      {"a minus sign after the digits", "4242-", 4242},
      {"negative", "-5", -1},
      {"a sign after the sign", "-+5", -1},
      {"zero", "0", -1},
      {"a sign apart from its digits", "- 5", -1},
      {"empty", "", -1},
      {"white space only", "   \n", -1},
      {"digits then letters", "12abc", 12},
      {"two numbers", "12 34", 12},
      {"largest int", "2147483647", 2147483647},
      {"beyond int", "2147483648", -1},
      {"far beyond long long", "99999999999999999999999", -1},
      {"two to the 64th and one", "18446744073709551617", -1},
      {"after a hundred spaces", spaces + "31337", 31337},
      {"across two pieces", std::string(62, ' ') + "65432", 65432},
      {"padded with line feeds", "4242" + std::string(5000, '\n'), 4242},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    testbed::write_file(kPath, c.contents);
    LockedReading reading;
    read_locked_pid(reading, nullptr, nullptr);
    EXPECT_EQ(reading.named, c.named);
    long long value = 0;
    const bool converted = sscanf(c.contents.c_str(), "%lld", &value) == 1;
    EXPECT_EQ(converted && value > 0 && value <= INT_MAX ? value : -1, c.named) << "the table";
    if (c.named > 0) {
      // The removal goes by the number alone, whatever runs under it.
      remove_stale_pid_file(c.named - 1);
      EXPECT_TRUE(testbed::path_exists(kPath)) << "another number";
      remove_stale_pid_file(c.named);
      EXPECT_FALSE(testbed::path_exists(kPath));
    }
    clear_path(kPath);
  }
  EXPECT_EQ(messages(), Texts{});
}

// Interrupted opens and reads are made again until they go through.
TEST_F(PidFile, InterruptedOpensAndReadsAreRetried) {
  testbed::Sleeper live;
  testbed::write_file(kPath, " " + pid_line(live.pid));
  qvd_fault_arm("open", 1, EINTR, 2);
  qvd_fault_arm("fscanf", 1, EINTR, 3);
  errno = kEntryErrno;
  EXPECT_EQ(read_running_pid(), live.pid);
  EXPECT_EQ(errno, kEntryErrno);
  EXPECT_EQ(qvd_fault_calls("open"), 3);
  EXPECT_EQ(qvd_fault_calls("fscanf"), 4);

  qvd_fault_arm("open", 1, EINTR, 2);
  EXPECT_EQ(qvd_create_pid_file(), QVD_OK);
  EXPECT_EQ(errno, kEntryErrno);
  EXPECT_EQ(qvd_fault_calls("open"), 3);
  EXPECT_EQ(testbed::read_file(kPath), pid_line(getpid()));
  EXPECT_EQ(messages(), Texts{});
}

}  // namespace
