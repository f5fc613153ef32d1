// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// QVD_WAIT_READY end to end: the caller of a detaching start stays until the
// daemon has done its last step, and a failure in the daemon comes back to
// the caller. Each start runs in a forked caller; the test is the subreaper
// that gets the daemon back, so it can tell which processes are left.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "qv_daemon.h"
#include "testbed.h"

namespace {

constexpr int kEntryErrno = EILSEQ;
const std::string kName = "ready";
const std::string kDir = "/var/run/" + kName;
const std::string kPidFile = kDir + "/" + kName + ".pid";

void caller_handler(int) {}

// What the process that returned from qvd_daemon saw, written by it.
struct Word {
  int result = 1;
  int error = 0;
  pid_t pid = 0;
  pid_t session = 0;
  char text[128] = {};
  bool same_fds = false;             // the descriptors it had before the call
  bool same_signals = false;         // SIGCHLD's action and the mask as before the call
  bool has_child = true;             // a child left unreaped
  int subreaper = -1;                // PR_GET_CHILD_SUBREAPER after the call
  char stdin_target[PATH_MAX] = {};  // any path that /proc can show, however long
  char fds_before[64] = {}, fds_after[64] = {};
  int after_call = 0;   // what Start::after_call gave
  char waits[64] = {};  // its poll(2) and nanosleep(2) requests, once recorded
};

// What the service did after its start returned in the daemon, written by it.
struct Service {
  int result = 1;  // of the report
  int error = 0;
  char text[96] = {};
  bool same_fds = false;  // after the report: the descriptors it had before the start
  char stdout_target[PATH_MAX] = {}, stderr_target[PATH_MAX] = {};
};

int service_fd = -1;  // where the daemon's service part writes its Service

// What the test saw of one start.
struct Seen {
  pid_t caller = 0;
  int caller_status = -1;
  bool file_at_caller_exit = false;
  std::string file_text;  // the PID file as the caller's end found it
  Word word;
  bool second_word = false;             // any other process returned as well
  Word other;                           // what it saw
  int exit_handlers = 0;                // exit handlers run in any process
  bool left_ended = true;               // every process the start left has ended
  std::vector<int> descendants_status;  // natively: exit codes of the processes left
  bool service_reported = false;        // the daemon's service part wrote a Service
  Service service;
};

struct Start {
  const char *user = nullptr, *group = nullptr;
  int flags = QVD_CREATE_PID_FILE;
  // In the daemon, once its start has returned QVD_OK and its Word is
  // written: the service's own set-up and report. Its return is the
  // daemon's exit code.
  int (*service)(const std::vector<int> &fds_before) = nullptr;
  int stderr_fd = -1;  // the caller's standard error, when not -1
  // In the test, right after the caller ended.
  std::function<void()> after_caller;
  // In the caller, last before the call; returns what went wrong, or null.
  const char *(*prepare)() = nullptr;
  bool close_standard = false;
  // In the test, while the caller runs: given the caller and the processes
  // that were there before it.
  std::function<void(pid_t, const std::set<pid_t> &)> meanwhile;
  int test_only_fd = -1;  // a descriptor of the test's that the caller closes first
  // In the caller that returned, first after the call.
  int (*after_call)() = nullptr;
};

std::string fd_list(const std::vector<int> &fds) {
  std::string text;
  for (int fd : fds) text += std::to_string(fd) + " ";
  return text;
}

int exit_handler_fd = -1;
void exit_handler() {
  char byte = 'x';
  (void)!write(exit_handler_fd, &byte, 1);
}

bool same_signal_state(const struct sigaction &before, const sigset_t &mask_before) {
  struct sigaction now {};
  sigaction(SIGCHLD, nullptr, &now);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  if (now.sa_handler != before.sa_handler) return false;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&mask, signal_number) != sigismember(&mask_before, signal_number)) return false;
  }
  return true;
}

// The processes of the sandbox now.
std::set<pid_t> processes() {
  std::set<pid_t> found;
  for (const std::string &entry : testbed::dir_entries("/proc")) {
    if (entry.find_first_not_of("0123456789") == std::string::npos) found.insert(std::stoi(entry));
  }
  return found;
}

// Reaps every descendant that the test got back as subreaper, waiting up to
// ten seconds for them to end; their exit codes, or -1 for one killed.
std::vector<int> reap_descendants() {
  std::vector<int> codes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      continue;
    }
    if (pid < 0 || std::chrono::steady_clock::now() > deadline) return codes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Where no process can be a subreaper (qemu-user 7.2), the sandbox's init
// reaps what the start leaves, and a pidfd tells that it has ended.
Seen start(const Start &setup) {
  if (testbed::can_be_subreaper()) testbed::become_subreaper();
  const std::set<pid_t> before = processes();
  testbed::Pipe words, handlers, services;
  Seen run;
  run.caller = testbed::fork_child([&] {
    const pid_t caller = getpid();
    words.close_read();
    handlers.close_read();
    services.close_read();
    service_fd = services.write_fd;
    if (setup.stderr_fd >= 0) dup2(setup.stderr_fd, 2);
    exit_handler_fd = handlers.write_fd;
    atexit(exit_handler);
    // syslog's socket, opened now, is no descriptor of the call's.
    openlog(nullptr, LOG_NDELAY, LOG_USER);
    struct sigaction handled {};
    handled.sa_handler = caller_handler;
    sigaction(SIGCHLD, &handled, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    sigaddset(&blocked, SIGUSR2);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (setup.test_only_fd >= 0) close(setup.test_only_fd);
    if (setup.close_standard) {
      close(0);
      close(1);
      close(2);
    }
    if (setup.prepare != nullptr && setup.prepare() != nullptr) return 99;
    struct sigaction before {};
    sigaction(SIGCHLD, nullptr, &before);
    sigset_t mask_before;
    sigprocmask(SIG_BLOCK, nullptr, &mask_before);
    const std::vector<int> fds_before = testbed::open_fds();

    errno = kEntryErrno;
    const char *text = nullptr;
    const int result =
        qvd_daemon(kName.c_str(), nullptr, setup.user, setup.group, setup.flags, &text);
    Word word;
    word.error = errno;
    word.result = result;
    if (setup.after_call != nullptr) word.after_call = setup.after_call();
    word.pid = getpid();
    word.session = getsid(0);
    snprintf(word.text, sizeof word.text, "%s", text != nullptr ? text : "(null)");
    snprintf(word.waits, sizeof word.waits, "%s", qvd_fault_sleeps());
    const std::vector<int> fds_after = testbed::open_fds();
    word.same_fds = fds_after == fds_before;
    snprintf(word.fds_before, sizeof word.fds_before, "%s", fd_list(fds_before).c_str());
    snprintf(word.fds_after, sizeof word.fds_after, "%s", fd_list(fds_after).c_str());
    word.same_signals = same_signal_state(before, mask_before);
    int status;
    word.has_child = !(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
    if (prctl(PR_GET_CHILD_SUBREAPER, &word.subreaper, 0, 0, 0) != 0) word.subreaper = -1;
    snprintf(word.stdin_target, sizeof word.stdin_target, "%s",
             testbed::fd_target(getpid(), 0).c_str());
    testbed::write_value(words.write_fd, word);
    if (setup.service != nullptr && result == QVD_OK && word.pid != caller) {
      return setup.service(fds_before);
    }
    return 0;
  });
  words.close_write();
  handlers.close_write();
  services.close_write();
  if (setup.meanwhile) setup.meanwhile(run.caller, before);
  const int raw_status = testbed::wait_for(run.caller);
  run.caller_status = WIFSIGNALED(raw_status) ? -WTERMSIG(raw_status) : WEXITSTATUS(raw_status);
  if (setup.after_caller) setup.after_caller();
  run.file_at_caller_exit = testbed::path_exists(kPidFile);
  if (run.file_at_caller_exit) run.file_text = testbed::read_file(kPidFile);
  run.word = testbed::read_value<Word>(words.read_fd);
  run.second_word = testbed::read_all(words.read_fd, &run.other, sizeof run.other);
  for (pid_t pid : processes()) {
    if (before.count(pid) == 0 && pid != run.caller) run.left_ended &= testbed::wait_gone(pid);
  }
  if (testbed::can_be_subreaper()) run.descendants_status = reap_descendants();
  char byte;
  while (read(handlers.read_fd, &byte, 1) == 1) ++run.exit_handlers;
  run.service_reported = testbed::read_all(services.read_fd, &run.service, sizeof run.service);
  return run;
}

class Ready : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    log.emplace();
  }
  std::optional<testbed::SyslogCapture> log;
};

// The start command's view of a good start: it ends with 0 once the file
// names the daemon, which leads its own session; the caller's descriptors
// and signal settings are the daemon's too, and nobody else returns.
TEST_F(Ready, SuccessEndsTheCallerOnlyOnceThePidFileNamesTheDaemon) {
  testbed::make_dir(kDir, 0755, testbed::kUserUid, testbed::kGroupGid);
  struct Case {
    const char *name;
    const char *user, *group;
    int flags;
  } cases[] = {
      {"pid file", nullptr, nullptr, QVD_CREATE_PID_FILE | QVD_WAIT_READY},
      {"user, group and pid file", "qvuser", "qvgroup",
       QVD_CREATE_PID_FILE | QVD_CHECK_RUNNING | QVD_WAIT_READY},
      {"kept descriptors", nullptr, nullptr, QVD_CREATE_PID_FILE | QVD_NO_CLOSE | QVD_WAIT_READY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Start setup;
    setup.user = c.user;
    setup.group = c.group;
    setup.flags = c.flags;
    Seen run = start(setup);
    EXPECT_EQ(run.caller_status, 0);
    ASSERT_TRUE(run.file_at_caller_exit) << "the caller ended before the file was written";
    EXPECT_NE(run.word.pid, run.caller) << "the daemon returns, not the caller";
    EXPECT_EQ(run.file_text, std::to_string(run.word.pid) + "\n");
    EXPECT_EQ(run.word.result, QVD_OK);
    EXPECT_EQ(run.word.error, kEntryErrno);
    EXPECT_STREQ(run.word.text, "No error.");
    EXPECT_EQ(run.word.session, run.word.pid);
    EXPECT_TRUE(run.word.same_signals);
    EXPECT_FALSE(run.word.has_child);
    EXPECT_TRUE(run.word.same_fds) << "the channel stayed open in the daemon";
    EXPECT_FALSE(run.second_word);
    EXPECT_EQ(run.exit_handlers, 0);
    (void)unlink(kPidFile.c_str());
  }
}

// Some init systems start services with 0, 1 and 2 closed: a channel on one
// of them would be the /dev/null that daemon(3) puts there.
TEST_F(Ready, CallerWithStandardDescriptorsClosed) {
  testbed::make_dir(kDir);
  Start setup;
  setup.flags = QVD_CREATE_PID_FILE | QVD_WAIT_READY;
  setup.close_standard = true;
  Seen run = start(setup);
  EXPECT_EQ(run.caller_status, 0);
  EXPECT_EQ(run.word.result, QVD_OK);
  EXPECT_NE(run.word.pid, run.caller);
  EXPECT_EQ(run.file_text, std::to_string(run.word.pid) + "\n");
  EXPECT_STREQ(run.word.stdin_target, "/dev/null");
  // daemon(3)'s /dev/null on 0 to 2, and nothing else new.
  EXPECT_EQ(std::string(run.word.fds_after), "0 1 2 " + std::string(run.word.fds_before));
  EXPECT_FALSE(run.second_word);
}

// Without detaching there is no one to wait for, and the stop has no start:
// the flag changes nothing.
TEST_F(Ready, NoEffectWithoutADetach) {
  testbed::make_dir(kDir);
  Start foreground;
  foreground.flags = QVD_CREATE_PID_FILE | QVD_NO_DETACH | QVD_WAIT_READY | QVD_READY_LATER;
  Seen run = start(foreground);
  EXPECT_EQ(run.word.pid, run.caller);
  EXPECT_EQ(run.word.result, QVD_OK);
  EXPECT_EQ(run.word.session, getsid(0)) << "still in the test's session";
  EXPECT_TRUE(run.word.same_fds);
  EXPECT_TRUE(run.word.same_signals);
  EXPECT_TRUE(run.descendants_status.empty());
  EXPECT_TRUE(run.left_ended);

  Start stop;
  stop.flags = QVD_KILL | QVD_WAIT_READY | QVD_READY_LATER;
  run = start(stop);
  EXPECT_EQ(run.word.pid, run.caller);
  EXPECT_EQ(run.word.result, QVD_ERR_KILL);
  EXPECT_TRUE(run.descendants_status.empty());

  // QVD_READY_LATER without QVD_WAIT_READY: the plain detach, nobody waits
  // and no channel is kept.
  (void)unlink(kPidFile.c_str());
  Start alone;
  alone.flags = QVD_CREATE_PID_FILE | QVD_READY_LATER;
  run = start(alone);
  EXPECT_EQ(run.caller_status, 0);
  EXPECT_NE(run.word.pid, run.caller);
  EXPECT_EQ(run.word.result, QVD_OK);
  EXPECT_STREQ(run.word.stdin_target, "/dev/null");
  EXPECT_TRUE(run.word.same_fds);
}

// ---- failures after the detach ---------------------------------------------

const char *arm(const char *function, int nth, int error) {
  qvd_fault_arm(function, nth, error, 1);
  return nullptr;
}
const char *refuse_setgid() {
  return arm("setgid", 1, EPERM);
}
const char *fail_pid_file_close() {
  return arm("fclose", 1, EIO);
}
const char *refuse_ignoring_sigttou() {
  return arm("signal", 1, EINVAL);
}
// The caller's check finds no file; the daemon's check under the lock
// finds the running copy.
const char *hide_running_copy_from_first_check() {
  return arm("open", 1, ENOENT);
}
// kNotADirectory: a file where the directory should be, which root cannot
// make then.
enum class Dir { kNotADirectory, kRootOnly, kUsers };

struct FailureRow {
  const char *name;
  Dir dir;
  const char *user, *group;
  const char *(*prepare)();
  int result;
  int error;
  const char *text;
  const char *message;  // the daemon's own log line, as today
  // Without the flag the daemon returns with its file, which its exit
  // handlers would remove (the test's daemon ends with _exit).
  bool file_left_by_returning_daemon = false;
};

const FailureRow kFailures[] = {
    {"not_a_directory", Dir::kNotADirectory, nullptr, nullptr, nullptr, QVD_ERR_PID_FILE_CREATE,
     ENOTDIR, "Can't create pid-file: /var/run/ready/ready.pid: Not a directory.",
     "Cant create pid file /var/run/ready/ready.pid. Not a directory"},
    {"directory_not_writable", Dir::kRootOnly, "qvuser", "qvgroup", nullptr,
     QVD_ERR_PID_FILE_CREATE, EACCES,
     "Can't create pid-file: /var/run/ready/ready.pid: Permission denied.",
     "Cant create pid file /var/run/ready/ready.pid. Permission denied"},
    {"unknown_user", Dir::kUsers, "nosuchuser", "qvgroup", nullptr, QVD_ERR_GET_UID, kEntryErrno,
     "Failed to get uid.", nullptr},
    {"group_refused", Dir::kUsers, "qvuser", "qvgroup", refuse_setgid, QVD_ERR_SET_GID, EPERM,
     "Failed to set gid.", nullptr},
    {"running_under_the_lock", Dir::kUsers, nullptr, nullptr, hide_running_copy_from_first_check,
     QVD_ERR_ALREADY_RUNNING, kEntryErrno,
     "Can't start daemon. Already running: Daemon already running on PID %d.", nullptr},
    {"dev_null", Dir::kUsers, nullptr, nullptr, testbed::replace_dev_null, QVD_ERR_FORK, ENODEV,
     "The fork operation failed.", "Failed daemon(). No such device"},
    {"job_control_signal", Dir::kUsers, nullptr, nullptr, refuse_ignoring_sigttou, QVD_ERR_FORK,
     EINVAL, "The fork operation failed.", "Failed to ignore SIGTTOU. Invalid argument"},
    // The file is in place, naming the daemon, when its close fails: the
    // daemon that ends removes it, as its exit handler would have.
    {"pid_file_close", Dir::kUsers, nullptr, nullptr, fail_pid_file_close, QVD_ERR_PID_FILE_CLOSE,
     EIO, "Failed to close pid-file: /var/run/ready/ready.pid: Input/output error.",
     "Failed to close pid-file. Input/output error", true},
};

void PrintTo(const FailureRow &row, std::ostream *out) {
  *out << row.name;
}

// Without a wait, with the 1.2.0 wait, and with the wait left to the
// service's report: the library's own failures come back alike.
enum class Mode { kDetached, kWaits, kWaitsLater };

class ReadyFailure : public testing::TestWithParam<std::tuple<FailureRow, Mode>> {};

// The same failure, with and without the flag: with it the caller returns
// it, as if the step had failed there, and nothing of the daemon is left;
// without it the daemon returns it, its caller having ended with 0.
TEST_P(ReadyFailure, ComesBackToTheCallerOnlyWithTheFlag) {
  REQUIRE_SANDBOX();
  const auto &[row, mode] = GetParam();
  const bool waits = mode != Mode::kDetached;
  testbed::SyslogCapture log;
  if (row.dir == Dir::kRootOnly) testbed::make_dir(kDir);
  if (row.dir == Dir::kNotADirectory) testbed::write_file(kDir, "");
  if (row.dir == Dir::kUsers) testbed::make_dir(kDir, 0755, testbed::kUserUid, testbed::kGroupGid);
  testbed::Sleeper running;
  const bool refused = row.result == QVD_ERR_ALREADY_RUNNING;
  if (refused) testbed::write_file(kPidFile, std::to_string(running.pid) + "\n");

  Start setup;
  setup.user = row.user;
  setup.group = row.group;
  setup.flags = QVD_CREATE_PID_FILE | QVD_CHECK_RUNNING | (waits ? QVD_WAIT_READY : 0) |
                (mode == Mode::kWaitsLater ? QVD_READY_LATER : 0);
  setup.prepare = row.prepare;
  Seen run = start(setup);

  EXPECT_EQ(run.caller_status, 0);
  EXPECT_EQ(run.word.result, row.result);
  EXPECT_EQ(run.word.error, row.error) << strerror(run.word.error);
  // The daemon's reason comes back with its word.
  char text[sizeof run.word.text];
  snprintf(text, sizeof text, row.text, static_cast<int>(running.pid));
  EXPECT_STREQ(run.word.text, text);
  EXPECT_FALSE(run.second_word) << "one process returns";
  EXPECT_EQ(run.exit_handlers, 0);
  if (waits) {
    EXPECT_EQ(run.word.pid, run.caller);
    EXPECT_FALSE(run.word.has_child);
    EXPECT_TRUE(run.word.same_fds);
    EXPECT_TRUE(run.word.same_signals);
    if (testbed::can_be_subreaper()) {
      EXPECT_EQ(run.word.subreaper, 0) << "put back";
    }
    // The daemon ended by itself, with a failure, and the caller reaped it.
    EXPECT_TRUE(run.left_ended);
    EXPECT_TRUE(run.descendants_status.empty());
  } else {
    EXPECT_NE(run.word.pid, run.caller);
    EXPECT_EQ(run.word.session, run.word.pid);
  }
  if (refused) {
    EXPECT_EQ(testbed::read_file(kPidFile), std::to_string(running.pid) + "\n");
  } else if (row.file_left_by_returning_daemon && !waits) {
    EXPECT_EQ(testbed::read_file(kPidFile), std::to_string(run.word.pid) + "\n");
  } else {
    EXPECT_FALSE(testbed::path_exists(kPidFile));
  }
  if (row.message != nullptr) {
    std::vector<std::string> texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), row.message), texts.end())
        << "the daemon logs it as before";
  }
}

// With QVD_READY_LATER daemon(3) closes nothing, so a /dev/null that is
// no device does not stop it: that row has no later form.
std::vector<std::tuple<FailureRow, Mode>> failure_cases() {
  std::vector<std::tuple<FailureRow, Mode>> cases;
  for (const FailureRow &row : kFailures) {
    for (Mode mode : {Mode::kDetached, Mode::kWaits, Mode::kWaitsLater}) {
      if (mode == Mode::kWaitsLater && row.prepare == testbed::replace_dev_null) continue;
      cases.emplace_back(row, mode);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadyFailure, testing::ValuesIn(failure_cases()),
                         [](const testing::TestParamInfo<std::tuple<FailureRow, Mode>> &info) {
                           const Mode mode = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) +
                                  (mode == Mode::kDetached ? "_detached"
                                   : mode == Mode::kWaits  ? "_waits"
                                                           : "_waits_later");
                         });

// A daemon that dies before its word (inside the user look-up, as one that
// crashes in a name-service module, or even before it has sent its PID):
// the caller learns that much, and reaps it.
const char *crash_in_look_up() {
  return arm("getpwnam.crashes", 1, 1);
}
const char *crash_before_the_pid() {
  return arm("send.crashes", 1, 1);
}

TEST_F(Ready, DaemonKilledBeforeItsWord) {
  testbed::make_dir(kDir, 0755, testbed::kUserUid, testbed::kGroupGid);
  struct Case {
    const char *label;
    int flags;
    bool logged;
    const char *(*crash)();
  } cases[] = {
      {"logged", QVD_CREATE_PID_FILE | QVD_WAIT_READY, true, crash_in_look_up},
      {"quiet", QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_NO_SYSLOG, false, crash_in_look_up},
      {"before its PID", QVD_CREATE_PID_FILE | QVD_WAIT_READY, true, crash_before_the_pid},
      {"before its PID, clean", QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_CLEAN_START, true,
       crash_before_the_pid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    log->take();
    Start setup;
    setup.user = "qvuser";
    setup.group = "qvgroup";
    setup.flags = c.flags;
    setup.prepare = c.crash;
    Seen run = start(setup);
    EXPECT_EQ(run.word.pid, run.caller);
    EXPECT_EQ(run.word.result, QVD_ERR_CHILD_RESULT);
    EXPECT_EQ(run.word.error, kEntryErrno);
    // Without a subreaper how the daemon ended stays unknown.
    const bool seen = testbed::can_be_subreaper();
    EXPECT_STREQ(run.word.text,
                 seen ? "Could not receive return value from daemon process: it was killed by "
                        "signal 9 (Killed)."
                      : "Could not receive return value from daemon process.");
    EXPECT_FALSE(run.word.has_child);
    EXPECT_TRUE(run.word.same_fds);
    EXPECT_TRUE(run.word.same_signals);
    EXPECT_TRUE(run.left_ended);
    EXPECT_TRUE(run.descendants_status.empty()) << "the caller reaped it";
    EXPECT_FALSE(testbed::path_exists(kPidFile));
    std::vector<testbed::LogRecord> records = log->take();
    if (c.logged) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].priority, 8 + 3);
      EXPECT_EQ(records[0].text, seen ? "The daemon ended before it reported its start: killed by "
                                        "signal 9 (Killed)"
                                      : "The daemon ended before it reported its start");
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

}  // namespace

namespace {

// The PID file, present and locked by the test until release(): the
// daemon's write waits for it, which keeps the caller waiting meanwhile.
class HeldPidFile {
 public:
  HeldPidFile() {
    testbed::make_dir(kDir);
    testbed::write_file(kPidFile, "0\n");
    fd_ = open(kPidFile.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(fd_, LOCK_EX), 0) << strerror(errno);
  }
  ~HeldPidFile() { release(); }
  // The caller must not hold the lock too: it closes this.
  [[nodiscard]] int fd() const { return fd_; }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The session of pid, or -1 once it is gone: the short-lived child of the
// caller may end between the listing and the look.
pid_t session_of(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512] = {};
  const ssize_t size = read(fd, text, sizeof text - 1);
  close(fd);
  const char *end = size > 0 ? strrchr(text, ')') : nullptr;
  char state;
  int parent, group, session;
  if (end == nullptr || sscanf(end + 1, " %c %d %d %d", &state, &parent, &group, &session) != 4)
    return -1;
  return session;
}

// Until a new process leads a session of its own: the daemon, past setsid.
pid_t wait_for_daemon(pid_t caller, const std::set<pid_t> &before) {
  for (int tries = 0; tries < 5000; ++tries) {
    for (pid_t pid : processes()) {
      if (before.count(pid) == 0 && pid != caller && session_of(pid) == pid) return pid;
    }
    usleep(1000);
  }
  ADD_FAILURE() << "no daemon came";
  return 0;
}

void alarm_handler(int) {}

// Signals all along the wait, with handlers that do not restart calls: the
// caller's waitpid and reads are interrupted again and again.
const char *interrupt_every_millisecond() {
  struct sigaction action {};
  action.sa_handler = alarm_handler;
  if (sigaction(SIGALRM, &action, nullptr) != 0) return "sigaction";
  const itimerval every{{0, 1000}, {0, 1000}};
  if (setitimer(ITIMER_REAL, &every, nullptr) != 0) return "setitimer";
  return nullptr;
}

}  // namespace

TEST_F(Ready, InterruptedWaitGoesOn) {
  HeldPidFile held;
  Start setup;
  setup.flags = QVD_CREATE_PID_FILE | QVD_WAIT_READY;
  setup.prepare = interrupt_every_millisecond;
  setup.test_only_fd = held.fd();
  setup.meanwhile = [&held](pid_t caller, const std::set<pid_t> &before) {
    wait_for_daemon(caller, before);
    usleep(100000);  // the caller waits, interrupted a hundred times
    held.release();
  };
  Seen run = start(setup);
  EXPECT_EQ(run.caller_status, 0);
  EXPECT_NE(run.word.pid, run.caller);
  EXPECT_EQ(run.word.result, QVD_OK);
  EXPECT_EQ(run.file_text, std::to_string(run.word.pid) + "\n");
}

// A caller killed while it waits (an init system that gave up) costs the
// daemon nothing: its word goes nowhere, without a SIGPIPE, and it runs on.
TEST_F(Ready, CallerGoneBeforeTheWord) {
  HeldPidFile held;
  Start setup;
  setup.flags = QVD_CREATE_PID_FILE | QVD_WAIT_READY;
  setup.test_only_fd = held.fd();
  setup.meanwhile = [&held](pid_t caller, const std::set<pid_t> &before) {
    wait_for_daemon(caller, before);
    usleep(50000);
    kill(caller, SIGKILL);
    testbed::wait_gone(caller);
    held.release();
  };
  Seen run = start(setup);
  EXPECT_EQ(run.caller_status, -SIGKILL);
  EXPECT_NE(run.word.pid, run.caller);
  EXPECT_EQ(run.word.result, QVD_OK) << "the daemon returned, having sent its word";
  EXPECT_EQ(testbed::read_file(kPidFile), std::to_string(run.word.pid) + "\n");
}

// ---- the service's own report (QVD_READY_LATER, QVD_READY) -----------------

namespace {

const std::string kSocket = kDir + "/ready.sock";
constexpr char kSetUpLine[] = "set-up says: listening soon";
constexpr char kAfterReportLine[] = "after the report: nobody hears this";

sockaddr_un unix_address(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

// A stream socket listening at path, or -1 with errno.
int listen_at(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unix_address(path);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool connects(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unix_address(path);
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The report, as the service makes it, written to the test with what the
// daemon's descriptors are afterwards; expected: those it should have.
void report_and_tell(const std::vector<int> &expected) {
  Service seen;
  errno = kEntryErrno;
  const char *text = nullptr;
  seen.result = qvd_daemon(nullptr, nullptr, nullptr, nullptr, QVD_READY, &text);
  seen.error = errno;
  snprintf(seen.text, sizeof seen.text, "%s", text != nullptr ? text : "(null)");
  seen.same_fds = testbed::open_fds() == expected;
  snprintf(seen.stdout_target, sizeof seen.stdout_target, "%s",
           testbed::fd_target(getpid(), 1).c_str());
  snprintf(seen.stderr_target, sizeof seen.stderr_target, "%s",
           testbed::fd_target(getpid(), 2).c_str());
  testbed::write_value(service_fd, seen);
}

std::vector<int> with(std::vector<int> fds, std::initializer_list<int> more) {
  fds.insert(fds.end(), more);
  std::sort(fds.begin(), fds.end());
  fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
  return fds;
}

// The service's set-up, late enough that a caller that returned before the
// report would find no socket; then the report, a second one that must do
// nothing, and one connection accepted before it ends.
int listening_service(const std::vector<int> &fds_before, std::initializer_list<int> standard,
                      bool child_reports_first = false) {
  fprintf(stderr, "%s\n", kSetUpLine);
  if (child_reports_first) {
    // A worker forked before the report speaks for nobody.
    const pid_t worker = fork();
    if (worker == 0) {
      (void)qvd_daemon(nullptr, nullptr, nullptr, nullptr, QVD_READY, nullptr);
      _exit(0);
    }
    (void)waitpid(worker, nullptr, 0);
  }
  usleep(50000);
  const int listener = listen_at(kSocket);
  if (listener < 0) return 2;
  const std::vector<int> expected = with(with(fds_before, standard), {listener});
  report_and_tell(expected);
  report_and_tell(expected);
  fprintf(stderr, "%s\n", kAfterReportLine);
  // Bounded: a test that never connects (its caller returned too early)
  // must not leave the daemon waiting.
  pollfd waiter{listener, POLLIN, 0};
  if (poll(&waiter, 1, 2000) != 1) return 4;
  const int accepted = accept(listener, nullptr, nullptr);
  if (accepted >= 0) close(accepted);
  return 0;
}
int listens(const std::vector<int> &fds_before) {
  return listening_service(fds_before, {});
}
int listens_after_a_childs_report(const std::vector<int> &fds_before) {
  return listening_service(fds_before, {}, true);
}
// Started with 0 to 2 closed: /dev/null is on all three afterwards.
int listens_on_closed_standard(const std::vector<int> &fds_before) {
  return listening_service(fds_before, {0, 1, 2});
}

// A set-up that fails as a real one does: the port (here the socket path)
// is taken, the service says so on stderr and exits.
int cannot_listen(const std::vector<int> & /*fds_before*/) {
  if (listen_at(kSocket) < 0) {
    fprintf(stderr, "cannot listen on %s: %s\n", kSocket.c_str(), strerror(errno));
    exit(3);
  }
  return 0;
}

int crashes_in_set_up(const std::vector<int> & /*fds_before*/) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  return 0;
}

// Everything the caller wrote to its standard error during the start.
struct CallerStderr {
  testbed::Pipe pipe;
  std::string text() {
    pipe.close_write();
    std::string all;
    char buffer[512];
    ssize_t size;
    while ((size = read(pipe.read_fd, buffer, sizeof buffer)) > 0) all.append(buffer, size);
    return all;
  }
};

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// The caller returns 0 only once the service has reported, and at that
// moment its socket accepts; until then the service's stderr is the
// caller's, and afterwards /dev/null (unless QVD_NO_CLOSE). A second
// report does nothing.
TEST_F(Ready, LaterEndsTheCallerOnlyAtTheServicesReport) {
  struct Case {
    const char *name;
    int flags;
    bool keeps_stdio;
    int (*service)(const std::vector<int> &);
  } cases[] = {
      {"standard descriptors to /dev/null", 0, false, listens},
      {"kept descriptors", QVD_NO_CLOSE, true, listens},
      {"a child's report first", 0, false, listens_after_a_childs_report},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testbed::make_dir(kDir);
    (void)unlink(kSocket.c_str());
    CallerStderr caller_stderr;
    bool accepted = false;
    Start setup;
    setup.flags =
        QVD_CREATE_PID_FILE | QVD_CHECK_RUNNING | QVD_WAIT_READY | QVD_READY_LATER | c.flags;
    setup.service = c.service;
    setup.stderr_fd = caller_stderr.pipe.write_fd;
    setup.after_caller = [&accepted] { accepted = connects(kSocket); };
    Seen run = start(setup);
    EXPECT_EQ(run.caller_status, 0);
    EXPECT_TRUE(accepted) << "the caller returned before the socket accepted";
    ASSERT_TRUE(run.file_at_caller_exit);
    // The daemon's start returned QVD_OK, with its file in place, and
    // nobody else returned.
    EXPECT_NE(run.word.pid, run.caller);
    EXPECT_EQ(run.word.result, QVD_OK);
    EXPECT_EQ(run.word.error, kEntryErrno);
    EXPECT_EQ(run.file_text, std::to_string(run.word.pid) + "\n");
    EXPECT_EQ(run.word.session, run.word.pid);
    EXPECT_TRUE(run.word.same_signals);
    EXPECT_FALSE(run.word.has_child);
    EXPECT_STREQ(run.word.stdin_target,
                 c.keeps_stdio ? testbed::fd_target(getpid(), 0).c_str() : "/dev/null");
    EXPECT_FALSE(run.second_word);
    // Both reports: QVD_OK, errno as at entry, the channel gone.
    ASSERT_TRUE(run.service_reported);
    EXPECT_EQ(run.service.result, QVD_OK);
    EXPECT_EQ(run.service.error, kEntryErrno);
    EXPECT_STREQ(run.service.text, "No error.");
    EXPECT_TRUE(run.service.same_fds) << "the channel stayed open after the report";
    const std::string output = caller_stderr.text();
    EXPECT_TRUE(contains(output, kSetUpLine)) << output;
    EXPECT_EQ(contains(output, kAfterReportLine), c.keeps_stdio) << output;
    if (!c.keeps_stdio) {
      EXPECT_STREQ(run.service.stdout_target, "/dev/null");
      EXPECT_STREQ(run.service.stderr_target, "/dev/null");
    }
    EXPECT_TRUE(run.left_ended);
    if (testbed::can_be_subreaper()) {
      EXPECT_EQ(run.descendants_status, std::vector<int>{0});
    }
    // The start's success is logged once, after the report's word.
    const std::vector<std::string> texts = log->texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Sucessfully started"), 1);
    (void)unlink(kPidFile.c_str());
  }
}

// Some init systems start services with 0, 1 and 2 closed: until the report
// the daemon has /dev/null there, so that none of its own files lands where
// the report points /dev/null.
TEST_F(Ready, LaterWithStandardDescriptorsClosed) {
  testbed::make_dir(kDir);
  bool accepted = false;
  Start setup;
  setup.flags = QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_READY_LATER;
  setup.close_standard = true;
  setup.service = listens_on_closed_standard;
  setup.after_caller = [&accepted] { accepted = connects(kSocket); };
  Seen run = start(setup);
  EXPECT_EQ(run.caller_status, 0);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(run.word.result, QVD_OK);
  EXPECT_STREQ(run.word.stdin_target, "/dev/null");
  ASSERT_TRUE(run.service_reported);
  EXPECT_EQ(run.service.result, QVD_OK);
  EXPECT_TRUE(run.service.same_fds) << "0 to 2 and the listener, nothing else new";
  EXPECT_STREQ(run.service.stdout_target, "/dev/null");
  EXPECT_STREQ(run.service.stderr_target, "/dev/null");
}

// A service whose set-up ends it before its report fails the start at once:
// the caller returns QVD_ERR_CHILD_RESULT with errno as at entry, says how
// the daemon ended, and the service's own words reached the caller's stderr.
TEST_F(Ready, LaterServiceEndingBeforeItsReport) {
  struct Case {
    const char *name;
    int (*service)(const std::vector<int> &);
    const char *how_logged, *how_told;
    const char *own_line;
    bool exits;  // by exit(3), whose handler removes the PID file
    bool subreaper_refused = false;
  } cases[] = {
      {"exit status 3", cannot_listen, ": exit status 3", ": it exited with status 3.",
       "cannot listen on /var/run/ready/ready.sock: Address already in use", true},
      {"SIGSEGV", crashes_in_set_up, ": killed by signal 11 (Segmentation fault)",
       ": it was killed by signal 11 (Segmentation fault).", nullptr, false},
      // As where no subreaper can be: the end is seen all the same, how it
      // ended is not.
      {"no subreaper", cannot_listen, "", ".",
       "cannot listen on /var/run/ready/ready.sock: Address already in use", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testbed::make_dir(kDir);
    (void)unlink(kSocket.c_str());
    const int taken = listen_at(kSocket);
    ASSERT_GE(taken, 0) << strerror(errno);
    log->take();
    CallerStderr caller_stderr;
    Start setup;
    setup.flags = QVD_CREATE_PID_FILE | QVD_CHECK_RUNNING | QVD_WAIT_READY | QVD_READY_LATER;
    setup.service = c.service;
    setup.stderr_fd = caller_stderr.pipe.write_fd;
    if (c.subreaper_refused) setup.prepare = [] { return arm("prctl", 1, EINVAL); };
    Seen run = start(setup);
    close(taken);
    EXPECT_EQ(run.caller_status, 0);
    // The daemon's start had returned QVD_OK; then the caller returned.
    EXPECT_NE(run.word.pid, run.caller);
    EXPECT_EQ(run.word.result, QVD_OK);
    ASSERT_TRUE(run.second_word);
    const Word &caller = run.other;
    EXPECT_EQ(caller.pid, run.caller);
    EXPECT_EQ(caller.result, QVD_ERR_CHILD_RESULT);
    EXPECT_EQ(caller.error, kEntryErrno);
    // Without a subreaper how the daemon ended stays unknown.
    const bool seen = testbed::can_be_subreaper() && !c.subreaper_refused;
    const std::string sentence = "Could not receive return value from daemon process";
    EXPECT_EQ(caller.text, seen ? sentence + c.how_told : sentence + ".");
    EXPECT_FALSE(caller.has_child);
    if (seen) {
      EXPECT_EQ(caller.subreaper, 0) << "put back";
    }
    EXPECT_TRUE(caller.same_fds);
    EXPECT_TRUE(caller.same_signals);
    EXPECT_TRUE(run.left_ended);
    if (seen) {
      EXPECT_TRUE(run.descendants_status.empty()) << "the caller reaped the daemon";
    } else if (testbed::can_be_subreaper()) {
      EXPECT_EQ(run.descendants_status, std::vector<int>{3}) << "the daemon went to the test";
    }
    if (c.exits) {
      EXPECT_FALSE(testbed::path_exists(kPidFile)) << "the daemon's exit handler removes it";
    }
    (void)unlink(kPidFile.c_str());
    std::vector<std::string> texts = log->texts();
    const std::string line =
        std::string("The daemon ended before it reported its start") + (seen ? c.how_logged : "");
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Sucessfully started"), 0)
        << "a start that never became ready";
    if (c.own_line != nullptr) {
      const std::string output = caller_stderr.text();
      EXPECT_TRUE(contains(output, c.own_line)) << output;
    }
  }
}

// Services that never report ready: one that SIGTERM ends, one that
// ignores it.
int never_reports(const std::vector<int> & /*fds_before*/) {
  for (;;) pause();
}
int never_reports_nor_ends(const std::vector<int> & /*fds_before*/) {
  signal(SIGTERM, SIG_IGN);
  for (;;) pause();
}

constexpr int kServiceFlags =
    QVD_CREATE_PID_FILE | QVD_CHECK_RUNNING | QVD_HOLD_LOCK | QVD_WAIT_READY | QVD_READY_LATER;

// A service that never reports fails its start at the bound, 2 s here: the
// caller stops it, SIGTERM first and SIGKILL 5 s later, reaps it, removes
// the PID file that it left and says why. Nothing is left.
TEST_F(Ready, AServiceThatNeverReportsFailsTheStartAtTheBound) {
  struct Case {
    const char *label;
    int (*service)(const std::vector<int> &);
    double least_s, most_s;
  } cases[] = {
      {"ended by SIGTERM", never_reports, 1.9, 4.5},
      {"SIGTERM ignored, ended by SIGKILL", never_reports_nor_ends, 6.9, 9.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    testbed::make_dir(kDir);
    log->take();
    Start setup;
    setup.flags = kServiceFlags | QVD_NUMBER(2);
    setup.service = c.service;
    const auto began = std::chrono::steady_clock::now();
    Seen run = start(setup);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(took, c.least_s);
    EXPECT_LE(took, c.most_s);
    EXPECT_EQ(run.caller_status, 0);
    EXPECT_NE(run.word.pid, run.caller);
    EXPECT_EQ(run.word.result, QVD_OK) << "the daemon's start returned in it";
    ASSERT_TRUE(run.second_word);
    const Word &caller = run.other;
    EXPECT_EQ(caller.pid, run.caller);
    EXPECT_EQ(caller.result, QVD_ERR_CHILD_RESULT);
    EXPECT_EQ(caller.error, ETIMEDOUT);
    EXPECT_STREQ(caller.text,
                 "Could not receive return value from daemon process: it did not report ready "
                 "within 2 s.");
    EXPECT_FALSE(caller.has_child);
    EXPECT_TRUE(caller.same_fds) << caller.fds_before << "/ " << caller.fds_after;
    EXPECT_FALSE(run.file_at_caller_exit) << "the PID file left";
    EXPECT_TRUE(run.left_ended);
    if (testbed::can_be_subreaper()) {
      EXPECT_TRUE(run.descendants_status.empty()) << "the caller reaped the daemon";
    }
    const std::vector<std::string> texts = log->texts();
    const std::string line = "Stopped the daemon on PID " + std::to_string(run.word.pid) +
                             ": it did not report ready within 2 s";
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end())
        << testing::PrintToString(texts);
    (void)unlink(kPidFile.c_str());
  }
}

// The bound is 60 s unless the number field gives another, from 1 to 254;
// told by the caller's wait with the clock following it, so that it runs
// out at once. A number out of range is refused before anything starts.
TEST_F(Ready, AWaitingStartIsBoundedBySixtySecondsUnlessTold) {
  struct Case {
    const char *label;
    int number;
    const char *waits, *text;
  } cases[] = {
      {"by default", 0, "poll:60000*1 poll:5000*1 poll:1000*1", "within 60 s."},
      {"254 s", QVD_NUMBER(254), "poll:254000*1 poll:5000*1 poll:1000*1", "within 254 s."},
      {"1 s", QVD_NUMBER(1), "poll:1000*2 poll:5000*1", "within 1 s."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    testbed::make_dir(kDir);
    Start setup;
    setup.flags = kServiceFlags | c.number;
    setup.service = never_reports_nor_ends;
    setup.prepare = [] {
      qvd_fault_sleeps_record();
      qvd_fault_clock_follows_sleeps(1);
      return static_cast<const char *>(nullptr);
    };
    Seen run = start(setup);
    // The daemon, stopped at once, may not have got as far as its own word.
    const Word &caller = run.word.pid == run.caller ? run.word : run.other;
    ASSERT_EQ(caller.pid, run.caller);
    EXPECT_EQ(caller.result, QVD_ERR_CHILD_RESULT);
    EXPECT_STREQ(caller.waits, c.waits);
    EXPECT_EQ(std::string(caller.text),
              std::string("Could not receive return value from daemon process: it did not "
                          "report ready ") +
                  c.text);
    EXPECT_TRUE(run.left_ended);
    EXPECT_FALSE(run.file_at_caller_exit);
    (void)unlink(kPidFile.c_str());
  }
  Start setup;
  setup.flags = kServiceFlags | QVD_NUMBER(0);
  setup.service = never_reports;
  Seen run = start(setup);
  EXPECT_EQ(run.word.pid, run.caller);
  EXPECT_EQ(run.word.result, QVD_ERR_BAD_INPUT);
  EXPECT_STREQ(run.word.text, "Bad input: the seconds are not one of 1 to 254.");
  EXPECT_FALSE(run.second_word);
  EXPECT_FALSE(run.file_at_caller_exit);
}

// The report in a process that never started, and a second one: nothing to
// do, QVD_OK, errno as at entry, nothing logged, no descriptor changed.
TEST_F(Ready, ReportWithoutAStartDoesNothing) {
  unsetenv("NOTIFY_SOCKET");
  testbed::Pipe seen;
  const pid_t child = testbed::fork_child([&] {
    seen.close_read();
    const std::vector<int> before = testbed::open_fds();
    Service report;
    report.result = QVD_OK;
    for (int call = 0; call < 2; ++call) {
      errno = kEntryErrno;
      const char *text = nullptr;
      report.result |= qvd_daemon("ready", nullptr, nullptr, nullptr, QVD_READY, &text);
      if (errno != kEntryErrno || strcmp(text, "No error.") != 0) report.result = 99;
    }
    report.same_fds = testbed::open_fds() == before;
    testbed::write_value(seen.write_fd, report);
    return 0;
  });
  seen.close_write();
  const Service report = testbed::read_value<Service>(seen.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  EXPECT_EQ(report.result, QVD_OK);
  EXPECT_TRUE(report.same_fds);
  EXPECT_TRUE(log->take().empty());
}

// ---- what the caller had before its wait -----------------------------------

namespace {

// The caller's own child, ended before the start: a zombie for the caller
// to reap.
pid_t own_child = 0;
const char *end_own_child() {
  own_child = fork();
  if (own_child == 0) _exit(7);
  siginfo_t info{};
  return waitid(P_PID, own_child, &info, WEXITED | WNOWAIT) == 0 ? nullptr : "waitid";
}
int reap_own_child() {
  int status = 0;
  return waitpid(own_child, &status, WNOHANG) == own_child && WIFEXITED(status)
             ? WEXITSTATUS(status)
             : -1;
}

const char *make_subreaper() {
  return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? nullptr : "prctl";
}

// A subreaper caller with a child whose own child is orphaned during the
// wait: the orphan says whose child it became.
testbed::Pipe *orphan_release = nullptr, *orphan_parent = nullptr, *orphan_told = nullptr;
const char *subreaper_with_a_grandchild() {
  if (make_subreaper() != nullptr) return "prctl";
  const pid_t middle = fork();
  if (middle == 0) {
    const pid_t self = getpid();
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      while (getppid() == self) usleep(1000);
      testbed::write_value(orphan_parent->write_fd, getppid());
      testbed::write_value(orphan_told->write_fd, 'x');
      _exit(0);
    }
    (void)testbed::read_value<char>(orphan_release->read_fd);
    _exit(0);
  }
  return nullptr;
}
// The service lets the middle child end, and reports once the orphan has
// told whose child it is.
int orphans_then_reports(const std::vector<int> & /*fds_before*/) {
  testbed::write_value(orphan_release->write_fd, 'x');
  pollfd waiter{orphan_told->read_fd, POLLIN, 0};
  if (poll(&waiter, 1, 5000) != 1) return 5;
  return qvd_daemon(nullptr, nullptr, nullptr, nullptr, QVD_READY, nullptr) == QVD_OK ? 0 : 6;
}

}  // namespace

// A caller that is a child subreaper already stays one: through its wait,
// where an orphan of its own comes to it, and after a start that failed.
TEST_F(Ready, ASubreaperCallerStaysOne) {
  REQUIRE_SUBREAPER();
  {
    SCOPED_TRACE("failure");
    Start setup;
    setup.flags = QVD_CREATE_PID_FILE | QVD_WAIT_READY;
    testbed::write_file(kDir, "");  // where the file's directory should be
    setup.prepare = make_subreaper;
    Seen run = start(setup);
    EXPECT_EQ(run.word.pid, run.caller);
    EXPECT_EQ(run.word.result, QVD_ERR_PID_FILE_CREATE);
    EXPECT_EQ(run.word.subreaper, 1);
    unlink(kDir.c_str());
  }
  {
    SCOPED_TRACE("success");
    testbed::make_dir(kDir);
    testbed::Pipe release, parent, told;
    orphan_release = &release;
    orphan_parent = &parent;
    orphan_told = &told;
    Start setup;
    setup.flags = QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_READY_LATER;
    setup.prepare = subreaper_with_a_grandchild;
    setup.service = orphans_then_reports;
    Seen run = start(setup);
    EXPECT_EQ(run.caller_status, 0);
    EXPECT_EQ(run.word.result, QVD_OK);
    pollfd waiter{parent.read_fd, POLLIN, 0};
    ASSERT_EQ(poll(&waiter, 1, 0), 1) << "the orphan never told";
    EXPECT_EQ(testbed::read_value<pid_t>(parent.read_fd), run.caller);
    (void)unlink(kPidFile.c_str());
  }
}

// The library reaps only the processes it made: a child of the caller's
// own that had ended before the start is still there for the caller to
// reap, with its status, after a failed start; after a good one, the
// caller has ended with it unreaped (it comes to the test).
TEST_F(Ready, TheCallersOwnChildrenStayItsOwn) {
  {
    SCOPED_TRACE("failure");
    Start setup;
    setup.flags = QVD_CREATE_PID_FILE | QVD_WAIT_READY;
    testbed::write_file(kDir, "");  // where the file's directory should be
    setup.prepare = end_own_child;
    setup.after_call = reap_own_child;
    Seen run = start(setup);
    EXPECT_EQ(run.word.pid, run.caller);
    EXPECT_EQ(run.word.result, QVD_ERR_PID_FILE_CREATE);
    EXPECT_EQ(run.word.after_call, 7);
    unlink(kDir.c_str());
  }
  {
    SCOPED_TRACE("success");
    testbed::make_dir(kDir);
    Start setup;
    setup.flags = QVD_CREATE_PID_FILE | QVD_WAIT_READY;
    setup.prepare = end_own_child;
    Seen run = start(setup);
    EXPECT_EQ(run.caller_status, 0);
    EXPECT_EQ(run.word.result, QVD_OK);
    if (testbed::can_be_subreaper()) {
      EXPECT_NE(std::find(run.descendants_status.begin(), run.descendants_status.end(), 7),
                run.descendants_status.end())
          << "the caller's child was reaped by the library";
    }
    (void)unlink(kPidFile.c_str());
  }
}

namespace {
int reports(const std::vector<int> & /*fds_before*/) {
  return qvd_daemon(nullptr, nullptr, nullptr, nullptr, QVD_READY, nullptr) == QVD_OK ? 0 : 6;
}
}  // namespace

// A quiet start that leaves its word to the report logs nothing, neither
// at the start nor at the report, which logs the start's success otherwise.
TEST_F(Ready, QuietLaterStartLogsNothing) {
  testbed::make_dir(kDir);
  unsetenv("NOTIFY_SOCKET");
  Start setup;
  setup.flags = QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_READY_LATER | QVD_NO_SYSLOG;
  setup.service = reports;
  Seen run = start(setup);
  EXPECT_EQ(run.caller_status, 0);
  EXPECT_EQ(run.word.result, QVD_OK);
  EXPECT_TRUE(run.left_ended);
  if (testbed::can_be_subreaper()) {
    EXPECT_EQ(run.descendants_status, std::vector<int>{0}) << "the report succeeded";
  }
  EXPECT_TRUE(log->texts().empty()) << testing::PrintToString(log->texts());
}

// ---- $NOTIFY_SOCKET ---------------------------------------------------------

namespace {

struct Notified {
  int start = 1, report = 1, error = 0;
  bool variable_kept = false;  // $NOTIFY_SOCKET as it was, for the service's own words
  char text[256] = {};
};

// A Type=notify service: QVD_NO_DETACH, as qvuser and qvgroup, then the
// report, in a child that tells what it saw; its PID through pid.
Notified notify_from_child(const std::string &where, pid_t &pid, int report_flags = 0) {
  testbed::Pipe seen;
  pid = testbed::fork_child([&] {
    seen.close_read();
    setenv("NOTIFY_SOCKET", where.c_str(), 1);
    Notified notified;
    notified.start = qvd_daemon("ready", nullptr, "qvuser", "qvgroup",
                                QVD_NO_DETACH | QVD_CREATE_PID_FILE, nullptr);
    errno = kEntryErrno;
    const char *text = nullptr;
    notified.report =
        qvd_daemon(nullptr, nullptr, nullptr, nullptr, QVD_READY | report_flags, &text);
    notified.error = errno;
    snprintf(notified.text, sizeof notified.text, "%s", text);
    const char *kept = getenv("NOTIFY_SOCKET");
    notified.variable_kept = kept != nullptr && where == kept;
    testbed::write_value(seen.write_fd, notified);
    return 0;
  });
  seen.close_write();
  const Notified notified = testbed::read_value<Notified>(seen.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(pid)), 0);
  return notified;
}

}  // namespace

// The datagram that sd_notify(3) documents, from the service's own process,
// with the credentials that a manager with NotifyAccess=main checks; the
// variable stays, for the service's own words.
TEST_F(Ready, NoDetachNotifiesTheServiceManager) {
  testbed::make_dir(kDir, 0755, testbed::kUserUid, testbed::kGroupGid);
  for (const std::string &where : {kDir + "/notify", std::string("@qvd-ready-notify-test")}) {
    SCOPED_TRACE(where);
    testbed::NotifyListener manager(where);
    pid_t service = 0;
    const Notified notified = notify_from_child(where, service);
    EXPECT_EQ(notified.start, QVD_OK);
    EXPECT_EQ(notified.report, QVD_OK);
    EXPECT_EQ(notified.error, kEntryErrno);
    EXPECT_STREQ(notified.text, "No error.");
    EXPECT_TRUE(notified.variable_kept);
    const auto message = manager.next(5000);
    ASSERT_TRUE(message.has_value()) << "no datagram";
    EXPECT_EQ(message->text, "READY=1\nMAINPID=" + std::to_string(service) + "\n");
    ASSERT_TRUE(message->has_credentials);
    EXPECT_EQ(message->credentials.pid, service);
    EXPECT_EQ(message->credentials.uid, testbed::kUserUid);
    EXPECT_EQ(message->credentials.gid, testbed::kGroupGid);
    EXPECT_FALSE(manager.next(100).has_value()) << "one datagram only";
    (void)unlink(kPidFile.c_str());
  }
}

// An address that cannot be used, or a send that fails: QVD_ERR_UNEXPECTED
// with the errno of the failure, logged with the address, and the variable
// kept all the same; QVD_NO_SYSLOG keeps the log quiet. A socket that never
// took a datagram is no manager that has gone.
TEST_F(Ready, NotifyFailures) {
  testbed::make_dir(kDir, 0755, testbed::kUserUid, testbed::kGroupGid);
  const std::string too_long = "/" + std::string(107, 'n');
  struct Case {
    std::string where;
    int error;
  } cases[] = {
      {"", EAFNOSUPPORT},       {"run/relative", EAFNOSUPPORT},     {"@", EAFNOSUPPORT},
      {too_long, ENAMETOOLONG}, {kDir + "/nobody-listens", ENOENT},
  };
  for (const Case &c : cases) {
    for (bool quiet : {false, true}) {
      SCOPED_TRACE(c.where + (quiet ? " quiet" : ""));
      log->take();
      pid_t service = 0;
      const Notified notified = notify_from_child(c.where, service, quiet ? QVD_NO_SYSLOG : 0);
      EXPECT_EQ(notified.report, QVD_ERR_UNEXPECTED);
      EXPECT_EQ(notified.error, c.error) << strerror(notified.error);
      EXPECT_EQ(std::string(notified.text),
                "Unexpected error: Failed to notify the service manager through " +
                    c.where.substr(0, 160) + ". " + strerror(c.error) + ".")
          << "as far as the reason goes";
      EXPECT_TRUE(notified.variable_kept);
      std::vector<testbed::LogRecord> records;
      for (const testbed::LogRecord &record : log->take()) {
        if (record.priority != 8 + LOG_DEBUG) records.push_back(record);  // the start's
      }
      if (quiet) {
        EXPECT_TRUE(records.empty());
      } else {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, 8 + 3);
        EXPECT_EQ(records[0].text, "Failed to notify the service manager through " + c.where +
                                       ". " + strerror(c.error));
      }
      (void)unlink(kPidFile.c_str());
    }
  }
}
