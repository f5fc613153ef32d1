// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The test bed: what the tests need to observe the library's real effects
// from outside the process that made them.
#ifndef QVD_TESTS_SUPPORT_TESTBED_H
#define QVD_TESTS_SUPPORT_TESTBED_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace testbed {

// Users and groups of the fixture /etc/passwd and /etc/group in the sandbox.
// qvuser's primary group (qvuser, 4001) differs from the group the tests name
// (qvgroup, 4010); qvsupp and qvshared list qvuser as a member.
constexpr uid_t kUserUid = 4001;
constexpr gid_t kUserPrimaryGid = 4001;
constexpr uid_t kOtherUid = 4002;
constexpr gid_t kGroupGid = 4010;
constexpr gid_t kSuppGid = 4011;
constexpr gid_t kSharedGid = 4012;
constexpr uid_t kDigitsUid = 4003;  // the user named "4001"

// True only as root inside tests/support/sandbox: private /run, /dev and PID
// namespace. Everything that changes process-wide state, writes under
// /var/run, changes credentials or sends signals must run there.
bool in_sandbox();

// True when the test binary runs under qemu-user (the armhf run): seccomp
// filters and ptrace do not work there, and /proc shows qemu's own signal
// dispositions rather than the program's.
bool emulated();

// Skips the current test unless it runs inside the sandbox as root.
#define REQUIRE_SANDBOX()                                                             \
  do {                                                                                \
    if (!::testbed::in_sandbox())                                                     \
      GTEST_SKIP() << "needs root inside the test sandbox: run scripts/test as root"; \
  } while (0)

// Skips the current test under qemu-user, saying why it cannot run there.
// The armhf run accepts no other skips.
#define SKIP_IF_EMULATED(why)                                              \
  do {                                                                     \
    if (::testbed::emulated()) GTEST_SKIP() << "under qemu-user: " << why; \
  } while (0)

// Whether the test may exec another program built for the target (the
// example service, a child program): always natively; under qemu-user only
// when the sandbox could register the emulator for ARM programs with a
// binfmt_misc of its own (see support/emulator-userns).
bool can_exec_target();

// The next process made in the caller's own PID namespace gets the PID after
// last, if that one is free (ns_last_pid is the writer's namespace's); false
// when it cannot be set.
bool next_pid_after(pid_t last);

// Makes the system call number fail with error in this process and those it
// forks from now on, through a seccomp filter (which qemu-user does not
// honour); false when the filter cannot be installed.
bool refuse_syscall(long number, int error);

#define REQUIRE_TARGET_EXEC()                                                           \
  do {                                                                                  \
    if (!::testbed::can_exec_target())                                                  \
      GTEST_SKIP() << "under qemu-user: no binfmt_misc for ARM programs (Linux 6.7 or " \
                      "later registers one per user namespace)";                        \
  } while (0)

// ---- syslog ----------------------------------------------------------------

struct LogRecord {
  int priority = -1;  // the number between '<' and '>'
  std::string tag;    // the identity syslog(3) put before ": "
  std::string text;   // the message after "TAG: ", exactly as sent
  std::string raw;    // the whole datagram
};

// Owns a datagram socket bound at /dev/log for as long as it lives, so that
// what syslog(3) sends from this process or any process of the sandbox is
// received here.
class SyslogCapture {
 public:
  explicit SyslogCapture(const char *path = "/dev/log");
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture &) = delete;
  SyslogCapture &operator=(const SyslogCapture &) = delete;

  // The next message, waiting up to timeout_ms for it.
  std::optional<LogRecord> next(int timeout_ms = 5000);
  // Every message received so far without waiting.
  std::vector<LogRecord> take();
  // Texts of take(), for compact assertions.
  std::vector<std::string> texts();

 private:
  std::string path_;
  int fd_ = -1;
};

LogRecord parse_syslog(const std::string &datagram);

// ---- the service manager ---------------------------------------------------

// A service manager's notification socket: a datagram socket at a path or
// an abstract name (written with '@'), which asks the kernel for each
// sender's credentials, as systemd does. A path is made writable for all,
// for a service that dropped root.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string &where);
  ~NotifyListener();
  NotifyListener(const NotifyListener &) = delete;
  NotifyListener &operator=(const NotifyListener &) = delete;

  struct Message {
    std::string text;
    bool has_credentials = false;
    ucred credentials{};
  };
  // The next datagram, or nothing within timeout_ms.
  std::optional<Message> next(int timeout_ms);
  // Closes the socket, and removes a path: the manager is gone. A forked
  // child closes its copy first, or the socket stays with it.
  void close_socket(bool unlink_path = true);
  [[nodiscard]] int fd() const { return fd_; }

 private:
  std::string where_;
  int fd_ = -1;
};

// ---- files -----------------------------------------------------------------

bool path_exists(const std::string &path);       // lstat(2) succeeds
std::string read_file(const std::string &path);  // whole content; fails the test if unreadable
void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644);
mode_t file_mode(const std::string &path);  // permission bits, lstat(2)
uid_t file_uid(const std::string &path);
gid_t file_gid(const std::string &path);
// The process holding a write lock on the file at path, as F_GETLK tells
// it: 0 when none does, -1 when the file cannot be opened.
pid_t write_lock_holder(const std::string &path);
// mkdir -p with the last component's mode and owner set.
void make_dir(const std::string &path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
// The names in a directory, "." and ".." included; empty when it cannot be read.
std::set<std::string> dir_entries(const std::string &path);
// A fresh directory under $TMPDIR (the sandbox's private /run/tmp).
std::string scratch_dir();

// ---- processes -------------------------------------------------------------

struct ProcStatus {
  uid_t uid[4] = {};  // real, effective, saved, filesystem
  gid_t gid[4] = {};
  std::vector<gid_t> groups;  // sorted
  mode_t umask = 0;
  uint64_t sig_blocked = 0, sig_ignored = 0, sig_caught = 0;
};
ProcStatus proc_status(pid_t pid);  // from /proc/PID/status

struct ProcStat {
  char state = '?';
  pid_t ppid = 0, pgrp = 0, session = 0;
  int tty_nr = 0;  // 0: no controlling terminal
};
ProcStat proc_stat(pid_t pid);  // from /proc/PID/stat

std::string fd_target(pid_t pid, int fd);  // readlink /proc/PID/fd/FD
std::string proc_cwd(pid_t pid);           // readlink /proc/PID/cwd
std::vector<int> open_fds();               // this process's descriptors, sorted

inline uint64_t sig_bit(int signal_number) {
  return uint64_t{1} << (signal_number - 1);
}

// A pipe whose ends are closed with the object.
struct Pipe {
  Pipe();
  ~Pipe();
  void close_read();
  void close_write();
  int read_fd = -1, write_fd = -1;
};

// Runs body in a forked child that exits with its result (stdio flushed,
// no exit handler run); the parent gets the child's PID. In the child
// nothing of the test framework runs again. Each side must close the pipe
// ends it does not use, or the other side never sees end of file.
pid_t fork_child(const std::function<int()> &body);

// In a coverage build, writes the gcov counters of the process now, which
// _exit(2) would not; elsewhere does nothing. For children that end with
// _exit(2) on purpose.
void flush_coverage();

// waitpid(2) for pid; returns the raw status. Fails the test on error.
int wait_for(pid_t pid);
// Exit code of a child that exited normally, else -1 (and a test failure
// message naming the signal).
int exit_code_of(int raw_status);

// Fixed-size values over a pipe: the usual handshake between a test and its
// children. read_value fails the test when the writer closed early.
template <typename T>
void write_value(int fd, const T &value);
template <typename T>
T read_value(int fd);
bool write_all(int fd, const void *data, size_t size);
bool read_all(int fd, void *data, size_t size);

template <typename T>
void write_value(int fd, const T &value) {
  write_all(fd, &value, sizeof value);
}
template <typename T>
T read_value(int fd) {
  T value{};
  EXPECT_TRUE(read_all(fd, &value, sizeof value)) << "the child closed the pipe early";
  return value;
}

// Waits until the process pid (any process, not only a child) has ended,
// told exactly by its pidfd; false when timeout_ms passed first.
bool wait_gone(pid_t pid, int timeout_ms = 10000);
// True while /proc shows the process (a zombie counts).
bool process_exists(pid_t pid);
// Waits until the process sleeps (state S), as a process that told the test
// it is ready has not yet done when it only heads for its pause or its
// read: only then does a later S tell that it was left alone. False when it
// ended or timeout_ms passed first.
bool wait_asleep(pid_t pid, int timeout_ms = 10000);

// A process of the test's own that pauses until it is killed, by its PID.
// Its parent is the sandbox's init, which reaps it at once as init does a
// real daemon: an unreaped child of the test would stay visible to kill(2).
// With a user ID, it drops from root to that user and its primary group
// first, as a daemon does. With three, they are its real, effective and
// saved user IDs, and its group is the first of them that is not root's.
struct Sleeper {
  explicit Sleeper(uid_t uid = 0) : Sleeper(uid, uid, uid) {}
  Sleeper(uid_t real, uid_t effective, uid_t saved);
  ~Sleeper();
  Sleeper(const Sleeper &) = delete;
  Sleeper &operator=(const Sleeper &) = delete;
  pid_t pid = 0;
};

// In a forked child: a private mount namespace with no /proc to look a
// process up in. An empty file system covers it, and with it the machine's
// /proc below, which names other processes under the same numbers (and
// cannot be unmounted where the sandbox runs in a user namespace of its own).
bool hide_proc();

// In a forked child: a regular file bind-mounted over /dev/null in a private
// mount namespace. glibc's daemon(3) insists on the null device, so it then
// fails in the daemon with ENODEV. Null, or the step that failed.
const char *replace_dev_null();

// Makes orphaned descendants (a daemon whose parent ended in daemon(3))
// children of this process, so the test can wait for and reap them.
void become_subreaper();

// Whether a process here can be a child subreaper, asked once of the kernel
// or emulator under the test: qemu-user 7.2 refuses
// PR_SET_CHILD_SUBREAPER and PR_GET_CHILD_SUBREAPER, later ones pass them
// on. Where it cannot, a caller that waits for its daemon sees that the
// daemon ended but not how, and orphans go to the sandbox's init.
bool can_be_subreaper();

// Skips the current test where no process can be a child subreaper, saying
// whether the emulator is the reason.
#define REQUIRE_SUBREAPER()                                                              \
  do {                                                                                   \
    if (!::testbed::can_be_subreaper())                                                  \
      GTEST_SKIP() << (::testbed::emulated() ? "under qemu-user: " : "on this kernel: ") \
                   << "no process can be a child subreaper";                             \
  } while (0)

// A pseudo-terminal. The slave stays open (without becoming anybody's
// terminal) until release_slave(), so that the master cannot see a hang-up
// before the child has opened its side: fork, then release_slave() in the
// parent.
struct Pty {
  Pty();
  ~Pty();
  void release_slave();
  int master = -1;
  int slave = -1;
  std::string slave_path;
};
// In a forked child: start a new session and take the slave as its
// controlling terminal and as fds 0-2.
void take_controlling_terminal(const std::string &slave_path);
// Everything written to the terminal until its last slave descriptor is
// closed (the master then reads EIO), waiting at most timeout_ms in all.
std::string read_pty(int master, int timeout_ms = 10000);

}  // namespace testbed

#endif  // QVD_TESTS_SUPPORT_TESTBED_H
