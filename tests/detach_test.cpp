// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Detaching through a real daemon(3): the caller runs on a pseudo-terminal in
// a session of its own, the test is the subreaper that gets the daemon's
// child back, and what a user would check is read from /proc.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "fault.h"
#include "internal.h"
#include "testbed.h"

// In support/fault_signals.cpp: the signal calls made since the last clear,
// in order, a failed one marked with '!'.
extern "C" const char *qvd_fault_signal_journal(void);
extern "C" void qvd_fault_signal_journal_clear(void);

namespace {

constexpr const char kSuccessCalls[] =
    "sigemptyset sigaddset(17) sigaction(17,set,get) sigprocmask(UNBLOCK,set,get) "
    "sigaction(17,set) sigprocmask(SETMASK,set) signal(22,IGN) signal(21,IGN) signal(20,IGN)";

void caller_handler(int) {}

// The kernel's SA_RESTORER, which libc adds to every action it installs and
// does not declare to programs.
constexpr int kLibcRestorerFlag = 0x04000000;

int visible_flags(const struct sigaction &action) {
  return action.sa_flags & ~kLibcRestorerFlag;
}

bool same_set(const sigset_t &a, const sigset_t &b) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&a, signal_number) != sigismember(&b, signal_number)) return false;
  }
  return true;
}

bool is_job_control(int signal_number) {
  return signal_number == SIGTTOU || signal_number == SIGTTIN || signal_number == SIGTSTP;
}

// Signal settings as the process itself sees them through libc, which under
// an emulator is the only view that shows the program's own settings.
struct SignalView {
  int queried[NSIG];  // the query's result: glibc refuses its own internal signals
  struct sigaction action[NSIG];
  sigset_t mask;
};

void take_view(SignalView &view) {
  memset(&view, 0, sizeof view);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    view.queried[signal_number] = sigaction(signal_number, nullptr, &view.action[signal_number]);
  }
  pthread_sigmask(SIG_BLOCK, nullptr, &view.mask);
}

testing::AssertionResult same_action(const struct sigaction &expected,
                                     const struct sigaction &actual) {
  if (expected.sa_handler != actual.sa_handler)
    return testing::AssertionFailure() << "the handler differs";
  if (visible_flags(expected) != visible_flags(actual))
    return testing::AssertionFailure() << "flags 0x" << std::hex << visible_flags(actual)
                                       << ", not 0x" << visible_flags(expected);
  if (!same_set(expected.sa_mask, actual.sa_mask))
    return testing::AssertionFailure() << "the handler's mask differs";
  return testing::AssertionSuccess();
}

// The caller's state just before the call.
struct Before {
  pid_t pid, session;
  bool has_terminal;
  uint64_t blocked, ignored, caught;  // /proc
  char cwd[256];
  SignalView view;
};

// Written by whichever process the call returned in.
struct Outcome {
  char setup_error[128];
  int result, error;
  pid_t pid, session;
  bool has_terminal;
  char journal[1024];
  SignalView view;
};

enum class Chld { kDefault, kIgnore, kHandle };

struct Start {
  Chld chld = Chld::kHandle;
  bool chld_blocked = true;
  int no_chdir = 0, no_close = 0;
  int entry_errno = EILSEQ;
  bool no_syslog = false;
  bool clean = false;  // QVD_CLEAN_START
  // Last step in the caller before the call; returns what went wrong, or null.
  const char *(*prepare)() = nullptr;
};

void set_action(int signal_number, void (*handler)(int), int flags, int also_masked) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  if (also_masked != 0) sigaddset(&action.sa_mask, also_masked);
  sigaction(signal_number, &action, nullptr);
}

// The caller's signal settings: a mix of every kind of disposition, so that
// any one the call disturbs shows.
void set_caller_signals(const Start &start) {
  set_action(SIGUSR1, SIG_IGN, 0, 0);
  set_action(SIGUSR2, caller_handler, SA_RESTART, SIGHUP);
  set_action(SIGTTIN, caller_handler, 0, 0);
  set_action(SIGTSTP, caller_handler, SA_NODEFER, 0);
  set_action(SIGTTOU, SIG_DFL, 0, 0);
  switch (start.chld) {
    case Chld::kDefault:
      set_action(SIGCHLD, SIG_DFL, 0, 0);
      break;
    case Chld::kIgnore:
      set_action(SIGCHLD, SIG_IGN, 0, 0);
      break;
    case Chld::kHandle:
      set_action(SIGCHLD, caller_handler, SA_NOCLDSTOP | SA_RESTART, SIGUSR1);
      break;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR2);
  if (start.chld_blocked) sigaddset(&mask, SIGCHLD);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

// Asked from inside: an emulator answers for /proc of the process itself.
bool has_terminal() {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void wait_for_eof(int fd) {
  char byte;
  ssize_t done;
  do {
    done = read(fd, &byte, 1);
  } while (done > 0 || (done < 0 && errno == EINTR));
}

// One call of detach_from_terminal in a caller C whose parent S holds a
// pseudo-terminal as S's controlling terminal. S is the session leader, so
// that C ending cannot hang up the terminal under the daemon's child before
// that child has left the session. Whichever process the call returns in
// reports and then waits, so that the test can look at it, until end().
class DetachRun {
 public:
  explicit DetachRun(const Start &start) {
    if (reaper_) testbed::become_subreaper();
    session_leader_ = testbed::fork_child([&] {
      testbed::take_controlling_terminal(pty_.slave_path);
      release_.close_write();
      status_.close_read();
      pid_t caller = fork();
      if (caller == 0) {
        status_.close_write();
        run_caller(start);
      }
      report_.close_write();
      int raw_status = 0;
      while (waitpid(caller, &raw_status, 0) < 0 && errno == EINTR) {
      }
      testbed::write_value(status_.write_fd, raw_status);
      wait_for_eof(release_.read_fd);
      return 0;
    });
    pty_.release_slave();
    report_.close_write();
    status_.close_write();
    release_.close_read();
    before = testbed::read_value<Before>(report_.read_fd);
    outcome = testbed::read_value<Outcome>(report_.read_fd);
  }
  ~DetachRun() { end(); }

  bool returned_in_child() const { return outcome.pid != before.pid; }

  // Ends the process that reported, by its PID, and reaps everything.
  void end() {
    if (ended_) return;
    ended_ = true;
    int gone = -1;
    if (returned_in_child() && !reaper_) {
      gone = static_cast<int>(syscall(SYS_pidfd_open, outcome.pid, 0));
      EXPECT_GE(gone, 0) << "pidfd_open: " << strerror(errno);
    }
    if (outcome.pid > 0) {
      EXPECT_EQ(kill(outcome.pid, SIGKILL), 0);
    }
    caller_status = testbed::read_value<int>(status_.read_fd);
    if (returned_in_child()) {
      if (reaper_) {
        // By now the caller is gone, so a daemon's child is ours to reap.
        testbed::wait_for(outcome.pid);
      } else if (gone >= 0) {
        pollfd waiter{gone, POLLIN, 0};
        EXPECT_EQ(poll(&waiter, 1, 10000), 1) << "the daemon's child did not end";
        close(gone);
      }
    }
    release_.close_write();
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(session_leader_)), 0);
  }

  std::string slave_path() const { return pty_.slave_path; }

  Before before{};
  Outcome outcome{};
  int caller_status = -1;

 private:
  [[noreturn]] void run_caller(const Start &start) {
    umask(022);
    Before state{};
    std::string cwd = testbed::scratch_dir();
    if (chdir(cwd.c_str()) != 0) _exit(120);
    snprintf(state.cwd, sizeof state.cwd, "%s", cwd.c_str());
    set_caller_signals(start);
    daemon_state.no_syslog = start.no_syslog;
    state.pid = getpid();
    state.session = getsid(0);
    state.has_terminal = has_terminal();
    testbed::ProcStatus status = testbed::proc_status(getpid());
    state.blocked = status.sig_blocked;
    state.ignored = status.sig_ignored;
    state.caught = status.sig_caught;
    take_view(state.view);
    testbed::write_value(report_.write_fd, state);

    Outcome result{};
    if (start.prepare != nullptr) {
      if (const char *error = start.prepare()) {
        snprintf(result.setup_error, sizeof result.setup_error, "%s: %s", error, strerror(errno));
        result.pid = getpid();
        testbed::write_value(report_.write_fd, result);
        wait_for_eof(release_.read_fd);
        _exit(0);
      }
    }
    qvd_fault_signal_journal_clear();
    errno = start.entry_errno;
    result.result =
        detach_from_terminal(start.no_chdir, start.no_close, nullptr, false, start.clean);
    result.error = errno;
    snprintf(result.journal, sizeof result.journal, "%s", qvd_fault_signal_journal());
    result.pid = getpid();
    result.session = getsid(0);
    result.has_terminal = has_terminal();
    take_view(result.view);
    // The test ends this process by SIGKILL once it has the report.
    testbed::flush_coverage();
    testbed::write_value(report_.write_fd, result);
    wait_for_eof(release_.read_fd);
    _exit(0);
  }

  testbed::Pty pty_;
  testbed::Pipe report_, status_, release_;
  pid_t session_leader_ = -1;
  bool ended_ = false;
  // Where no process can be a subreaper (qemu-user 7.2), the daemon's child
  // goes to the sandbox's init, which reaps it, and a pidfd tells when it
  // ended.
  bool reaper_ = testbed::can_be_subreaper();
};

uint64_t job_control_bits() {
  return testbed::sig_bit(SIGTTOU) | testbed::sig_bit(SIGTTIN) | testbed::sig_bit(SIGTSTP);
}

// ---- success ---------------------------------------------------------------

struct SuccessCase {
  const char *name;
  Chld chld;
  bool chld_blocked;
  int no_chdir, no_close;
  int entry_errno;
};

const SuccessCase kSuccessCases[] = {
    {"default_unblocked", Chld::kDefault, false, 0, 0, EILSEQ},
    {"default_blocked_nochdir", Chld::kDefault, true, 0x100, 0, ENOTTY},
    {"ignored_unblocked_noclose", Chld::kIgnore, false, 0, 1, EILSEQ},
    {"ignored_blocked_nochdir_noclose", Chld::kIgnore, true, 0x100, 1, EXDEV},
    {"handled_unblocked_errno_zero", Chld::kHandle, false, 0, 0, 0},
    {"handled_blocked_any_nonzero_nochdir", Chld::kHandle, true, 1, 0, EILSEQ},
};

void PrintTo(const SuccessCase &test_case, std::ostream *out) {
  *out << test_case.name;
}

class DetachSuccess : public testing::TestWithParam<SuccessCase> {};

TEST_P(DetachSuccess, LeavesTheTerminalAndPutsTheCallersSignalsBack) {
  REQUIRE_SANDBOX();
  const SuccessCase &test_case = GetParam();
  testbed::SyslogCapture log;
  Start start;
  start.chld = test_case.chld;
  start.chld_blocked = test_case.chld_blocked;
  start.no_chdir = test_case.no_chdir;
  start.no_close = test_case.no_close;
  start.entry_errno = test_case.entry_errno;
  DetachRun run(start);
  const Before &before = run.before;
  const Outcome &outcome = run.outcome;
  ASSERT_STREQ(outcome.setup_error, "");
  ASSERT_TRUE(before.has_terminal) << "the caller had no terminal to lose";

  // Only the child returns, with 0 and the entry errno.
  EXPECT_TRUE(run.returned_in_child());
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.error, test_case.entry_errno);
  EXPECT_EQ(outcome.journal, std::string(kSuccessCalls));
  pid_t child = outcome.pid;

  // The child from outside: a session of its own, no terminal, its working
  // directory and descriptors, the mask of file modes.
  testbed::ProcStat stat = testbed::proc_stat(child);
  EXPECT_EQ(stat.session, child);
  EXPECT_EQ(outcome.session, child);
  EXPECT_EQ(stat.tty_nr, 0);
  EXPECT_FALSE(outcome.has_terminal);
  EXPECT_EQ(testbed::proc_cwd(child), test_case.no_chdir != 0 ? std::string(before.cwd) : "/");
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(testbed::fd_target(child, fd),
              test_case.no_close != 0 ? run.slave_path() : "/dev/null")
        << "fd " << fd;
  }
  testbed::ProcStatus status = testbed::proc_status(child);
  EXPECT_EQ(status.umask, 0777u);

  // Signals from inside: the job-control ones ignored, every other
  // disposition and the mask as the caller had them.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    ASSERT_EQ(outcome.view.queried[signal_number], before.view.queried[signal_number]);
    if (is_job_control(signal_number)) {
      EXPECT_EQ(outcome.view.action[signal_number].sa_handler, SIG_IGN);
    } else {
      EXPECT_TRUE(
          same_action(before.view.action[signal_number], outcome.view.action[signal_number]));
    }
  }
  EXPECT_TRUE(same_set(outcome.view.mask, before.view.mask));
  EXPECT_EQ(sigismember(&outcome.view.mask, SIGCHLD), test_case.chld_blocked ? 1 : 0);

  // And from outside, where /proc shows the program's own settings.
  if (!testbed::emulated()) {
    EXPECT_EQ(status.sig_blocked, before.blocked);
    EXPECT_EQ(status.sig_ignored, before.ignored | job_control_bits());
    EXPECT_EQ(status.sig_caught, before.caught & ~job_control_bits());
  }

  run.end();
  EXPECT_EQ(testbed::exit_code_of(run.caller_status), 0);
  EXPECT_TRUE(log.texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Starts, DetachSuccess, testing::ValuesIn(kSuccessCases),
                         [](const testing::TestParamInfo<SuccessCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- failures --------------------------------------------------------------

// Real faults where the machine can make them, the interposer elsewhere.
const char *arm(const char *function, int nth, int error) {
  qvd_fault_arm(function, nth, error, 1);
  return nullptr;
}

const char *fail_first_sigemptyset() {
  return arm("sigemptyset", 1, EINVAL);
}
const char *fail_first_sigaddset() {
  return arm("sigaddset", 1, EFAULT);
}
const char *fail_first_sigaction() {
  return arm("sigaction", 1, ENOSYS);
}
const char *fail_first_sigprocmask() {
  return arm("sigprocmask", 1, EACCES);
}
const char *fail_first_sigprocmask_and_its_undo() {
  qvd_fault_arm("sigaction", 2, EFAULT, 1);
  return arm("sigprocmask", 1, EACCES);
}
const char *fail_restoring_sigaction() {
  return arm("sigaction", 2, EINVAL);
}
const char *fail_restoring_sigprocmask() {
  return arm("sigprocmask", 2, ENOMEM);
}
// The clean start's fork out of the session, in the daemon: daemon(3)'s own
// fork is not interposed, so it is the first one counted.
const char *fail_forking_out_of_the_session() {
  return arm("fork", 1, EAGAIN);
}
const char *fail_ignoring_sigttou() {
  return arm("signal", 1, EINVAL);
}
const char *fail_ignoring_sigttin() {
  return arm("signal", 2, EPERM);
}
const char *fail_ignoring_sigtstp() {
  return arm("signal", 3, ENOSYS);
}

// fork(2) inside daemon(3): no process at all for an ordinary user. Root is
// exempt from the limit, so the caller becomes a fixture user first.
const char *limit_processes() {
  if (setgroups(0, nullptr) != 0) return "setgroups";
  if (setresgid(testbed::kOtherUid, testbed::kOtherUid, testbed::kOtherUid) != 0)
    return "setresgid";
  if (setresuid(testbed::kOtherUid, testbed::kOtherUid, testbed::kOtherUid) != 0)
    return "setresuid";
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit";
  return nullptr;
}

// setsid(2) inside daemon(3), in the child: only the kernel can be made to
// refuse it, through a seccomp filter that the child inherits.
const char *refuse_setsid() {
  return testbed::refuse_syscall(SYS_setsid, EPERM) ? nullptr : "seccomp";
}

enum class Who { kCaller, kChild };

struct FailureRow {
  const char *name;
  const char *(*prepare)();
  bool needs_seccomp;
  const char *message;  // before the error text
  int error;
  Who who;
  const char *calls;
  // What the process that got -1 is left with.
  bool temporary_action;
  bool sigchld_unblocked;
  int job_signals_ignored;  // SIGTTOU, SIGTTIN, SIGTSTP: how many, in that order
  mode_t umask;
  bool own_session;
  bool clean = false;
};

constexpr const char kDaemonUndone[] =
    "sigemptyset sigaddset(17) sigaction(17,set,get) sigprocmask(UNBLOCK,set,get) "
    "sigaction(17,set) sigprocmask(SETMASK,set)";

const FailureRow kFailureRows[] = {
    {"sigemptyset", fail_first_sigemptyset, false, "Failed sigemptyset(). ", EINVAL, Who::kCaller,
     "sigemptyset!", false, false, 0, 022, false},
    {"sigaddset", fail_first_sigaddset, false, "Failed sigaddset(). ", EFAULT, Who::kCaller,
     "sigemptyset sigaddset(17)!", false, false, 0, 022, false},
    {"sigaction_install", fail_first_sigaction, false, "Failed sigaction(). ", ENOSYS, Who::kCaller,
     "sigemptyset sigaddset(17) sigaction(17,set,get)!", false, false, 0, 022, false},
    {"sigprocmask_unblock", fail_first_sigprocmask, false, "Failed sigprocmask(). ", EACCES,
     Who::kCaller,
     "sigemptyset sigaddset(17) sigaction(17,set,get) sigprocmask(UNBLOCK,set,get)! "
     "sigaction(17,set)",
     false, false, 0, 022, false},
    // The undo's own failure changes neither errno nor the message.
    {"sigprocmask_unblock_undo_fails", fail_first_sigprocmask_and_its_undo, false,
     "Failed sigprocmask(). ", EACCES, Who::kCaller,
     "sigemptyset sigaddset(17) sigaction(17,set,get) sigprocmask(UNBLOCK,set,get)! "
     "sigaction(17,set)!",
     true, false, 0, 022, false},
    {"daemon_fork", limit_processes, false, "Failed daemon(). ", EAGAIN, Who::kCaller,
     kDaemonUndone, false, false, 0, 022, false},
    {"daemon_setsid", refuse_setsid, true, "Failed daemon(). ", EPERM, Who::kChild, kDaemonUndone,
     false, false, 0, 022, false},
    {"daemon_dev_null", testbed::replace_dev_null, false, "Failed daemon(). ", ENODEV, Who::kChild,
     kDaemonUndone, false, false, 0, 022, true},
    // A failure in the daemon puts the caller's action and mask back all the
    // same, the failed restore tried once more.
    {"leave_session", fail_forking_out_of_the_session, false,
     "Failed to fork the daemon out of its session. ", EAGAIN, Who::kChild, kDaemonUndone, false,
     false, 0, 022, true, true},
    {"sigaction_restore", fail_restoring_sigaction, false, "Failed sigaction(). ", EINVAL,
     Who::kChild,
     "sigemptyset sigaddset(17) sigaction(17,set,get) sigprocmask(UNBLOCK,set,get) "
     "sigaction(17,set)! sigaction(17,set) sigprocmask(SETMASK,set)",
     false, false, 0, 0777, true},
    {"sigprocmask_restore", fail_restoring_sigprocmask, false, "Failed sigprocmask(). ", ENOMEM,
     Who::kChild,
     "sigemptyset sigaddset(17) sigaction(17,set,get) sigprocmask(UNBLOCK,set,get) "
     "sigaction(17,set) sigprocmask(SETMASK,set)!",
     false, true, 0, 0777, true},
    {"ignore_sigttou", fail_ignoring_sigttou, false, "Failed to ignore SIGTTOU. ", EINVAL,
     Who::kChild,
     "sigemptyset sigaddset(17) sigaction(17,set,get) sigprocmask(UNBLOCK,set,get) "
     "sigaction(17,set) sigprocmask(SETMASK,set) signal(22,IGN)!",
     false, false, 0, 0777, true},
    {"ignore_sigttin", fail_ignoring_sigttin, false, "Failed to ignore SIGTTIN. ", EPERM,
     Who::kChild,
     "sigemptyset sigaddset(17) sigaction(17,set,get) sigprocmask(UNBLOCK,set,get) "
     "sigaction(17,set) sigprocmask(SETMASK,set) signal(22,IGN) signal(21,IGN)!",
     false, false, 1, 0777, true},
    {"ignore_sigtstp", fail_ignoring_sigtstp, false, "Failed to ignore SIGTSTP. ", ENOSYS,
     Who::kChild,
     "sigemptyset sigaddset(17) sigaction(17,set,get) sigprocmask(UNBLOCK,set,get) "
     "sigaction(17,set) sigprocmask(SETMASK,set) signal(22,IGN) signal(21,IGN) signal(20,IGN)!",
     false, false, 2, 0777, true},
};

void PrintTo(const FailureRow &row, std::ostream *out) {
  *out << row.name;
}

class DetachFailure : public testing::TestWithParam<std::tuple<FailureRow, bool>> {};

TEST_P(DetachFailure, LogsPutsBackAndReturnsInTheRightProcess) {
  REQUIRE_SANDBOX();
  const auto &[row, quiet] = GetParam();
  if (row.needs_seccomp && testbed::emulated())
    GTEST_SKIP() << "seccomp filters are not honoured under the emulator";
  testbed::SyslogCapture log;
  Start start;  // SIGCHLD handled and blocked: both changes show if left behind
  start.prepare = row.prepare;
  start.no_syslog = quiet;
  start.clean = row.clean;
  DetachRun run(start);
  const Before &before = run.before;
  const Outcome &outcome = run.outcome;
  ASSERT_STREQ(outcome.setup_error, "");

  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.error, row.error) << strerror(outcome.error);
  EXPECT_EQ(outcome.journal, std::string(row.calls));
  if (row.who == Who::kCaller) {
    EXPECT_FALSE(run.returned_in_child());
    EXPECT_EQ(outcome.session, before.session);
  } else {
    EXPECT_TRUE(run.returned_in_child());
    EXPECT_EQ(outcome.session == outcome.pid, row.own_session);
  }
  EXPECT_EQ(testbed::proc_status(outcome.pid).umask, row.umask);

  const struct sigaction &chld = outcome.view.action[SIGCHLD];
  if (row.temporary_action) {
    EXPECT_EQ(chld.sa_handler, &noop_signal_handler);
    EXPECT_EQ(visible_flags(chld), SA_RESTART);
    sigset_t empty;
    sigemptyset(&empty);
    EXPECT_TRUE(same_set(chld.sa_mask, empty));
  } else {
    EXPECT_TRUE(same_action(before.view.action[SIGCHLD], chld));
  }
  sigset_t expected_mask = before.view.mask;
  if (row.sigchld_unblocked) sigdelset(&expected_mask, SIGCHLD);
  EXPECT_TRUE(same_set(outcome.view.mask, expected_mask));
  const int job_signals[] = {SIGTTOU, SIGTTIN, SIGTSTP};
  for (int index = 0; index < 3; ++index) {
    int signal_number = job_signals[index];
    SCOPED_TRACE("signal " + std::to_string(signal_number));
    if (index < row.job_signals_ignored) {
      EXPECT_EQ(outcome.view.action[signal_number].sa_handler, SIG_IGN);
    } else {
      EXPECT_TRUE(
          same_action(before.view.action[signal_number], outcome.view.action[signal_number]));
    }
  }

  run.end();
  if (row.who == Who::kChild) {
    EXPECT_EQ(testbed::exit_code_of(run.caller_status), 0);
  }

  std::vector<testbed::LogRecord> records = log.take();
  if (quiet) {
    EXPECT_TRUE(records.empty());
  } else {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 11);
    EXPECT_EQ(records[0].text, std::string(row.message) + strerror(row.error));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DetachFailure,
                         testing::Combine(testing::ValuesIn(kFailureRows), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<FailureRow, bool>> &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_quiet" : "_logged");
                         });

}  // namespace
