// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// qvd_daemon end to end through the shared object: the start path and the
// stop path in real processes, observed from outside.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fault.h"
#include "qv_daemon.h"
#include "testbed.h"

namespace {

// Ignored on the start path (QVD_WAIT_READY is examined there);
// QVD_TERM_FIRST means something only with QVD_KILL.
constexpr int kIgnoredBits = 0x001 | 0x010 | 0x020 | 0x040 | QVD_TERM_FIRST | 0x10000 | 0x10000000;

// Both stops: SIGKILL straight away, and SIGTERM first.
constexpr int kStopFlags[] = {QVD_KILL, QVD_KILL | QVD_TERM_FIRST};

std::string pid_path(const std::string &name) {
  return "/var/run/" + name + "/" + name + ".pid";
}

// What one qvd_daemon call gave, as seen by the process that returned from it.
struct Report {
  int result = 1;
  int error = 0;
  pid_t pid = 0;
  mode_t mask = 0;
  int extra = 0;  // whatever else a case wants to bring back
  char text[128] = {};
};

Report report_now(int result, const char *text) {
  Report report;
  report.result = result;
  report.error = errno;
  report.pid = getpid();
  report.mask = umask(0);
  umask(report.mask);
  snprintf(report.text, sizeof report.text, "%s", text != nullptr ? text : "(null)");
  return report;
}

// A start of name with flags and nothing else, entered with errno set to
// entry_errno, as the process that returned from it saw it.
Report start_with_errno(const std::string &name, int flags, int entry_errno) {
  errno = entry_errno;
  const char *text = nullptr;
  int result = qvd_daemon(name.c_str(), nullptr, nullptr, nullptr, flags, &text);
  return report_now(result, text);
}

// A stop of name entered with errno set to entry_errno, as this process saw it.
Report stop_with_errno(const std::string &name, int entry_errno, int flags = QVD_KILL) {
  errno = entry_errno;
  const char *text = nullptr;
  int result = qvd_daemon(name.c_str(), nullptr, nullptr, nullptr, flags, &text);
  return report_now(result, text);
}

// What a stop made of kill(2) and nanosleep(2) calls, and the sleeps it
// asked for (see qvd_fault_sleeps).
struct StopCalls {
  Report report;
  int kills = 0, sleeps = 0;
  std::string requests;
};

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    log.emplace();
  }

  // Runs call in a forked child. Whichever process returns from qvd_daemon
  // (the caller, or the daemon when it detached) reports through the pipe and
  // then waits until the test closes its end. Returns the caller's exit code.
  int run(const std::function<Report()> &call, Report &report) {
    testbed::Pipe reports, release;
    pid_t child = testbed::fork_child([&] {
      reports.close_read();
      release.close_write();
      testbed::write_value(reports.write_fd, call());
      char byte;
      return read(release.read_fd, &byte, 1) == 0 ? 0 : 1;
    });
    reports.close_write();
    release.close_read();
    report = testbed::read_value<Report>(reports.read_fd);
    caller = child;
    reporter = report.pid;
    release.close_write();
    return testbed::exit_code_of(testbed::wait_for(child));
  }

  void write_pid_file(const std::string &name, const std::string &content) {
    testbed::make_dir("/var/run/" + name);
    testbed::write_file(pid_path(name), content);
  }

  // A named function for the defaults: GCC 10 gives two lambdas of default
  // arguments in one declaration the same symbol.
  static void nothing() {}

  // Stops NAME with flags in a child of the test, counting its kill(2) and
  // nanosleep(2) calls. before() runs in that child just before the stop,
  // once the counts have begun, after() just after it.
  StopCalls counted_stop(const std::string &name, int flags, const std::function<void()> &before,
                         const std::function<void()> &after = nothing);

  // Stops NAME with flags, whose PID file names a child of the stopping
  // process that it never reaps: killed, it stays visible to kill(2) as a
  // zombie. during() runs just before the stop, after() just after it.
  StopCalls stop_unreaped_child(const std::string &name,
                                const std::function<void()> &during = nothing,
                                const std::function<void()> &after = nothing, int flags = QVD_KILL);

  std::optional<testbed::SyslogCapture> log;
  pid_t caller = 0;    // the child that made the last call
  pid_t reporter = 0;  // the process that returned from it
};

TEST_F(Driver, PairCheckComesBeforeEveryOtherStep) {
  testbed::Sleeper running;
  write_pid_file("pair", std::to_string(running.pid) + "\n");
  struct Case {
    const char *user, *group;
    int extra_flags;
  } cases[] = {{"qvuser", nullptr, 0},
               {nullptr, "qvgroup", 0},
               {"", nullptr, 0},
               {nullptr, "qvgroup", QVD_NO_SYSLOG}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.group ? c.group : "(null)"));
    Report report;
    int status = run(
        [&] {
          const mode_t mask = 0;
          umask(022);
          errno = E2BIG;
          const char *text = nullptr;
          int result = qvd_daemon("pair", &mask, c.user, c.group,
                                  QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | c.extra_flags, &text);
          Report r = report_now(result, text);
          // Whether no_syslog is set now shows in what a later failure logs;
          // the next call without the flag logs again.
          qvd_set_uid_gid("nosuchuser", "qvgroup");
          qvd_daemon("absent", nullptr, nullptr, nullptr, QVD_KILL, nullptr);
          return r;
        },
        report);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reporter, caller) << "no detach";
    EXPECT_EQ(report.result, QVD_ERR_USER_GROUP_PAIR);
    EXPECT_STREQ(report.text, "User group and user ID were not both specified.");
    EXPECT_EQ(report.error, E2BIG);
    EXPECT_EQ(report.mask, 022u) << "the mask was applied";
    EXPECT_EQ(testbed::read_file(pid_path("pair")), std::to_string(running.pid) + "\n");
    std::vector<std::string> expected{"Failed to kill daemon: Success"};
    if (!(c.extra_flags & QVD_NO_SYSLOG)) {
      expected.insert(expected.begin(), "Couldn't get uid for user \"nosuchuser\".");
    }
    EXPECT_EQ(log->texts(), expected);
  }
}

TEST_F(Driver, CheckRunningNeedsARecordedName) {
  struct Case {
    const char *first, *second;
  } cases[] = {{nullptr, nullptr}, {nullptr, ""}, {"alpha", "alpha/"}, {"/usr/sbin/alpha", "/"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.first ? c.first : "(null)") + " then " +
                 (c.second ? c.second : "(null)"));
    Report report;
    run(
        [&] {
          if (c.first != nullptr) qvd_daemon(c.first, nullptr, nullptr, nullptr, QVD_KILL, nullptr);
          log->take();
          errno = ENOTTY;
          const char *text = nullptr;
          int result = qvd_daemon(c.second, nullptr, nullptr, nullptr, QVD_CHECK_RUNNING, &text);
          return report_now(result, text);
        },
        report);
    EXPECT_EQ(report.result, QVD_ERR_PID_FILE_NAME);
    EXPECT_STREQ(report.text, "Missing name for pid-file.");
    EXPECT_EQ(report.error, ENOTTY);
    EXPECT_TRUE(log->texts().empty());
  }
}

TEST_F(Driver, RefusesToStartWhileThePidFileNamesALiveProcess) {
  testbed::Sleeper running;
  write_pid_file("busy", std::to_string(running.pid) + "\n");
  Report report;
  EXPECT_EQ(run(
                [&] {
                  return start_with_errno("/usr/sbin/busy", QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE,
                                          EDOM);
                },
                report),
            0);
  EXPECT_EQ(report.result, QVD_ERR_ALREADY_RUNNING);
  EXPECT_EQ(reporter, caller) << "no detach";
  EXPECT_EQ(std::string(report.text),
            "Can't start daemon. Already running: Daemon already running on PID " +
                std::to_string(running.pid) + ".");
  EXPECT_EQ(report.error, EDOM);
  EXPECT_EQ(testbed::proc_stat(running.pid).state, 'S') << "the check must not signal";
  auto message = log->next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->priority, 11);
  EXPECT_EQ(message->text, "Daemon already running on PID " + std::to_string(running.pid));
}

TEST_F(Driver, StartsOverAFileOfAProcessThatIsGone) {
  pid_t gone = testbed::fork_child([] { return 0; });
  testbed::wait_for(gone);
  write_pid_file("stale", std::to_string(gone) + "\n");
  Report report;
  run(
      [&] {
        return start_with_errno("stale", QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_NO_DETACH,
                                EXDEV);
      },
      report);
  EXPECT_EQ(report.result, QVD_OK);
  EXPECT_STREQ(report.text, "No error.");
  EXPECT_EQ(report.error, EXDEV);
  EXPECT_EQ(testbed::read_file(pid_path("stale")), std::to_string(report.pid) + "\n");
  auto message = log->next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->priority, 15);
  EXPECT_EQ(message->text, "Sucessfully started");
}

TEST_F(Driver, IgnoredFlagBitsChangeNothing) {
  testbed::make_dir("/var/run/bits");
  for (int flags : std::initializer_list<int>{QVD_NO_DETACH | QVD_CREATE_PID_FILE, QVD_NO_DETACH}) {
    Report plain, noisy;
    auto start = [&](int with) {
      return [&, with] {
        const char *text = nullptr;
        int result = qvd_daemon("bits", nullptr, nullptr, nullptr, with, &text);
        Report r = report_now(result, text);
        r.extra = testbed::path_exists(pid_path("bits"));
        unlink(pid_path("bits").c_str());
        return r;
      };
    };
    run(start(flags), plain);
    std::vector<std::string> plain_log = log->texts();
    run(start(flags | kIgnoredBits), noisy);
    EXPECT_EQ(noisy.result, plain.result);
    EXPECT_EQ(noisy.error, plain.error);
    EXPECT_EQ(noisy.extra, plain.extra) << "PID file created or not";
    EXPECT_STREQ(noisy.text, plain.text);
    EXPECT_EQ(noisy.mask, plain.mask);
    EXPECT_EQ(log->texts(), plain_log);
  }
}

TEST_F(Driver, FileCreationMaskAfterTheStart) {
  // Where no process can be a subreaper, the sandbox's init reaps.
  const bool reaper = testbed::can_be_subreaper();
  if (reaper) testbed::become_subreaper();
  struct Case {
    bool give_mask;
    bool no_detach;
    mode_t expected;
  } cases[] = {{true, false, 027}, {false, false, 0777}, {true, true, 027}, {false, true, 0002}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.give_mask ? "mask" : "no mask") +
                 (c.no_detach ? ", no detach" : ", detach"));
    Report report;
    int status = run(
        [&] {
          umask(0002);
          const mode_t mask = 027;
          int result = qvd_daemon("masks", c.give_mask ? &mask : nullptr, nullptr, nullptr,
                                  c.no_detach ? QVD_NO_DETACH : 0, nullptr);
          return report_now(result, nullptr);
        },
        report);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(report.result, QVD_OK);
    EXPECT_EQ(report.mask, c.expected);
    if (!c.no_detach) {
      if (reaper) {
        testbed::wait_for(reporter);  // the daemon came back to us
      } else {
        EXPECT_TRUE(testbed::wait_gone(reporter));
      }
    }
  }
}

// QVD_NO_CLOSE keeps the standard descriptors and QVD_NO_CHDIR the working
// directory, each without the other's effect, in the detached daemon.
TEST_F(Driver, NoCloseAndNoChdirEachKeepOnlyTheirOwn) {
  testbed::make_dir("/var/run/keeps");
  struct Case {
    const char *label;
    int flags;
    bool output_kept, directory_kept;
  } cases[] = {
      {"QVD_NO_CLOSE", QVD_NO_CLOSE, true, false},
      {"QVD_NO_CHDIR", QVD_NO_CHDIR, false, true},
  };
  constexpr int kOutputKept = 1, kDirectoryKept = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Report report;
    testbed::Pipe output;
    run(
        [&] {
          struct stat before, after;
          char directory[256], now[256];
          if (dup2(output.write_fd, STDOUT_FILENO) < 0 || chdir("/var/run/keeps") != 0 ||
              fstat(STDOUT_FILENO, &before) != 0 ||
              getcwd(directory, sizeof directory) == nullptr) {
            return Report{};
          }
          int result = qvd_daemon("keeps", nullptr, nullptr, nullptr, c.flags, nullptr);
          Report r = report_now(result, nullptr);
          if (fstat(STDOUT_FILENO, &after) == 0 && after.st_dev == before.st_dev &&
              after.st_ino == before.st_ino) {
            r.extra |= kOutputKept;
          }
          if (getcwd(now, sizeof now) != nullptr && strcmp(now, directory) == 0) {
            r.extra |= kDirectoryKept;
          }
          return r;
        },
        report);
    EXPECT_EQ(report.result, QVD_OK);
    EXPECT_NE(reporter, caller) << "detached";
    EXPECT_EQ((report.extra & kOutputKept) != 0, c.output_kept);
    EXPECT_EQ((report.extra & kDirectoryKept) != 0, c.directory_kept);
    EXPECT_TRUE(testbed::wait_gone(reporter));
  }
}

TEST_F(Driver, PassesOnTheDetachAndIdentityFailuresWithTheirErrno) {
  struct Case {
    const char *label;
    const char *user, *group;
    int flags;
    int result, error;
    const char *sentence;
    std::string message;
  } cases[] = {
      // A caller that is no longer root may not take another group.
      {"identity", "qvuser", "qvgroup", QVD_NO_DETACH, QVD_ERR_SET_GID, EPERM, "Failed to set gid.",
       "Failed setting gid to 4010: Operation not permitted"},
      // Nor may it fork beyond its RLIMIT_NPROC, which root is exempt from.
      {"detach", nullptr, nullptr, 0, QVD_ERR_FORK, EAGAIN, "The fork operation failed.",
       "Failed daemon(). " + std::string(strerror(EAGAIN))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Report report;
    run(
        [&] {
          const rlimit none{0, 0};
          if (c.flags == 0 && setrlimit(RLIMIT_NPROC, &none) != 0) return Report{};
          if (setgid(testbed::kOtherUid) != 0 || setuid(testbed::kOtherUid) != 0) return Report{};
          errno = ECHILD;
          const char *text = nullptr;
          int result = qvd_daemon("ident", nullptr, c.user, c.group, c.flags, &text);
          return report_now(result, text);
        },
        report);
    EXPECT_EQ(report.result, c.result);
    EXPECT_STREQ(report.text, c.sentence);
    EXPECT_EQ(report.error, c.error);
    EXPECT_EQ(log->texts(), std::vector<std::string>{c.message});
  }
}

// A start by root makes a missing /var/run/NAME, 0755 whatever the mask,
// owned by the user and group it switches to, or by root without them. What
// is there already, a directory, a symlink or what a symlink names, keeps
// its owner and mode, and nothing is made through a symlink. Nobody else
// makes it: the service user's start fails and names the path.
TEST_F(Driver, ARootStartMakesOnlyAMissingDirectory) {
  const std::string dir = "/var/run/made", target = testbed::scratch_dir() + "/elsewhere";
  const uid_t user = testbed::kUserUid, other = testbed::kOtherUid;
  const gid_t group = testbed::kGroupGid;
  enum class There { kNothing, kDirectory, kSymlink, kDanglingSymlink };
  struct Case {
    const char *label;
    There there;
    bool switches;  // to qvuser and qvgroup
    bool as_root;   // else as the service user
    uid_t uid;      // of the directory afterwards (of the symlink's target for a symlink)
    gid_t gid;
    mode_t mode;
    int result;
  } cases[] = {
      {"missing, with a user and group", There::kNothing, true, true, user, group, 0755, QVD_OK},
      {"missing, without them", There::kNothing, false, true, 0, 0, 0755, QVD_OK},
      {"another user's directory", There::kDirectory, true, true, other, other, 0700,
       QVD_ERR_PID_FILE_CREATE},
      {"a symlink to another user's directory", There::kSymlink, true, true, other, other, 0700,
       QVD_ERR_PID_FILE_CREATE},
      {"a symlink to nothing", There::kDanglingSymlink, true, true, 0, 0, 0,
       QVD_ERR_PID_FILE_CREATE},
      {"missing, by the service user", There::kNothing, false, false, 0, 0, 0,
       QVD_ERR_PID_FILE_CREATE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.there == There::kDirectory) testbed::make_dir(dir, 0700, other, other);
    if (c.there == There::kSymlink) testbed::make_dir(target, 0700, other, other);
    if (c.there == There::kSymlink || c.there == There::kDanglingSymlink) {
      ASSERT_EQ(symlink(target.c_str(), dir.c_str()), 0);
    }
    Report report;
    run(
        [&] {
          if (!c.as_root && (setgid(group) != 0 || setuid(user) != 0)) return Report{};
          umask(077);
          const char *text = nullptr;
          const int result = qvd_daemon("made", nullptr, c.switches ? "qvuser" : nullptr,
                                        c.switches ? "qvgroup" : nullptr,
                                        QVD_NO_DETACH | QVD_CREATE_PID_FILE, &text);
          return report_now(result, text);
        },
        report);
    EXPECT_EQ(report.result, c.result) << report.text;
    struct stat status {};
    if (c.there == There::kNothing && !c.as_root) {
      EXPECT_NE(lstat(dir.c_str(), &status), 0) << "not made";
      EXPECT_STREQ(report.text,
                   "Can't create pid-file: /var/run/made/made.pid: No such file or directory.");
    } else if (c.there == There::kDanglingSymlink) {
      EXPECT_NE(stat(target.c_str(), &status), 0) << "nothing made where it points";
    } else {
      ASSERT_EQ(stat(dir.c_str(), &status), 0);
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      EXPECT_EQ(status.st_mode & 07777, c.mode);
      EXPECT_EQ(status.st_uid, c.uid);
      EXPECT_EQ(status.st_gid, c.gid);
    }
    if (c.there == There::kSymlink || c.there == There::kDanglingSymlink) {
      ASSERT_EQ(lstat(dir.c_str(), &status), 0);
      EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the symlink stays";
    }
    if (c.result == QVD_OK) {
      EXPECT_EQ(testbed::file_uid(dir + "/made.pid"), c.switches ? user : 0);
    }
    unlink((dir + "/made.pid").c_str());
    if (unlink(dir.c_str()) != 0) rmdir(dir.c_str());
    rmdir(target.c_str());
  }
}

TEST_F(Driver, PassesOnThePidFileFailureWithItsErrno) {
  struct Case {
    const char *name;
    int expected_result;
    int expected_errno;
    const char *sentence;
  } cases[] = {
      // As the service user: root would make the directory.
      {"nodir", QVD_ERR_PID_FILE_CREATE, ENOENT,
       "Can't create pid-file: /var/run/nodir/nodir.pid: No such file or directory."},
      // No name at all: the creation refuses and leaves errno alone.
      {nullptr, QVD_ERR_PID_FILE_NAME, ESPIPE, "Missing name for pid-file."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    Report report;
    run(
        [&] {
          if (c.name != nullptr && setuid(testbed::kUserUid) != 0) return Report{};
          errno = ESPIPE;
          const char *text = nullptr;
          int result = qvd_daemon(c.name, nullptr, nullptr, nullptr,
                                  QVD_NO_DETACH | QVD_CREATE_PID_FILE, &text);
          return report_now(result, text);
        },
        report);
    EXPECT_EQ(report.result, c.expected_result);
    EXPECT_EQ(report.error, c.expected_errno);
    EXPECT_STREQ(report.text, c.sentence);
  }
}

TEST_F(Driver, ErrorTextIsOptional) {
  Report report;
  run(
      [&] {
        errno = EMLINK;
        int result = qvd_daemon("quiet", nullptr, "qvuser", nullptr, 0, nullptr);
        return report_now(result, nullptr);
      },
      report);
  EXPECT_EQ(report.result, QVD_ERR_USER_GROUP_PAIR);
  EXPECT_EQ(report.error, EMLINK);
}

TEST_F(Driver, RecordsTheBaseNameOfAPath) {
  testbed::make_dir("/var/run/named");
  Report report;
  run(
      [&] {
        qvd_daemon("/usr/local/sbin/named", nullptr, nullptr, nullptr, QVD_NO_DETACH, nullptr);
        // A later call without a name works with the recorded one.
        int result = qvd_daemon(nullptr, nullptr, nullptr, nullptr,
                                QVD_NO_DETACH | QVD_CREATE_PID_FILE, nullptr);
        return report_now(result, nullptr);
      },
      report);
  EXPECT_EQ(report.result, QVD_OK);
  EXPECT_EQ(testbed::read_file(pid_path("named")), std::to_string(report.pid) + "\n");
}

// The same name again keeps its copy; any other replaces it, also one that
// begins as the recorded one does, or that the recorded one begins with.
TEST_F(Driver, EachOtherNameReplacesTheRecordedOne) {
  const char *const names[] = {"svc", "svc", "/usr/sbin/svc2", "svc", "sv"};
  const char *const bases[] = {"svc", "svc2", "sv"};
  for (const char *base : bases) testbed::make_dir(std::string("/var/run/") + base);
  Report report;
  run(
      [&] {
        int result = QVD_OK;
        for (const char *name : names) {
          const int created = qvd_daemon(name, nullptr, nullptr, nullptr,
                                         QVD_NO_DETACH | QVD_CREATE_PID_FILE, nullptr);
          if (created != QVD_OK) result = created;
        }
        return report_now(result, nullptr);
      },
      report);
  EXPECT_EQ(report.result, QVD_OK);
  for (const char *base : bases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(testbed::read_file(pid_path(base)), std::to_string(report.pid) + "\n");
  }
}

// The whole life of a daemon: started detached by one process, stopped by
// another, its file gone with it.
TEST_F(Driver, StartDetachedThenStopFromAnotherProcess) {
  testbed::make_dir("/var/run/lifecycle");
  Report daemon_report;
  testbed::Pipe reports, release;
  pid_t caller = testbed::fork_child([&] {
    reports.close_read();
    release.close_write();
    const char *text = nullptr;
    int result = qvd_daemon("lifecycle", nullptr, nullptr, nullptr,
                            QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE, &text);
    signal(SIGTERM, SIG_IGN);  // only a signal that cannot be caught stops it
    testbed::write_value(reports.write_fd, report_now(result, text));
    char byte;
    read(release.read_fd, &byte, 1);  // the daemon's work: wait to be stopped
    return 0;
  });
  reports.close_write();
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(caller)), 0) << "the caller ends in daemon(3)";
  daemon_report = testbed::read_value<Report>(reports.read_fd);
  ASSERT_EQ(daemon_report.result, QVD_OK);
  const pid_t daemon_pid = daemon_report.pid;
  EXPECT_NE(daemon_pid, caller);
  EXPECT_EQ(testbed::proc_stat(daemon_pid).session, daemon_pid);
  EXPECT_EQ(testbed::read_file(pid_path("lifecycle")), std::to_string(daemon_pid) + "\n");

  Report stop;
  run([&] { return stop_with_errno("lifecycle", ENOEXEC); }, stop);
  EXPECT_EQ(stop.result, QVD_OK);
  EXPECT_STREQ(stop.text, "No error.");
  EXPECT_EQ(stop.error, ENOEXEC);
  EXPECT_TRUE(testbed::wait_gone(daemon_pid));
  EXPECT_FALSE(testbed::path_exists(pid_path("lifecycle")));
  std::vector<std::string> logged = log->texts();
  EXPECT_EQ(logged, std::vector<std::string>{"Sucessfully started"});
}

// Starts that race: callers released together through a pipe, each starting
// the same daemon with the check and the PID file. Whichever process returns
// from qvd_daemon reports its PID and result; a daemon that started stays
// until it is killed, every other process exits normally.
TEST_F(Driver, OfSimultaneousStartsExactlyOneRuns) {
  constexpr int kRounds = 30, kStarts = 6;
  testbed::make_dir("/var/run/race");
  const std::string path = pid_path("race");
  // Racing to create the file, and to rewrite one left by a daemon that is
  // gone; with the lock, the stale file is replaced by a new one instead.
  for (int round = 0; round < 4 * kRounds; ++round) {
    const bool stale = round % (2 * kRounds) >= kRounds;
    const int lock = round >= 2 * kRounds ? QVD_HOLD_LOCK : 0;
    SCOPED_TRACE((stale ? "over a stale file, round " : "round ") + std::to_string(round) +
                 (lock != 0 ? ", with the lock" : ""));
    if (stale) testbed::write_file(path, "1234567\n");
    testbed::Pipe ready, go, reports, hold;
    std::vector<pid_t> callers;
    for (int start = 0; start < kStarts; ++start) {
      callers.push_back(testbed::fork_child([&] {
        ready.close_read();
        go.close_write();
        reports.close_read();
        hold.close_write();
        testbed::write_value(ready.write_fd, 'r');
        char byte;
        (void)!read(go.read_fd, &byte, 1);
        const int result = qvd_daemon("race", nullptr, nullptr, nullptr,
                                      QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | lock, nullptr);
        testbed::write_value(reports.write_fd, std::array<int, 2>{getpid(), result});
        if (result != QVD_OK) exit(0);
        (void)!read(hold.read_fd, &byte, 1);
        return 0;
      }));
    }
    ready.close_write();
    go.close_read();
    reports.close_write();
    hold.close_read();
    for (int start = 0; start < kStarts; ++start) testbed::read_value<char>(ready.read_fd);
    go.close_write();  // releases every caller at once

    std::vector<pid_t> started;
    int refused = 0;
    for (int start = 0; start < kStarts; ++start) {
      auto [pid, result] = testbed::read_value<std::array<int, 2>>(reports.read_fd);
      if (result == QVD_OK) started.push_back(pid);
      if (result == QVD_ERR_ALREADY_RUNNING) ++refused;
    }
    for (pid_t caller : callers) EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(caller)), 0);
    EXPECT_EQ(started.size(), 1u) << "daemons running";
    EXPECT_EQ(refused, kStarts - 1);
    if (started.size() == 1) {
      EXPECT_EQ(testbed::read_file(path), std::to_string(started[0]) + "\n");
      EXPECT_TRUE(testbed::process_exists(started[0]));
      std::multiset<std::string> logged, expected;
      for (const std::string &text : log->texts()) logged.insert(text);
      expected.insert("Sucessfully started");
      for (int other = 1; other < kStarts; ++other) {
        expected.insert("Daemon already running on PID " + std::to_string(started[0]));
      }
      EXPECT_EQ(logged, expected);
    }
    for (pid_t daemon : started) {
      kill(daemon, SIGKILL);
      EXPECT_TRUE(testbed::wait_gone(daemon));
    }
    unlink(path.c_str());
    log->take();
    if (HasFailure()) break;
  }
}

// A daemon started detached in a child of the test. It reports its PID and
// result, then runs until a byte arrives on `until` and exits normally, so
// that its removal at exit runs.
struct Instance {
  pid_t pid = 0;
  int result = 1;
};
Instance start_instance(const std::string &name, int flags, const testbed::Pipe &until) {
  testbed::Pipe reports;
  pid_t caller = testbed::fork_child([&] {
    reports.close_read();
    const int result = qvd_daemon(name.c_str(), nullptr, nullptr, nullptr, flags, nullptr);
    testbed::write_value(reports.write_fd, Instance{getpid(), result});
    char byte;
    (void)!read(until.read_fd, &byte, 1);
    exit(0);
    return 0;
  });
  reports.close_write();
  Instance instance = testbed::read_value<Instance>(reports.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(caller)), 0) << "the caller ends in daemon(3)";
  return instance;
}

TEST_F(Driver, AnInstancesExitLeavesTheFileOfTheInstanceAfterIt) {
  testbed::make_dir("/var/run/twice");
  const std::string path = pid_path("twice");
  testbed::Pipe first_until, second_until;
  const Instance first =
      start_instance("twice", QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE, first_until);
  ASSERT_EQ(first.result, QVD_OK);
  const Instance second = start_instance("twice", QVD_CREATE_PID_FILE, second_until);
  ASSERT_EQ(second.result, QVD_OK);
  EXPECT_EQ(testbed::read_file(path), std::to_string(second.pid) + "\n");

  testbed::write_value(first_until.write_fd, 'x');
  ASSERT_TRUE(testbed::wait_gone(first.pid));
  EXPECT_EQ(testbed::read_file(path), std::to_string(second.pid) + "\n");

  Report stop;
  run([&] { return stop_with_errno("twice", 0); }, stop);
  EXPECT_EQ(stop.result, QVD_OK);
  EXPECT_TRUE(testbed::wait_gone(second.pid));
  EXPECT_FALSE(testbed::path_exists(path));
  EXPECT_EQ(log->texts(), (std::vector<std::string>{"Sucessfully started", "Sucessfully started"}));
}

// Anyone who can read the file can hold its lock. A start with the check and
// the file, and a stop, each take the lock twice, wait about a second for
// each, log the failure, and go on to their usual results.
TEST_F(Driver, ALockHeldForEverDelaysAStartOrAStopByAboutASecondALock) {
  alarm(60);  // a wait without end fails the case instead of holding the run
  testbed::make_dir("/var/run/held");
  const std::string path = pid_path("held");
  using Clock = std::chrono::steady_clock;
  constexpr auto kBound = std::chrono::seconds(3);
  const std::string lock_failed = "Failed call to flock(). " + std::string(strerror(EWOULDBLOCK));
  // A shared lock as well: every lock the library takes is exclusive, so
  // that even a reader that shares does not get in.
  for (int held : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(held == LOCK_EX ? "exclusive" : "shared");
    testbed::write_file(path, "");
    testbed::Pipe locked, release;
    pid_t holder = testbed::fork_child([&] {
      locked.close_read();
      release.close_write();
      int fd = -1;
      const bool holds = setgid(testbed::kUserPrimaryGid) == 0 && setuid(testbed::kUserUid) == 0 &&
                         (fd = open(path.c_str(), O_RDONLY)) >= 0 && flock(fd, held) == 0;
      testbed::write_value(locked.write_fd, holds);
      char byte;
      (void)!read(release.read_fd, &byte, 1);
      return 0;
    });
    locked.close_write();
    release.close_read();
    ASSERT_TRUE(testbed::read_value<bool>(locked.read_fd));

    testbed::Pipe until;
    auto begun = Clock::now();
    const Instance daemon = start_instance("held", QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE, until);
    EXPECT_LT(Clock::now() - begun, kBound);
    ASSERT_EQ(daemon.result, QVD_OK);
    EXPECT_EQ(testbed::read_file(path), std::to_string(daemon.pid) + "\n");
    EXPECT_EQ(log->texts(),
              (std::vector<std::string>{lock_failed, lock_failed, "Sucessfully started"}));

    Report stop;
    begun = Clock::now();
    run([&] { return stop_with_errno("held", EPIPE); }, stop);
    EXPECT_LT(Clock::now() - begun, kBound);
    EXPECT_EQ(stop.result, QVD_OK);
    EXPECT_EQ(stop.error, EPIPE);
    EXPECT_TRUE(testbed::wait_gone(daemon.pid));
    EXPECT_FALSE(testbed::path_exists(path));
    EXPECT_EQ(log->texts(), (std::vector<std::string>{lock_failed, lock_failed}));

    release.close_write();
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(holder)), 0);
  }
  alarm(0);
}

// Writes pid's status, of text, into the empty /proc that testbed::hide_proc left.
bool fake_status(pid_t pid, const char *text) {
  const std::string directory = "/proc/" + std::to_string(pid);
  if (mkdir(directory.c_str(), 0555) != 0) return false;
  testbed::write_file(directory + "/status", text);
  return true;
}

// A PID file that is not root's directs the SIGKILL only at a process of its
// owner: the service user who owns the file can write any PID into it.
TEST_F(Driver, APidFileDirectsTheKillOnlyWithinItsOwnersRights) {
  const uid_t user = testbed::kUserUid, other = testbed::kOtherUid;
  const std::string refused = "Failed call to kill() function. Operation not permitted";
  struct Case {
    const char *label;
    uid_t file_owner, target, caller;
    bool link;     // a symlink at the path to a root file naming the target
    bool no_proc;  // the stop runs where /proc is not mounted
    int result;
    std::string message;             // "": none
    int effective = -1, saved = -1;  // the target's other user IDs; -1: target
    int caller_effective = -1;       // -1: caller
    const char *status = nullptr;    // the target's status in a /proc of its own
  } cases[] = {
      {"service user's file, root's process", user, 0, 0, false, false, QVD_ERR_UNEXPECTED,
       refused},
      {"service user's file, another user's process", user, other, 0, false, false,
       QVD_ERR_UNEXPECTED, refused},
      {"service user's file, a process of that user", user, user, 0, false, false, QVD_OK, ""},
      // The kernel's rule: the target's real or saved user ID, not its
      // effective one.
      {"service user's file, root's process acting as that user", user, 0, 0, false, false,
       QVD_ERR_UNEXPECTED, refused, static_cast<int>(user), 0},
      {"service user's file, a process that can return to that user", user, other, 0, false, false,
       QVD_OK, "", static_cast<int>(other), static_cast<int>(user)},
      {"root's file, a service user's process", 0, user, 0, false, false, QVD_OK, ""},
      {"the service user stops its own daemon", user, user, user, false, false, QVD_OK, ""},
      {"a symlink to root's file naming root's process", 0, 0, 0, true, false, QVD_ERR_KILL,
       "Failed to kill daemon: Success"},
      {"no /proc: root refuses a service user's file", user, user, 0, false, true,
       QVD_ERR_UNEXPECTED, refused},
      {"no /proc: root's file is trusted", 0, user, 0, false, true, QVD_OK, ""},
      {"no /proc: the service user stops its own daemon", user, user, user, false, true, QVD_OK,
       ""},
      {"no /proc: a set-user-ID root stop run by the service user", user, user, user, false, true,
       QVD_ERR_UNEXPECTED, refused, -1, -1, 0},
      // A status that does not tell the user IDs counts as no /proc.
      {"an empty status", user, user, 0, false, false, QVD_ERR_UNEXPECTED, refused, -1, -1, -1, ""},
      {"a status without its Uid line", user, user, 0, false, false, QVD_ERR_UNEXPECTED, refused,
       -1, -1, -1, "Name:\tsleeper\nGid:\t4001\t4001\t4001\t4001\n"},
      {"a status with a short Uid line", user, user, 0, false, false, QVD_ERR_UNEXPECTED, refused,
       -1, -1, -1, "Name:\tsleeper\nUid:\t4001\t4001\n"},
  };
  testbed::make_dir("/var/run/owned", 0755, user, testbed::kGroupGid);
  const std::string path = pid_path("owned"), target_file = "/var/run/owned/elsewhere";
  // What the kernel, or the tool that runs the test, can do with a pidfd:
  // open one, and signal through it (memcheck opens one but answers ENOSYS
  // to a signal through it).
  const int own = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  const bool pidfds = own >= 0;
  const bool pidfd_signals = pidfds && syscall(SYS_pidfd_send_signal, own, 0, nullptr, 0) == 0;
  if (own >= 0) close(own);
  // The same with SIGTERM first: the checks come before any signal. With the
  // lock, the file of a live process of the caller's executable is no
  // daemon's; where /proc cannot tell its program, nothing is signalled.
  for (const int flags :
       std::initializer_list<int>{QVD_KILL, QVD_KILL | QVD_TERM_FIRST, QVD_KILL | QVD_HOLD_LOCK}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label + std::string(flags & QVD_TERM_FIRST ? ", SIGTERM first" : "") +
                   std::string(flags & QVD_HOLD_LOCK ? ", with the lock" : ""));
      // Under qemu-user /proc/PID/exe shows the emulator, and the emulator
      // answers /proc/self/exe even where a /proc of the test's own stands:
      // only the rows without any /proc judge the same there.
      if ((flags & QVD_HOLD_LOCK) && !(c.no_proc && c.status == nullptr) && testbed::emulated()) {
        continue;
      }
      testbed::Sleeper target(c.target, c.effective < 0 ? c.target : c.effective,
                              c.saved < 0 ? c.target : c.saved);
      unlink(path.c_str());
      const std::string line = std::to_string(target.pid) + "\n";
      if (c.link) {
        testbed::write_file(target_file, line);
        ASSERT_EQ(symlink(target_file.c_str(), path.c_str()), 0);
      } else {
        testbed::write_file(path, line);
        ASSERT_EQ(chown(path.c_str(), c.file_owner, testbed::kGroupGid), 0);
      }
      Report report;
      run(
          [&] {
            if ((c.no_proc || c.status != nullptr) && !testbed::hide_proc()) return Report{};
            if (c.status != nullptr && !fake_status(target.pid, c.status)) return Report{};
            const uid_t effective = c.caller_effective < 0 ? c.caller : c.caller_effective;
            if (c.caller != 0 && (setgid(testbed::kGroupGid) != 0 ||
                                  setresuid(c.caller, effective, effective) != 0)) {
              return Report{};
            }
            return stop_with_errno("owned", EUCLEAN, flags);
          },
          report);
      // A service user cannot read the program of a process that dropped to
      // it from root (no longer dumpable), which is one that cannot be told.
      // Where there is no pidfd (valgrind 3.19 has none), nothing is judged;
      // where no signal goes through one, its probe tells nothing, and the
      // process is one that cannot be told.
      const bool locked = (flags & QVD_HOLD_LOCK) && !c.link;
      const bool undecided =
          locked && (c.no_proc || c.status != nullptr || c.caller != 0 || !pidfd_signals);
      const bool no_pidfd = locked && !pidfds;
      // Told by /proc, the target runs the caller's very executable file
      // without the lock: no daemon, whoever owns it, and its file stale.
      const bool this_file = locked && !undecided && !no_pidfd;
      const int result = no_pidfd                 ? QVD_ERR_UNEXPECTED
                         : undecided || this_file ? QVD_ERR_KILL
                                                  : c.result;
      const std::string message =
          no_pidfd    ? "Failed call to pidfd_open(). " + std::string(strerror(ENOSYS))
          : undecided ? "Daemon may be running on PID " + std::to_string(target.pid) +
                            ": its PID file is not locked and its program cannot be told"
          : this_file ? "Failed to kill daemon: " + std::string(strerror(ESRCH))
                      : c.message;
      EXPECT_EQ(report.result, result);
      EXPECT_EQ(report.error, EUCLEAN);
      const std::vector<std::string> logged = log->texts();
      EXPECT_EQ(logged,
                message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message});
      if (result == QVD_OK) {
        EXPECT_TRUE(testbed::wait_gone(target.pid));
        EXPECT_FALSE(testbed::path_exists(path));
      } else {
        EXPECT_EQ(testbed::proc_stat(target.pid).state, 'S') << "unharmed";
        EXPECT_EQ(testbed::path_exists(path), !this_file);
      }
      unlink(target_file.c_str());
    }
  }
}

// A daemon that goes between the reader's probe and the owner check, where
// /proc cannot tell its owner: gone, as when it goes before the SIGKILL, not
// a refusal. The interposer makes the two kill(2) calls after the reader's
// probe find it gone.
TEST_F(Driver, ADaemonGoneBeforeTheOwnerCheckIsNoRefusal) {
  testbed::make_dir("/var/run/owned", 0755, testbed::kUserUid, testbed::kGroupGid);
  const std::string path = pid_path("owned");
  testbed::Sleeper target(testbed::kUserUid);
  testbed::write_file(path, std::to_string(target.pid) + "\n");
  ASSERT_EQ(chown(path.c_str(), testbed::kUserUid, testbed::kGroupGid), 0);
  Report report;
  run(
      [&] {
        if (!testbed::hide_proc()) return Report{};
        qvd_fault_arm("kill", 2, ESRCH, 2);
        return stop_with_errno("owned", EUCLEAN);
      },
      report);
  EXPECT_EQ(report.result, QVD_OK);
  EXPECT_EQ(report.error, EUCLEAN);
  EXPECT_EQ(log->texts(), std::vector<std::string>{});
  EXPECT_TRUE(testbed::path_exists(path));
}

// A PID file left naming the very process that calls: the start goes on,
// and the stop finds no daemon instead of killing its caller.
TEST_F(Driver, AFileNamingTheCallerNamesNoRunningDaemon) {
  testbed::make_dir("/var/run/self");
  const std::string path = pid_path("self");
  auto name_self = [&] { testbed::write_file(path, std::to_string(getpid()) + "\n"); };
  Report start;
  run(
      [&] {
        name_self();
        return start_with_errno("self", QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_NO_DETACH,
                                ENOKEY);
      },
      start);
  EXPECT_EQ(start.result, QVD_OK);
  EXPECT_EQ(start.error, ENOKEY);
  EXPECT_EQ(testbed::read_file(path), std::to_string(start.pid) + "\n");
  EXPECT_EQ(log->texts(), std::vector<std::string>{"Sucessfully started"});

  Report stop;
  EXPECT_EQ(run(
                [&] {
                  name_self();
                  return stop_with_errno("self", EILSEQ);
                },
                stop),
            0)
      << "the caller survives";
  EXPECT_EQ(stop.result, QVD_ERR_KILL);
  EXPECT_EQ(stop.error, EILSEQ);
  EXPECT_TRUE(testbed::path_exists(path));
  EXPECT_EQ(log->texts(), std::vector<std::string>{"Failed to kill daemon: Success"});
}

// Files that name no process to stop, with and without SIGTERM first:
// nothing signalled, the file left, today's warning.
TEST_F(Driver, AStopSignalsNothingForAFileThatNamesNoDaemon) {
  testbed::make_dir("/var/run/none");
  const std::string path = pid_path("none");
  struct Case {
    const char *label;
    std::function<std::string()> content;
    std::string warning;
  } cases[] = {
      {"PID 0", [] { return std::string("0\n"); }, "Success"},
      {"PID -1", [] { return std::string("-1\n"); }, "Success"},
      {"a negative PID", [] { return std::string("-7\n"); }, "Success"},
      {"the caller itself", [] { return std::to_string(getpid()) + "\n"; }, "Success"},
      {"no number", [] { return std::string("pid\n"); }, "Success"},
  };
  testbed::Sleeper bystander;
  for (const int flags : kStopFlags) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.label + std::string(flags & QVD_TERM_FIRST ? ", SIGTERM first" : ""));
      Report stop;
      EXPECT_EQ(run(
                    [&] {
                      testbed::write_file(path, c.content());
                      qvd_fault_watch("kill");
                      Report r = stop_with_errno("none", EILSEQ, flags);
                      r.extra = qvd_fault_calls("kill");
                      return r;
                    },
                    stop),
                0)
          << "the caller survives";
      EXPECT_EQ(stop.result, QVD_ERR_KILL);
      EXPECT_EQ(stop.error, EILSEQ);
      EXPECT_EQ(stop.extra, 0) << "no signal, no probe";
      EXPECT_TRUE(testbed::path_exists(path));
      EXPECT_EQ(testbed::proc_stat(bystander.pid).state, 'S') << "unharmed";
      EXPECT_EQ(log->texts(), std::vector<std::string>{"Failed to kill daemon: " + c.warning});
    }
  }
}

// What the daemon in the nested namespace saw, or the step that could not
// make the namespace (and its errno).
struct NestedStart {
  int result = 1;
  pid_t pid = 0;  // in its own namespace
  char failed_step[32] = {};
  int error = 0;
};

// Tells the test that the nested namespace could not be made.
int report_no_namespace(int fd, const char *step) {
  NestedStart start;
  snprintf(start.failed_step, sizeof start.failed_step, "%s", step);
  start.error = errno;
  testbed::write_value(fd, start);
  return 0;
}

// A PID in the file is a number in the PID namespace of the process that
// wrote it. A daemon started in a namespace nested inside the sandbox's (as
// in a container) writes its own number there, which outside names another
// process: here one of the test's sleepers. A stop run outside signals that
// process, and the owner check looks at it too, not at the daemon, which
// runs on either way.
TEST_F(Driver, APidFileNamesAProcessOnlyInTheWritersPidNamespace) {
  const std::string refused = "Failed call to kill() function. Operation not permitted";
  struct Case {
    const char *label;
    const char *user, *group;  // whom the daemon runs as
    uid_t sleeper;
    int result;
    bool killed;
    std::string message;  // "": none
  } cases[] = {
      {"root's file: the sleeper dies in the daemon's place", nullptr, nullptr, 0, QVD_OK, true,
       ""},
      {"the service user's file, root's sleeper: refused", "qvuser", "qvgroup", 0,
       QVD_ERR_UNEXPECTED, false, refused},
      {"the service user's file, that user's sleeper: it dies", "qvuser", "qvgroup",
       testbed::kUserUid, QVD_OK, true, ""},
  };
  testbed::make_dir("/var/run/nested", 0755, testbed::kUserUid, testbed::kGroupGid);
  const std::string path = pid_path("nested");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    testbed::Sleeper sleeper(c.sleeper);
    testbed::Pipe starts, questions, answers;
    const pid_t outside = testbed::fork_child([&] {
      starts.close_read();
      questions.close_write();
      answers.close_read();
      if (unshare(CLONE_NEWPID) != 0) return report_no_namespace(starts.write_fd, "unshare");
      const pid_t init = fork();
      if (init == 0) {
        // The daemon gets the sleeper's number, but in the nested namespace.
        if (!testbed::next_pid_after(sleeper.pid - 1)) {
          _exit(report_no_namespace(starts.write_fd, "ns_last_pid"));
        }
        const pid_t daemon = testbed::fork_child([&] {
          NestedStart start;
          start.result = qvd_daemon("nested", nullptr, c.user, c.group,
                                    QVD_NO_DETACH | QVD_CREATE_PID_FILE, nullptr);
          start.pid = getpid();
          testbed::write_value(starts.write_fd, start);
          // Alive for as long as it answers.
          char byte;
          while (read(questions.read_fd, &byte, 1) == 1)
            testbed::write_value(answers.write_fd, 'y');
          return 0;
        });
        _exit(testbed::exit_code_of(testbed::wait_for(daemon)));
      }
      return init > 0 ? testbed::exit_code_of(testbed::wait_for(init)) : 3;
    });
    starts.close_write();
    questions.close_read();
    answers.close_write();
    const NestedStart start = testbed::read_value<NestedStart>(starts.read_fd);
    if (start.failed_step[0] != '\0') {
      testbed::wait_for(outside);
      GTEST_SKIP() << "no nested PID namespace here: " << start.failed_step << ": "
                   << strerror(start.error);
    }
    ASSERT_EQ(start.result, QVD_OK);
    ASSERT_EQ(start.pid, sleeper.pid) << "the daemon's own number is the sleeper's outside";
    ASSERT_EQ(testbed::read_file(path), std::to_string(sleeper.pid) + "\n");

    Report stop;
    EXPECT_EQ(run([&] { return stop_with_errno("nested", ENOMSG); }, stop), 0);
    EXPECT_EQ(stop.result, c.result);
    EXPECT_EQ(stop.error, ENOMSG);
    if (c.killed) {
      EXPECT_TRUE(testbed::wait_gone(sleeper.pid));
      EXPECT_FALSE(testbed::path_exists(path)) << "removed as the stopped daemon's";
    } else {
      EXPECT_EQ(testbed::proc_stat(sleeper.pid).state, 'S') << "unharmed";
      EXPECT_TRUE(testbed::path_exists(path));
    }
    testbed::write_value(questions.write_fd, 'x');
    EXPECT_EQ(testbed::read_value<char>(answers.read_fd), 'y') << "the daemon runs on";
    std::vector<std::string> expected{"Sucessfully started"};
    if (!c.message.empty()) expected.push_back(c.message);
    EXPECT_EQ(log->texts(), expected);

    questions.close_write();
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(outside)), 0);
    unlink(path.c_str());
  }
}

TEST_F(Driver, StopWithoutAPidFile) {
  // With QVD_NO_SYSLOG and a lone user as well: the stop path ignores both.
  for (int extra : std::initializer_list<int>{0, QVD_NO_SYSLOG}) {
    Report report;
    run(
        [&] {
          errno = ETXTBSY;
          const char *text = nullptr;
          int result = qvd_daemon("absent", nullptr, "qvuser", nullptr, QVD_KILL | extra, &text);
          Report r = report_now(result, text);
          qvd_set_uid_gid("nosuchuser", "x");  // logged: no_syslog stayed 0
          return r;
        },
        report);
    EXPECT_EQ(report.result, QVD_ERR_KILL);
    EXPECT_STREQ(report.text, "Failed to kill running daemon: no daemon is running.");
    EXPECT_EQ(report.error, ETXTBSY);
    auto warning = log->next();
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->priority, 12);
    EXPECT_EQ(warning->text, "Failed to kill daemon: Success");
    auto later = log->next();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->text, "Couldn't get uid for user \"nosuchuser\".");
  }
}

TEST_F(Driver, StopOfAProcessItMayNotSignal) {
  testbed::Sleeper root_owned;
  write_pid_file("foreign", std::to_string(root_owned.pid) + "\n");
  Report report;
  run(
      [&] {
        if (setuid(testbed::kUserUid) != 0) return Report{};
        return stop_with_errno("foreign", 0);
      },
      report);
  EXPECT_EQ(report.result, QVD_ERR_KILL);
  EXPECT_EQ(report.error, 0);
  EXPECT_EQ(log->texts(),
            std::vector<std::string>{"Failed to kill daemon: Operation not permitted"});
  EXPECT_TRUE(testbed::process_exists(root_owned.pid));
  EXPECT_TRUE(testbed::path_exists(pid_path("foreign")));
}

StopCalls Driver::counted_stop(const std::string &name, int flags,
                               const std::function<void()> &before,
                               const std::function<void()> &after) {
  StopCalls calls;
  testbed::Pipe counts;
  run(
      [&] {
        qvd_fault_watch("kill");
        qvd_fault_watch("nanosleep");
        qvd_fault_sleeps_record();
        before();  // may arm kill or nanosleep in place of the watch
        Report r = stop_with_errno(name, EBADMSG, flags);
        after();
        testbed::write_value(counts.write_fd, qvd_fault_calls("kill"));
        testbed::write_value(counts.write_fd, qvd_fault_calls("nanosleep"));
        std::array<char, 512> requests{};
        snprintf(requests.data(), requests.size(), "%s", qvd_fault_sleeps());
        testbed::write_value(counts.write_fd, requests);
        return r;
      },
      calls.report);
  calls.kills = testbed::read_value<int>(counts.read_fd);
  calls.sleeps = testbed::read_value<int>(counts.read_fd);
  calls.requests = testbed::read_value<std::array<char, 512>>(counts.read_fd).data();
  return calls;
}

StopCalls Driver::stop_unreaped_child(const std::string &name, const std::function<void()> &during,
                                      const std::function<void()> &after, int flags) {
  testbed::make_dir("/var/run/" + name);
  return counted_stop(
      name, flags,
      [&] {
        pid_t unreaped = fork();
        if (unreaped == 0) {
          for (;;) pause();
        }
        testbed::write_file(pid_path(name), std::to_string(unreaped) + "\n");
        during();
      },
      after);
}

// The stop gives up after 1000 probes, each followed by a sleep of exactly
// 1 ms, and leaves the file in place: a second in all, told by what it asked
// of nanosleep(2) rather than by a clock on a loaded machine.
TEST_F(Driver, StopGivesUpOnAProcessThatStaysVisible) {
  StopCalls calls = stop_unreaped_child("undying");
  EXPECT_EQ(calls.report.result, QVD_ERR_KILL);
  EXPECT_EQ(calls.report.error, EBADMSG);
  EXPECT_EQ(calls.kills, 1 + 1 + 1000) << "the check's probe, SIGKILL, then 1000 probes";
  EXPECT_EQ(calls.sleeps, 1000);
  EXPECT_EQ(calls.requests, "0.001000000*1000");
  EXPECT_TRUE(testbed::path_exists(pid_path("undying")));
  auto warning = log->next();
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->priority, 12);
  EXPECT_EQ(warning->text, "Failed to kill daemon: Success");
}

void count_tick(int) {}

// Signals that interrupt the sleeps neither shorten the wait nor add probes;
// the warning then shows the interruption.
TEST_F(Driver, InterruptedSleepsResumeTheirRemainingTime) {
  // The whole stop sleeps about a second; a pause that started over at each
  // tick would hardly ever end, and this fails the case instead.
  alarm(60);
  StopCalls calls = stop_unreaped_child(
      "ticking",
      [] {
        struct sigaction tick {};
        tick.sa_handler = count_tick;  // no SA_RESTART: the sleeps see EINTR
        sigaction(SIGALRM, &tick, nullptr);
        itimerval every{{0, 300}, {0, 300}};
        setitimer(ITIMER_REAL, &every, nullptr);
      },
      [] {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
      });
  EXPECT_EQ(calls.report.result, QVD_ERR_KILL);
  EXPECT_EQ(calls.report.error, EBADMSG);
  EXPECT_EQ(calls.kills, 1002);
  EXPECT_GT(calls.sleeps, 1000) << "some sleeps were interrupted and resumed";
  // Each cut-short sleep is asked again for just the time it had left.
  EXPECT_EQ(calls.requests, "0.001000000*1000 rest*" + std::to_string(calls.sleeps - 1000));
  auto warning = log->next();
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->priority, 12);
  EXPECT_EQ(warning->text, "Failed to kill daemon: Interrupted system call");
  alarm(0);
}

TEST_F(Driver, StopOfAProcessGoneBeforeTheSignal) {
  testbed::Sleeper target;
  write_pid_file("vanished", std::to_string(target.pid) + "\n");
  Report report;
  run(
      [&] {
        qvd_fault_arm("kill", 2, ESRCH, 1);  // the SIGKILL finds nobody
        return stop_with_errno("vanished", ENOSTR);
      },
      report);
  EXPECT_EQ(report.result, QVD_OK);
  EXPECT_EQ(report.error, ENOSTR);
  EXPECT_TRUE(testbed::path_exists(pid_path("vanished"))) << "the file stays on this way out";
  EXPECT_TRUE(log->texts().empty());
}

TEST_F(Driver, KillFailuresOtherThanNoSuchProcess) {
  // Call 2 is the SIGKILL, call 3 the first probe after it.
  for (int failing_call : {2, 3}) {
    SCOPED_TRACE(failing_call);
    testbed::Sleeper target;
    write_pid_file("refused", std::to_string(target.pid) + "\n");
    Report report;
    run(
        [&] {
          qvd_fault_arm("kill", failing_call, EPERM, 1);
          return stop_with_errno("refused", EREMCHG);
        },
        report);
    EXPECT_EQ(report.result, QVD_ERR_UNEXPECTED);
    EXPECT_STREQ(report.text,
                 "Unexpected error: Failed call to kill() function. Operation not permitted.");
    EXPECT_EQ(report.error, EREMCHG);
    EXPECT_TRUE(testbed::path_exists(pid_path("refused")));
    auto error = log->next();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->priority, 11);
    EXPECT_EQ(error->text, "Failed call to kill() function. Operation not permitted");
  }
}

TEST_F(Driver, StopAfterANameEndingInSlashReadsTheUnknownFile) {
  testbed::Sleeper target;
  testbed::write_file("/var/run/unknown.pid", std::to_string(target.pid) + "\n");
  Report report;
  run(
      [&] {
        qvd_daemon("first", nullptr, nullptr, nullptr, QVD_NO_DETACH, nullptr);
        int result = qvd_daemon("first/", nullptr, nullptr, nullptr, QVD_KILL, nullptr);
        return report_now(result, nullptr);
      },
      report);
  EXPECT_EQ(report.result, QVD_OK);
  EXPECT_TRUE(testbed::wait_gone(target.pid) || testbed::proc_stat(target.pid).state == 'Z');
  EXPECT_FALSE(testbed::path_exists("/var/run/unknown.pid"));
}

// ---- stops that send SIGTERM first ----------------------------------------

// What the test's own daemons do with SIGTERM.
enum class OnTerm {
  kExits,             // exit(3) with its own status: its exit handlers remove its file
  kExitsLeavingFile,  // the same, but it wrote its file itself, and it stays
  kIgnores,           // only SIGKILL ends it
  kEndedBefore,       // ended before the stop: the file names no process
};

constexpr int kOwnExitStatus = 23;
constexpr int kGraceProbes = 5000;  // about five seconds of 1 ms pauses

int exit_handler_fd = -1;
volatile sig_atomic_t term_received = 0;

void tell_exit_handler_ran() {
  (void)!write(exit_handler_fd, "x", 1);
}

void note_term(int) {
  term_received = 1;
}

// A daemon of the test's own, started by a parent of its own that waits for
// it at once, as init reaps a real daemon (kill(2) would still find an
// unreaped one), and tells how it ended. Its exit handler tells whether it
// ran.
struct TermDaemon {
  TermDaemon(const std::string &name, OnTerm behaviour) {
    testbed::make_dir("/var/run/" + name);
    testbed::Pipe born;
    parent = testbed::fork_child([&] {
      born.close_read();
      ended.close_read();
      handler.close_read();
      const pid_t daemon = testbed::fork_child([&] {
        ended.close_write();
        exit_handler_fd = handler.write_fd;
        atexit(tell_exit_handler_ran);
        struct sigaction action {};
        action.sa_handler = behaviour == OnTerm::kIgnores ? SIG_IGN : note_term;
        sigaction(SIGTERM, &action, nullptr);
        sigset_t term, waiting;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &waiting);
        if (behaviour == OnTerm::kExits) {
          if (qvd_daemon(name.c_str(), nullptr, nullptr, nullptr,
                         QVD_NO_DETACH | QVD_CREATE_PID_FILE, nullptr) != QVD_OK) {
            return 1;
          }
        } else {
          testbed::write_file(pid_path(name), std::to_string(getpid()) + "\n");
        }
        testbed::write_value(born.write_fd, getpid());
        born.close_write();
        if (behaviour == OnTerm::kEndedBefore) return 0;  // no exit handler either
        while (term_received == 0) sigsuspend(&waiting);
        exit(kOwnExitStatus);
      });
      born.close_write();
      handler.close_write();
      testbed::write_value(ended.write_fd, testbed::wait_for(daemon));
      return 0;
    });
    born.close_write();
    ended.close_write();
    handler.close_write();
    pid = testbed::read_value<pid_t>(born.read_fd);
  }
  ~TermDaemon() {
    if (!ended_told && pid > 0) kill(pid, SIGKILL);
    testbed::wait_for(parent);
  }
  TermDaemon(const TermDaemon &) = delete;
  TermDaemon &operator=(const TermDaemon &) = delete;

  // How it ended, as its parent saw it: waits for the end.
  int status() {
    ended_told = true;
    return testbed::read_value<int>(ended.read_fd);
  }
  // After the end: whether its exit handler ran.
  bool exit_handler_ran() {
    char byte;
    return read(handler.read_fd, &byte, 1) == 1;
  }

  testbed::Pipe ended, handler;
  pid_t parent = 0, pid = 0;
  bool ended_told = false;
};

// A table of daemons, stopped with and without QVD_TERM_FIRST. With it a
// daemon that ends on SIGTERM ends by itself, its exit handlers run, long
// before the grace is spent; one that ignores SIGTERM gets SIGKILL after the
// grace. How long is told by the probes and sleeps the stop made, never by
// a clock: the kill(2) calls are the reader's probe, the signals and one
// probe more than the pauses.
TEST_F(Driver, AStopThatSendsSigtermFirstLetsTheDaemonEndByItself) {
  const std::string sigkill_needed = "did not end on SIGTERM: killed it with SIGKILL";
  struct Case {
    const char *label;
    OnTerm daemon;
    int flags;
    int result;
    int end_signal;  // 0: its own exit status
    bool exit_handler;
    bool after_grace;     // SIGKILL came after all the grace's probes
    std::string warning;  // "": none
  } cases[] = {
      {"ends on SIGTERM", OnTerm::kExits, QVD_KILL | QVD_TERM_FIRST, QVD_OK, 0, true, false, ""},
      {"ends on SIGTERM, leaving its file", OnTerm::kExitsLeavingFile, QVD_KILL | QVD_TERM_FIRST,
       QVD_OK, 0, true, false, ""},
      {"ignores SIGTERM", OnTerm::kIgnores, QVD_KILL | QVD_TERM_FIRST, QVD_OK, SIGKILL, false, true,
       sigkill_needed},
      {"not running", OnTerm::kEndedBefore, QVD_KILL | QVD_TERM_FIRST, QVD_ERR_KILL, 0, false,
       false, "Failed to kill daemon: No such process"},
      {"without the flag: ends on SIGTERM", OnTerm::kExits, QVD_KILL, QVD_OK, SIGKILL, false, false,
       ""},
      {"without the flag: ends on SIGTERM, leaving its file", OnTerm::kExitsLeavingFile, QVD_KILL,
       QVD_OK, SIGKILL, false, false, ""},
      {"without the flag: ignores SIGTERM", OnTerm::kIgnores, QVD_KILL, QVD_OK, SIGKILL, false,
       false, ""},
      {"without the flag: not running", OnTerm::kEndedBefore, QVD_KILL, QVD_ERR_KILL, 0, false,
       false, "Failed to kill daemon: No such process"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "term";
    TermDaemon daemon(name, c.daemon);
    if (c.daemon == OnTerm::kEndedBefore) {
      EXPECT_EQ(daemon.status(), 0);
    }
    log->take();  // the daemon's own start
    StopCalls calls = counted_stop(name, c.flags, [&] {
      // The grace's pauses return at once, failing as an invalid request
      // would, so that the case costs no five seconds; they are still
      // counted, and the pauses after the SIGKILL are real.
      if (c.after_grace) qvd_fault_arm("nanosleep", 1, EINVAL, kGraceProbes);
    });
    EXPECT_EQ(calls.report.result, c.result);
    EXPECT_EQ(calls.report.error, EBADMSG);
    if (c.daemon != OnTerm::kEndedBefore) {
      const int status = daemon.status();
      if (c.end_signal != 0) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.end_signal) << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kOwnExitStatus) << status;
      }
    }
    EXPECT_EQ(daemon.exit_handler_ran(), c.exit_handler);
    EXPECT_EQ(testbed::path_exists(pid_path(name)), c.result != QVD_OK);

    if (c.result != QVD_OK) {
      EXPECT_EQ(calls.kills, 1) << "the reader's probe alone";
      EXPECT_EQ(calls.sleeps, 0);
    } else if (c.after_grace) {
      EXPECT_EQ(calls.kills, calls.sleeps + 4) << "probe, SIGTERM, SIGKILL, the last probe";
      EXPECT_GE(calls.sleeps, kGraceProbes);
      EXPECT_LE(calls.sleeps, kGraceProbes + 1000);
      EXPECT_EQ(calls.requests, "0.001000000*" + std::to_string(calls.sleeps));
    } else {
      EXPECT_EQ(calls.kills, calls.sleeps + 3) << "probe, one signal, the last probe";
      EXPECT_LT(calls.sleeps, kGraceProbes / 2) << "well before the grace";
    }
    const std::vector<testbed::LogRecord> logged = log->take();
    if (c.warning.empty()) {
      EXPECT_TRUE(logged.empty()) << logged.front().text;
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].priority, 12);
      const std::string expected =
          c.result == QVD_OK ? "Daemon on PID " + std::to_string(daemon.pid) + " " + c.warning
                             : c.warning;
      EXPECT_EQ(logged[0].text, expected);
    }
    unlink(pid_path(name).c_str());
  }
}

// A process that stays visible through the grace and after the SIGKILL: the
// grace is exactly 5000 probes and the wait after the SIGKILL 1000, told by
// the calls made while the sleeps cost nothing. A process that is gone when
// the SIGKILL comes (the interposer's ESRCH) ended in the grace's last
// pause: the stop succeeds without a warning, and the file goes. A SIGKILL
// refused otherwise fails as a refused first signal does.
TEST_F(Driver, AStopWithSigtermFirstProbesAFixedGraceBeforeTheSigkill) {
  const int sigkill_call = 1 + 1 + kGraceProbes + 1;  // the reader's probe, SIGTERM, the grace
  struct Case {
    const char *label;
    int sigkill_error;  // the interposer's, 0: none
    int result, kills, sleeps;
    std::vector<std::string> logged;
  } cases[] = {
      {"still there after the SIGKILL's wait",
       0,
       QVD_ERR_KILL,
       sigkill_call + 1000,
       kGraceProbes + 1000,
       {"Failed to kill daemon: Success"}},
      {"gone when the SIGKILL comes", ESRCH, QVD_OK, sigkill_call, kGraceProbes, {}},
      {"the SIGKILL refused",
       EPERM,
       QVD_ERR_UNEXPECTED,
       sigkill_call,
       kGraceProbes,
       {"Failed call to kill() function. Operation not permitted"}},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    StopCalls calls = stop_unreaped_child(
        "graceful",
        [&] {
          qvd_fault_clock_follows_sleeps(1);
          if (c.sigkill_error != 0) qvd_fault_arm("kill", sigkill_call, c.sigkill_error, 1);
        },
        [] {}, QVD_KILL | QVD_TERM_FIRST);
    EXPECT_EQ(calls.report.result, c.result);
    EXPECT_EQ(calls.report.error, EBADMSG);
    EXPECT_EQ(calls.kills, c.kills);
    EXPECT_EQ(calls.sleeps, c.sleeps);
    EXPECT_EQ(calls.requests, "0.001000000*" + std::to_string(c.sleeps));
    EXPECT_EQ(testbed::path_exists(pid_path("graceful")), c.result != QVD_OK);
    EXPECT_EQ(log->texts(), c.logged);
    unlink(pid_path("graceful").c_str());
  }
}

// What a stop inside a PID namespace of the test's own found, and whether
// that namespace's init got a SIGTERM.
struct InitStop {
  char failed_step[32] = {};
  int error = 0;
  int result = 1;
  int kills = 0;
  char text[160] = {};
  bool terminated = false;
};

int init_stop_failure(int fd, const char *step) {
  InitStop stop;
  snprintf(stop.failed_step, sizeof stop.failed_step, "%s", step);
  stop.error = errno;
  testbed::write_value(fd, stop);
  return 0;
}

int terminated_fd = -1;
void tell_terminated(int /*signal_number*/) {
  (void)!write(terminated_fd, "t", 1);
}

// A stop with flags, of a root's file naming 1, in a PID namespace of the
// test's own whose init runs the test's program (own_init) or sleep(1);
// the stop sees that namespace's /proc, as in a container. The machine's
// and the sandbox's init are never in reach.
InitStop stop_with_init(bool own_init, int flags) {
  testbed::write_file(pid_path("init"), "1\n");
  testbed::Pipe reports, terminated, ready;
  const pid_t outside = testbed::fork_child([&] {
    reports.close_read();
    terminated.close_read();
    if (unshare(CLONE_NEWPID) != 0) return init_stop_failure(reports.write_fd, "unshare");
    const pid_t init = fork();
    if (init == 0) {
      if (!own_init) {
        execl("/bin/sleep", "sleep", "1000", static_cast<char *>(nullptr));
        _exit(127);
      }
      terminated_fd = terminated.write_fd;
      signal(SIGTERM, tell_terminated);  // an init gets only the signals it handles
      (void)!write(ready.write_fd, "r", 1);
      for (;;) pause();
    }
    if (init < 0) return init_stop_failure(reports.write_fd, "fork");
    ready.close_write();
    // Until it runs its program: the test's own tells so, sleep(1) by its exe.
    char told = 0;
    if (own_init && read(ready.read_fd, &told, 1) != 1) {
      return init_stop_failure(reports.write_fd, "the init's word");
    }
    for (int tries = 0; !own_init && tries < 5000; ++tries) {
      char exe[PATH_MAX] = {};
      const std::string link = "/proc/" + std::to_string(init) + "/exe";
      if (readlink(link.c_str(), exe, sizeof exe - 1) > 0 && strstr(exe, "sleep") != nullptr) break;
      usleep(1000);
    }
    const pid_t stopper = fork();
    if (stopper == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        _exit(init_stop_failure(reports.write_fd, "mount /proc"));
      }
      InitStop stop;
      qvd_fault_clock_follows_sleeps(1);
      qvd_fault_watch("kill");
      const char *text = nullptr;
      stop.result = qvd_daemon("init", nullptr, nullptr, nullptr, flags, &text);
      stop.kills = qvd_fault_calls("kill");
      snprintf(stop.text, sizeof stop.text, "%s", text);
      testbed::write_value(reports.write_fd, stop);
      _exit(0);
    }
    const int stopped = stopper > 0 ? testbed::wait_for(stopper) : -1;
    kill(init, SIGKILL);  // from outside its namespace, where an init is killed
    testbed::wait_for(init);
    return testbed::exit_code_of(stopped);
  });
  reports.close_write();
  terminated.close_write();
  ready.close_write();
  InitStop stop = testbed::read_value<InitStop>(reports.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(outside)), 0);
  char byte = 0;
  stop.terminated = read(terminated.read_fd, &byte, 1) == 1;
  unlink(pid_path("init").c_str());
  return stop;
}

// A file naming PID 1: the stop that sends SIGTERM first signals it only
// where PID 1 runs the caller's own program, the daemon of a container;
// any other init is refused before any signal (BusyBox init reboots on
// SIGTERM). SIGKILL alone, which no init gets from inside its namespace,
// goes as before.
TEST_F(Driver, PidOneGetsASigtermOnlyWhenItRunsTheCallersProgram) {
  testbed::make_dir("/var/run/init");
  const std::string refusal =
      "Refused to send signal 15 to PID 1: it runs another program than this one";
  struct Case {
    const char *label;
    bool own_init;
    int flags;
    int result;
    bool signalled;
    const char *text;
    std::vector<std::string> logged;
  } cases[] = {
      {"another program, SIGTERM first: refused",
       false,
       QVD_KILL | QVD_TERM_FIRST,
       QVD_ERR_UNEXPECTED,
       false,
       "Unexpected error: PID 1 runs another program than this one, and gets no signal 15.",
       {refusal}},
      {"another program, SIGKILL alone: as before",
       false,
       QVD_KILL,
       QVD_ERR_KILL,
       true,
       "Failed to kill running daemon: the daemon on PID 1 was still there after the wait.",
       {"Failed to kill daemon: Success"}},
      {"the caller's program, SIGTERM first: signalled",
       true,
       QVD_KILL | QVD_TERM_FIRST,
       QVD_ERR_KILL,
       true,
       "Failed to kill running daemon: the daemon on PID 1 was still there after the wait.",
       {"Failed to kill daemon: Success"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.own_init && testbed::emulated()) continue;  // /proc/1/exe shows the emulator there
    const InitStop stop = stop_with_init(c.own_init, c.flags);
    ASSERT_STREQ(stop.failed_step, "") << strerror(stop.error);
    EXPECT_EQ(stop.result, c.result);
    EXPECT_EQ(stop.kills > 0, c.signalled);
    EXPECT_STREQ(stop.text, c.text);
    EXPECT_EQ(stop.terminated, c.own_init) << "the init's SIGTERM";
    EXPECT_EQ(log->texts(), c.logged);
  }
}

// After a SIGTERM the daemon may have removed its own file: a file that is
// not there is no failure then, any other failure to open it still is.
// After a SIGKILL every failure is logged, as it always was. The
// interposer fails the stop's second open, the removal's.
TEST_F(Driver, AFileGoneBeforeTheRemovalIsNoFailureOnlyAfterSigterm) {
  const std::string removal = "Failed to remove PID-file " + pid_path("removal") + ". ";
  struct Case {
    const char *label;
    int flags, error;
    std::vector<std::string> logged;
  } cases[] = {
      {"SIGTERM first, no file", QVD_KILL | QVD_TERM_FIRST, ENOENT, {}},
      {"SIGTERM first, no access",
       QVD_KILL | QVD_TERM_FIRST,
       EACCES,
       {removal + "Permission denied"}},
      {"SIGKILL, no file", QVD_KILL, ENOENT, {removal + "No such file or directory"}},
  };
  testbed::make_dir("/var/run/removal");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    testbed::Sleeper target;
    testbed::write_file(pid_path("removal"), std::to_string(target.pid) + "\n");
    StopCalls calls =
        counted_stop("removal", c.flags, [&] { qvd_fault_arm("open", 2, c.error, 1); });
    EXPECT_EQ(calls.report.result, QVD_OK);
    EXPECT_EQ(calls.report.error, EBADMSG);
    EXPECT_TRUE(testbed::wait_gone(target.pid));
    EXPECT_EQ(log->texts(), c.logged);
    unlink(pid_path("removal").c_str());
  }
}

}  // namespace
