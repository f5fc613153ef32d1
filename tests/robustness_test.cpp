// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Every operation abused: the descriptor table it leaves on each path,
// failures included, and PID files and names that no well-behaved caller
// would offer. Each call runs in a process of its own, bounded in time.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>

#include "fault.h"
#include "qv_daemon.h"
#include "testbed.h"

namespace {

constexpr int kStartFlags = QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE;
constexpr unsigned kHangSeconds = 30;  // far beyond the one second a stop may wait

std::string pid_path(const std::string &name) {
  return "/var/run/" + name + "/" + name + ".pid";
}

// Every descriptor number, with the target of each beyond 0-2, which a
// detach points at /dev/null.
std::string descriptor_table() {
  std::string table;
  for (int fd : testbed::open_fds()) {
    table += std::to_string(fd);
    if (fd > 2) table += "->" + testbed::fd_target(getpid(), fd);
    table += " ";
  }
  return table;
}

// One call whose descriptor table is checked.
struct Operation {
  const char *what;
  std::function<void()> files;  // in the test, before the call's process
  std::function<void()> setup;  // in that process, before the table is read
  std::function<int()> call;
  int expected;
};

// What one call left in the process that returned from it.
struct Outcome {
  int result = 1;
  int error = 0;
  pid_t pid = 0;
  char before[2048] = {};
  char after[2048] = {};
};

int start(const char *name, int flags, const char *user = nullptr, const char *group = nullptr) {
  const mode_t mask = 022;
  return qvd_daemon(name, &mask, user, group, flags, nullptr);
}

int stop(const char *name) {
  return qvd_daemon(name, nullptr, nullptr, nullptr, QVD_KILL, nullptr);
}

class Robustness : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    log.emplace();
  }

  // Runs call in a fresh child: setup first, then the descriptor table is
  // read, then call (which arms its faults itself), then the table again in
  // whichever process returned (the daemon, after a detach). With orphan,
  // the child is made a child of init, so that a stop can kill it and see it
  // go; it lives until release(). A hang ends the child with SIGALRM, which
  // fails the test.
  Outcome run(const std::function<void()> &setup, const std::function<int()> &call,
              bool orphan = false) {
    testbed::Pipe reports;
    auto keep = std::make_unique<testbed::Pipe>();
    auto body = [&] {
      reports.close_read();
      keep->close_write();
      alarm(kHangSeconds);
      // syslog(3) opens its connection at the first message and keeps it:
      // opened here, it is part of the table before the call.
      openlog("robustness", LOG_NDELAY, LOG_USER);
      if (setup) setup();
      Outcome outcome;
      snprintf(outcome.before, sizeof outcome.before, "%s", descriptor_table().c_str());
      outcome.result = call();
      outcome.error = errno;
      outcome.pid = getpid();
      qvd_fault_clear();
      snprintf(outcome.after, sizeof outcome.after, "%s", descriptor_table().c_str());
      testbed::write_value(reports.write_fd, outcome);
      char byte;
      return read(keep->read_fd, &byte, 1) == 0 ? 0 : 1;
    };
    pid_t caller = testbed::fork_child([&] {
      if (!orphan) return body();
      return fork() == 0 ? body() : 0;
    });
    reports.close_write();
    keep->close_read();
    Outcome outcome = testbed::read_value<Outcome>(reports.read_fd);
    kept[outcome.pid] = std::move(keep);
    if (!orphan) release(outcome.pid);
    EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(caller)), 0) << "the caller's exit";
    return outcome;
  }

  // Lets a process that returned from a call end, and waits for it.
  void release(pid_t pid) {
    kept.erase(pid);
    EXPECT_TRUE(testbed::wait_gone(pid));
  }

  void check_tables(const std::vector<Operation> &operations) {
    for (const Operation &operation : operations) {
      SCOPED_TRACE(operation.what);
      if (operation.files) operation.files();
      Outcome outcome = run(operation.setup, operation.call);
      EXPECT_EQ(outcome.result, operation.expected);
      EXPECT_STREQ(outcome.after, outcome.before);
      log->take();
    }
  }

  std::optional<testbed::SyslogCapture> log;
  std::map<pid_t, std::unique_ptr<testbed::Pipe>> kept;
};

// ---- descriptors -----------------------------------------------------------

void make_run_dir(const std::string &name, uid_t owner = 0) {
  testbed::make_dir("/var/run/" + name, 0755, owner, owner == 0 ? 0 : testbed::kGroupGid);
}

void write_pid_file(const std::string &name, const std::string &content) {
  make_run_dir(name);
  testbed::write_file(pid_path(name), content);
}

// For the child processes, where no assertion reaches the test: a failed
// step ends the child before it reports, which the test sees.
void require(bool ok) {
  if (!ok) _exit(101);
}

void become_other_user() {
  require(setgid(testbed::kOtherUid) == 0 && setuid(testbed::kOtherUid) == 0);
}

// A fork that RLIMIT_NPROC refuses: only a process that is not root is held
// to the limit.
void limit_processes_as_other_user() {
  rlimit none{0, 0};
  require(setrlimit(RLIMIT_NPROC, &none) == 0);
  become_other_user();
}

// A write that the file refuses for real: the size limit of 0 makes write(2)
// fail with EFBIG once SIGXFSZ is ignored.
void refuse_file_growth() {
  signal(SIGXFSZ, SIG_IGN);
  rlimit none{0, 0};
  require(setrlimit(RLIMIT_FSIZE, &none) == 0);
}

TEST_F(Robustness, StartPathsLeaveTheDescriptorTableAsItWas) {
  testbed::Sleeper running;
  const std::string live = std::to_string(running.pid) + "\n";
  auto dir = [](const char *name) { return [name] { make_run_dir(name); }; };
  auto fail_next = [](const char *function, int error) { qvd_fault_arm(function, 1, error, 1); };
  std::vector<Operation> operations = {
      {"in the foreground", dir("fg"), nullptr,
       [] { return start("fg", kStartFlags | QVD_NO_DETACH); }, QVD_OK},
      {"detached", dir("bg"), nullptr, [] { return start("bg", kStartFlags); }, QVD_OK},
      {"detached, keeping 0-2", dir("keep"), nullptr,
       [] { return start("keep", kStartFlags | QVD_NO_CLOSE | QVD_NO_CHDIR); }, QVD_OK},
      {"detached as another user", [] { make_run_dir("other", testbed::kUserUid); }, nullptr,
       [] { return start("other", kStartFlags, "qvuser", "qvgroup"); }, QVD_OK},
      {"user without group", nullptr, nullptr,
       [] { return start("pair", kStartFlags, "qvuser", nullptr); }, QVD_ERR_USER_GROUP_PAIR},
      {"no name", nullptr, nullptr, [] { return start("/", kStartFlags); }, QVD_ERR_PID_FILE_NAME},
      {"already running", [&] { write_pid_file("busy", live); }, nullptr,
       [] { return start("busy", kStartFlags); }, QVD_ERR_ALREADY_RUNNING},
      // The check is made again under the writer's lock, and finds it.
      {"the PID file's read fails at fdopen", [&] { write_pid_file("readfd", live); }, nullptr,
       [&] {
         fail_next("fdopen", ENOMEM);
         return start("readfd", kStartFlags | QVD_NO_DETACH);
       },
       QVD_ERR_ALREADY_RUNNING},
      {"the fork refused", dir("nproc"), limit_processes_as_other_user,
       [] { return start("nproc", kStartFlags); }, QVD_ERR_FORK},
      {"sigprocmask fails before the fork", dir("mask"), nullptr,
       [&] {
         fail_next("sigprocmask", EINVAL);
         return start("mask", kStartFlags);
       },
       QVD_ERR_FORK},
      {"unknown user", dir("nouser"), nullptr,
       [] { return start("nouser", kStartFlags, "nosuchuser", "qvgroup"); }, QVD_ERR_GET_UID},
      {"unknown group", dir("nogroup"), nullptr,
       [] { return start("nogroup", kStartFlags, "qvuser", "nosuchgroup"); }, QVD_ERR_GET_GID},
      {"setgid fails", dir("setgid"), nullptr,
       [&] {
         fail_next("setgid", EPERM);
         return start("setgid", kStartFlags, "qvuser", "qvgroup");
       },
       QVD_ERR_SET_GID},
      {"initgroups fails", dir("initgroups"), nullptr,
       [&] {
         fail_next("initgroups", ENOMEM);
         return start("initgroups", kStartFlags, "qvuser", "qvgroup");
       },
       QVD_ERR_INITGROUPS},
      {"setuid fails", dir("setuid"), nullptr,
       [&] {
         fail_next("setuid", EAGAIN);
         return start("setuid", kStartFlags, "qvuser", "qvgroup");
       },
       QVD_ERR_SET_UID},
      {"a file where the PID file's directory should be",
       [] { testbed::write_file("/var/run/nodir", ""); }, nullptr,
       [] { return start("nodir", kStartFlags); }, QVD_ERR_PID_FILE_CREATE},
      {"the PID file's missing directory made, for another user", nullptr, nullptr,
       [] { return start("madedir", kStartFlags, "qvuser", "qvgroup"); }, QVD_OK},
      {"a symlink at the PID file",
       [] {
         make_run_dir("link");
         ASSERT_EQ(symlink("/run/tmp/target", pid_path("link").c_str()), 0);
       },
       nullptr, [] { return start("link", kStartFlags); }, QVD_ERR_PID_FILE_CREATE},
      {"fdopen of the new file fails", dir("createfd"), nullptr,
       [&] {
         fail_next("fdopen", EMFILE);
         return start("createfd", kStartFlags);
       },
       QVD_ERR_PID_FILE_CREATE},
      {"the write refused", dir("full"), refuse_file_growth,
       [] { return start("full", kStartFlags); }, QVD_ERR_PID_FILE_WRITE},
      {"fclose fails", dir("fclose"), nullptr,
       [&] {
         fail_next("fclose", EIO);
         return start("fclose", kStartFlags);
       },
       QVD_ERR_PID_FILE_CLOSE},
      {"every flock fails", dir("flock"), nullptr,
       [] {
         qvd_fault_arm("flock", 1, ENOLCK, 0);
         return start("flock", kStartFlags);
       },
       QVD_OK},
  };
  check_tables(operations);
}

TEST_F(Robustness, StopPathsLeaveTheDescriptorTableAsItWas) {
  testbed::Sleeper killed, refused, probed, read_closed, locked;
  pid_t gone = testbed::fork_child([] { return 0; });
  testbed::wait_for(gone);
  auto file_naming = [](const char *name, pid_t pid) {
    return [name, pid] { write_pid_file(name, std::to_string(pid) + "\n"); };
  };
  auto fail_nth = [](const char *function, int nth, int error) {
    qvd_fault_arm(function, nth, error, 1);
  };
  pid_t unreaped = 0;
  std::vector<Operation> operations = {
      {"a live daemon", file_naming("live", killed.pid), nullptr, [] { return stop("live"); },
       QVD_OK},
      {"no PID file", nullptr, nullptr, [] { return stop("none"); }, QVD_ERR_KILL},
      {"a process that is gone", file_naming("gone", gone), nullptr, [] { return stop("gone"); },
       QVD_ERR_KILL},
      {"a directory at the PID file", [] { testbed::make_dir(pid_path("dir")); }, nullptr,
       [] { return stop("dir"); }, QVD_ERR_KILL},
      {"SIGKILL refused", file_naming("refused", refused.pid), nullptr,
       [&] {
         fail_nth("kill", 2, EPERM);
         return stop("refused");
       },
       QVD_ERR_UNEXPECTED},
      {"a probe fails", file_naming("probe", probed.pid), nullptr,
       [&] {
         fail_nth("kill", 3, EPERM);
         return stop("probe");
       },
       QVD_ERR_UNEXPECTED},
      {"fdopen of the PID file fails", file_naming("readfd", refused.pid), nullptr,
       [&] {
         fail_nth("fdopen", 1, ENOMEM);
         return stop("readfd");
       },
       QVD_ERR_KILL},
      {"fclose of the PID file fails", file_naming("readclose", read_closed.pid), nullptr,
       [&] {
         fail_nth("fclose", 1, EIO);
         return stop("readclose");
       },
       QVD_OK},
      {"every flock fails", file_naming("locked", locked.pid), nullptr,
       [] {
         qvd_fault_arm("flock", 1, ENOLCK, 0);
         return stop("locked");
       },
       QVD_OK},
      // The caller's own unreaped child stays visible: 1000 probes, then -984.
      {"a process that never goes", [] { make_run_dir("undying"); },
       [&] {
         unreaped = fork();
         if (unreaped == 0) {
           for (;;) pause();
         }
         testbed::write_file(pid_path("undying"), std::to_string(unreaped) + "\n");
       },
       [&] {
         int result = stop("undying");
         int error = errno;
         kill(unreaped, SIGKILL);
         waitpid(unreaped, nullptr, 0);
         errno = error;
         return result;
       },
       QVD_ERR_KILL},
  };
  check_tables(operations);
}

TEST_F(Robustness, TheOtherExportsLeaveTheDescriptorTableAsItWas) {
  testbed::Pty terminal;
  auto quiet_stderr = [] {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  };
  auto without_terminal = [=] {
    setsid();
    quiet_stderr();
  };
  const std::string slave = terminal.slave_path;
  auto with_terminal = [=] {
    testbed::take_controlling_terminal(slave);
    quiet_stderr();
  };
  auto report_written = [] { return dbg_daemon_status() > 0 ? 0 : -1; };
  auto name_only = [](const char *name) {
    return [name] { qvd_daemon(name, nullptr, nullptr, nullptr, QVD_NO_DETACH, nullptr); };
  };
  std::vector<Operation> operations = {
      {"qvd_create_pid_file without a name", nullptr, nullptr, qvd_create_pid_file,
       QVD_ERR_PID_FILE_NAME},
      {"qvd_create_pid_file", [] { make_run_dir("alone"); }, name_only("alone"),
       qvd_create_pid_file, QVD_OK},
      {"qvd_create_pid_file without its directory", nullptr, name_only("nodir"),
       qvd_create_pid_file, QVD_ERR_PID_FILE_CREATE},
      {"qvd_create_pid_file with fdopen failing", [] { make_run_dir("fdopen"); },
       name_only("fdopen"),
       [] {
         qvd_fault_arm("fdopen", 1, ENOMEM, 1);
         return qvd_create_pid_file();
       },
       QVD_ERR_PID_FILE_CREATE},
      {"qvd_set_uid_gid", nullptr, nullptr, [] { return qvd_set_uid_gid("qvuser", "qvgroup"); },
       QVD_OK},
      {"qvd_set_uid_gid, unknown user", nullptr, nullptr,
       [] { return qvd_set_uid_gid("nosuchuser", "qvgroup"); }, QVD_ERR_GET_UID},
      {"qvd_set_uid_gid, initgroups fails", nullptr, nullptr,
       [] {
         qvd_fault_arm("initgroups", 1, ENOMEM, 1);
         return qvd_set_uid_gid("qvuser", "qvgroup");
       },
       QVD_ERR_INITGROUPS},
      {"dbg_daemon_status without a terminal", nullptr, without_terminal, report_written, 0},
      {"dbg_daemon_status with a terminal", nullptr, with_terminal, report_written, 0},
      {"dbg_daemon_status, close fails", nullptr, with_terminal,
       [=] {
         qvd_fault_arm("close", 1, EIO, 1);
         return report_written();
       },
       0},
  };
  check_tables(operations);
}

// ---- hostile PID files ------------------------------------------------------

enum class Kind { kFile, kDirectory, kForeignPrivate, kFifo };

struct HostileFile {
  const char *what;
  Kind kind;
  std::function<std::string(pid_t live)> content;
  bool running;         // counted as running: the start refuses, the stop kills
  const char *warning;  // otherwise, the stop's "Failed to kill daemon: %s"
  int start_result;     // a start in the foreground with the check and the file
  int start_error;      // its errno, 0 for the entry value
};

std::string pid_text(pid_t pid) {
  return std::to_string(pid);
}

const char *kSuccess = "Success";
const char *kNoSuchProcess = "No such process";

TEST_F(Robustness, HostilePidFilesGiveDefinedResults) {
  const std::vector<HostileFile> files = {
      {"1 MiB of blanks, then a live PID", Kind::kFile,
       [](pid_t live) { return std::string(1 << 20, ' ') + pid_text(live) + "\n"; }, true, nullptr,
       QVD_ERR_ALREADY_RUNNING, 0},
      {"a live PID, then 1 MiB of text", Kind::kFile,
       [](pid_t live) { return pid_text(live) + std::string(1 << 20, 'x'); }, true, nullptr,
       QVD_ERR_ALREADY_RUNNING, 0},
      // Numbers beyond int are no PID at all, whatever int's width: never
      // cut down to the PID of some other process.
      {"100000 digits", Kind::kFile, [](pid_t) { return std::string(100000, '9'); }, false,
       kSuccess, QVD_OK, 0},
      {"2^32 plus a live PID", Kind::kFile,
       [](pid_t live) { return std::to_string((1LL << 32) + live) + "\n"; }, false, kSuccess,
       QVD_OK, 0},
      {"INT_MAX + 1", Kind::kFile, [](pid_t) { return std::string("2147483648\n"); }, false,
       kSuccess, QVD_OK, 0},
      {"INT_MAX", Kind::kFile, [](pid_t) { return std::string("2147483647\n"); }, false,
       kNoSuchProcess, QVD_OK, 0},
      // Nobody writes to it: read as empty, and the start writes its PID into it.
      {"a FIFO", Kind::kFifo, nullptr, false, kSuccess, QVD_OK, 0},
      {"NUL bytes, then a live PID", Kind::kFile,
       [](pid_t live) { return std::string(3, '\0') + pid_text(live) + "\n"; }, false, kSuccess,
       QVD_OK, 0},
      {"a live PID, then NUL and binary bytes", Kind::kFile,
       [](pid_t live) { return pid_text(live) + std::string("\0\xff\x01\x80", 4); }, true, nullptr,
       QVD_ERR_ALREADY_RUNNING, 0},
      {"binary bytes 0x80 to 0xff", Kind::kFile,
       [](pid_t) {
         std::string bytes;
         for (int byte = 0x80; byte <= 0xff; ++byte) bytes += static_cast<char>(byte);
         return bytes;
       },
       false, kSuccess, QVD_OK, 0},
      {"a directory", Kind::kDirectory, nullptr, false, "Is a directory", QVD_ERR_PID_FILE_CREATE,
       EISDIR},
      {"another user's file of mode 0600, for a caller that is not root", Kind::kForeignPrivate,
       [](pid_t live) { return pid_text(live) + "\n"; }, false, kSuccess, QVD_ERR_PID_FILE_CREATE,
       EACCES},
  };
  int number = 0;
  for (const HostileFile &file : files) {
    SCOPED_TRACE(file.what);
    const std::string name = "hostile" + std::to_string(++number);
    const std::string path = pid_path(name);
    testbed::Sleeper live;
    const bool foreign = file.kind == Kind::kForeignPrivate;
    make_run_dir(name, foreign ? testbed::kUserUid : 0);
    auto lay_out = [&] {
      if (file.kind == Kind::kDirectory) {
        testbed::make_dir(path);
        return;
      }
      if (file.kind == Kind::kFifo) {
        unlink(path.c_str());  // the start wrote its PID into the last one
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno);
        return;
      }
      testbed::write_file(path, file.content(live.pid), foreign ? 0600 : 0644);
      if (foreign) {
        ASSERT_EQ(chown(path.c_str(), testbed::kUserUid, testbed::kGroupGid), 0);
      }
    };
    auto as_caller = [&] {
      if (foreign) become_other_user();
    };

    lay_out();
    Outcome started = run(as_caller, [&] {
      errno = 0;
      return start(name.c_str(), kStartFlags | QVD_NO_DETACH);
    });
    EXPECT_EQ(started.result, file.start_result);
    EXPECT_EQ(started.error, file.start_error);
    log->take();

    if (file.kind == Kind::kFile || file.kind == Kind::kFifo) lay_out();
    Outcome stopped = run(as_caller, [&] { return stop(name.c_str()); });
    std::vector<std::string> logged = log->texts();
    if (file.running) {
      EXPECT_EQ(stopped.result, QVD_OK);
      EXPECT_TRUE(testbed::wait_gone(live.pid, 0)) << "the PID named was killed";
      EXPECT_FALSE(testbed::path_exists(path));
      EXPECT_TRUE(logged.empty());
    } else {
      EXPECT_EQ(stopped.result, QVD_ERR_KILL);
      EXPECT_TRUE(testbed::process_exists(live.pid)) << "nothing was killed";
      EXPECT_EQ(logged,
                std::vector<std::string>{std::string("Failed to kill daemon: ") + file.warning});
    }
  }
}

// ---- hostile names ----------------------------------------------------------

struct HostileName {
  const char *what;
  std::string name;
  int start_result;
  int start_error;
  std::string created;  // the file the start writes, or the path its failure names
  int stop_result;      // a stop from another process afterwards
};

TEST_F(Robustness, HostileNamesGiveDefinedResults) {
  const std::string long_name(600, 'n');
  // The path's buffer holds 1023 characters; the cut path then fails on the
  // component of 600 characters, which no file system takes.
  const std::string cut = ("/var/run/" + long_name + "/" + long_name + ".pid").substr(0, 1023);
  const std::vector<HostileName> names = {
      {"600 characters", long_name, QVD_ERR_PID_FILE_CREATE, ENAMETOOLONG, cut, QVD_ERR_KILL},
      {"only \"/\"", "/", QVD_ERR_PID_FILE_NAME, 0, "", QVD_ERR_KILL},
      {"only slashes", "///", QVD_ERR_PID_FILE_NAME, 0, "", QVD_ERR_KILL},
      // They would give /var/run/./..pid and /var/run/../...pid, outside the
      // daemon's own directory: no name, like an empty one.
      {"\".\"", ".", QVD_ERR_PID_FILE_NAME, 0, "", QVD_ERR_KILL},
      {"\"..\"", "..", QVD_ERR_PID_FILE_NAME, 0, "", QVD_ERR_KILL},
      {"a path ending in \"/.\"", "/usr/sbin/.", QVD_ERR_PID_FILE_NAME, 0, "", QVD_ERR_KILL},
      {"a path ending in \"/..\"", "/x/..", QVD_ERR_PID_FILE_NAME, 0, "", QVD_ERR_KILL},
  };
  const auto run_before = testbed::dir_entries("/run"), var_before = testbed::dir_entries("/var");
  for (const HostileName &name : names) {
    SCOPED_TRACE(name.what);
    Outcome started = run(
        nullptr,
        [&] {
          errno = 0;
          return start(name.name.c_str(), kStartFlags | QVD_NO_DETACH);
        },
        true);
    EXPECT_EQ(started.result, name.start_result);
    EXPECT_EQ(started.error, name.start_error);
    std::vector<std::string> logged = log->texts();
    if (name.start_result == QVD_OK) {
      EXPECT_EQ(testbed::read_file(name.created), std::to_string(started.pid) + "\n");
    } else if (name.start_result == QVD_ERR_PID_FILE_CREATE) {
      ASSERT_EQ(logged.size(), 2u);
      EXPECT_EQ(logged[0],
                "Cant create pid file " + name.created + ". " + strerror(name.start_error));
    } else {
      EXPECT_TRUE(logged.empty());
    }

    const pid_t daemon = started.pid;
    Outcome stopped = run(nullptr, [&] { return stop(name.name.c_str()); });
    EXPECT_EQ(stopped.result, name.stop_result);
    if (name.stop_result == QVD_OK) {
      EXPECT_TRUE(testbed::wait_gone(daemon, 0));
      EXPECT_FALSE(testbed::path_exists(name.created));
    } else {
      release(daemon);
    }
    log->take();
    if (name.start_result == QVD_ERR_PID_FILE_NAME) {
      EXPECT_EQ(testbed::dir_entries("/run"), run_before) << "nothing written under /var/run";
      EXPECT_EQ(testbed::dir_entries("/var"), var_before);
      for (const char *path : {"/var/run/..pid", "/var/...pid", "/var/run/unknown.pid"}) {
        EXPECT_FALSE(testbed::path_exists(path)) << path;
      }
    }
  }
}

}  // namespace
