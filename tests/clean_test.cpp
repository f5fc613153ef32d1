// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2027 the libqv_daemon authors
// QVD_CLEAN_START end to end: the daemon never gets a terminal, keeps none
// of its starter's descriptors but those it must, and starts with default
// signal actions and an empty mask. Each start runs in a forked caller; the
// daemon reports what it sees over a socket of the test's that it opens
// after its start, since it keeps nothing it inherited.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <map>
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
//
// What a program has when it starts is what it inherited through exec: the
// service the tests exec (support/clean_starter.cpp) is given its inherited
// descriptors by the test, opens its own in its steps, and reports what
// the daemon has, each descriptor with the name of the step that opened it.

const std::string kStarter = QVD_CLEAN_STARTER_PATH;
constexpr int kNobody = 65534;
// Below 1024: only root may bind it.
constexpr int kPrivilegedPort = 81;
constexpr int kNoWait = QVD_CREATE_PID_FILE | QVD_CHECK_RUNNING | QVD_HOLD_LOCK | QVD_CLEAN_START;

// One open descriptor of the daemon's report.
struct Descriptor {
  std::string target;
  std::string name;  // of the step that opened it, while it still is that file
};

// A report of the starter, parsed.
struct Seen {
  std::map<std::string, std::string> fields;
  std::map<int, Descriptor> fds;
  [[nodiscard]] std::string field(const std::string &key) const {
    const auto found = fields.find(key);
    return found != fields.end() ? found->second : "";
  }
  [[nodiscard]] long number(const std::string &key) const {
    return strtol(field(key).c_str(), nullptr, 10);
  }
  // The descriptor's target, "closed" when it is not open.
  [[nodiscard]] std::string at(int fd) const {
    const auto found = fds.find(fd);
    return found != fds.end() ? found->second.target : "closed";
  }
  // The number at which the named step's descriptor still is, or -1.
  [[nodiscard]] int named(const std::string &name) const {
    for (const auto &[fd, descriptor] : fds) {
      if (descriptor.name == name) return fd;
    }
    return -1;
  }
  // The targets above 2 but the report's own, each reduced to its kind.
  [[nodiscard]] std::vector<std::string> above_2() const {
    std::vector<std::string> found;
    for (const auto &[fd, descriptor] : fds) {
      if (fd > 2 && descriptor.name != "report") found.push_back(kind_of(descriptor.target));
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

Seen parse(const std::string &datagram) {
  Seen seen;
  size_t at = 0;
  while (at < datagram.size()) {
    size_t end = datagram.find('\n', at);
    if (end == std::string::npos) end = datagram.size();
    const std::string line = datagram.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (key != "fd") {
      seen.fields[key] = rest;
      continue;
    }
    const size_t second = rest.find(' ');
    const size_t third = rest.find(' ', second + 1);
    Descriptor descriptor;
    descriptor.target = rest.substr(
        second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    if (third != std::string::npos) descriptor.name = rest.substr(third + 1);
    seen.fds[atoi(rest.c_str())] = descriptor;
  }
  return seen;
}

// What the test gives the starter at its exec, in the forked child: the
// inherited descriptors, the closed standard ones, the environment.
using Inheritance = std::function<void()>;

// An inherited descriptor at fd: a copy of from, without close-on-exec.
void inherit(int from, int fd) {
  if (from != fd) dup2(from, fd);
  fcntl(fd, F_SETFD, 0);
}

// A descriptor just opened, moved out of the way of the numbers that a
// case gives, so that placing one never replaces another.
int high(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 200);
  close(fd);
  return moved;
}

// The descriptor that high() gave, inherited at fd instead.
void place(int moved, int fd) {
  inherit(moved, fd);
  close(moved);
}

class CleanExec : public Clean {
 protected:
  void SetUp() override {
    Clean::SetUp();
    REQUIRE_TARGET_EXEC();
    // A daemon that has switched to nobody can still send its report.
    const std::string dir = inbox_->path().substr(0, inbox_->path().rfind('/'));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(chmod(inbox_->path().c_str(), 0777), 0) << strerror(errno);
  }

  // Execs the starter with flags and steps; the caller's exit status, or -1
  // when it has not ended within 10 s (then killed).
  int run(int flags, const std::vector<std::string> &steps, const Inheritance &inheritance = {}) {
    std::vector<std::string> args{kStarter, inbox_->path(), std::to_string(flags)};
    args.insert(args.end(), steps.begin(), steps.end());
    const pid_t caller = testbed::fork_child([&args, &inheritance] {
      // Nothing of the test's process but what the case gives: CTest's
      // own descriptors, say, would be inherited too.
      for (int fd : testbed::open_fds()) {
        if (fd > 2) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      if (inheritance) inheritance();
      std::vector<char *> argv;
      for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      return 127;
    });
    if (!testbed::wait_gone(caller, 10000)) {
      kill(caller, SIGKILL);
      (void)testbed::wait_for(caller);
      return -1;
    }
    return testbed::exit_code_of(testbed::wait_for(caller));
  }

  // The next report, remembering a daemon's PID so that TearDown ends it.
  std::optional<Seen> seen(int timeout_ms = 5000) {
    std::optional<std::string> bytes = inbox_->next(timeout_ms);
    if (!bytes) return std::nullopt;
    Seen report = parse(*bytes);
    if (report.field("kind") == "daemon")
      daemons_.push_back(static_cast<pid_t>(report.number("pid")));
    return report;
  }
};

// What a client of the port is sent, "" when it cannot connect.
std::string served_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    pollfd readable{fd, POLLIN, 0};
    char buffer[128];
    while (poll(&readable, 1, 5000) == 1) {
      const ssize_t length = read(fd, buffer, sizeof buffer);
      if (length <= 0) break;
      got.append(buffer, static_cast<size_t>(length));
    }
  }
  close(fd);
  return got;
}

// Whether the pipe's reader gets end of file within timeout_ms.
bool end_of_file(const testbed::Pipe &pipe, int timeout_ms = 5000) {
  pollfd reader{pipe.read_fd, POLLIN, 0};
  char byte;
  return poll(&reader, 1, timeout_ms) == 1 && read(pipe.read_fd, &byte, 1) == 0;
}

// A port's service, as most are set up: before the start, still root, it
// binds its listening socket to a privileged port, opens its log and its
// configuration, and opens a file at the number of an inherited descriptor
// that it closed; it starts as nobody. Its starter gave it a pipe on 5. All
// that it opened itself is kept, whatever its flags, and serves: a client
// of the port is answered by the daemon as nobody, the log's lines land in
// the log and not in the file that the daemon opens next; the inherited
// pipe is closed, and its reader gets end of file.
TEST_F(CleanExec, KeepsWhatTheProgramOpenedAndClosesWhatItInherited) {
  testbed::make_dir(kDir, 0755, kNobody, kNobody);
  const std::string dir = testbed::scratch_dir();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << strerror(errno);
  const std::string log = dir + "/log";
  const std::string config = dir + "/config";
  const std::string other = dir + "/other";
  const std::string db = dir + "/db";
  testbed::write_file(config, "setting\n");
  // The daemon, as nobody, writes there.
  testbed::write_file(db, "", 0666);
  ASSERT_EQ(chown(db.c_str(), kNobody, kNobody), 0) << strerror(errno);
  testbed::write_file(other, "other\n");
  for (const int flags : {kWaits | QVD_CLEAN_START, kNoWait}) {
    SCOPED_TRACE(flags & QVD_WAIT_READY ? "waited for" : "nobody waits");
    testbed::write_file(log, "");
    testbed::Pipe inherited;
    const int status =
        run(flags,
            {"listen:" + std::to_string(kPrivilegedPort), "append:" + log, "cloexec:" + config,
             "at:6:" + other, "user:nobody:nogroup", "report", "start", "db:" + db,
             "log:a line of the log", "report", "ready", "serve"},
            [&inherited] {
              inherit(inherited.write_fd, 5);
              const int zero = open("/dev/zero", O_RDONLY);
              inherit(zero, 6);
              close(zero);
            });
    inherited.close_write();
    EXPECT_EQ(status, 0);
    const std::optional<Seen> starter = seen();
    ASSERT_TRUE(starter);
    std::optional<Seen> daemon = seen();
    ASSERT_TRUE(daemon) << "no report from the daemon";
    ASSERT_EQ(daemon->field("kind"), "daemon") << daemon->field("text");
    EXPECT_EQ(daemon->number("uid"), kNobody);
    for (const char *own : {"listen", "log", "config", "at"}) {
      EXPECT_NE(daemon->named("db"), starter->named(own))
          << "the later open took the " << own << "'s number";
    }
    EXPECT_NE(daemon->named("db"), -1) << "the daemon's later open";
    EXPECT_NE(daemon->named("listen"), -1) << "the socket bound as root: " << daemon->at(3);
    EXPECT_NE(daemon->named("log"), -1) << "the log opened for appending";
    EXPECT_NE(daemon->named("config"), -1) << "the configuration, close-on-exec";
    EXPECT_EQ(daemon->named("at"), 6)
        << "the file opened at an inherited number: " << daemon->at(6);
    EXPECT_NE(kind_of(daemon->at(5)), "pipe") << "the inherited pipe";
    EXPECT_EQ(served_on(kPrivilegedPort), "served by uid 65534\n");
    EXPECT_EQ(testbed::read_file(log), "a line of the log\n");
    EXPECT_EQ(testbed::read_file(db), "") << "a line of the log landed in the file opened next";
    EXPECT_TRUE(end_of_file(inherited)) << "the pipe's reader still waits";
    for (pid_t pid : daemons_) end(pid);
    daemons_.clear();
  }
}

void manager_sockets(int count, const std::string &owner) {
  for (int fd = 3; fd < 3 + count; ++fd) {
    place(high(socket(AF_UNIX, SOCK_STREAM, 0)), fd);
  }
  setenv("LISTEN_PID", owner.empty() ? std::to_string(getpid()).c_str() : owner.c_str(), 1);
  setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
}

testbed::Pipe *held_pipe = nullptr;  // the test's, its write end inherited on 11

// The inherited descriptors of a caller that the daemon must not keep.
void strays() {
  inherit(held_pipe->write_fd, 11);
  place(high(open("/dev/zero", O_RDONLY)), 9);
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  const int one = high(pair[0]), other = high(pair[1]);
  place(one, 7);
  place(other, 8);
}

struct DescriptorRow {
  const char *name;
  int flags;
  void (*inheritance)();
  std::vector<std::string> steps;  // before the start
  std::vector<std::string> kept;   // the daemon's above 2 at its report, by kind
  std::vector<int> manager;        // descriptors that are the manager's sockets in the daemon
  int gap = -1;                    // a descriptor in the manager's range that stays closed
  bool end_of_file = true;         // the held pipe's reader gets it once the start has returned
};

const DescriptorRow kDescriptorRows[] = {
    {"strays", kWaits | QVD_CLEAN_START, strays, {}, {"pid file", "socket"}, {}},
    {"nobody_waits", kNoWait, strays, {}, {"pid file"}, {}},
    // The channel and the daemon's own files must not land on 0 to 2, which
    // the start points at /dev/null.
    {"standard_descriptors_closed",
     kWaits | QVD_CLEAN_START,
     [] {
       strays();
       close(0);
       close(1);
       close(2);
     },
     {},
     {"pid file", "socket"},
     {}},
    {"manager_sockets",
     kWaits | QVD_CLEAN_START,
     [] {
       manager_sockets(2, "");
       strays();
     },
     {},
     {"pid file", "socket", "socket", "socket"},
     {3, 4}},
    // Passed to another process: not the caller's to keep.
    {"manager_sockets_of_another",
     kWaits | QVD_CLEAN_START,
     [] {
       manager_sockets(2, "1");
       strays();
     },
     {},
     {"pid file", "socket"},
     {}},
    // More than the process may have open: no count of the manager's.
    {"manager_count_beyond_the_limit",
     kWaits | QVD_CLEAN_START,
     [] {
       manager_sockets(2, "");
       setenv("LISTEN_FDS", "2147483000", 1);
       strays();
     },
     {},
     {"pid file", "socket"},
     {}},
    {"manager_count_beyond_the_limit_nobody_waits",
     kNoWait,
     [] {
       manager_sockets(2, "");
       setenv("LISTEN_FDS", "2147483000", 1);
       strays();
     },
     {},
     {"pid file"},
     {}},
    // One of the manager's closed by the program: the library's own channel
    // must not take its number.
    {"manager_range_with_a_gap",
     kWaits | QVD_CLEAN_START,
     [] {
       manager_sockets(3, "");
       strays();
     },
     {"close:4"},
     {"pid file", "socket", "socket", "socket"},
     {3, 5},
     4},
    // Everything kept.
    {"without_the_flag", kWaits, strays, {}, {}, {}, -1, false},
};

void PrintTo(const DescriptorRow &row, std::ostream *out) {
  *out << row.name;
}

class CleanDescriptors : public CleanExec, public testing::WithParamInterface<DescriptorRow> {};

// Whoever started the start command with a pipe whose reader waits for end
// of file (debconf, a program that captures a helper's output) gets it once
// the command has returned; the daemon keeps, of what it inherited, only
// the manager's, and its word still reaches the caller.
TEST_P(CleanDescriptors, DaemonKeepsNothingItInheritedButTheManagers) {
  const DescriptorRow &row = GetParam();
  testbed::Pipe held;
  held_pipe = &held;
  std::vector<std::string> steps = row.steps;
  for (const char *step : {"start", "report", "ready", "report"}) steps.emplace_back(step);
  const int status = run(row.flags, steps, [&row] { row.inheritance(); });
  held.close_write();
  EXPECT_EQ(status, 0) << "the word reached the caller";
  const std::optional<Seen> daemon = seen();
  ASSERT_TRUE(daemon) << "no report from the daemon";
  ASSERT_EQ(daemon->field("kind"), "daemon") << daemon->field("text");
  const std::optional<Seen> reported = seen();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->number("result"), QVD_OK);
  if (row.flags & QVD_CLEAN_START) {
    EXPECT_EQ(daemon->above_2(), row.kept);
  } else {
    EXPECT_EQ(daemon->at(9), "/dev/zero");
  }
  if (row.gap >= 0) {
    EXPECT_NE(kind_of(daemon->at(row.gap)), "socket") << "the channel took the manager's number";
  }
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(reported->at(fd), "/dev/null") << fd;
  for (int fd : row.manager) {
    EXPECT_EQ(kind_of(daemon->at(fd)), "socket") << fd;
    EXPECT_EQ(kind_of(reported->at(fd)), "socket") << fd;
  }
  if (row.end_of_file) {
    EXPECT_TRUE(end_of_file(held)) << "the reader still waits for end of file";
  } else {
    EXPECT_FALSE(end_of_file(held, 200)) << "the daemon without the flag keeps the pipe";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CleanDescriptors, testing::ValuesIn(kDescriptorRows),
                         [](const testing::TestParamInfo<DescriptorRow> &info) {
                           return std::string(info.param.name);
                         });

// A starter that opened syslog(3) before its start, so that glibc's
// connection sits on 3: the daemon keeps it, its later lines reach the log
// with the starter's identity, and the PID file's lock, whose descriptor
// would otherwise take 3 and be closed by glibc at the first line, stays
// the daemon's.
TEST_F(CleanExec, SyslogOpenedBeforeTheStartKeepsItsConnectionAndTheLockItsFile) {
  testbed::SyslogCapture log;
  testbed::Pipe held;
  const int status = run(kWaits | QVD_CLEAN_START,
                         {"openlog", "start", "syslog:after the start", "report", "ready"},
                         [&held] { inherit(held.write_fd, 5); });
  held.close_write();
  EXPECT_EQ(status, 0);
  const std::optional<Seen> daemon = seen();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(daemon->field("kind"), "daemon") << daemon->field("text");
  EXPECT_EQ(kind_of(daemon->at(3)), "socket") << "glibc's connection";
  bool reached = false;
  for (const testbed::LogRecord &record : log.take()) {
    if (record.text == "after the start") reached = record.tag == "starter";
  }
  EXPECT_TRUE(reached) << "the line did not reach the log with the starter's identity";
  EXPECT_EQ(testbed::write_lock_holder(kPidFile), static_cast<pid_t>(daemon->number("pid")));
}

// A socket that the starter inherited, connected to another socket on
// /dev/log's file system, or to /dev/log itself, is no connection of this
// process's syslog(3): the daemon closes both.
TEST_F(CleanExec, InheritedSocketsConnectedNearOrToTheLogAreClosed) {
  testbed::SyslogCapture log;
  Inbox neighbour("/dev/qvd-neighbour");
  const int status = run(kWaits | QVD_CLEAN_START, {"start", "report", "ready"}, [] {
    for (const auto &[path, fd] : {std::pair<const char *, int>{"/dev/qvd-neighbour", 7},
                                   std::pair<const char *, int>{"/dev/log", 8}}) {
      const int socket_fd = high(socket(AF_UNIX, SOCK_DGRAM, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
      (void)connect(socket_fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
      place(socket_fd, fd);
    }
  });
  EXPECT_EQ(status, 0);
  const std::optional<Seen> daemon = seen();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(daemon->field("kind"), "daemon") << daemon->field("text");
  EXPECT_EQ(daemon->at(7), "closed") << "connected to /dev/log's neighbour";
  EXPECT_EQ(daemon->at(8), "closed") << "connected to /dev/log";
}

// The starter's standard descriptors as the test gives them at its exec.
struct StandardRow {
  const char *name;
  int flags;
  std::vector<int> closed;  // of 0 to 2
  bool error_pipe;          // standard error is a pipe of the test's
};

// A waited start from a caller with standard input closed, or all three,
// so that the channel to it could sit at a low number, returns once the
// daemon reports and does not hang; the daemon has /dev/null on 0 to 2.
// Waited for without QVD_READY_LATER and QVD_NO_CLOSE, the daemon's
// standard error is /dev/null at once: the caller's pipe reaches end of
// file once the start has returned.
TEST_F(CleanExec, StandardDescriptorsOfTheDaemon) {
  const StandardRow rows[] = {
      {"standard input closed", kWaits | QVD_CLEAN_START, {0}, false},
      {"0 to 2 closed", kWaits | QVD_CLEAN_START, {0, 1, 2}, false},
      {"error to a pipe, ready at the start",
       QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_CLEAN_START,
       {},
       true},
  };
  for (const StandardRow &row : rows) {
    SCOPED_TRACE(row.name);
    testbed::Pipe error;
    const int status = run(row.flags, {"start", "report", "ready", "report"}, [&row, &error] {
      if (row.error_pipe) inherit(error.write_fd, 2);
      for (int fd : row.closed) close(fd);
    });
    error.close_write();
    EXPECT_EQ(status, 0) << "-1: the caller still waits";
    const std::optional<Seen> daemon = seen();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(daemon->field("kind"), "daemon") << daemon->field("text");
    // With QVD_READY_LATER, output and error are the caller's until the report.
    const std::optional<Seen> reported = seen();
    ASSERT_TRUE(reported);
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_EQ((row.flags & QVD_READY_LATER ? reported : daemon)->at(fd), "/dev/null") << fd;
    }
    if (row.error_pipe) {
      EXPECT_TRUE(end_of_file(error)) << "the daemon keeps the caller's standard error";
    }
    for (pid_t pid : daemons_) end(pid);
    daemons_.clear();
  }
}

// The processes that end during a clean start end without the starter's
// exit handlers and without flushing its stdio: a line that it printed
// before the call, still in the buffer, comes out once, at the daemon's
// exit, and the handler runs once, in the daemon.
TEST_F(CleanExec, ProcessesThatEndDuringTheStartRunNoExitHandler) {
  const std::string marks = testbed::scratch_dir() + "/marks";
  for (const int flags : {kNoWait | QVD_NO_CLOSE, kWaits | QVD_CLEAN_START | QVD_NO_CLOSE}) {
    SCOPED_TRACE(flags & QVD_WAIT_READY ? "waited for" : "nobody waits");
    testbed::write_file(marks, "");
    testbed::Pipe output;
    const int status = run(
        flags,
        {"atexit:" + marks, "print:printed before the start", "start", "report", "ready", "exit"},
        [&output] { inherit(output.write_fd, 1); });
    output.close_write();
    EXPECT_EQ(status, 0);
    const std::optional<Seen> daemon = seen();
    ASSERT_TRUE(daemon);
    ASSERT_EQ(daemon->field("kind"), "daemon") << daemon->field("text");
    const pid_t pid = static_cast<pid_t>(daemon->number("pid"));
    EXPECT_TRUE(testbed::wait_gone(pid));
    std::string printed;
    char buffer[256];
    for (ssize_t length; (length = read(output.read_fd, buffer, sizeof buffer)) > 0;) {
      printed.append(buffer, static_cast<size_t>(length));
    }
    EXPECT_EQ(printed, "printed before the start\n");
    EXPECT_EQ(testbed::read_file(marks), "atexit " + std::to_string(pid) + "\n");
    daemons_.clear();
  }
}

// A starter that ignored every signal it could and blocked them all: the
// daemon has every action at its default, the real-time signals' too, but
// the job-control signals, and an empty mask.
TEST_F(CleanExec, EverySignalAtItsDefaultTheRealTimeOnesToo) {
  const int status = run(kWaits | QVD_CLEAN_START, {"signals", "start", "report", "ready"});
  EXPECT_EQ(status, 0);
  const std::optional<Seen> daemon = seen();
  ASSERT_TRUE(daemon);
  ASSERT_EQ(daemon->field("kind"), "daemon") << daemon->field("text");
  EXPECT_EQ(std::stoull(daemon->field("ignored")), kJobControl)
      << "SIGRTMIN is " << SIGRTMIN << ", SIGRTMAX " << SIGRTMAX;
  EXPECT_EQ(std::stoull(daemon->field("blocked")), 0u);
  EXPECT_EQ(std::stoull(daemon->field("caught")), 0u);
}

// Where the record of what the program inherited could not be made when
// it started, the clean start fails in the caller before anything is
// forked, with a sentence and a log line of its own, and no PID file; a
// start without the flag goes on.
TEST_F(CleanExec, WithoutTheRecordTheCleanStartFailsSayingWhy) {
  const struct {
    const char *name;
    Inheritance inheritance;
    int error;
    const char *reason;
    const char *line;
  } rows[] = {
      {"/proc not mounted", [] { (void)testbed::hide_proc(); }, ENOENT,
       "the descriptors that the program inherited are unknown, as /proc/self/fd could not be read "
       "when it started (No such file or directory)",
       "Failed to read /proc/self/fd when the program started. No such file or directory"},
      {"more inherited than recorded",
       [] {
         for (int fd = 10; fd < 10 + 129; ++fd) place(high(open("/dev/null", O_RDONLY)), fd);
       },
       EMFILE, "the program inherited more than 128 descriptors",
       "Failed to record the descriptors inherited: more than 128."},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    testbed::SyslogCapture log;
    testbed::Pipe held;
    const int status = run(kWaits | QVD_CLEAN_START, {"start"}, [&held, &row] {
      inherit(held.write_fd, 5);
      row.inheritance();
    });
    held.close_write();
    EXPECT_EQ(status, 1);
    const std::optional<Seen> caller = seen();
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->field("kind"), "caller");
    EXPECT_EQ(caller->number("result"), QVD_ERR_FORK);
    EXPECT_EQ(caller->number("error"), row.error);
    EXPECT_EQ(caller->field("text"), std::string("The fork operation failed: ") + row.reason + ".");
    EXPECT_FALSE(testbed::path_exists(kPidFile));
    const std::vector<std::string> texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), row.line), texts.end())
        << testing::PrintToString(texts);
    EXPECT_TRUE(end_of_file(held)) << "a process of the start kept the pipe";

    const int plain = run(kWaits, {"start", "report", "ready"}, [&row] { row.inheritance(); });
    EXPECT_EQ(plain, 0) << "without the flag";
    ASSERT_TRUE(seen());
    for (pid_t pid : daemons_) end(pid);
    daemons_.clear();
    unlink(kPidFile.c_str());
  }
}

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
        const int socket_fd = high(socket(AF_UNIX, SOCK_DGRAM, 0));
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
