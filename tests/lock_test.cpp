// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// QVD_HOLD_LOCK end to end: the daemon's lifetime lock on its PID file, the
// start's check and the stop judging the file by it, against reused numbers,
// hostile readers and daemons started without the lock.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fault.h"
#include "qv_daemon.h"
#include "testbed.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace {

constexpr int kLockedStart =
    QVD_NO_DETACH | QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_HOLD_LOCK;
constexpr int kPlainStart = QVD_NO_DETACH | QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE;

std::string pid_path(const std::string &name) {
  return "/var/run/" + name + "/" + name + ".pid";
}

std::string line_of(pid_t pid) {
  return std::to_string(pid) + "\n";
}

std::string exe_of(pid_t pid) {
  char path[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
  return length < 0 ? std::string() : std::string(path, static_cast<size_t>(length));
}

// Runs body in a grandchild of the test whose parent has ended, so that the
// sandbox's init reaps it as it does a real daemon (an unreaped child of
// the test would stay visible to a stop's probes); its PID, which is wanted
// when that is given. Nothing is started when ns_last_pid cannot be set.
pid_t orphan(const std::function<void()> &body, pid_t wanted = 0) {
  testbed::Pipe born;
  const pid_t middle = testbed::fork_child([&] {
    born.close_read();
    if (wanted > 0 && !testbed::next_pid_after(wanted - 1)) return 1;
    const pid_t child = fork();
    if (child == 0) {
      body();
      _exit(0);
    }
    testbed::write_value(born.write_fd, child);
    return 0;
  });
  born.close_write();
  pid_t child = 0;
  if (!testbed::read_all(born.read_fd, &child, sizeof child)) child = 0;
  testbed::wait_for(middle);
  return child;
}

void end_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  testbed::wait_gone(pid);
}

// An unrelated program, sleep(1), under the number wanted when it is given
// and free; 0 when it could not be placed there. Waited for until it runs
// its own program, not the test's.
pid_t start_sleep(pid_t wanted = 0) {
  const pid_t child =
      orphan([] { execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr)); }, wanted);
  if (child <= 0) return 0;
  const std::string own = exe_of(getpid());
  for (int tries = 0;
       tries < 5000 && (exe_of(child) == own || testbed::proc_stat(child).state != 'S'); ++tries) {
    usleep(1000);
  }
  if (wanted > 0 && child != wanted) {
    end_process(child);
    return 0;
  }
  return child;
}

void end_sleep(pid_t pid) {
  end_process(pid);
}

// A daemon in the foreground, started with flags, reaped by the sandbox's
// init; it serves commands until told to end.
class Daemon {
 public:
  enum Command : char {
    kExit = 'x',
    kQuickExit = '_',
    kCrash = 's',
    kFork = 'f',
    kCall = 'c',
    kExec = 'e',
    kDescriptors = 'd',
    kForkAt = 'w'
  };

  Daemon(
      const std::string &name, int flags, std::function<int()> call = [] { return 0; })
      : call_(std::move(call)) {
    orphan([&] {
      commands_.close_write();
      answers_.close_read();
      testbed::write_value(answers_.write_fd, getpid());
      testbed::write_value(answers_.write_fd,
                           qvd_daemon(name.c_str(), nullptr, nullptr, nullptr, flags, nullptr));
      serve();
    });
    commands_.close_read();
    answers_.close_write();
    pid = testbed::read_value<pid_t>(answers_.read_fd);
    result = testbed::read_value<int>(answers_.read_fd);
    // It answers before it waits for commands: a state S read later tells
    // that it was left alone only once it has slept here.
    testbed::wait_asleep(pid);
  }
  ~Daemon() { end(); }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // What the command answered.
  int send(Command command) {
    testbed::write_value(commands_.write_fd, command);
    const int answer = testbed::read_value<int>(answers_.read_fd);
    // As after the start: it answers before it reads the next command, and
    // a loaded machine may not have run it that far yet.
    testbed::wait_asleep(pid);
    return answer;
  }
  // A worker forked under the number wanted, if it is free: its PID, else 0.
  pid_t fork_worker_at(pid_t wanted) {
    testbed::write_value(commands_.write_fd, kForkAt);
    testbed::write_value(commands_.write_fd, wanted);
    return testbed::read_value<int>(answers_.read_fd);
  }
  // Ends it: by a command that makes it end, or by a signal; reaped.
  void end(Command command = kExit) {
    if (pid == 0 || !testbed::process_exists(pid)) return;
    testbed::write_value(commands_.write_fd, command);
    reap();
  }
  void kill_with(int signal_number) {
    kill(pid, signal_number);
    reap();
  }
  pid_t pid = 0;
  int result = 1;

 private:
  void reap() {
    EXPECT_TRUE(testbed::wait_gone(pid));
    pid = 0;
  }
  void serve() {
    for (;;) {
      Command command = kExit;
      if (!testbed::read_all(commands_.read_fd, &command, sizeof command)) _exit(0);
      switch (command) {
        case kExit:
          exit(0);
        case kQuickExit:
          _exit(0);
        case kCrash: {
          const rlimit no_core{0, 0};
          setrlimit(RLIMIT_CORE, &no_core);
          signal(SIGSEGV, SIG_DFL);
          raise(SIGSEGV);
          _exit(3);
        }
        case kForkAt:
        case kFork: {
          // A worker that outlives the daemon, in the daemon's process group.
          pid_t wanted = 0;
          if (command == kForkAt &&
              (!testbed::read_all(commands_.read_fd, &wanted, sizeof wanted) ||
               !testbed::next_pid_after(wanted - 1))) {
            testbed::write_value(answers_.write_fd, 0);
            break;
          }
          const pid_t worker = fork();
          if (worker == 0) {
            for (;;) pause();
          }
          testbed::write_value(answers_.write_fd, static_cast<int>(worker));
          break;
        }
        case kCall:
          testbed::write_value(answers_.write_fd, call_());
          break;
        case kDescriptors:
          testbed::write_value(answers_.write_fd, static_cast<int>(testbed::open_fds().size()));
          break;
        case kExec:
          testbed::write_value(answers_.write_fd, 0);
          execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr));
          _exit(127);
      }
    }
  }

  std::function<int()> call_;
  testbed::Pipe commands_, answers_;
};

// What a start or a stop in a child of the test gave, and the child's PID.
struct Outcome {
  int result = 1;
  pid_t pid = 0;
  char text[192] = {};  // its error_text
  int kills = 0;        // its kill(2) calls
  char waits[64] = {};  // its nanosleep(2) and poll(2) requests, as qvd_fault_sleeps() tells them
  long long clock_ms = 0;  // how far CLOCK_MONOTONIC moved across the call
};

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<long long>(now.tv_sec) * 1000) + (now.tv_nsec / 1000000);
}

// qvd_daemon in a child of the test that ends, without exit handlers, once
// it has returned; before() runs first in that child.
Outcome call_in_child(
    const std::string &name, int flags, const std::function<bool()> &before = [] { return true; }) {
  testbed::Pipe reports;
  const pid_t child = testbed::fork_child([&] {
    reports.close_read();
    Outcome outcome;
    outcome.pid = getpid();
    if (before()) {
      qvd_fault_watch("kill");
      qvd_fault_sleeps_record();
      const char *text = nullptr;
      const long long before_ms = monotonic_ms();
      outcome.result = qvd_daemon(name.c_str(), nullptr, nullptr, nullptr, flags, &text);
      outcome.clock_ms = monotonic_ms() - before_ms;
      snprintf(outcome.text, sizeof outcome.text, "%s", text);
      outcome.kills = qvd_fault_calls("kill");
      snprintf(outcome.waits, sizeof outcome.waits, "%s", qvd_fault_sleeps());
    }
    testbed::write_value(reports.write_fd, outcome);
    return 0;
  });
  reports.close_write();
  const Outcome outcome = testbed::read_value<Outcome>(reports.read_fd);
  testbed::wait_for(child);
  return outcome;
}

const std::string kNotRunning = "Failed to kill daemon: " + std::string(strerror(ESRCH));

std::string undecided(pid_t pid) {
  return "Daemon may be running on PID " + std::to_string(pid) +
         ": its PID file is not locked and its program cannot be told";
}

class Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    signal(SIGPIPE, SIG_IGN);  // a command to a daemon that a stop ended fails, no more
    log.emplace();
    testbed::make_dir("/var/run/" + name);
  }
  const std::string name = "locked";
  const std::string path = pid_path(name);
  std::optional<testbed::SyslogCapture> log;
};

// The daemon holds the lock from the moment its file appears; its file is
// as any reader knows it, "PID\n", mode 0644, whether it was new or replaced
// a stale one.
TEST_F(Lock, TheDaemonsFileIsLockedByItAndReadsAsBefore) {
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "over a stale file" : "a new file");
    if (stale) testbed::write_file(path, "1234567\n", 0600);
    Daemon daemon(name, kLockedStart);
    ASSERT_EQ(daemon.result, QVD_OK);
    EXPECT_EQ(testbed::read_file(path), line_of(daemon.pid));
    EXPECT_EQ(testbed::file_mode(path), 0644u);
    EXPECT_EQ(testbed::write_lock_holder(path), daemon.pid);
    EXPECT_EQ(testbed::dir_entries("/var/run/" + name),
              (std::set<std::string>{".", "..", name + ".pid"}))
        << "no temporary file left";
    daemon.end();
    EXPECT_FALSE(testbed::path_exists(path)) << "removed at a normal exit";
  }
}

// However the daemon ends, and whatever a forked worker of it does after,
// the lock is gone with the daemon: the start goes on over the file it
// left, and the stop signals nothing and removes it.
TEST_F(Lock, TheLockEndsWithTheDaemonNotWithItsChildren) {
  struct Case {
    const char *label;
    std::function<void(Daemon &)> end;
  } cases[] = {
      {"SIGKILL", [](Daemon &d) { d.kill_with(SIGKILL); }},
      {"SIGSEGV", [](Daemon &d) { d.end(Daemon::kCrash); }},
      {"_exit, no exit handler", [](Daemon &d) { d.end(Daemon::kQuickExit); }},
  };
  for (const bool stop_first : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label + std::string(stop_first ? ", then a stop" : ", then a start"));
      Daemon daemon(name, kLockedStart);
      ASSERT_EQ(daemon.result, QVD_OK);
      const pid_t dead = daemon.pid;
      const pid_t worker = daemon.send(Daemon::kFork);
      ASSERT_GT(worker, 0);
      c.end(daemon);
      EXPECT_EQ(testbed::read_file(path), line_of(dead)) << "left behind";
      EXPECT_EQ(testbed::write_lock_holder(path), 0) << "the worker lives but holds nothing";
      log->take();
      if (stop_first) {
        EXPECT_EQ(call_in_child(name, QVD_KILL | QVD_HOLD_LOCK).result, QVD_ERR_KILL);
        EXPECT_FALSE(testbed::path_exists(path)) << "the stale file removed";
        EXPECT_EQ(log->texts(), std::vector<std::string>{kNotRunning});
      } else {
        const Outcome start = call_in_child(name, kLockedStart);
        EXPECT_EQ(start.result, QVD_OK);
        EXPECT_EQ(testbed::read_file(path), line_of(start.pid));
      }
      EXPECT_TRUE(testbed::process_exists(worker) && testbed::proc_stat(worker).state != 'Z')
          << "the worker lives on";
      end_process(worker);
      unlink(path.c_str());
      log->take();
    }
  }
}

// The crash, then another process gets the daemon's number. With the lock
// the start goes on and root's stop leaves that process alone; without it,
// the start refuses and the stop kills it, which is why the lock exists.
TEST_F(Lock, AReusedNumberIsNoDaemonOnlyWithTheLock) {
  struct Case {
    const char *label;
    int lock;
    int start_result, stop_result;
    bool sleep_killed;
  } cases[] = {
      {"with the lock", QVD_HOLD_LOCK, QVD_OK, QVD_ERR_KILL, false},
      {"without it, as before", 0, QVD_ERR_ALREADY_RUNNING, QVD_OK, true},
  };
  for (const Case &c : cases) {
    for (const bool stop_first : {false, true}) {
      SCOPED_TRACE(c.label + std::string(stop_first ? ", the stop" : ", the start"));
      // Where other processes are made meanwhile (a whole suite in one
      // sandbox), another of them may take the number first: tried again.
      pid_t number = 0, sleep = 0;
      for (int tries = 0; tries < 20 && sleep == 0; ++tries) {
        Daemon daemon(name, kPlainStart | c.lock);
        ASSERT_EQ(daemon.result, QVD_OK);
        number = daemon.pid;
        daemon.kill_with(SIGKILL);
        sleep = start_sleep(number);
        // Another process has the number: the file left behind names it, and
        // the next try's start would take it for the daemon.
        if (sleep == 0) unlink(path.c_str());
      }
      if (sleep == 0) GTEST_SKIP() << "could not give PID " << number << " to another process";
      ASSERT_EQ(testbed::read_file(path), line_of(number));
      log->take();
      if (stop_first) {
        const int flags = QVD_KILL | QVD_TERM_FIRST | c.lock;
        EXPECT_EQ(call_in_child(name, flags).result, c.stop_result);
        if (c.sleep_killed) {
          EXPECT_TRUE(testbed::wait_gone(sleep, 10000) || testbed::proc_stat(sleep).state == 'Z');
          EXPECT_EQ(log->texts(), std::vector<std::string>{});
        } else {
          EXPECT_EQ(testbed::proc_stat(sleep).state, 'S') << "unharmed";
          EXPECT_EQ(log->texts(), std::vector<std::string>{kNotRunning});
        }
        EXPECT_FALSE(testbed::path_exists(path));
      } else {
        const Outcome start = call_in_child(name, kPlainStart | c.lock);
        EXPECT_EQ(start.result, c.start_result);
        EXPECT_EQ(testbed::read_file(path), line_of(c.start_result == QVD_OK ? start.pid : number));
        EXPECT_EQ(testbed::proc_stat(sleep).state, 'S');
      }
      end_sleep(sleep);
      unlink(path.c_str());
      log->take();
    }
  }
}

// A process of another user that takes a read lock whenever it likes, and
// holds it until told to let go.
struct Reader {
  Reader(const std::string &path, uid_t uid, short type) {
    pid = testbed::fork_child([&, uid, type] {
      answers.close_read();
      release.close_write();
      if (setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) return 1;
      const int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      const int taken = fd < 0 ? -2 : fcntl(fd, F_SETLK, &lock) == 0 ? 0 : errno;
      testbed::write_value(answers.write_fd, taken);
      char byte;
      (void)!read(release.read_fd, &byte, 1);
      return 0;
    });
    answers.close_write();
    release.close_read();
    taken = testbed::read_value<int>(answers.read_fd);
  }
  ~Reader() {
    release.close_write();
    testbed::wait_for(pid);
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  testbed::Pipe answers, release;
  pid_t pid = 0;
  int taken = -1;  // 0, or the errno of the refused lock
};

// Anyone who can read the file can lock it for reading; only a writer can
// lock it for writing. Neither makes a stale file count as running, nor a
// running daemon count as stale.
TEST_F(Lock, LocksOfOthersNeitherFakeADaemonNorHideOne) {
  const pid_t stranger = start_sleep();
  ASSERT_GT(stranger, 0);
  struct Case {
    const char *label;
    uid_t locker;
    short type;
    bool daemon_first;  // the lock is tried on the running daemon's file
  } cases[] = {
      {"another user's read lock on a stale file", testbed::kOtherUid, F_RDLCK, false},
      {"the service user's read lock on a stale file", testbed::kUserUid, F_RDLCK, false},
      {"the owner's write lock on a stale file naming another program", 0, F_WRLCK, false},
      {"another user's read lock tried on the daemon's file", testbed::kOtherUid, F_RDLCK, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.daemon_first) {
      Daemon daemon(name, kLockedStart);
      ASSERT_EQ(daemon.result, QVD_OK);
      const Reader reader(path, c.locker, c.type);
      EXPECT_EQ(reader.taken, EAGAIN) << "the daemon's write lock keeps readers out";
      EXPECT_EQ(call_in_child(name, kLockedStart).result, QVD_ERR_ALREADY_RUNNING);
      const Outcome stop = call_in_child(name, QVD_KILL | QVD_HOLD_LOCK);
      EXPECT_EQ(stop.result, QVD_OK);
      EXPECT_EQ(stop.kills, 0) << "signalled and probed through its pidfd alone";
      EXPECT_TRUE(testbed::wait_gone(daemon.pid)) << "stopped";
      daemon.pid = 0;
      EXPECT_FALSE(testbed::path_exists(path));
    } else {
      // The stale file names a live process of another program.
      testbed::write_file(path, line_of(stranger));
      const Reader reader(path, c.locker, c.type);
      ASSERT_EQ(reader.taken, 0) << "the lock taken on the stale file";
      log->take();
      EXPECT_EQ(call_in_child(name, QVD_KILL | QVD_HOLD_LOCK).result, QVD_ERR_KILL);
      EXPECT_EQ(log->texts(), std::vector<std::string>{kNotRunning});
      EXPECT_EQ(testbed::proc_stat(stranger).state, 'S') << "unharmed";
      testbed::write_file(path, line_of(stranger));
      // The start: the stale file replaced by the daemon's own, locked.
      Daemon daemon(name, kLockedStart);
      EXPECT_EQ(daemon.result, QVD_OK);
      EXPECT_EQ(testbed::read_file(path), line_of(daemon.pid));
      EXPECT_EQ(testbed::write_lock_holder(path), daemon.pid);
      EXPECT_EQ(call_in_child(name, QVD_KILL | QVD_HOLD_LOCK).result, QVD_OK);
      EXPECT_TRUE(testbed::wait_gone(daemon.pid)) << "stopped";
      daemon.pid = 0;
    }
    unlink(path.c_str());
    log->take();
  }
  end_sleep(stranger);
}

// The daemon's own calls of the library after its start open the file the
// way every caller does; with record locks any close of it would drop the
// daemon's lock. Each keeps the lock and the file.
TEST_F(Lock, TheDaemonsOwnCallsKeepItsLock) {
  const std::string other = "elsewhere";
  testbed::make_dir("/var/run/" + other);
  struct Case {
    const char *label;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"qvd_create_pid_file again", [] { return qvd_create_pid_file(); }, QVD_OK},
      // Another process (root, here a child) wrote over the file meanwhile:
      // the rewrite starts at the file's start all the same.
      {"qvd_create_pid_file again over a longer text",
       [] {
         const pid_t writer = fork();
         if (writer == 0) {
           testbed::write_file(pid_path("locked"), "999999999\n");
           _exit(0);
         }
         testbed::wait_for(writer);
         return qvd_create_pid_file();
       },
       QVD_OK},
      {"a start with the check",
       [] {
         return qvd_daemon("locked", nullptr, nullptr, nullptr, QVD_NO_DETACH | QVD_CHECK_RUNNING,
                           nullptr);
       },
       QVD_OK},
      {"the locked start again",
       [] { return qvd_daemon("locked", nullptr, nullptr, nullptr, kLockedStart, nullptr); },
       QVD_OK},
      {"a start without the lock",
       [] { return qvd_daemon("locked", nullptr, nullptr, nullptr, kPlainStart, nullptr); },
       QVD_OK},
      {"a stop of its own name",
       [] {
         return qvd_daemon("locked", nullptr, nullptr, nullptr, QVD_KILL | QVD_HOLD_LOCK, nullptr);
       },
       QVD_ERR_KILL},
      // Where no stream can be had, the held file is still read and
      // written through its own descriptor, never one opened anew, whose
      // close would drop the lock.
      {"qvd_create_pid_file again, with fdopen failing",
       [] {
         qvd_fault_arm("fdopen", 1, ENOMEM, 0);
         const int result = qvd_create_pid_file();
         qvd_fault_clear();
         return result;
       },
       QVD_OK},
      {"a start without the lock, with fdopen failing",
       [] {
         qvd_fault_arm("fdopen", 1, ENOMEM, 0);
         const int result = qvd_daemon("locked", nullptr, nullptr, nullptr, kPlainStart, nullptr);
         qvd_fault_clear();
         return result;
       },
       QVD_OK},
      {"a stop of another name, then its own name again",
       [] {
         qvd_daemon("elsewhere", nullptr, nullptr, nullptr, QVD_KILL, nullptr);
         return qvd_daemon("locked", nullptr, nullptr, nullptr, QVD_NO_DETACH, nullptr);
       },
       QVD_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    testbed::write_file(pid_path(other), "1234567\n");  // names no process
    Daemon daemon(name, kLockedStart, c.call);
    ASSERT_EQ(daemon.result, QVD_OK);
    const int descriptors = daemon.send(Daemon::kDescriptors);
    EXPECT_EQ(daemon.send(Daemon::kCall), c.result);
    EXPECT_EQ(daemon.send(Daemon::kDescriptors), descriptors) << "none left open";
    EXPECT_EQ(testbed::write_lock_holder(path), daemon.pid) << "still locked by the daemon";
    EXPECT_EQ(testbed::read_file(path), line_of(daemon.pid));
    EXPECT_EQ(call_in_child(name, kLockedStart).result, QVD_ERR_ALREADY_RUNNING);
    daemon.end();
    EXPECT_FALSE(testbed::path_exists(path)) << "removed at its exit";
    log->take();
  }
}

// A lock that cannot be held for life fails the start, with its sentence,
// and leaves no file: an unlocked file of the caller's program naming a
// live process would stand for a daemon.
TEST_F(Lock, ALockThatCannotBeHeldFailsTheStart) {
  testbed::Pipe reports;
  const pid_t child = testbed::fork_child([&] {
    reports.close_read();
    const char *text = nullptr;
    qvd_fault_arm("fstat", 1, EIO, 0);
    const int result = qvd_daemon(name.c_str(), nullptr, nullptr, nullptr, kLockedStart, &text);
    qvd_fault_clear();
    testbed::write_value(reports.write_fd, result);
    std::array<char, 128> sentence{};
    snprintf(sentence.data(), sentence.size(), "%s", text);
    testbed::write_value(reports.write_fd, sentence);
    return 0;
  });
  reports.close_write();
  EXPECT_EQ(testbed::read_value<int>(reports.read_fd), QVD_ERR_PID_FILE_CREATE);
  const auto sentence = testbed::read_value<std::array<char, 128>>(reports.read_fd);
  EXPECT_STREQ(sentence.data(),
               ("Can't create pid-file: " + path + ": its lifetime lock could not be held (" +
                std::string(strerror(EIO)) + ").")
                   .c_str());
  testbed::wait_for(child);
  EXPECT_FALSE(testbed::path_exists(path));
  EXPECT_EQ(log->texts(),
            (std::vector<std::string>{"Cant create pid file " + path + ". " + strerror(EIO),
                                      "Could not create PID file " + path + ": " + strerror(EIO)}));
}

// An unlocked file naming a live process whose program cannot be told: it
// may be a daemon started without the lock (an older release's), so the
// start and the stop refuse rather than guess, and say why.
// In a forked child: a /proc that shows the caller alone, as hidepid=2 does
// for another user's processes.
bool show_only_self() {
  const std::string own = exe_of(getpid());
  const std::string self = "/proc/" + std::to_string(getpid());
  return testbed::hide_proc() && mkdir(self.c_str(), 0555) == 0 &&
         symlink(own.c_str(), (self + "/exe").c_str()) == 0 &&
         symlink(std::to_string(getpid()).c_str(), "/proc/self") == 0;
}

TEST_F(Lock, AnUnlockedDaemonWhoseProgramCannotBeToldIsRefused) {
  struct Case {
    const char *label;
    bool (*hide)();
  } cases[] = {
      {"no /proc", testbed::hide_proc},
      {"a /proc that shows the caller alone", show_only_self},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Daemon old(name, kPlainStart);
    ASSERT_EQ(old.result, QVD_OK);
    ASSERT_EQ(testbed::write_lock_holder(path), 0);
    log->take();
    const Outcome start = call_in_child(name, kLockedStart, c.hide);
    EXPECT_EQ(start.result, QVD_ERR_UNEXPECTED) << "it cannot tell: not \"already running\"";
    EXPECT_EQ(start.text, "Unexpected error: " + undecided(old.pid) + ".");
    EXPECT_EQ(log->texts(), std::vector<std::string>{undecided(old.pid)});
    EXPECT_EQ(testbed::read_file(path), line_of(old.pid));
    const Outcome stop = call_in_child(name, QVD_KILL | QVD_HOLD_LOCK, c.hide);
    EXPECT_EQ(stop.result, QVD_ERR_KILL);
    EXPECT_EQ(stop.text, "Failed to kill running daemon: " + undecided(old.pid) + ".");
    EXPECT_EQ(log->texts(), std::vector<std::string>{undecided(old.pid)});
    EXPECT_EQ(testbed::proc_stat(old.pid).state, 'S') << "unharmed";
    EXPECT_TRUE(testbed::path_exists(path));
    unlink(path.c_str());
    log->take();
  }
}

// In a forked child: the boot clock a day ahead, so that a change to a file
// some hours ago falls after the boot however recently the machine booted;
// starts in /proc/PID/stat move with it. The fault library's and not a time
// namespace's: 32-bit ARM kernels have none.
bool boot_clock_a_day_on() {
  qvd_fault_boot_clock_on(86400);
  return true;
}

// Sets the last change of the file at path to ago seconds before now.
void changed_ago(const std::string &path, long ago) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= ago;
  const timespec times[2] = {now, now};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

long long nanoseconds(const timespec &time) {
  return (time.tv_sec * 1000000000LL) + time.tv_nsec;
}

// /proc tells a start in ticks of 10 ms, on the boot clock.
constexpr long long kTickNs = 10000000;

// The start of pid that /proc records (field 22 of its stat, counted from
// the command's last ')'), on the wall clock by the offset between the two
// clocks now.
timespec wall_start_of(pid_t pid) {
  const std::string stat = testbed::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  for (int space = 0; space < 20 && at != std::string::npos; ++space) at = stat.find(' ', at + 1);
  EXPECT_NE(at, std::string::npos);
  const long long start = std::stoll(stat.substr(at + 1)) * kTickNs;
  timespec boot{}, wall{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &wall);
  const long long moment = start + nanoseconds(wall) - nanoseconds(boot);
  return {static_cast<time_t>(moment / 1000000000LL), static_cast<long>(moment % 1000000000LL)};
}

// The file's last change, as a time to set it back to.
timespec mtime_of(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_mtim;
}

// Puts text back in the file at path, and its last change at changed.
void restore(const std::string &path, const std::string &text, const timespec &changed) {
  testbed::write_file(path, text);
  const timespec times[2] = {changed, changed};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Two instances of one program under two names, both with the lock. A is
// killed, and its number goes to a worker that B forks: a process of the
// caller's very executable file that does not hold the lock, so no daemon,
// whatever the clock says: long after A's file last changed, within one
// clock tick of it, before the boot (as after a board without a real-time
// clock jumps at its first NTP sync). The status, the start and the stop
// of A each see at once that nothing runs: the status and the start go on,
// the stop signals nobody and removes the stale file, saying so.
TEST_F(Lock, ANumberReusedByAnotherInstanceOfTheProgramIsNoDaemon) {
  SKIP_IF_EMULATED("/proc/PID/exe of another process shows the emulator");
  const std::string name_a = "instance-a";
  const std::string path_a = pid_path(name_a);
  testbed::make_dir("/var/run/" + name_a);
  constexpr long kAtTheWorkersStart = -1;
  struct Case {
    const char *label;
    long ago;  // the last change of A's file, in seconds before the worker starts
  } cases[] = {
      {"changed an hour before", 3600},
      {"changed a minute before", 60},
      {"changed before the boot", 2 * 86400},
      {"changed within the clock tick of the worker's start", kAtTheWorkersStart},
  };
  const int status = QVD_NO_DETACH | QVD_CHECK_RUNNING | QVD_HOLD_LOCK | QVD_NO_SYSLOG;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // On a loaded machine the kernel may let go of a number a moment after
    // /proc stops showing it, and the worker's fork then takes the next one:
    // tried again with new instances.
    pid_t reused = 0, worker = 0;
    for (int tries = 0; tries < 20 && worker == 0; ++tries) {
      Daemon a(name_a, kLockedStart);
      Daemon b(name, kLockedStart);
      ASSERT_EQ(a.result, QVD_OK);
      ASSERT_EQ(b.result, QVD_OK);
      reused = a.pid;
      if (c.ago != kAtTheWorkersStart) changed_ago(path_a, c.ago);
      a.kill_with(SIGKILL);
      // Its number is free once the sandbox's init has reaped it.
      for (int waits = 0; waits < 5000 && testbed::process_exists(reused); ++waits) usleep(1000);
      worker = b.fork_worker_at(reused);
      if (c.ago == kAtTheWorkersStart) changed_ago(path_a, 0);
      if (worker != reused) {
        end_process(worker);
        unlink(path_a.c_str());
        worker = 0;
        continue;
      }
      // Paused before the calls, so that its state after them tells whether
      // it was signalled, not whether it had reached pause() yet.
      testbed::wait_asleep(worker);
    }  // B ends here; the worker goes on, and the sandbox's init reaps it as B would
    if (worker == 0) GTEST_SKIP() << "could not give PID " << reused << " to B's worker";
    if (c.ago == kAtTheWorkersStart) {
      const long long apart = nanoseconds(mtime_of(path_a)) - nanoseconds(wall_start_of(worker));
      ASSERT_LT(apart, 2 * kTickNs) << "the change within a tick of the worker's recorded start";
    }
    const std::string line = line_of(reused);
    ASSERT_EQ(testbed::read_file(path_a), line);
    const timespec changed = mtime_of(path_a);
    log->take();
    const Outcome asked = call_in_child(name_a, status, boot_clock_a_day_on);
    EXPECT_EQ(asked.result, QVD_OK) << asked.text;
    const Outcome started = call_in_child(name_a, kLockedStart, boot_clock_a_day_on);
    EXPECT_EQ(started.result, QVD_OK) << started.text;
    EXPECT_EQ(testbed::read_file(path_a), line_of(started.pid)) << "the start's own file";
    EXPECT_EQ(log->texts(), std::vector<std::string>{"Sucessfully started"});
    restore(path_a, line, changed);
    const Outcome stopped =
        call_in_child(name_a, QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK, boot_clock_a_day_on);
    EXPECT_EQ(stopped.result, QVD_ERR_KILL);
    EXPECT_EQ(stopped.text,
              "Failed to kill running daemon: no daemon is running (its PID file "
              "names PID " +
                  std::to_string(reused) + ": gone, or no daemon).");
    EXPECT_EQ(stopped.kills, 0);
    EXPECT_EQ(testbed::proc_stat(worker).state, 'S') << "B's worker unharmed";
    EXPECT_EQ(log->texts(), std::vector<std::string>{kNotRunning});
    EXPECT_FALSE(testbed::path_exists(path_a)) << "the stale file removed";
    end_process(worker);
    unlink(path_a.c_str());
    log->take();
  }
}

// A live process that the caller may not signal (root's, for a service
// user) is no stale file's: it lives, and its program cannot be told by
// that user, so the check and the stop refuse rather than go on.
TEST_F(Lock, AProcessTheCallerMayNotSignalIsNotTakenForGone) {
  const testbed::Sleeper root_process;
  testbed::write_file(path, line_of(root_process.pid));
  const auto as_user = [] {
    return setgid(testbed::kUserPrimaryGid) == 0 && setuid(testbed::kUserUid) == 0;
  };
  log->take();
  EXPECT_EQ(call_in_child(name, QVD_NO_DETACH | QVD_CHECK_RUNNING | QVD_HOLD_LOCK, as_user).result,
            QVD_ERR_UNEXPECTED);
  EXPECT_EQ(call_in_child(name, QVD_KILL | QVD_HOLD_LOCK, as_user).result, QVD_ERR_KILL);
  EXPECT_EQ(log->texts(),
            (std::vector<std::string>{undecided(root_process.pid), undecided(root_process.pid)}));
  EXPECT_EQ(testbed::read_file(path), line_of(root_process.pid)) << "left";
  EXPECT_EQ(testbed::proc_stat(root_process.pid).state, 'S');
}

// What is left of a process, or what it turned into, runs no daemon: a
// zombie (its number still taken, its program gone), and a daemon that
// executed another program, whose lock went at the exec.
TEST_F(Lock, AZombieOrAnotherImageIsNoDaemon) {
  {
    SCOPED_TRACE("a zombie");
    const pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    while (testbed::proc_stat(zombie).state != 'Z') usleep(1000);
    testbed::write_file(path, line_of(zombie));
    const Outcome start = call_in_child(name, kLockedStart);
    EXPECT_EQ(start.result, QVD_OK);
    EXPECT_EQ(testbed::read_file(path), line_of(start.pid));
    testbed::wait_for(zombie);
    unlink(path.c_str());
  }
  {
    SCOPED_TRACE("a daemon that executed sleep(1)");
    Daemon daemon(name, kLockedStart);
    ASSERT_EQ(daemon.result, QVD_OK);
    EXPECT_EQ(daemon.send(Daemon::kExec), 0);
    const std::string own = exe_of(getpid());
    for (int tries = 0;
         tries < 5000 && (exe_of(daemon.pid) == own || testbed::proc_stat(daemon.pid).state != 'S');
         ++tries) {
      usleep(1000);
    }
    EXPECT_EQ(testbed::write_lock_holder(path), 0) << "the lock went at the exec";
    log->take();
    EXPECT_EQ(call_in_child(name, QVD_KILL | QVD_HOLD_LOCK).result, QVD_ERR_KILL);
    EXPECT_EQ(log->texts(), std::vector<std::string>{kNotRunning});
    EXPECT_EQ(testbed::proc_stat(daemon.pid).state, 'S') << "unharmed";
    end_process(daemon.pid);
    daemon.pid = 0;
  }
}

// The test binary run as a program of its own by the upgrade case: with
// QVD_LOCK_ROLE set it does one thing before any test and ends, its exit
// status telling the result.
struct RunAsRole {
  RunAsRole() {
    const char *role = getenv("QVD_LOCK_ROLE");
    if (role == nullptr) return;
    if (strcmp(role, "reader") == 0) {
      // Another user's program that holds a read lock on the file.
      const int fd = setgid(testbed::kOtherUid) == 0 && setuid(testbed::kOtherUid) == 0
                         ? open(pid_path("locked").c_str(), O_RDONLY)
                         : -1;
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(2);
      for (;;) pause();
    }
    if (strcmp(role, "old") == 0) {
      // A daemon without the lock, as an older release starts it.
      if (qvd_daemon("locked", nullptr, nullptr, nullptr, kPlainStart, nullptr) != QVD_OK) _exit(2);
      for (;;) pause();
    }
    if (strcmp(role, "sleep") == 0) {
      for (;;) pause();
    }
    // The start, the stop, or the status; with QVD_LOCK_TEXT, error_text
    // written to that file; with QVD_LOCK_BOOT_DAY, the boot clock a day on.
    if (getenv("QVD_LOCK_BOOT_DAY") != nullptr) qvd_fault_boot_clock_on(86400);
    const bool stop = strcmp(role, "stop") == 0;
    const int flags = stop                          ? QVD_KILL | QVD_HOLD_LOCK
                      : strcmp(role, "status") == 0 ? kLockedStart & ~QVD_CREATE_PID_FILE
                                                    : kLockedStart;
    const char *text = nullptr;
    const int result = qvd_daemon("locked", nullptr, nullptr, nullptr, flags, &text);
    const char *text_path = getenv("QVD_LOCK_TEXT");
    if (text_path != nullptr) testbed::write_file(text_path, text);
    _exit(result == QVD_OK ? 0 : result == QVD_ERR_ALREADY_RUNNING ? 1 : 2);
  }
} run_as_role;

// Copies the file at from to to, as a new file renamed into place.
void install_copy(const std::string &from, const std::string &to) {
  testbed::write_file(to + ".new", testbed::read_file(from), 0755);
  ASSERT_EQ(rename((to + ".new").c_str(), to.c_str()), 0);
}

pid_t run_role(const std::string &program, const char *role, bool boot_day_on = false) {
  const pid_t child = fork();
  if (child == 0) {
    setenv("QVD_LOCK_ROLE", role, 1);
    if (boot_day_on) setenv("QVD_LOCK_BOOT_DAY", "1", 1);
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return child;
}

// The type of the lock that F_GETLK finds on the file, F_UNLCK for none.
short lock_type(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool told = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0;
  if (fd >= 0) close(fd);
  return told ? probe.l_type : -1;
}

// A stale file that names a process of another program which holds a read
// lock on it: the lock is not the daemon's, and the start goes on.
TEST_F(Lock, AReadLockOfTheNamedProcessIsNoDaemonsLock) {
  REQUIRE_TARGET_EXEC();
  const std::string program = testbed::scratch_dir() + "/reader";
  install_copy(exe_of(getpid()), program);
  testbed::write_file(path, "1234567\n");
  const pid_t reader = orphan([&] {
    setenv("QVD_LOCK_ROLE", "reader", 1);
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
  });
  ASSERT_GT(reader, 0);
  for (int tries = 0; tries < 10000 && lock_type(path) != F_RDLCK; ++tries) usleep(1000);
  ASSERT_EQ(lock_type(path), F_RDLCK);
  testbed::write_file(path, line_of(reader));  // in place: the lock stays
  const Outcome start = call_in_child(name, kLockedStart);
  EXPECT_EQ(start.result, QVD_OK);
  EXPECT_EQ(testbed::read_file(path), line_of(start.pid));
  EXPECT_TRUE(testbed::process_exists(reader));
  end_process(reader);
}

// A daemon whose binary an upgrade replaced shows " (deleted)" after the
// path of its program: a start or stop made by the new binary at that path
// still finds it the same program.
TEST_F(Lock, AnUpgradedBinaryIsStillTheSameProgram) {
  SKIP_IF_EMULATED("/proc/PID/exe of another process shows the emulator");
  const std::string program = testbed::scratch_dir() + "/service";
  install_copy(exe_of(getpid()), program);
  const pid_t old = orphan([&] {
    setenv("QVD_LOCK_ROLE", "old", 1);
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
  });
  ASSERT_GT(old, 0);
  for (int tries = 0; tries < 10000 && !testbed::path_exists(path); ++tries) usleep(1000);
  ASSERT_EQ(testbed::read_file(path), line_of(old));
  install_copy(exe_of(getpid()), program);  // the upgrade
  ASSERT_EQ(exe_of(old), program + " (deleted)");
  testbed::wait_asleep(old);  // it wrote its file before its pause
  log->take();
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(run_role(program, "start"))), 1)
      << "refused: the old daemon runs";
  EXPECT_EQ(testbed::proc_stat(old).state, 'S');
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(run_role(program, "stop"))), 0);
  EXPECT_TRUE(testbed::wait_gone(old)) << "stopped";
  EXPECT_FALSE(testbed::path_exists(path));
}

// An unlocked file naming a live process of another build of the caller's
// program (the binary an upgrade replaced, at the caller's path): a daemon
// started without the lock only when it started before the file's last
// change, within 20 ms, as the change and a start in the same clock tick
// are the same moment. One that started more than 10 minutes after the
// change is a stranger that got the number; within that, as a clock set
// forward would show it too, and for a change after now, the clock cannot
// tell: the check and the stop refuse, and say so.
TEST_F(Lock, TheClockJudgesAnUnlockedFileOfAnotherBuild) {
  SKIP_IF_EMULATED("/proc/PID/exe of another process shows the emulator");
  const std::string program = testbed::scratch_dir() + "/service";
  const std::string text_file = testbed::scratch_dir() + "/text";
  enum Verdict { kRunning, kUntimed, kStale };
  struct Case {
    const char *label;
    long long offset_ms;  // the file's last change after the process's recorded start
    bool after_now;       // the offset counts from now
    Verdict verdict;
  } cases[] = {
      {"changed 15 ms before its start", -15, false, kRunning},
      {"changed 30 ms before its start", -30, false, kUntimed},
      {"changed 7 minutes before its start", -7 * 60000, false, kUntimed},
      {"changed 12 minutes before its start", -12 * 60000, false, kStale},
      {"changed an hour from now", 3600000, true, kUntimed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    install_copy(exe_of(getpid()), program);
    const pid_t old = orphan([&] {
      setenv("QVD_LOCK_ROLE", "sleep", 1);
      execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    });
    ASSERT_GT(old, 0);
    for (int tries = 0; tries < 10000 && exe_of(old) != program; ++tries) usleep(1000);
    testbed::wait_asleep(old);
    install_copy(exe_of(getpid()), program);  // the upgrade
    ASSERT_EQ(exe_of(old), program + " (deleted)");
    testbed::write_file(path, line_of(old));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long changed =
        nanoseconds(c.after_now ? now : wall_start_of(old)) + (c.offset_ms * 1000000LL);
    const timespec times[2] = {
        {static_cast<time_t>(changed / 1000000000LL), static_cast<long>(changed % 1000000000LL)},
        {static_cast<time_t>(changed / 1000000000LL), static_cast<long>(changed % 1000000000LL)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const std::string pid_text = "PID " + std::to_string(old);
    const std::string untimed = "Daemon may be running on " + pid_text +
                                ": its PID file is not locked and the clock cannot tell whether "
                                "that process wrote it";
    const auto ask = [&](const char *role) {
      setenv("QVD_LOCK_TEXT", text_file.c_str(), 1);
      const int code = testbed::exit_code_of(testbed::wait_for(run_role(program, role, true)));
      unsetenv("QVD_LOCK_TEXT");
      return std::make_pair(code, testbed::read_file(text_file));
    };
    log->take();
    const auto [checked, check_text] = ask("status");
    const auto [stopped, stop_text] = ask("stop");
    switch (c.verdict) {
      case kRunning:
        EXPECT_EQ(checked, 1);
        EXPECT_EQ(check_text, "Can't start daemon. Already running: Daemon already running on " +
                                  pid_text + ".");
        EXPECT_EQ(stopped, 0) << stop_text;
        EXPECT_TRUE(testbed::wait_gone(old)) << "stopped, as the file's writer";
        break;
      case kUntimed:
        EXPECT_EQ(checked, 2) << "it cannot tell: not \"already running\"";
        EXPECT_EQ(check_text, "Unexpected error: " + untimed + ".");
        EXPECT_EQ(stopped, 2);
        EXPECT_EQ(stop_text, "Failed to kill running daemon: " + untimed + ".");
        EXPECT_EQ(testbed::proc_stat(old).state, 'S') << "unharmed";
        EXPECT_EQ(testbed::read_file(path), line_of(old)) << "left";
        break;
      case kStale:
        EXPECT_EQ(checked, 0) << check_text;
        EXPECT_EQ(stopped, 2);
        EXPECT_EQ(stop_text,
                  "Failed to kill running daemon: no daemon is running (its PID file "
                  "names " +
                      pid_text + ": gone, or no daemon).");
        EXPECT_EQ(testbed::proc_stat(old).state, 'S') << "unharmed";
        EXPECT_FALSE(testbed::path_exists(path)) << "the stale file removed";
        break;
    }
    end_process(old);
    unlink(path.c_str());
    log->take();
  }
}

// With the lock the stop waits on the daemon's pidfd, which is readable once
// it has ended: no pause of 1 ms, and its end seen at the exit itself, also
// of a zombie its parent never reaps (the caller's own child here). The
// bounds stay: a second after SIGKILL, five seconds of grace after SIGTERM,
// told by what the waits asked (the clock following them, so that the wait
// runs out in full) rather than by wall time.
TEST_F(Lock, AStopWithTheLockWaitsOnThePidfdWithinTheBounds) {
  const auto own_child = [this] {
    const pid_t child = fork();
    if (child == 0) {
      if (qvd_daemon(name.c_str(), nullptr, nullptr, nullptr, kLockedStart | QVD_NO_SYSLOG,
                     nullptr) != QVD_OK) {
        _exit(1);
      }
      for (;;) pause();
    }
    for (int tries = 0; tries < 5000 && testbed::write_lock_holder(path) != child; ++tries)
      usleep(1000);
    // Its start done, the writer's flock released: else the stop's read
    // would pause for it, and that pause is not what the case is about.
    testbed::wait_asleep(child);
    return testbed::write_lock_holder(path) == child;
  };
  const std::string gave_up = "Failed to kill daemon: " + std::string(strerror(0));
  enum class Daemons { kOrphan, kIgnoringTerm, kCallersChild };
  struct Case {
    const char *label;
    int flags;
    Daemons daemon;
    bool follow;  // the clock follows the waits
    int result;
    const char *waits;
    std::vector<std::string> logged;
  } cases[] = {
      {"SIGKILL", QVD_KILL | QVD_HOLD_LOCK, Daemons::kOrphan, false, QVD_OK, "poll:1000*1", {}},
      {"SIGTERM first",
       QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK,
       Daemons::kOrphan,
       false,
       QVD_OK,
       "poll:5000*1",
       {}},
      {"a zombie of the caller's",
       QVD_KILL | QVD_HOLD_LOCK,
       Daemons::kCallersChild,
       false,
       QVD_OK,
       "poll:1000*1",
       {}},
      {"the wait after SIGKILL run out",
       QVD_KILL | QVD_HOLD_LOCK,
       Daemons::kOrphan,
       true,
       QVD_ERR_KILL,
       "poll:1000*1",
       {gave_up}},
      {"SIGTERM ignored, then SIGKILL's wait run out",
       QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK,
       Daemons::kIgnoringTerm,
       true,
       QVD_ERR_KILL,
       "poll:5000*1 poll:1000*1",
       {gave_up}},
      // The grace from the number field, for SIGKILL after it or for none.
      {"a grace of 120 s, then SIGKILL's wait run out",
       QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK | QVD_NUMBER(120),
       Daemons::kIgnoringTerm,
       true,
       QVD_ERR_KILL,
       "poll:120000*1 poll:1000*1",
       {gave_up}},
      {"SIGTERM only, within 3 s",
       QVD_KILL | QVD_TERM_ONLY | QVD_HOLD_LOCK | QVD_NUMBER(3),
       Daemons::kIgnoringTerm,
       true,
       QVD_ERR_KILL,
       "poll:3000*1",
       {"<PID> still running after 3 s: left alone"}},
      {"SIGTERM only, gone within the grace",
       QVD_KILL | QVD_TERM_ONLY | QVD_HOLD_LOCK,
       Daemons::kOrphan,
       false,
       QVD_OK,
       "poll:5000*1",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Daemon> daemon;
    if (c.daemon != Daemons::kCallersChild) {
      daemon.emplace(name, kLockedStart, [] {
        signal(SIGTERM, SIG_IGN);
        return 0;
      });
      ASSERT_EQ(daemon->result, QVD_OK);
      if (c.daemon == Daemons::kIgnoringTerm) {
        ASSERT_EQ(daemon->send(Daemon::kCall), 0);
      }
    }
    log->take();
    const Outcome stop = call_in_child(name, c.flags, [&] {
      if (c.follow) qvd_fault_clock_follows_sleeps(1);
      return c.daemon != Daemons::kCallersChild || own_child();
    });
    EXPECT_EQ(stop.result, c.result);
    EXPECT_STREQ(stop.waits, c.waits) << "no nanosleep";
    std::vector<std::string> logged = c.logged;
    for (std::string &line : logged) {
      if (line.rfind("<PID>", 0) == 0)
        line.replace(0, 5, "Daemon on PID " + std::to_string(daemon->pid));
    }
    EXPECT_EQ(log->texts(), logged);
    EXPECT_EQ(testbed::path_exists(path), c.result != QVD_OK);
    if (daemon && (c.flags & QVD_TERM_ONLY) && c.result != QVD_OK) {
      EXPECT_EQ(testbed::proc_stat(daemon->pid).state, 'S') << "left alone";
      kill(daemon->pid, SIGKILL);
    }
    if (daemon) {
      EXPECT_TRUE(testbed::wait_gone(daemon->pid)) << "killed all the same";
      daemon->pid = 0;
    }
    unlink(path.c_str());
  }
}

// The decimal text of 2^64 + pid: a number that no long long holds, and
// that arithmetic wrapping round at 64 bits would take for pid.
std::string past_64_bits(pid_t pid) {
  std::string digits = "18446744073709551616";
  unsigned carry = static_cast<unsigned>(pid);
  for (auto digit = digits.rbegin(); digit != digits.rend() && carry != 0; ++digit) {
    carry += static_cast<unsigned>(*digit - '0');
    *digit = static_cast<char>('0' + carry % 10);
    carry /= 10;
  }
  return carry != 0 ? std::to_string(carry) + digits : digits;
}

// A number beyond long long names no process, not even the one it names
// once cut to 64 bits: a locked daemon, a live process of another program,
// one that has ended, or PID 1. The locked stop signals nothing, judges
// nothing stale, and leaves the file as it was.
TEST_F(Lock, ANumberBeyondLongLongNamesNoProcess) {
  ASSERT_EQ(past_64_bits(1), "18446744073709551617");
  const std::string nothing = "Failed to kill daemon: " + std::string(strerror(0));
  enum class Named { kLockedDaemon, kOtherProgram, kEnded, kInit };
  struct Case {
    const char *label;
    Named named;
  } cases[] = {
      {"a locked daemon's number", Named::kLockedDaemon},
      {"another program's number", Named::kOtherProgram},
      {"an ended process's number", Named::kEnded},
      {"PID 1", Named::kInit},
  };
  for (const Case &c : cases) {
    for (const int flags : {QVD_KILL | QVD_HOLD_LOCK, QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK}) {
      SCOPED_TRACE(c.label + std::string(flags & QVD_TERM_FIRST ? ", SIGTERM first" : ""));
      std::optional<Daemon> daemon;
      pid_t process = 1;
      if (c.named == Named::kLockedDaemon) {
        daemon.emplace(name, kLockedStart);
        ASSERT_EQ(daemon->result, QVD_OK);
        process = daemon->pid;
      } else if (c.named == Named::kOtherProgram) {
        process = start_sleep();
        ASSERT_GT(process, 0);
      } else if (c.named == Named::kEnded) {
        process = testbed::fork_child([] { return 0; });
        testbed::wait_for(process);
      }
      const std::string text = past_64_bits(process) + "\n";
      testbed::write_file(path, text);  // in place: a daemon's lock stays
      log->take();
      const Outcome stop = call_in_child(name, flags);
      EXPECT_EQ(stop.result, QVD_ERR_KILL);
      EXPECT_EQ(log->texts(), std::vector<std::string>{nothing});
      EXPECT_EQ(testbed::read_file(path), text) << "left as it was";
      if (daemon) {
        EXPECT_EQ(testbed::write_lock_holder(path), process) << "still locked by the daemon";
      }
      if (c.named == Named::kLockedDaemon || c.named == Named::kOtherProgram) {
        EXPECT_EQ(testbed::proc_stat(process).state, 'S') << "unharmed";
      }
      if (c.named == Named::kOtherProgram) end_sleep(process);
      daemon.reset();
      unlink(path.c_str());
    }
  }
}

// The daemon that gets a stale file's number between a locked stop's
// judgement and its removal: the number it is to take, and where its PID
// goes once it has written and locked the file anew (0: it could not).
pid_t window_number = 0;
int window_told = -1;

// In the stopping process, right after its judgement's unlock: a locked
// start under the stale file's number, if it is free, in a child that
// lives on as that daemon. Back once the start is done.
void start_in_the_window() {
  testbed::Pipe started;
  pid_t daemon = -1;
  if (testbed::next_pid_after(window_number - 1)) daemon = fork();
  if (daemon == 0) {
    const int result = qvd_daemon("locked", nullptr, nullptr, nullptr, kLockedStart, nullptr);
    testbed::write_value(started.write_fd, result);
    for (;;) pause();
  }
  started.close_write();
  int result = -1;
  if (daemon < 0 || !testbed::read_all(started.read_fd, &result, sizeof result) ||
      result != QVD_OK) {
    daemon = 0;
  }
  testbed::write_value(window_told, daemon);
}

// A locked stop judged the file stale: the process it names has ended. In
// the moment before its removal, a daemon that got that number writes the
// file anew and locks it. The removal finds the same number, but locked by
// the process it names, and leaves that daemon's file in place.
TEST_F(Lock, AStaleFileWrittenAnewBeforeItsRemovalStays) {
  pid_t number = 0, daemon = 0;
  // Another process may take the number first: tried again.
  for (int tries = 0; tries < 20 && (tries == 0 || daemon != number); ++tries) {
    end_process(daemon);
    unlink(path.c_str());
    number = testbed::fork_child([] { return 0; });
    testbed::wait_for(number);
    testbed::write_file(path, line_of(number));
    log->take();
    testbed::Pipe told;
    window_number = number;
    window_told = told.write_fd;
    const Outcome stop = call_in_child(name, QVD_KILL | QVD_HOLD_LOCK, [] {
      qvd_fault_after_unlock(start_in_the_window);
      return true;
    });
    told.close_write();
    daemon = 0;
    ASSERT_TRUE(testbed::read_all(told.read_fd, &daemon, sizeof daemon)) << "the hook never ran";
    ASSERT_GE(daemon, 0);
    EXPECT_EQ(stop.result, QVD_ERR_KILL);
    EXPECT_EQ(stop.kills, 0);
  }
  if (daemon != number) GTEST_SKIP() << "could not give PID " << number << " to a daemon";
  EXPECT_EQ(log->texts(), (std::vector<std::string>{"Sucessfully started", kNotRunning}));
  ASSERT_TRUE(testbed::path_exists(path)) << "the new daemon's file removed";
  EXPECT_EQ(testbed::read_file(path), line_of(daemon));
  EXPECT_EQ(testbed::write_lock_holder(path), daemon);
  EXPECT_TRUE(testbed::wait_asleep(daemon)) << "unharmed";
  end_process(daemon);
}

// Signals that the stopping process catches during its wait on the pidfd
// neither stretch the wait nor cut it short: an interrupted poll waits for
// what is left of the bound, a second after SIGKILL and five seconds of
// grace after SIGTERM, however many signals come. The polls are
// interrupted by the fault library, each after half its timeout, on the
// clock that follows the waits, so that every wait runs out in full.
TEST_F(Lock, SignalsDuringTheStopsWaitDoNotStretchIt) {
  constexpr int kSigkill = QVD_KILL | QVD_HOLD_LOCK;
  constexpr int kTermFirst = QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK;
  struct Case {
    const char *label;
    int flags;
    int first, signals;  // the first poll interrupted, and how many are
    long long waited_ms;
  } cases[] = {
      {"SIGKILL, one signal", kSigkill, 1, 1, 1000},
      {"SIGKILL, a few signals", kSigkill, 1, 4, 1000},
      {"SIGKILL, a storm of signals", kSigkill, 1, 200, 1000},
      {"the grace after SIGTERM, a few signals", kTermFirst, 1, 4, 5000 + 1000},
      {"the grace after SIGTERM, a storm of signals", kTermFirst, 1, 200, 5000 + 1000},
      {"SIGKILL after the grace, a few signals", kTermFirst, 2, 4, 5000 + 1000},
      {"SIGKILL after the grace, a storm of signals", kTermFirst, 2, 200, 5000 + 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // It ignores SIGTERM, so that SIGKILL's wait comes after the grace.
    Daemon daemon(name, kLockedStart, [] {
      signal(SIGTERM, SIG_IGN);
      return 0;
    });
    ASSERT_EQ(daemon.result, QVD_OK);
    ASSERT_EQ(daemon.send(Daemon::kCall), 0);
    log->take();
    const Outcome stop = call_in_child(name, c.flags, [&] {
      qvd_fault_clock_follows_sleeps(1);
      qvd_fault_arm("poll", c.first, EINTR, c.signals);
      return true;
    });
    EXPECT_EQ(stop.result, QVD_ERR_KILL) << "each wait ran out";
    EXPECT_EQ(stop.clock_ms, c.waited_ms) << stop.waits;
    const std::vector<std::string> logged = log->texts();
    ASSERT_EQ(logged.size(), 1u) << testing::PrintToString(logged);
    EXPECT_EQ(logged[0].rfind("Failed to kill daemon: ", 0), 0u) << logged[0];
    EXPECT_TRUE(testbed::path_exists(path));
    EXPECT_TRUE(testbed::wait_gone(daemon.pid)) << "killed all the same";
    daemon.pid = 0;
    unlink(path.c_str());
  }
}

// Where the kernel has no pidfd, a stop with the lock refuses rather than
// signal a number that may have been reused; the start does not need one.
TEST_F(Lock, AStopWithoutPidfdsRefuses) {
  SKIP_IF_EMULATED("seccomp filters do not work under qemu-user");
  Daemon daemon(name, kLockedStart);
  ASSERT_EQ(daemon.result, QVD_OK);
  log->take();
  const auto no_pidfd = [] { return testbed::refuse_syscall(SYS_pidfd_open, ENOSYS); };
  for (const int flags : {QVD_KILL | QVD_HOLD_LOCK, QVD_KILL | QVD_HOLD_LOCK | QVD_TERM_FIRST}) {
    EXPECT_EQ(call_in_child(name, flags, no_pidfd).result, QVD_ERR_UNEXPECTED);
    EXPECT_EQ(log->texts(), std::vector<std::string>{"Failed call to pidfd_open(). " +
                                                     std::string(strerror(ENOSYS))});
    EXPECT_EQ(testbed::proc_stat(daemon.pid).state, 'S') << "unharmed";
  }
  EXPECT_EQ(call_in_child(name, kLockedStart, no_pidfd).result, QVD_ERR_ALREADY_RUNNING);
}

// A FIFO at the path holds no stop that judges by the lock: nobody writes
// to it, so it reads as empty, and nothing runs.
TEST_F(Lock, AFifoAtThePathHoldsNoLockedStop) {
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno);
  const auto bounded = [] {
    alarm(30);  // a hang fails the case instead of the whole run
    return true;
  };
  for (const int flags : {QVD_KILL | QVD_HOLD_LOCK, QVD_KILL | QVD_HOLD_LOCK | QVD_TERM_FIRST}) {
    EXPECT_EQ(call_in_child(name, flags, bounded).result, QVD_ERR_KILL);
  }
  struct stat status {};
  ASSERT_EQ(lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "left as it was";
  unlink(path.c_str());
}

// Where a pidfd opens but signals nothing (ENOSYS, as under some seccomp
// profiles and valgrind), a failed probe is no proof of an end: only ESRCH
// is. The daemon, locked or not, is unharmed, its file stays, and a start
// beside it makes no second daemon.
TEST_F(Lock, AProbeThatFailsButWithESRCHIsNoEnd) {
  SKIP_IF_EMULATED("seccomp filters do not work under qemu-user");
  const auto no_pidfd_signal = [] {
    return testbed::refuse_syscall(SYS_pidfd_send_signal, ENOSYS);
  };
  // The start needs no pidfd: a process of its very executable file that
  // does not hold the lock is no daemon to it.
  struct Case {
    const char *label;
    int start;
    int stopped;
    std::string (*sentence)(pid_t);
    int started;
  } cases[] = {
      {"a locked daemon", kLockedStart, QVD_ERR_UNEXPECTED,
       [](pid_t) { return "Failed call to kill() function. " + std::string(strerror(ENOSYS)); },
       QVD_ERR_ALREADY_RUNNING},
      {"a daemon started without the lock", kPlainStart, QVD_ERR_KILL, undecided, QVD_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Daemon daemon(name, c.start);
    ASSERT_EQ(daemon.result, QVD_OK);
    log->take();
    for (const int flags : {QVD_KILL | QVD_HOLD_LOCK, QVD_KILL | QVD_HOLD_LOCK | QVD_TERM_FIRST}) {
      EXPECT_EQ(call_in_child(name, flags, no_pidfd_signal).result, c.stopped);
      EXPECT_EQ(log->texts(), std::vector<std::string>{c.sentence(daemon.pid)});
      EXPECT_EQ(testbed::proc_stat(daemon.pid).state, 'S') << "unharmed";
      EXPECT_EQ(testbed::read_file(path), line_of(daemon.pid)) << "left";
    }
    EXPECT_EQ(call_in_child(name, kLockedStart, no_pidfd_signal).result, c.started);
    daemon.end();
    unlink(path.c_str());
    log->take();
  }
}

// What one of the header's calls gave in a child of the test: its result,
// its sentence and its waits.
struct Said {
  int result = 1;
  char text[192] = {};
  char waits[64] = {};
};

Said said_in_child(const std::function<int(const char **)> &call) {
  testbed::Pipe reports;
  const pid_t child = testbed::fork_child([&] {
    reports.close_read();
    Said said;
    qvd_fault_sleeps_record();
    const char *text = nullptr;
    said.result = call(&text);
    snprintf(said.text, sizeof said.text, "%s", text != nullptr ? text : "(null)");
    snprintf(said.waits, sizeof said.waits, "%s", qvd_fault_sleeps());
    testbed::write_value(reports.write_fd, said);
    return 0;
  });
  reports.close_write();
  const Said said = testbed::read_value<Said>(reports.read_fd);
  testbed::wait_for(child);
  return said;
}

// The signals a daemon of the test has caught: how many, and the last.
volatile sig_atomic_t signals_caught = 0, last_caught = 0;
void catch_signal(int signal_number) {
  signals_caught = signals_caught + 1;
  last_caught = signal_number;
}
int caught() {
  return (signals_caught * 100) + last_caught;
}

// Handlers for the signals, in the test and so in the daemons it forks;
// put back to the default at the end of the scope.
class CaughtSignals {
 public:
  explicit CaughtSignals(std::initializer_list<int> numbers, void (*handler)(int) = catch_signal)
      : numbers_(numbers) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    for (const int number : numbers_) sigaction(number, &action, nullptr);
  }
  ~CaughtSignals() {
    for (const int number : numbers_) signal(number, SIG_DFL);
  }
  CaughtSignals(const CaughtSignals &) = delete;
  CaughtSignals &operator=(const CaughtSignals &) = delete;

 private:
  std::vector<int> numbers_;
};

const char kNotRunningSentence[] = "Failed to kill running daemon: not running.";

// qvd_signal sends the one signal asked for, 1 to 64, to the running daemon
// and returns: no wait, the file left as it is, nothing logged. A number out
// of range sends nothing; where nothing runs, nothing is sent and the
// failure says so.
TEST_F(Lock, TheSignalReachesTheRunningDaemon) {
  // qemu-user keeps the highest real-time signals for itself.
  const int last = testbed::emulated() ? SIGRTMIN + 6 : 64;
  const CaughtSignals handlers{SIGHUP, SIGUSR1, SIGUSR2, last};
  Daemon daemon(name, kLockedStart, caught);
  ASSERT_EQ(daemon.result, QVD_OK);
  log->take();
  int count = 0;
  for (const int number : {SIGHUP, SIGUSR1, SIGUSR2, last}) {
    SCOPED_TRACE(number);
    const Said said =
        said_in_child([&](const char **text) { return qvd_signal(name.c_str(), number, text); });
    EXPECT_EQ(said.result, QVD_OK);
    EXPECT_STREQ(said.text, "No error.");
    EXPECT_STREQ(said.waits, "") << "no wait";
    EXPECT_EQ(daemon.send(Daemon::kCall), (++count * 100) + number);
    EXPECT_EQ(testbed::read_file(path), line_of(daemon.pid)) << "nothing removed";
  }
  struct Refused {
    int number;
    const char *text;
  } refused[] = {
      {0, "Bad input: the signal is not one of 1 to 64."},
      {65, "Bad input: the signal is not one of 1 to 64."},
      {-1, "Bad input: the signal is not one of 1 to 64."},
      {SIGHUP + 256, "Bad input: the signal is not one of 1 to 64."},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.number);
    const Said said =
        said_in_child([&](const char **text) { return qvd_signal(name.c_str(), r.number, text); });
    EXPECT_EQ(said.result, QVD_ERR_BAD_INPUT);
    EXPECT_STREQ(said.text, r.text);
    EXPECT_EQ(daemon.send(Daemon::kCall), (count * 100) + last) << "nothing sent";
  }
  EXPECT_EQ(log->texts(), std::vector<std::string>{});
  daemon.end();
  ASSERT_FALSE(testbed::path_exists(path));
  const Said none =
      said_in_child([&](const char **text) { return qvd_signal(name.c_str(), SIGHUP, text); });
  EXPECT_EQ(none.result, QVD_ERR_KILL);
  EXPECT_STREQ(none.text, kNotRunningSentence);
}

// After a crash, and another process under the daemon's number, the signal
// goes to nobody: the file's lock is gone with the daemon. The file stays,
// for the next start or stop to judge.
TEST_F(Lock, TheSignalReachesNoStrangerAfterACrash) {
  pid_t number = 0, sleep = 0;
  for (int tries = 0; tries < 20 && sleep == 0; ++tries) {
    Daemon daemon(name, kLockedStart);
    ASSERT_EQ(daemon.result, QVD_OK);
    number = daemon.pid;
    daemon.end(Daemon::kCrash);
    sleep = start_sleep(number);
    if (sleep == 0) unlink(path.c_str());
  }
  if (sleep == 0) GTEST_SKIP() << "could not give PID " << number << " to another process";
  ASSERT_EQ(testbed::read_file(path), line_of(number));
  log->take();
  for (const int number_sent : {SIGHUP, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(number_sent);
    const Said said = said_in_child(
        [&](const char **text) { return qvd_signal(name.c_str(), number_sent, text); });
    EXPECT_EQ(said.result, QVD_ERR_KILL);
    EXPECT_STREQ(said.text, kNotRunningSentence);
    EXPECT_EQ(testbed::proc_stat(sleep).state, 'S') << "unharmed";
    EXPECT_EQ(testbed::read_file(path), line_of(number)) << "nothing removed";
  }
  EXPECT_EQ(
      said_in_child([&](const char **text) { return qvd_running_pid(name.c_str(), text); }).result,
      0);
  end_sleep(sleep);
  unlink(path.c_str());
}

// qvd_running_pid: the daemon's PID while it runs, 0 where nothing runs (no
// file, or one its crashed daemon left, which stays), and a failure with its
// reason where that cannot be told. It logs nothing and signals nothing.
TEST_F(Lock, TheRunningPidIsTheDaemonsOrNone) {
  const auto asked = [this] {
    return said_in_child([&](const char **text) { return qvd_running_pid(name.c_str(), text); });
  };
  Said said = asked();
  EXPECT_EQ(said.result, 0) << "no file";
  EXPECT_STREQ(said.text, "No error.");
  {
    const CaughtSignals handlers{SIGHUP};
    Daemon daemon(name, kLockedStart, caught);
    ASSERT_EQ(daemon.result, QVD_OK);
    log->take();
    said = asked();
    EXPECT_EQ(said.result, daemon.pid);
    EXPECT_STREQ(said.text, "No error.");
    EXPECT_EQ(daemon.send(Daemon::kCall), 0) << "nothing sent";
    daemon.end(Daemon::kCrash);
  }
  ASSERT_TRUE(testbed::path_exists(path));
  EXPECT_EQ(asked().result, 0) << "a crashed daemon's file";
  EXPECT_TRUE(testbed::path_exists(path)) << "left";
  unlink(path.c_str());

  // A process of this very executable that does not hold the lock, even one
  // that started too close to the file's last change for the clock to tell:
  // this file's daemons hold it, so none runs, and the file stays. Under
  // qemu-user /proc/PID/exe of another process shows the emulator.
  if (!testbed::emulated()) {
    const pid_t child = testbed::fork_child([]() -> int {
      for (;;) pause();
    });
    testbed::write_file(path, line_of(child));
    const timespec before[2] = {{time(nullptr) - 5, 0}, {time(nullptr) - 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), before, 0), 0);
    said = asked();
    EXPECT_EQ(said.result, 0);
    EXPECT_STREQ(said.text, "No error.");
    EXPECT_TRUE(testbed::path_exists(path)) << "left";
    kill(child, SIGKILL);
    testbed::wait_for(child);
    unlink(path.c_str());
  }

  ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
  said = asked();
  EXPECT_EQ(said.result, QVD_ERR_UNEXPECTED);
  EXPECT_EQ(std::string(said.text),
            "Unexpected error: cannot read " + path + ": " + strerror(ELOOP) + ".");
  unlink(path.c_str());
  EXPECT_EQ(log->texts(), std::vector<std::string>{});
}

// A service whose shutdown, in its SIGTERM handler, takes 7 s and ends with
// a mark and its exit.
const char kFinished[] = "/var/run/locked/finished";
void slow_shutdown(int) {
  timespec work{7, 0};
  while (nanosleep(&work, &work) != 0) {
  }
  const int fd = open(kFinished, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  exit(0);
}

// qvd_stop's fixed 5 s SIGKILLs that shutdown half-way and says QVD_OK; a
// grace of 10 s lets the service's own handler end it; SIGTERM alone with a
// wait of 1 s fails and leaves the service to finish, its file with it.
TEST_F(Lock, AShutdownOfSevenSecondsIsLeftItsGrace) {
  const std::string killed = " did not end on SIGTERM: killed it with SIGKILL";
  struct Case {
    const char *label;
    int (*call)(const char *, const char **);
    int result;
    const char *text;
    double least_s, most_s;  // the call's time
    bool finished, file_left;
    const char *logged;  // after "Daemon on PID N"
  } cases[] = {
      {"qvd_stop", qvd_stop, QVD_OK, "No error.", 4.9, 6.9, false, false,
       " did not end on SIGTERM: killed it with SIGKILL"},
      {"qvd_stop_within 10 s",
       [](const char *n, const char **text) { return qvd_stop_within(n, 10, text); }, QVD_OK,
       "No error.", 6.9, 9.9, true, false, nullptr},
      {"qvd_term_within 1 s",
       [](const char *n, const char **text) { return qvd_term_within(n, 1, text); }, QVD_ERR_KILL,
       "Failed to kill running daemon: still running after 1 s.", 0.9, 2.9, false, true,
       " still running after 1 s: left alone"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    unlink(kFinished);
    std::optional<CaughtSignals> handler;
    handler.emplace(std::initializer_list<int>{SIGTERM}, slow_shutdown);
    Daemon daemon(name, kLockedStart);
    handler.reset();
    ASSERT_EQ(daemon.result, QVD_OK);
    log->take();
    const auto started = std::chrono::steady_clock::now();
    const Said said = said_in_child([&](const char **text) { return c.call(name.c_str(), text); });
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(said.result, c.result);
    EXPECT_STREQ(said.text, c.text);
    EXPECT_GE(took, c.least_s);
    EXPECT_LE(took, c.most_s);
    EXPECT_EQ(testbed::path_exists(kFinished), c.finished) << "its shutdown done";
    EXPECT_EQ(testbed::path_exists(path), c.file_left);
    const std::vector<std::string> logged =
        c.logged == nullptr
            ? std::vector<std::string>{}
            : std::vector<std::string>{"Daemon on PID " + std::to_string(daemon.pid) + c.logged};
    EXPECT_EQ(log->texts(), logged);
    if (c.file_left) {
      EXPECT_TRUE(testbed::process_exists(daemon.pid)) << "left alone";
      EXPECT_TRUE(testbed::wait_gone(daemon.pid, 15000));
      EXPECT_TRUE(testbed::path_exists(kFinished)) << "it finished on its own";
      EXPECT_FALSE(testbed::path_exists(path)) << "its exit removed its file";
    } else {
      EXPECT_TRUE(testbed::wait_gone(daemon.pid));
    }
    daemon.pid = 0;
    unlink(path.c_str());
  }
  unlink(kFinished);
}

}  // namespace
