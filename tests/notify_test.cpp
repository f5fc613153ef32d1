// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2027 the libqv_daemon authors
// The service's words to its service manager (QVD_WATCHDOG, QVD_RELOADING,
// QVD_STOPPING with QVD_READY), as a manager receives them, and what the
// manager's variables and descriptors are in the daemon after its start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fault.h"
#include "qv_daemon.h"
#include "testbed.h"

namespace {

constexpr int kEntryErrno = EILSEQ;
const std::string kName = "words";
const std::string kDir = "/var/run/" + kName;
const std::string kPidFile = kDir + "/" + kName + ".pid";
constexpr int kManyCalls = 16;

unsigned long long monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
         static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
}

// What one call gave, as the calling process saw it.
struct Call {
  int result = 1;
  int error = 0;
  char text[160] = {};
  unsigned long long before = 0, after = 0;  // CLOCK_MONOTONIC around it
};

// The calls of one process, written to the test in one piece.
struct Calls {
  int count = 0;
  Call call[kManyCalls];
  pid_t pid = 0;
  bool variable_kept = false;  // $NOTIFY_SOCKET after the last call
};

void make_call(Calls &calls, int flags, const char *name = nullptr) {
  Call &call = calls.call[calls.count++];
  errno = kEntryErrno;
  const char *text = nullptr;
  call.before = monotonic_usec();
  call.result = qvd_daemon(name, nullptr, nullptr, nullptr, flags, &text);
  call.after = monotonic_usec();
  call.error = errno;
  snprintf(call.text, sizeof call.text, "%s", text != nullptr ? text : "(null)");
}

// Each call of flags in a forked child with the variables given (a null
// value unsets one); with a start first, QVD_NO_DETACH as qvuser and
// qvgroup, as a Type=notify service. With boot_ahead, the boot clock reads
// that many seconds ahead of CLOCK_MONOTONIC in the child, as after
// suspends.
Calls calls_in_child(const std::vector<std::pair<const char *, std::string>> &variables,
                     const std::vector<int> &flags, bool start = true, long boot_ahead = 0) {
  testbed::Pipe seen;
  const pid_t child = testbed::fork_child([&] {
    seen.close_read();
    Calls calls;
    calls.pid = getpid();
    if (boot_ahead != 0) {
      qvd_fault_boot_clock_on(boot_ahead);
      timespec boot{};
      clock_gettime(CLOCK_BOOTTIME, &boot);
      const unsigned long long boot_usec =
          static_cast<unsigned long long>(boot.tv_sec) * 1000000ULL +
          static_cast<unsigned long long>(boot.tv_nsec) / 1000ULL;
      const auto ahead_usec = static_cast<unsigned long long>(boot_ahead) * 1000000ULL;
      if (boot_usec + 1000000ULL < monotonic_usec() + ahead_usec) return 3;  // not moved
    }
    for (const auto &[name, value] : variables) setenv(name, value.c_str(), 1);
    if (start &&
        qvd_daemon(kName.c_str(), nullptr, "qvuser", "qvgroup", QVD_NO_DETACH, nullptr) != QVD_OK) {
      return 2;
    }
    for (int flag : flags) make_call(calls, flag, start ? nullptr : kName.c_str());
    const char *kept = getenv("NOTIFY_SOCKET");
    calls.variable_kept = kept != nullptr;
    testbed::write_value(seen.write_fd, calls);
    return 0;
  });
  seen.close_write();
  const Calls calls = testbed::read_value<Calls>(seen.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  return calls;
}

// Every datagram that came: the senders have made their calls by now.
std::vector<testbed::NotifyListener::Message> received(testbed::NotifyListener &manager) {
  std::vector<testbed::NotifyListener::Message> all;
  while (auto message = manager.next(100)) all.push_back(*message);
  return all;
}

std::vector<std::string> texts_of(const std::vector<testbed::NotifyListener::Message> &all) {
  std::vector<std::string> texts;
  for (const auto &message : all) texts.push_back(message.text);
  return texts;
}

void expect_all_fine(const Calls &calls) {
  for (int index = 0; index < calls.count; ++index) {
    SCOPED_TRACE("call " + std::to_string(index));
    EXPECT_EQ(calls.call[index].result, QVD_OK);
    EXPECT_EQ(calls.call[index].error, kEntryErrno);
    EXPECT_STREQ(calls.call[index].text, "No error.");
  }
}

// The MONOTONIC_USEC= of a RELOADING=1 datagram, after the words before it,
// lies within its call.
void expect_reloading(const std::string &text, const Call &call, const std::string &before = "") {
  unsigned long long usec = 0;
  char rest = 0;
  ASSERT_EQ(text.rfind(before, 0), 0u) << text;
  ASSERT_EQ(
      sscanf(text.c_str() + before.size(), "RELOADING=1\nMONOTONIC_USEC=%llu%c", &usec, &rest), 2)
      << text;
  EXPECT_EQ(rest, '\n');
  EXPECT_EQ(text, before + "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\n");
  EXPECT_GE(usec, call.before);
  EXPECT_LE(usec, call.after);
}

class Words : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    log.emplace();
    testbed::make_dir(kDir, 0755, testbed::kUserUid, testbed::kGroupGid);
  }
  void TearDown() override { (void)unlink(kPidFile.c_str()); }
  std::optional<testbed::SyslogCapture> log;
};

}  // namespace

// Each word, one datagram each with exactly its text and the credentials
// that a manager with NotifyAccess=main checks, to a path and to an
// abstract name, the longest of each that fits too. A second plain report
// says nothing, but after a reload, when it says READY=1 again without
// MAINPID=; the words never say READY=1, a reload with a ping included.
TEST_F(Words, EachWordIsOneDatagramFromTheService) {
  const std::string longest_path = kDir + "/" + std::string(107 - kDir.size() - 1, 'p');
  const std::string longest_abstract = "@" + std::string(107, 'a');
  ASSERT_EQ(longest_path.size(), 107u);
  ASSERT_EQ(longest_abstract.size(), 108u);
  const std::vector<int> sequence = {
      QVD_READY,                                 // READY=1, MAINPID=
      QVD_READY,                                 // nothing
      QVD_READY | QVD_WATCHDOG,                  // WATCHDOG=1
      QVD_READY | QVD_RELOADING,                 // RELOADING=1
      QVD_READY,                                 // READY=1
      QVD_READY | QVD_RELOADING,                 // the second reload
      QVD_READY | QVD_NO_SYSLOG,                 // READY=1
      QVD_READY,                                 // nothing
      QVD_READY | QVD_STOPPING | QVD_NO_SYSLOG,  // STOPPING=1
      QVD_READY | QVD_WATCHDOG | QVD_STOPPING,   // both, in one datagram
      QVD_READY | QVD_WATCHDOG | QVD_RELOADING,  // both, in one datagram
      QVD_READY,                                 // READY=1: after the reload
  };
  for (const std::string &where :
       {kDir + "/notify", std::string("@qvd-words-test"), longest_path, longest_abstract}) {
    SCOPED_TRACE(where);
    testbed::NotifyListener manager(where);
    log->take();
    const Calls calls =
        calls_in_child({{"NOTIFY_SOCKET", where}, {"WATCHDOG_USEC", "2000000"}}, sequence);
    expect_all_fine(calls);
    EXPECT_TRUE(calls.variable_kept);
    const auto all = received(manager);
    const std::vector<std::string> texts = texts_of(all);
    ASSERT_EQ(texts.size(), 10u) << testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "READY=1\nMAINPID=" + std::to_string(calls.pid) + "\n");
    EXPECT_EQ(texts[1], "WATCHDOG=1\n");
    expect_reloading(texts[2], calls.call[3]);
    EXPECT_EQ(texts[3], "READY=1\n");
    expect_reloading(texts[4], calls.call[5]);
    EXPECT_EQ(texts[5], "READY=1\n");
    EXPECT_EQ(texts[6], "STOPPING=1\n");
    EXPECT_EQ(texts[7], "WATCHDOG=1\nSTOPPING=1\n");
    expect_reloading(texts[8], calls.call[10], "WATCHDOG=1\n");
    EXPECT_EQ(texts[9], "READY=1\n");
    for (const auto &message : all) {
      ASSERT_TRUE(message.has_credentials);
      EXPECT_EQ(message.credentials.pid, calls.pid);
      EXPECT_EQ(message.credentials.uid, testbed::kUserUid);
      EXPECT_EQ(message.credentials.gid, testbed::kGroupGid);
    }
    std::vector<std::string> logged;
    for (const std::string &text : log->texts()) {
      if (text != "Sucessfully started") logged.push_back(text);
    }
    EXPECT_TRUE(logged.empty()) << testing::PrintToString(logged);
  }
}

// A reload's moment is on CLOCK_MONOTONIC, the clock that the manager
// compares it with: not on the boot clock, which runs ahead of it by the
// time spent in suspend since the boot (a day here).
TEST_F(Words, TheReloadsMomentIsOnTheMonotonicClock) {
  const std::string where = kDir + "/notify";
  for (long ahead : {0L, 86400L}) {
    SCOPED_TRACE("boot clock ahead by " + std::to_string(ahead) + " s");
    testbed::NotifyListener manager(where);
    const Calls calls = calls_in_child(
        {{"NOTIFY_SOCKET", where}, {"WATCHDOG_USEC", "2000000"}},
        {QVD_READY | QVD_RELOADING, QVD_READY | QVD_WATCHDOG | QVD_RELOADING}, true, ahead);
    expect_all_fine(calls);
    const std::vector<std::string> texts = texts_of(received(manager));
    ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
    expect_reloading(texts[0], calls.call[0]);
    expect_reloading(texts[1], calls.call[1], "WATCHDOG=1\n");
  }
}

// A watchdog word goes only when the manager asked this very process for
// pings; otherwise, and without any manager, every word does nothing and
// succeeds, so that a service may ping under any init system.
TEST_F(Words, NothingGoesUnlessTheManagerAskedForIt) {
  const std::string where = kDir + "/notify";
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, std::string>> variables;
    int flags;
    bool sent;
  } cases[] = {
      {"interval, no pid", {{"WATCHDOG_USEC", "1000000"}}, QVD_WATCHDOG, true},
      {"interval, this pid",
       {{"WATCHDOG_USEC", "1000000"}, {"WATCHDOG_PID", "self"}},
       QVD_WATCHDOG,
       true},
      {"no interval", {}, QVD_WATCHDOG, false},
      {"interval 0", {{"WATCHDOG_USEC", "0"}}, QVD_WATCHDOG, false},
      {"interval not a number", {{"WATCHDOG_USEC", "2s"}}, QVD_WATCHDOG, false},
      {"another process's pid",
       {{"WATCHDOG_USEC", "1000000"}, {"WATCHDOG_PID", "1"}},
       QVD_WATCHDOG,
       false},
      {"no manager: watchdog",
       {{"WATCHDOG_USEC", "1000000"}, {"NOTIFY_SOCKET", ""}},
       QVD_WATCHDOG,
       false},
      {"no manager: reloading", {{"NOTIFY_SOCKET", ""}}, QVD_RELOADING, false},
      {"no manager: stopping", {{"NOTIFY_SOCKET", ""}}, QVD_STOPPING, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testbed::NotifyListener manager(where);
    log->take();
    testbed::Pipe seen;
    const pid_t child = testbed::fork_child([&] {
      seen.close_read();
      setenv("NOTIFY_SOCKET", where.c_str(), 1);
      for (const auto &[name, value] : c.variables) {
        if (strcmp(name, "NOTIFY_SOCKET") == 0) {
          unsetenv(name);
        } else {
          setenv(name, value == "self" ? std::to_string(getpid()).c_str() : value.c_str(), 1);
        }
      }
      Calls calls;
      calls.pid = getpid();
      // Without a start, the calling process is the one that speaks.
      make_call(calls, QVD_READY | c.flags);
      make_call(calls, QVD_READY | c.flags);
      testbed::write_value(seen.write_fd, calls);
      return 0;
    });
    seen.close_write();
    const Calls calls = testbed::read_value<Calls>(seen.read_fd);
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
    expect_all_fine(calls);
    const std::vector<std::string> texts = texts_of(received(manager));
    if (c.sent) {
      EXPECT_EQ(texts, (std::vector<std::string>{"WATCHDOG=1\n", "WATCHDOG=1\n"}));
    } else {
      EXPECT_TRUE(texts.empty()) << testing::PrintToString(texts);
    }
    EXPECT_TRUE(log->take().empty());
  }
}

// Only the daemon speaks: a worker that it forked, before or after its
// first report, sends nothing and is told QVD_OK, and the daemon's own
// words still go, under its own PID. Without a start, the process that
// spoke first is the daemon.
TEST_F(Words, AWorkerSpeaksForNobody) {
  const std::string where = kDir + "/notify";
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "after a start" : "without a start");
    testbed::NotifyListener manager(where);
    testbed::Pipe seen;
    const pid_t daemon = testbed::fork_child([&] {
      seen.close_read();
      setenv("NOTIFY_SOCKET", where.c_str(), 1);
      setenv("WATCHDOG_USEC", "1000000", 1);
      if (started && qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr,
                                QVD_NO_DETACH | QVD_CREATE_PID_FILE, nullptr) != QVD_OK) {
        return 2;
      }
      Calls own;
      own.pid = getpid();
      make_call(own, QVD_READY | QVD_WATCHDOG);
      const pid_t worker = fork();
      if (worker == 0) {
        Calls calls;
        calls.pid = getpid();
        const int worker_calls[] = {QVD_READY, QVD_READY | QVD_WATCHDOG, QVD_READY | QVD_RELOADING,
                                    QVD_READY, QVD_READY | QVD_STOPPING};
        for (int flags : worker_calls) {
          make_call(calls, flags);
        }
        testbed::write_value(seen.write_fd, calls);
        _exit(0);
      }
      (void)waitpid(worker, nullptr, 0);
      make_call(own, QVD_READY);
      testbed::write_value(seen.write_fd, own);
      return 0;
    });
    seen.close_write();
    const Calls worker = testbed::read_value<Calls>(seen.read_fd);
    const Calls own = testbed::read_value<Calls>(seen.read_fd);
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(daemon)), 0);
    expect_all_fine(worker);
    expect_all_fine(own);
    const auto all = received(manager);
    EXPECT_EQ(texts_of(all),
              (std::vector<std::string>{"WATCHDOG=1\n",
                                        "READY=1\nMAINPID=" + std::to_string(daemon) + "\n"}));
    for (const auto &message : all) EXPECT_EQ(message.credentials.pid, daemon);
  }
}

// A manager that has gone since it took a datagram (start-stop-daemon
// removes its socket once it has heard READY=1) hears nothing more, and
// that is no failure. A socket that never took one, or an address that
// cannot be used, is: QVD_ERR_UNEXPECTED with the send's errno, logged
// unless QVD_NO_SYSLOG.
TEST_F(Words, AManagerThatHasGoneIsNoFailure) {
  struct Case {
    const char *name;
    std::string where;
    bool reached_first;  // READY=1 reached it before it went
    bool unlink_path;
    int error;  // of the word: 0 for QVD_OK
  } cases[] = {
      {"path removed", kDir + "/notify", true, true, 0},
      {"path left, nobody bound", kDir + "/notify", true, false, 0},
      {"abstract name gone", "@qvd-words-gone", true, true, 0},
      {"path never reached", kDir + "/notify", false, true, ENOENT},
      {"abstract name never reached", "@qvd-words-gone", false, true, ECONNREFUSED},
      {"relative address", "run/notify", false, true, EAFNOSUPPORT},
  };
  for (const Case &c : cases) {
    for (bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ""));
      std::optional<testbed::NotifyListener> manager;
      if (c.where[0] != 'r') manager.emplace(c.where);
      log->take();
      testbed::Pipe gone, seen;
      const pid_t child = testbed::fork_child([&] {
        gone.close_write();
        seen.close_read();
        if (manager) close(manager->fd());
        setenv("NOTIFY_SOCKET", c.where.c_str(), 1);
        setenv("WATCHDOG_USEC", "1000000", 1);
        Calls calls;
        if (c.reached_first) make_call(calls, QVD_READY);
        (void)testbed::read_value<char>(gone.read_fd);
        const int quiet_bit = quiet ? QVD_NO_SYSLOG : 0;
        make_call(calls, QVD_READY | QVD_WATCHDOG | quiet_bit);
        make_call(calls, QVD_READY | QVD_RELOADING | quiet_bit);
        make_call(calls, QVD_READY | quiet_bit);
        testbed::write_value(seen.write_fd, calls);
        return 0;
      });
      gone.close_read();
      seen.close_write();
      if (c.reached_first) {
        const auto first = manager->next(5000);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->text.rfind("READY=1\n", 0), 0u);
      }
      if (manager) manager->close_socket(c.unlink_path);
      testbed::write_value(gone.write_fd, 'x');
      const Calls calls = testbed::read_value<Calls>(seen.read_fd);
      EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
      const int words = c.reached_first ? 1 : 0;
      std::vector<std::string> expected_log;
      for (int index = words; index < calls.count; ++index) {
        SCOPED_TRACE("call " + std::to_string(index));
        const Call &call = calls.call[index];
        if (c.error == 0) {
          EXPECT_EQ(call.result, QVD_OK);
          EXPECT_EQ(call.error, kEntryErrno);
          continue;
        }
        EXPECT_EQ(call.result, QVD_ERR_UNEXPECTED);
        EXPECT_EQ(call.error, c.error) << strerror(call.error);
        const std::string failed =
            "Failed to notify the service manager through " + c.where + ". " + strerror(c.error);
        EXPECT_EQ(call.text, "Unexpected error: " + failed + ".");
        // Once, until a word gets through.
        if (!quiet && index == words) expected_log.push_back(failed);
      }
      EXPECT_EQ(log->texts(), expected_log);
      if (!c.unlink_path) (void)unlink(c.where.c_str());
    }
  }
}

// A manager that cannot be reached: the first failed word is logged and the
// next ones are not, as a watchdog's ping every second would log a line a
// second for ever, until a word gets through; the next failure is logged
// again. Each failure still gives QVD_ERR_UNEXPECTED and its reason.
TEST_F(Words, AFailingManagerIsLoggedOnceUntilAWordGetsThrough) {
  const std::string where = kDir + "/notify", nowhere = "run/relative";
  testbed::NotifyListener manager(where);
  testbed::Pipe seen;
  const pid_t child = testbed::fork_child([&] {
    seen.close_read();
    close(manager.fd());
    setenv("WATCHDOG_USEC", "2000000", 1);
    Calls calls;
    for (const std::string &address : {nowhere, where, nowhere}) {
      setenv("NOTIFY_SOCKET", address.c_str(), 1);
      for (int word = 0; word < (address == where ? 1 : 5); ++word) {
        make_call(calls, QVD_READY | QVD_WATCHDOG);
      }
    }
    testbed::write_value(seen.write_fd, calls);
    return 0;
  });
  seen.close_write();
  const Calls calls = testbed::read_value<Calls>(seen.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  ASSERT_EQ(calls.count, 11);
  const std::string failed =
      "Failed to notify the service manager through " + nowhere + ". " + strerror(EAFNOSUPPORT);
  for (int index = 0; index < calls.count; ++index) {
    SCOPED_TRACE("word " + std::to_string(index));
    if (index == 5) {
      EXPECT_EQ(calls.call[index].result, QVD_OK);
    } else {
      EXPECT_EQ(calls.call[index].result, QVD_ERR_UNEXPECTED);
      EXPECT_EQ(calls.call[index].text, "Unexpected error: " + failed + ".");
    }
  }
  const auto message = manager.next(5000);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->text, "WATCHDOG=1\n");
  EXPECT_EQ(log->texts(), (std::vector<std::string>{failed, failed}));
}

// QVD_KILL with QVD_READY and a word: the stop wins, and nothing is sent.
TEST_F(Words, StopWinsOverTheReport) {
  const std::string where = kDir + "/notify";
  testbed::NotifyListener manager(where);
  testbed::Sleeper running;
  testbed::write_file(kPidFile, std::to_string(running.pid) + "\n");
  const Calls calls =
      calls_in_child({{"NOTIFY_SOCKET", where}, {"WATCHDOG_USEC", "1000000"}},
                     {QVD_KILL | QVD_READY | QVD_WATCHDOG, QVD_KILL | QVD_READY}, false);
  // The first call stopped the daemon and removed its file; the second
  // finds none to stop, as a stop does.
  EXPECT_EQ(calls.call[0].result, QVD_OK);
  EXPECT_EQ(calls.call[1].result, QVD_ERR_KILL);
  EXPECT_TRUE(testbed::wait_gone(running.pid));
  EXPECT_FALSE(testbed::path_exists(kPidFile));
  EXPECT_TRUE(texts_of(received(manager)).empty());
}

// ---- the manager's variables and descriptors in the daemon ----------------

namespace {

// What the daemon found after its start, and what its report and
// watchdog word gave.
struct DaemonView {
  pid_t pid = 0;
  char listen_pid[16] = {}, watchdog_pid[16] = {};
  bool pidfdid_set = false;
  bool passed_open[3] = {};         // the caller's descriptors 3 to 5, open in the daemon
  bool passed_cloexec[3] = {};      // and close-on-exec: a helper it runs would not inherit them
  bool same_sockets = false;        // those that were open are the very sockets
  bool closed_stays_closed = true;  // in the daemon and in the waiting caller
  int report = 1, watchdog = 1;
  bool notify_kept = false;
  // With QVD_HOLD_LOCK: the descriptor that holds the PID file (-1: none),
  // whether it is close-on-exec, and whether another process finds the
  // daemon's write lock on the file.
  int lock_fd = -1;
  bool lock_cloexec = false;
  bool lock_held = false;
};

struct Environment {
  const char *name;
  int flags;
  int listen_fds;
  int closed;  // a descriptor of 3 .. 3 + listen_fds - 1 that the caller closed; 0: none
};

void PrintTo(const Environment &e, std::ostream *out) {
  *out << e.name;
}

std::string variable(const char *name) {
  const char *value = getenv(name);
  return value != nullptr ? value : "(unset)";
}

ino_t inode_of(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? status.st_ino : 0;
}

// The descriptor of this process that is open on the file at path, -1 when
// none is. By the file itself: one made unnamed and linked into place later
// shows no path under /proc.
int descriptor_on(const std::string &path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return -1;
  for (int fd : testbed::open_fds()) {
    struct stat open_file {};
    if (fstat(fd, &open_file) == 0 && open_file.st_dev == file.st_dev &&
        open_file.st_ino == file.st_ino) {
      return fd;
    }
  }
  return -1;
}

// Whether a child of this process finds this process's write lock on the
// file: the lock belongs to this process, so only another one can see it.
bool held_by_self(const std::string &path) {
  const pid_t self = getpid();
  const pid_t probe =
      testbed::fork_child([&] { return testbed::write_lock_holder(path) == self ? 0 : 1; });
  return testbed::exit_code_of(testbed::wait_for(probe)) == 0;
}

// In the started service: what it sees, then its report and a watchdog word.
DaemonView look_around(const ino_t (&inodes)[3], pid_t caller, int closed) {
  DaemonView view;
  view.pid = getpid();
  snprintf(view.listen_pid, sizeof view.listen_pid, "%s", variable("LISTEN_PID").c_str());
  snprintf(view.watchdog_pid, sizeof view.watchdog_pid, "%s", variable("WATCHDOG_PID").c_str());
  view.pidfdid_set = getenv("LISTEN_PIDFDID") != nullptr;
  view.same_sockets = true;
  for (int fd = 3; fd <= 5; ++fd) {
    view.passed_open[fd - 3] = fcntl(fd, F_GETFD) != -1;
    view.passed_cloexec[fd - 3] = view.passed_open[fd - 3] && (fcntl(fd, F_GETFD) & FD_CLOEXEC);
    if (inodes[fd - 3] != 0) view.same_sockets &= inode_of(fd) == inodes[fd - 3];
  }
  if (closed != 0) {
    // Before the report, the caller still waits with its end open.
    const std::string in_caller = testbed::fd_target(caller, closed);
    view.closed_stays_closed = fcntl(closed, F_GETFD) == -1 && in_caller.empty();
  }
  view.lock_fd = descriptor_on(kPidFile);
  view.lock_cloexec = view.lock_fd >= 0 && (fcntl(view.lock_fd, F_GETFD) & FD_CLOEXEC) != 0;
  view.lock_held = held_by_self(kPidFile);
  view.report = qvd_daemon(nullptr, nullptr, nullptr, nullptr, QVD_READY, nullptr);
  view.notify_kept = getenv("NOTIFY_SOCKET") != nullptr;
  view.watchdog = qvd_daemon(nullptr, nullptr, nullptr, nullptr, QVD_READY | QVD_WATCHDOG, nullptr);
  return view;
}

class ManagerEnvironment : public ::testing::TestWithParam<Environment> {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    testbed::make_dir(kDir);
  }
  void TearDown() override { (void)unlink(kPidFile.c_str()); }
};

}  // namespace

// A socket-activated unit with a watchdog, as systemd starts it: LISTEN_PID,
// WATCHDOG_PID (and LISTEN_PIDFDID) name the starting process, LISTEN_FDS
// listening sockets from 3. After the detach they name the daemon, which
// has the sockets open, and neither the word channel to the waiting caller
// nor the descriptor that holds the PID file's lifetime lock took any of
// their numbers, even one the caller had closed; the lock stays held. Without
// a detach nothing needs rewriting. NOTIFY_SOCKET stays after the report.
TEST_P(ManagerEnvironment, ReachesTheDaemon) {
  const Environment &e = GetParam();
  const std::string where = kDir + "/notify";
  testbed::NotifyListener manager(where);
  if (testbed::can_be_subreaper()) testbed::become_subreaper();
  testbed::Pipe seen;
  const pid_t caller = testbed::fork_child([&] {
    seen.close_read();
    // Out of the way of the manager's descriptors, as systemd passes them: 3 onwards.
    const int out = fcntl(seen.write_fd, F_DUPFD_CLOEXEC, 64);
    ino_t inodes[3] = {};
    for (int index = 0; index < e.listen_fds; ++index) {
      const int fd = 3 + index;
      const std::string path = kDir + "/passed" + std::to_string(index);
      (void)unlink(path.c_str());
      const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
          listen(listener, 4) != 0) {
        return 2;
      }
      if (listener != fd && (dup2(listener, fd) != fd || close(listener) != 0)) return 3;
      inodes[index] = inode_of(fd);
    }
    if (e.closed != 0) {
      close(e.closed);
      inodes[e.closed - 3] = 0;
    }
    const std::string self = std::to_string(getpid());
    setenv("LISTEN_PID", self.c_str(), 1);
    setenv("LISTEN_FDS", std::to_string(e.listen_fds).c_str(), 1);
    setenv("LISTEN_PIDFDID", "4242", 1);
    setenv("WATCHDOG_PID", self.c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    setenv("NOTIFY_SOCKET", where.c_str(), 1);
    const pid_t starter = getpid();
    const int started = qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr,
                                   QVD_CREATE_PID_FILE | e.flags, nullptr);
    if (started != QVD_OK) return 4;
    DaemonView view = look_around(inodes, starter, e.closed);
    testbed::write_value(out, view);
    return 0;
  });
  seen.close_write();
  const DaemonView view = testbed::read_value<DaemonView>(seen.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(caller)), 0);
  const bool detached = !(e.flags & QVD_NO_DETACH);
  EXPECT_EQ(view.pid != caller, detached);
  EXPECT_EQ(view.listen_pid, std::to_string(view.pid));
  EXPECT_EQ(view.watchdog_pid, std::to_string(view.pid));
  EXPECT_EQ(view.pidfdid_set, !detached) << "it named the starter";
  for (int fd = 3; fd < 3 + e.listen_fds; ++fd) {
    EXPECT_EQ(view.passed_open[fd - 3], fd != e.closed) << "descriptor " << fd;
    // As passed: every program the daemon runs inherits them, as the
    // manual says, unless the daemon closes them.
    EXPECT_FALSE(view.passed_cloexec[fd - 3]) << "descriptor " << fd;
  }
  EXPECT_TRUE(view.same_sockets);
  EXPECT_TRUE(view.closed_stays_closed) << "the library took descriptor " << e.closed;
  if (e.flags & QVD_HOLD_LOCK) {
    EXPECT_GE(view.lock_fd, 3 + e.listen_fds) << "the lock took a descriptor of the manager's";
    EXPECT_TRUE(view.lock_cloexec);
    EXPECT_TRUE(view.lock_held);
  }
  EXPECT_EQ(view.report, QVD_OK);
  EXPECT_EQ(view.watchdog, QVD_OK);
  EXPECT_TRUE(view.notify_kept);
  const auto all = received(manager);
  EXPECT_EQ(texts_of(all),
            (std::vector<std::string>{"READY=1\nMAINPID=" + std::to_string(view.pid) + "\n",
                                      "WATCHDOG=1\n"}));
  for (const auto &message : all) EXPECT_EQ(message.credentials.pid, view.pid);
  if (testbed::can_be_subreaper()) (void)testbed::wait_gone(view.pid);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ManagerEnvironment,
    testing::Values(Environment{"detached", 0, 1, 0},
                    Environment{"waited", QVD_WAIT_READY | QVD_READY_LATER, 1, 0},
                    Environment{"waited_middle_closed", QVD_WAIT_READY | QVD_READY_LATER, 3, 4},
                    Environment{"waited_first_closed", QVD_WAIT_READY | QVD_READY_LATER, 2, 3},
                    Environment{"no_detach", QVD_NO_DETACH, 1, 0},
                    Environment{"held_waited_middle_closed",
                                QVD_WAIT_READY | QVD_READY_LATER | QVD_HOLD_LOCK, 2, 4},
                    Environment{"held_first_closed", QVD_HOLD_LOCK, 2, 3},
                    Environment{"held_no_detach_first_closed", QVD_NO_DETACH | QVD_HOLD_LOCK, 2,
                                3}),
    [](const testing::TestParamInfo<Environment> &info) { return std::string(info.param.name); });
