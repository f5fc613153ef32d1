// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2027 the libqv_daemon authors
// The header's one-line calls end to end: a service started with qvd_start,
// reported with qvd_ready, asked with qvd_status and ended with qvd_stop,
// and its words to the manager, each seen doing what its flags promise.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv_daemon.h"
#include "testbed.h"

namespace {

const std::string kName = "calls";
const std::string kDir = "/var/run/" + kName;
const std::string kPidFile = kDir + "/" + kName + ".pid";
constexpr char kSetUpLine[] = "calls: the service's own set-up";
constexpr mode_t kCallersMask = 077;  // not the daemon's

// What one call gave, in the process that returned from it.
struct Outcome {
  int result = 1;
  pid_t pid = 0;
  char text[96] = {};
};

Outcome outcome_of(int result, const char *text) {
  Outcome outcome;
  outcome.result = result;
  outcome.pid = getpid();
  snprintf(outcome.text, sizeof outcome.text, "%s", text != nullptr ? text : "(null)");
  return outcome;
}

// call in a child of the test that ends, without exit handlers, once it has
// returned; with the child's PID, to tell a call that detached.
Outcome in_child(const std::function<int(const char **)> &call) {
  testbed::Pipe reports;
  const pid_t child = testbed::fork_child([&] {
    reports.close_read();
    const char *text = nullptr;
    const int result = call(&text);
    testbed::write_value(reports.write_fd, outcome_of(result, text));
    return 0;
  });
  reports.close_write();
  Outcome outcome = testbed::read_value<Outcome>(reports.read_fd);
  testbed::wait_for(child);
  if (outcome.pid != child) outcome.result = 1000;  // returned elsewhere than where it was called
  return outcome;
}

Outcome status() {
  return in_child([](const char **text) { return qvd_status(kName.c_str(), text); });
}
Outcome stop() {
  return in_child([](const char **text) { return qvd_stop(kName.c_str(), text); });
}

// What the daemon saw once qvd_start had returned in it, the caller's own
// state included, which its clean start does not keep.
struct Started {
  int result = 1;
  pid_t pid = 0;
  uid_t uid = 0;
  mode_t mask = 0;
  bool leads_session = true;
  bool own_open = false;     // a descriptor the caller opened, not close-on-exec
  bool term_caught = true;   // the caller's SIGTERM handler
  bool term_blocked = true;  // the caller's mask
};

volatile sig_atomic_t terminated = 0, told_to_go = 0;
void note_term(int) {
  terminated = 1;
}
void note_go(int) {
  told_to_go = 1;
}

// One datagram to the test's inbox at where: the daemon keeps none of the
// caller's descriptors to write to.
void tell(const std::string &where, const void *data, size_t size) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", where.c_str());
  (void)sendto(fd, data, size, 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
  close(fd);
}

template <typename T>
std::optional<T> value_from(testbed::NotifyListener &inbox) {
  const std::optional<testbed::NotifyListener::Message> message = inbox.next(10000);
  if (!message || message->text.size() != sizeof(T)) return std::nullopt;
  T value;
  memcpy(&value, message->text.data(), sizeof value);
  return value;
}

// The service: qvd_start as qvuser:qvgroup from a caller whose standard
// error is given, with a SIGTERM handler, SIGTERM blocked and a
// descriptor of its own. In the daemon: its set-up line on that standard
// error, what it saw to the inbox, then its own signal handling; at SIGUSR1
// qvd_ready's outcome to the inbox, and at SIGTERM a 'T' before it exits
// through exit(3).
pid_t start_service(int caller_stderr, const std::string &inbox) {
  return testbed::fork_child([=] {
    dup2(caller_stderr, 2);
    close(caller_stderr);
    umask(kCallersMask);
    struct sigaction action {};
    action.sa_handler = note_term;
    sigaction(SIGTERM, &action, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    const int own = open("/dev/null", O_RDONLY);

    const char *text = nullptr;
    Started seen;
    seen.result = qvd_start(kName.c_str(), "qvuser", "qvgroup", &text);
    if (seen.result != QVD_OK) return 10;  // in the caller
    fprintf(stderr, "%s\n", kSetUpLine);
    fflush(stderr);
    seen.pid = getpid();
    seen.uid = getuid();
    seen.mask = umask(0);
    seen.leads_session = getsid(0) == getpid();
    seen.own_open = fcntl(own, F_GETFD) != -1;
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    seen.term_caught = now.sa_handler == note_term;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    seen.term_blocked = sigismember(&mask, SIGTERM) == 1;

    // The service's own handling, set up after its start. Each signal is
    // let through only while the daemon waits for it.
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = note_go;
    sigaction(SIGUSR1, &action, nullptr);
    sigset_t both, waiting;
    sigemptyset(&both);
    sigaddset(&both, SIGTERM);
    sigaddset(&both, SIGUSR1);
    sigprocmask(SIG_BLOCK, &both, &waiting);
    tell(inbox, &seen, sizeof seen);
    sigset_t for_go = waiting;
    sigdelset(&for_go, SIGUSR1);
    while (!told_to_go) sigsuspend(&for_go);
    const Outcome reported = outcome_of(qvd_ready(&text), text);
    tell(inbox, &reported, sizeof reported);
    sigdelset(&waiting, SIGTERM);
    while (!terminated) sigsuspend(&waiting);
    tell(inbox, "T", 1);
    exit(0);
  });
}

// Everything read from fd until every writer has closed it.
std::string read_to_end(int fd) {
  std::string all;
  char buffer[512];
  ssize_t size;
  while ((size = read(fd, buffer, sizeof buffer)) > 0)
    all.append(buffer, static_cast<size_t>(size));
  return all;
}

class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    signal(SIGPIPE, SIG_IGN);
    log.emplace();
    testbed::make_dir(kDir, 0755, testbed::kUserUid, testbed::kGroupGid);
  }
  std::optional<testbed::SyslogCapture> log;
};

}  // namespace

// The whole life of a service through the one-line calls. The daemon starts
// clean, with none of its caller's handlers, mask or session, and with the
// descriptor that the caller opened itself; the caller waits until the report, with the daemon's
// standard error still its own until then; the file is written and locked by the daemon, a second
// start is refused; the status says running and not running and logs nothing either way; the stop
// lets the daemon end on SIGTERM through its own exit.
TEST_F(Calls, AServiceStartsReportsIsAskedAndStops) {
  testbed::Pipe caller_stderr;
  testbed::NotifyListener inbox(kDir + "/inbox");
  const pid_t caller = start_service(caller_stderr.write_fd, kDir + "/inbox");
  caller_stderr.close_write();

  const std::optional<Started> told = value_from<Started>(inbox);
  ASSERT_TRUE(told) << "no word from the daemon";
  const Started &seen = *told;
  ASSERT_EQ(seen.result, QVD_OK);
  ASSERT_NE(seen.pid, caller);
  EXPECT_EQ(seen.uid, testbed::kUserUid);
  EXPECT_EQ(seen.mask, 022);
  // A clean start: none of the caller's signal settings stays with the
  // daemon, and what the program opened itself does.
  EXPECT_FALSE(seen.leads_session);
  EXPECT_TRUE(seen.own_open);
  EXPECT_FALSE(seen.term_caught);
  EXPECT_FALSE(seen.term_blocked);
  // Before the report the caller still waits, and the daemon's file is
  // there, locked by it: the start counts it as running.
  EXPECT_EQ(waitpid(caller, nullptr, WNOHANG), 0) << "the caller ended before the report";
  EXPECT_EQ(testbed::read_file(kPidFile), std::to_string(seen.pid) + "\n");
  EXPECT_EQ(testbed::write_lock_holder(kPidFile), seen.pid);
  EXPECT_EQ(in_child([](const char **text) {
              return qvd_start(kName.c_str(), nullptr, nullptr, text);
            }).result,
            QVD_ERR_ALREADY_RUNNING);

  ASSERT_EQ(kill(seen.pid, SIGUSR1), 0);
  const Outcome reported = value_from<Outcome>(inbox).value_or(Outcome{});
  EXPECT_EQ(reported.result, QVD_OK);
  EXPECT_STREQ(reported.text, "No error.");
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(caller)), 0);
  EXPECT_EQ(read_to_end(caller_stderr.read_fd), std::string(kSetUpLine) + "\n");
  // The daemon logs its start after the caller's word: taken here, so that
  // what follows is the status's alone.
  for (std::optional<testbed::LogRecord> record = log->next();
       record && record->text != "Sucessfully started"; record = log->next()) {
  }

  const Outcome running = status();
  EXPECT_EQ(running.result, QVD_ERR_ALREADY_RUNNING);
  EXPECT_EQ(testbed::read_file(kPidFile), std::to_string(seen.pid) + "\n");
  EXPECT_TRUE(log->texts().empty()) << "the status logged";

  const Outcome stopped = stop();
  EXPECT_EQ(stopped.result, QVD_OK) << stopped.text;
  const std::optional<testbed::NotifyListener::Message> ended = inbox.next(10000);
  EXPECT_TRUE(ended && ended->text == "T") << "the daemon did not end by its SIGTERM handler";
  EXPECT_TRUE(testbed::wait_gone(seen.pid));
  EXPECT_FALSE(testbed::path_exists(kPidFile));

  log->take();
  const Outcome gone = status();
  EXPECT_EQ(gone.result, QVD_OK);
  EXPECT_STREQ(gone.text, "No error.");
  EXPECT_TRUE(log->texts().empty()) << "the status logged";
}

// The status and the stop judge the file by the lock: a file that nobody
// holds, naming a live process of another program, names no daemon. The
// status says not running, the stop signals nobody.
TEST_F(Calls, TheStatusAndTheStopCountOnlyALockedFile) {
  const pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(other, 0);
  // Waited for until it runs sleep(1), not this program.
  char sleep_path[PATH_MAX];
  ASSERT_NE(realpath("/bin/sleep", sleep_path), nullptr);
  const std::string exe = "/proc/" + std::to_string(other) + "/exe";
  char seen[PATH_MAX] = {};
  for (int tries = 0; tries < 5000; ++tries) {
    const ssize_t length = readlink(exe.c_str(), seen, sizeof seen - 1);
    if (length > 0 && std::string(seen, static_cast<size_t>(length)) == sleep_path) break;
    usleep(1000);
  }
  testbed::write_file(kPidFile, std::to_string(other) + "\n");

  const Outcome asked = status();
  EXPECT_EQ(asked.result, QVD_OK) << asked.text;
  const Outcome stopped = stop();
  EXPECT_EQ(stopped.result, QVD_ERR_KILL) << stopped.text;
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the stop signalled another program";
  kill(other, SIGKILL);
  testbed::wait_for(other);
}

// The words' calls in a service that its manager runs in the foreground
// (QVD_SERVICE_START | QVD_NO_DETACH, as Type=notify): each sends its own
// word, and the report after a reload says READY=1 again.
TEST_F(Calls, TheWordsReachTheManager) {
  const std::string where = kDir + "/notify";
  testbed::NotifyListener manager(where);
  struct Results {
    int start = 1, ready = 1, watchdog = 1, reloading = 1, ready_again = 1, stopping = 1;
    pid_t pid = 0;
  };
  testbed::Pipe seen;
  const pid_t service = testbed::fork_child([&] {
    seen.close_read();
    setenv("NOTIFY_SOCKET", where.c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    const char *text = nullptr;
    Results results;
    results.pid = getpid();
    results.start = qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr,
                               QVD_SERVICE_START | QVD_NO_DETACH, &text);
    results.ready = qvd_ready(&text);
    results.watchdog = qvd_watchdog(&text);
    results.reloading = qvd_reloading(&text);
    results.ready_again = qvd_ready(&text);
    results.stopping = qvd_stopping(&text);
    testbed::write_value(seen.write_fd, results);
    return 0;
  });
  seen.close_write();
  const Results results = testbed::read_value<Results>(seen.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(service)), 0);
  for (const int result : {results.start, results.ready, results.watchdog, results.reloading,
                           results.ready_again, results.stopping}) {
    EXPECT_EQ(result, QVD_OK);
  }
  std::vector<std::string> texts;
  while (auto message = manager.next(100)) texts.push_back(message->text);
  ASSERT_EQ(texts.size(), 5u) << testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "READY=1\nMAINPID=" + std::to_string(results.pid) + "\n");
  EXPECT_EQ(texts[1], "WATCHDOG=1\n");
  EXPECT_EQ(texts[2].rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << texts[2];
  EXPECT_EQ(texts[3], "READY=1\n");
  EXPECT_EQ(texts[4], "STOPPING=1\n");
}

// qvd_watchdog_usec() reads the interval by the word's own rule: the ping
// goes to the manager exactly when it gives more than 0. Each case runs in
// a fresh process, which speaks as the first to report.
TEST_F(Calls, TheWatchdogIntervalFollowsTheWordsRule) {
  const std::string where = kDir + "/notify";
  testbed::NotifyListener manager(where);
  const bool long_is_64 = sizeof(unsigned long) == 8;
  struct Case {
    const char *usec;  // null: unset
    const char *pid;   // null: unset; "self", "parent": those processes' numbers
    unsigned long long expected;
  } cases[] = {
      {nullptr, nullptr, 0},
      {"2000000", nullptr, 2000000},
      {"2000000", "self", 2000000},
      {"2000000", "parent", 0},
      {"2000000", "", 0},
      {"2000000", "+1", 0},
      {"0", nullptr, 0},
      {"", nullptr, 0},
      {"30s", nullptr, 0},
      {"-5", nullptr, 0},
      {"99999999999999999999", nullptr, 0},
      // Beyond 32 bits, the word's number goes only where a long holds it.
      {"4294967296", nullptr, long_is_64 ? 4294967296ULL : 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.usec != nullptr ? c.usec : "(unset)") + " " +
                 (c.pid != nullptr ? c.pid : "(unset)"));
    testbed::Pipe seen;
    const pid_t child = testbed::fork_child([&] {
      seen.close_read();
      setenv("NOTIFY_SOCKET", where.c_str(), 1);
      unsetenv("WATCHDOG_USEC");
      unsetenv("WATCHDOG_PID");
      if (c.usec != nullptr) setenv("WATCHDOG_USEC", c.usec, 1);
      if (c.pid != nullptr) {
        const std::string self = std::to_string(getpid()), parent = std::to_string(getppid());
        const std::string pid = strcmp(c.pid, "self") == 0     ? self
                                : strcmp(c.pid, "parent") == 0 ? parent
                                                               : c.pid;
        setenv("WATCHDOG_PID", pid.c_str(), 1);
      }
      const unsigned long long interval = qvd_watchdog_usec();
      testbed::write_value(seen.write_fd, interval);
      testbed::write_value(seen.write_fd, qvd_watchdog(nullptr));
      return 0;
    });
    seen.close_write();
    const auto interval = testbed::read_value<unsigned long long>(seen.read_fd);
    const int pinged = testbed::read_value<int>(seen.read_fd);
    testbed::wait_for(child);
    EXPECT_EQ(interval, c.expected);
    EXPECT_EQ(pinged, QVD_OK);
    const auto message = manager.next(c.expected > 0 ? 10000 : 100);
    EXPECT_EQ(message.has_value(), c.expected > 0) << "the word and the interval disagree";
    if (message) {
      EXPECT_EQ(message->text, "WATCHDOG=1\n");
    }
  }
}
