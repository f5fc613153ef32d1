// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2027 the libqv_daemon authors
// QVD_CLEAN_START end to end: the daemon never gets a terminal, keeps none
// of its starter's descriptors but those it must, and starts with default
// signal actions and an empty mask. Each start runs in a forked caller; the
// daemon reports what it sees over a socket of the test's that it opens
// after its start, since it keeps nothing it inherited.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fault.h"
#include "qv_daemon.h"
#include "testbed.h"

namespace {

constexpr int kEntryErrno = EILSEQ;
const std::string kName = "clean";
const std::string kDir = "/var/run/" + kName;
const std::string kPidFile = kDir + "/" + kName + ".pid";
// The start of a service that reports once its own set-up is done.
constexpr int kWaits =
    QVD_CREATE_PID_FILE | QVD_CHECK_RUNNING | QVD_HOLD_LOCK | QVD_WAIT_READY | QVD_READY_LATER;
const uint64_t kJobControl =
    testbed::sig_bit(SIGTTOU) | testbed::sig_bit(SIGTTIN) | testbed::sig_bit(SIGTSTP);

enum Kind : int { kCaller = 1, kDaemon, kReported, kHandled };

// What a process saw of itself, sent to the test.
struct Report {
  int kind = 0;
  int result = 1;
  int error = 0;
  char text[96] = {};
  pid_t pid = 0, session = 0;
  int fd_count = 0;
  int fds[24] = {};
  char targets[24][40] = {};  // "socket", "pipe", "pid file", or the path
  uint64_t blocked = 0, ignored = 0, caught = 0;
  bool log_connection_kept = false;  // the caller's syslog descriptor still reaches /dev/log
  bool has_child = true;             // a child left unreaped
};

std::string inbox_path;  // where processes of the start send their reports
int log_fd = -1;         // the caller's syslog descriptor, when it has one

// Whether fd is a socket whose peer is the system log.
bool peer_is_log(int fd, const char *log = "/dev/log") {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return false;
  return peer.sun_family == AF_UNIX && strcmp(peer.sun_path, log) == 0;
}

std::string kind_of(const std::string &target) {
  if (target.rfind("socket:", 0) == 0) return "socket";
  if (target.rfind("pipe:", 0) == 0) return "pipe";
  // /var/run is /run: the lock's descriptor shows the file's real path.
  if (target.rfind(kDir + "/", 0) == 0 || target.rfind("/run/" + kName + "/", 0) == 0) {
    return "pid file";
  }
  return target;
}

// Signal state from the process itself: under qemu-user /proc shows the
// emulator's dispositions.
void describe_signals(Report &report) {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&mask, signal_number) == 1) report.blocked |= testbed::sig_bit(signal_number);
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN) report.ignored |= testbed::sig_bit(signal_number);
    if (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
      report.caught |= testbed::sig_bit(signal_number);
    }
  }
}

Report describe(int kind, int result, int error, const char *text) {
  Report report;
  report.kind = kind;
  report.result = result;
  report.error = error;
  snprintf(report.text, sizeof report.text, "%s", text != nullptr ? text : "(null)");
  report.pid = getpid();
  report.session = getsid(0);
  for (int fd : testbed::open_fds()) {
    if (report.fd_count == 24) break;
    report.fds[report.fd_count] = fd;
    snprintf(report.targets[report.fd_count], sizeof report.targets[0], "%s",
             kind_of(testbed::fd_target(getpid(), fd)).c_str());
    ++report.fd_count;
  }
  describe_signals(report);
  report.log_connection_kept = log_fd >= 0 && peer_is_log(log_fd);
  int status;
  report.has_child = !(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
  return report;
}

void tell(const Report &report) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", inbox_path.c_str());
  (void)sendto(fd, &report, sizeof report, 0, reinterpret_cast<sockaddr *>(&address),
               sizeof address);
  close(fd);
}

// A datagram socket of the test's, bound at a path.
class Inbox {
 public:
  explicit Inbox(std::string path) : path_(std::move(path)) {
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << strerror(errno);
  }
  ~Inbox() {
    close(fd_);
    unlink(path_.c_str());
  }
  Inbox(const Inbox &) = delete;
  Inbox &operator=(const Inbox &) = delete;

  // The next datagram, as bytes, waiting up to timeout_ms.
  std::optional<std::string> next(int timeout_ms) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return std::nullopt;
    std::string bytes(sizeof(Report) + 64, '\0');
    const ssize_t length = recv(fd_, bytes.data(), bytes.size(), 0);
    if (length < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(length));
    return bytes;
  }
  std::optional<Report> report(int timeout_ms = 5000) {
    std::optional<std::string> bytes = next(timeout_ms);
    if (!bytes || bytes->size() != sizeof(Report)) return std::nullopt;
    Report report;
    memcpy(&report, bytes->data(), sizeof report);
    return report;
  }
  [[nodiscard]] const std::string &path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

struct Plan {
  int flags = kWaits | QVD_CLEAN_START;
  std::function<void()> prepare;  // in the caller, last before the call
  std::function<void()> service;  // in the daemon, before its report
};

// What the test saw of one start.
struct Outcome {
  pid_t caller = 0;
  int caller_status = -1;
  std::optional<Report> returned;  // from the process that returned: the caller or the daemon
  std::optional<Report> reported;  // from the daemon, after its QVD_READY
  [[nodiscard]] bool daemon_runs() const {
    return returned && returned->kind == kDaemon && returned->result == QVD_OK;
  }
};

std::vector<std::string> targets_above_2(const Report &report) {
  std::vector<std::string> found;
  for (int i = 0; i < report.fd_count; ++i) {
    if (report.fds[i] > 2) found.emplace_back(report.targets[i]);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string target_of(const Report &report, int fd) {
  for (int i = 0; i < report.fd_count; ++i) {
    if (report.fds[i] == fd) return report.targets[i];
  }
  return "closed";
}

class Clean : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    testbed::make_dir(kDir);
    inbox_.emplace(testbed::scratch_dir() + "/inbox");
    inbox_path = inbox_->path();
  }
  void TearDown() override {
    for (pid_t pid : daemons_) end(pid);
  }

  // The daemon ended by the test, and reaped where it is the test's child.
  static void end(pid_t pid) {
    if (kill(pid, SIGKILL) == 0) testbed::wait_gone(pid);
    if (testbed::can_be_subreaper()) (void)waitpid(pid, nullptr, 0);
  }

  Outcome start(const Plan &setup) {
    Outcome outcome;
    outcome.caller = testbed::fork_child([&setup] {
      const pid_t caller = getpid();
      if (setup.prepare) setup.prepare();
      errno = kEntryErrno;
      const char *text = nullptr;
      const int result = qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr, setup.flags, &text);
      const int error = errno;
      tell(describe(getpid() == caller ? kCaller : kDaemon, result, error, text));
      if (getpid() == caller || result != QVD_OK) return 0;
      if (setup.service) setup.service();
      const int ready = qvd_daemon(nullptr, nullptr, nullptr, nullptr, QVD_READY, &text);
      tell(describe(kReported, ready, errno, text));
      for (;;) pause();
    });
    const int status = testbed::wait_for(outcome.caller);
    outcome.caller_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    outcome.returned = inbox_->report();
    if (outcome.daemon_runs()) {
      daemons_.push_back(outcome.returned->pid);
      outcome.reported = inbox_->report();
    }
    return outcome;
  }

  std::optional<Inbox> inbox_;
  std::vector<pid_t> daemons_;
};

// ---- the terminal ----------------------------------------------------------

int held_terminal = -1;

// A serial line that the service opens after its start without O_NOCTTY, as
// most serial code does, and that then hangs up (an adapter unplugged):
// 1.3.0's daemon leads its session, so the line becomes its controlling
// terminal and the hang-up kills it. The reason for the flag.
TEST_F(Clean, SerialLineHangUpKillsOnlyTheDaemonThatLeadsItsSession) {
  // The daemon comes back to the test, which learns how it ended, where a
  // process can be a child subreaper (qemu-user 7.2 makes none).
  if (testbed::can_be_subreaper()) testbed::become_subreaper();
  const struct {
    const char *name;
    int flags;
  } cases[] = {{"clean, waited for", kWaits | QVD_CLEAN_START},
               {"clean, nobody waits", QVD_CREATE_PID_FILE | QVD_CLEAN_START},
               {"as in 1.3.0", kWaits}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bool clean = (c.flags & QVD_CLEAN_START) != 0;
    testbed::Pty pty;
    Plan setup;
    setup.flags = c.flags;
    setup.prepare = [&pty] {
      close(pty.master);
      close(pty.slave);
    };
    const std::string slave = pty.slave_path;
    setup.service = [slave] { held_terminal = open(slave.c_str(), O_RDWR); };
    const Outcome run = start(setup);
    ASSERT_TRUE(run.daemon_runs()) << (run.returned ? run.returned->text : "no word");
    ASSERT_TRUE(run.reported);
    EXPECT_EQ(run.caller_status, 0);
    const pid_t daemon = run.returned->pid;
    pty.release_slave();
    const testbed::ProcStat stat = testbed::proc_stat(daemon);
    if (clean) {
      EXPECT_NE(run.returned->session, daemon) << "it does not lead its session";
      EXPECT_EQ(stat.tty_nr, 0) << "the line is not its terminal";
    } else {
      EXPECT_EQ(run.returned->session, daemon);
      EXPECT_NE(stat.tty_nr, 0);
    }
    close(pty.master);
    pty.master = -1;
    if (clean) {
      EXPECT_FALSE(testbed::wait_gone(daemon, 500)) << "the hang-up ended the daemon";
      end(daemon);
      continue;
    }
    ASSERT_TRUE(testbed::wait_gone(daemon, 5000)) << "1.3.0's daemon survived its hang-up";
    if (testbed::can_be_subreaper()) {
      const int status = testbed::wait_for(daemon);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    }
  }
}

// ---- descriptors -------------------------------------------------------------

testbed::Pipe *held_pipe = nullptr;  // the caller's caller's, its write end inherited

// Descriptors a caller may have that the daemon must not keep.
void open_strays() {
  const int zero = open("/dev/zero", O_RDONLY);
  dup2(zero, 9);
  close(zero);
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  held_pipe->close_read();
}

// Sockets at 3 onwards, as a service manager passes them, for this process;
// of the test's descriptors only the held pipe's end stays, above them.
void manager_sockets(int count, const char *owner) {
  held_pipe->close_read();
  dup2(held_pipe->write_fd, 40);
  for (int fd = 3; fd < 40; ++fd) close(fd);
  held_pipe->write_fd = 40;
  for (int fd = 3; fd < 3 + count; ++fd) (void)socket(AF_UNIX, SOCK_STREAM, 0);
  setenv("LISTEN_PID", owner != nullptr ? owner : std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
}

struct DescriptorRow {
  const char *name;
  int flags;
  void (*prepare)();
  std::vector<std::string> before_report;  // the daemon's above 2
  std::vector<std::string> after_report;
  bool end_of_file;          // the held pipe's reader gets it once the start has returned
  std::vector<int> manager;  // descriptors that are the manager's sockets in the daemon
  int gap = -1;              // a descriptor in the manager's range that stays closed
  bool log_listens = false;  // the system log takes connections
};

const DescriptorRow kDescriptorRows[] = {
    {"strays",
     kWaits | QVD_CLEAN_START,
     open_strays,
     {"pid file", "socket"},
     {"pid file"},
     true,
     {}},
    {"nobody_waits",
     QVD_CREATE_PID_FILE | QVD_CHECK_RUNNING | QVD_HOLD_LOCK | QVD_CLEAN_START,
     open_strays,
     {"pid file"},
     {"pid file"},
     true,
     {}},
    {"strays_without_close_range",
     kWaits | QVD_CLEAN_START,
     [] {
       open_strays();
       qvd_fault_arm("close_range", 1, ENOSYS, 0);
     },
     {"pid file", "socket"},
     {"pid file"},
     true,
     {}},
    {"standard_descriptors_closed",
     kWaits | QVD_CLEAN_START,
     [] {
       open_strays();
       close(0);
       close(1);
       close(2);
     },
     {"pid file", "socket"},
     {"pid file"},
     true,
     {}},
    {"syslog_connection",
     kWaits | QVD_CLEAN_START,
     [] {
       open_strays();
       openlog("cleaner", LOG_NDELAY, LOG_USER);
       for (int fd : testbed::open_fds()) {
         if (peer_is_log(fd)) log_fd = fd;
       }
     },
     {"pid file", "socket", "socket"},
     {"pid file", "socket"},
     true,
     {},
     -1,
     true},
    {"manager_sockets",
     kWaits | QVD_CLEAN_START,
     [] {
       manager_sockets(2, nullptr);
       open_strays();
     },
     {"pid file", "socket", "socket", "socket"},
     {"pid file", "socket", "socket"},
     true,
     {3, 4}},
    // Passed to another process: not the caller's to keep.
    {"manager_sockets_of_another",
     kWaits | QVD_CLEAN_START,
     [] {
       manager_sockets(2, "1");
       open_strays();
     },
     {"pid file", "socket"},
     {"pid file"},
     true,
     {}},
    // One of the manager's already closed by the caller: the library's own
    // channel must not take its number.
    {"manager_range_with_a_gap",
     kWaits | QVD_CLEAN_START,
     [] {
       manager_sockets(3, nullptr);
       open_strays();
       close(4);
     },
     {"pid file", "socket", "socket", "socket"},
     {"pid file", "socket", "socket"},
     true,
     {3, 5},
     4},
    // Everything kept, the test's own descriptors too: not listed.
    {"as_in_1_3_0", kWaits, open_strays, {}, {}, false, {}},
};

void PrintTo(const DescriptorRow &row, std::ostream *out) {
  *out << row.name;
}

class CleanDescriptors : public Clean, public testing::WithParamInterface<DescriptorRow> {};

// Whoever started the start command with a pipe whose reader waits for end
// of file (debconf, a program that captures a helper's output) gets it once
// the command has returned; the daemon keeps only what is its own, the
// manager's and the system log's, and its word still reaches the caller.
TEST_P(CleanDescriptors, DaemonKeepsOnlyWhatItMust) {
  const DescriptorRow &row = GetParam();
  std::optional<testbed::SyslogCapture> log;
  if (row.log_listens) log.emplace();
  testbed::Pipe held;
  held_pipe = &held;
  Plan setup;
  setup.flags = row.flags;
  setup.prepare = row.prepare;
  const Outcome run = start(setup);
  held.close_write();
  ASSERT_TRUE(run.daemon_runs()) << (run.returned ? run.returned->text : "no word");
  EXPECT_EQ(run.caller_status, 0) << "the word reached the caller";
  ASSERT_TRUE(run.reported);
  EXPECT_EQ(run.reported->result, QVD_OK);
  if (row.flags & QVD_CLEAN_START) {
    EXPECT_EQ(targets_above_2(*run.returned), row.before_report);
    EXPECT_EQ(targets_above_2(*run.reported), row.after_report);
  } else {
    EXPECT_EQ(target_of(*run.reported, 9), "/dev/zero");
  }
  if (row.gap >= 0) {
    EXPECT_NE(target_of(*run.returned, row.gap), "socket")
        << "the channel took the manager's number";
  }
  for (int fd = 0; fd <= 2; ++fd) EXPECT_NE(target_of(*run.returned, fd), "closed") << fd;
  for (int fd : row.manager) {
    EXPECT_EQ(target_of(*run.returned, fd), "socket") << fd;
    EXPECT_EQ(target_of(*run.reported, fd), "socket") << fd;
  }
  if (log_fd >= 0) {
    EXPECT_TRUE(run.reported->log_connection_kept);
  }
  pollfd reader{held.read_fd, POLLIN, 0};
  const int ready = poll(&reader, 1, row.end_of_file ? 5000 : 200);
  if (row.end_of_file) {
    ASSERT_EQ(ready, 1) << "the reader still waits for end of file";
    char byte;
    EXPECT_EQ(read(held.read_fd, &byte, 1), 0);
  } else {
    EXPECT_EQ(ready, 0) << "the 1.3.0 daemon keeps the pipe";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CleanDescriptors, testing::ValuesIn(kDescriptorRows),
                         [](const testing::TestParamInfo<DescriptorRow> &info) {
                           return std::string(info.param.name);
                         });

// The caller's connection to the system log, opened by openlog(LOG_NDELAY):
// the daemon's later lines still go there with the caller's identity, and
// never to a descriptor that has taken its number. With systemd, /dev/log
// is a link to the journal's socket, which is what the connection's peer
// is called.
TEST_F(Clean, LaterSyslogLinesReachTheLogAndNothingElse) {
  const std::string trap_path = testbed::scratch_dir() + "/trap";
  const std::string other_file = testbed::scratch_dir() + "/other";
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "through a link" : "at /dev/log");
    const std::string journal = testbed::scratch_dir() + "/dev-log";
    std::optional<testbed::SyslogCapture> log;
    if (linked) {
      log.emplace(journal.c_str());
      unlink("/dev/log");
      ASSERT_EQ(symlink(journal.c_str(), "/dev/log"), 0) << strerror(errno);
    } else {
      log.emplace();
    }
    Inbox trap(trap_path);
    Plan setup;
    setup.prepare = [] { openlog("cleaner", LOG_NDELAY, LOG_USER); };
    // New descriptors take the lowest free numbers, glibc's among them had
    // it been closed: connected sockets, which syslog(3) would write to, and
    // a file.
    setup.service = [&trap_path, &other_file] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      snprintf(address.sun_path, sizeof address.sun_path, "%s", trap_path.c_str());
      for (int i = 0; i < 32; ++i) {
        const int socket_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        (void)connect(socket_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
      }
      (void)open(other_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      syslog(LOG_INFO, "after the start");
    };
    const Outcome run = start(setup);
    ASSERT_TRUE(run.daemon_runs());
    ASSERT_TRUE(run.reported);
    bool seen = false;
    for (const testbed::LogRecord &record : log->take()) {
      if (record.text == "after the start") {
        seen = true;
        EXPECT_EQ(record.tag, "cleaner") << "the caller's identity";
      }
    }
    EXPECT_TRUE(seen) << "the line did not reach the log";
    EXPECT_FALSE(trap.next(100)) << "the line went to the service's socket";
    EXPECT_EQ(testbed::read_file(other_file), "");
    end(run.returned->pid);
    if (linked) unlink("/dev/log");
  }
}

// ---- signals -----------------------------------------------------------------

void caller_handler(int) {}

void daemon_handler(int) {
  Report report;
  report.kind = kHandled;
  tell(report);
  _exit(0);
}

// A starter that blocked SIGTERM and ignored SIGHUP: with the flag the
// daemon has the defaults, the job-control signals still ignored, and the
// SIGTERM-first stop ends it through its own handler.
TEST_F(Clean, DaemonHasDefaultSignalsAndAnEmptyMask) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean" : "as in 1.3.0");
    Plan setup;
    setup.flags = kWaits | (clean ? QVD_CLEAN_START : 0);
    setup.prepare = [] {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGTERM);
      sigaddset(&blocked, SIGUSR1);
      sigprocmask(SIG_BLOCK, &blocked, nullptr);
      signal(SIGHUP, SIG_IGN);
      signal(SIGUSR2, caller_handler);
      signal(SIGCHLD, caller_handler);
    };
    setup.service = [] { signal(SIGTERM, daemon_handler); };
    const Outcome run = start(setup);
    ASSERT_TRUE(run.daemon_runs());
    const Report &daemon = *run.returned;
    if (!clean) {
      EXPECT_EQ(daemon.blocked, testbed::sig_bit(SIGTERM) | testbed::sig_bit(SIGUSR1));
      EXPECT_EQ(daemon.ignored, kJobControl | testbed::sig_bit(SIGHUP));
      continue;
    }
    EXPECT_EQ(daemon.blocked, 0u);
    EXPECT_EQ(daemon.ignored, kJobControl);
    EXPECT_EQ(daemon.caught, 0u) << "SIGCHLD's and SIGUSR2's handlers are the caller's";
    const pid_t stopper = testbed::fork_child([] {
      return qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr,
                        QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK, nullptr) == QVD_OK
                 ? 0
                 : 1;
    });
    std::optional<Report> handled = inbox_->report();
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(stopper)), 0);
    ASSERT_TRUE(handled) << "the daemon's handler did not run";
    EXPECT_EQ(handled->kind, kHandled);
    EXPECT_TRUE(testbed::wait_gone(daemon.pid));
  }
}

// ---- the daemon's process ------------------------------------------------------

// The process that the file, the lock and MAINPID= name is the daemon, the
// one that returned from the start, which no longer leads the session
// daemon(3) made; its starter is left no child, a second start is refused,
// and a stop stops it.
TEST_F(Clean, PidFileLockAndManagerNameTheFinalProcess) {
  Inbox manager(testbed::scratch_dir() + "/notify");
  const std::string manager_path = manager.path();
  Plan setup;
  setup.prepare = [&manager_path] { setenv("NOTIFY_SOCKET", manager_path.c_str(), 1); };
  const Outcome run = start(setup);
  ASSERT_TRUE(run.daemon_runs());
  const pid_t daemon = run.returned->pid;
  EXPECT_NE(run.returned->session, daemon);
  EXPECT_EQ(testbed::read_file(kPidFile), std::to_string(daemon) + "\n");
  const int fd = open(kPidFile.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_GETLK, &lock), 0);
  EXPECT_EQ(lock.l_type, F_WRLCK);
  EXPECT_EQ(lock.l_pid, daemon);
  close(fd);
  const std::optional<std::string> notified = manager.next(5000);
  ASSERT_TRUE(notified);
  EXPECT_EQ(*notified, "READY=1\nMAINPID=" + std::to_string(daemon) + "\n");

  const Outcome second = start(Plan{});
  ASSERT_TRUE(second.returned);
  EXPECT_EQ(second.returned->kind, kCaller);
  EXPECT_EQ(second.returned->result, QVD_ERR_ALREADY_RUNNING);

  const pid_t stopper = testbed::fork_child([] {
    return qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr, QVD_KILL | QVD_HOLD_LOCK,
                      nullptr) == QVD_OK
               ? 0
               : 1;
  });
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(stopper)), 0);
  EXPECT_TRUE(testbed::wait_gone(daemon));
  EXPECT_FALSE(testbed::path_exists(kPidFile));
}

// In the foreground the process is the one its manager started, which
// hands over a clean one (systemd, start-stop-daemon): the flag does
// nothing.
TEST_F(Clean, NothingInTheForeground) {
  Plan setup;
  setup.flags = QVD_CREATE_PID_FILE | QVD_NO_DETACH | QVD_CLEAN_START;
  setup.prepare = [] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const int zero = open("/dev/zero", O_RDONLY);
    dup2(zero, 9);
    close(zero);
  };
  const Outcome run = start(setup);
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(run.returned->kind, kCaller);
  EXPECT_EQ(run.returned->result, QVD_OK);
  EXPECT_EQ(run.returned->session, getsid(0));
  EXPECT_EQ(target_of(*run.returned, 9), "/dev/zero");
  EXPECT_EQ(run.returned->blocked, testbed::sig_bit(SIGTERM));
}

// ---- failures ------------------------------------------------------------------

struct FailureRow {
  const char *name;
  void (*prepare)();
  int error;
  const char *message;
  bool ready_later_too = true;  // QVD_READY_LATER leaves 0 to 2 alone
};

// Arms a fault in the caller; the processes it forks inherit it and its
// count: the caller's fork and its sigaction(2) and sigprocmask(2) around
// the detach come first, the daemon's putting back of SIGCHLD's action and
// of the mask second.
const FailureRow kFailureRows[] = {
    {"fork_out_of_the_session", [] { qvd_fault_arm("fork", 2, EAGAIN, 1); }, EAGAIN,
     "Failed to fork the daemon out of its session. Resource temporarily unavailable"},
    {"signal_action", [] { qvd_fault_arm("sigaction", 3, EFAULT, 1); }, EFAULT,
     "Failed to reset the action of signal 1. Bad address"},
    {"signal_mask", [] { qvd_fault_arm("sigprocmask", 3, EFAULT, 1); }, EFAULT,
     "Failed to empty the signal mask. Bad address"},
    {"dev_null", [] { (void)testbed::replace_dev_null(); }, ENODEV,
     "Failed to point standard input, output and error at /dev/null. No such device", false},
    {"no_proc", [] { (void)testbed::hide_proc(); }, ENOENT,
     "Failed to read the descriptor table /proc/self/fd. No such file or directory"},
    {"descriptor_table", [] { qvd_fault_arm("getdents64", 1, EIO, 1); }, EIO,
     "Failed to read the descriptor table /proc/self/fd. Input/output error"},
    {"close_range", [] { qvd_fault_arm("close_range", 1, EINVAL, 1); }, EINVAL,
     "Failed close_range(). Invalid argument"},
};

void PrintTo(const FailureRow &row, std::ostream *out) {
  *out << row.name;
}

class CleanFailure : public Clean, public testing::WithParamInterface<FailureRow> {};

// Each new step's failure is the start's, with its own log line, in the
// caller that waits: the daemon is gone, its file with it, and the caller
// is left no child.
TEST_P(CleanFailure, ReachesTheWaitingCaller) {
  const FailureRow &row = GetParam();
  testbed::SyslogCapture log;
  for (const int flags :
       {kWaits | QVD_CLEAN_START, QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_CLEAN_START}) {
    SCOPED_TRACE(flags & QVD_READY_LATER ? "ready later" : "ready at the start");
    if ((flags & QVD_READY_LATER) && !row.ready_later_too) continue;
    Plan setup;
    setup.flags = flags;
    setup.prepare = row.prepare;
    const Outcome run = start(setup);
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(run.returned->kind, kCaller);
    EXPECT_EQ(run.returned->result, QVD_ERR_FORK);
    EXPECT_EQ(run.returned->error, row.error) << strerror(run.returned->error);
    EXPECT_STREQ(run.returned->text, "The fork operation failed.");
    EXPECT_FALSE(testbed::path_exists(kPidFile));
    std::vector<std::string> texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), row.message), texts.end())
        << testing::PrintToString(texts);
    EXPECT_FALSE(run.returned->has_child) << "a process of the start was left to the caller";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CleanFailure, testing::ValuesIn(kFailureRows),
                         [](const testing::TestParamInfo<FailureRow> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
