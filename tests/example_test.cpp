// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The example service driven as its user would drive it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testbed.h"

namespace {

const std::string kName = "qvd-exampled";
const std::string kPidFile = "/var/run/" + kName + "/" + kName + ".pid";

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string drain(int fd) {
  std::string text;
  char buffer[1024];
  for (ssize_t size; (size = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(size));
  }
  return text;
}

// Runs the example with args and collects what it printed. Its daemon keeps
// no descriptor of ours: it moves 0-2 to /dev/null and the pipes close on exec.
Outcome example(std::vector<std::string> args) {
  testbed::Pipe out, err;
  pid_t child = testbed::fork_child([&] {
    dup2(out.write_fd, 1);
    dup2(err.write_fd, 2);
    std::vector<char *> argv{const_cast<char *>(QVD_EXAMPLE_PATH)};
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(QVD_EXAMPLE_PATH, argv.data());
    return 127;
  });
  out.close_write();
  err.close_write();
  Outcome run;
  run.out = drain(out.read_fd);
  run.err = drain(err.read_fd);
  run.status = testbed::exit_code_of(testbed::wait_for(child));
  return run;
}

// Waits for the next message whose text is text; the messages before it are
// the library's and the service's own, in order.
std::optional<testbed::LogRecord> wait_for_message(testbed::SyslogCapture &log,
                                                   const std::string &text) {
  while (auto record = log.next()) {
    if (record->text == text) return record;
  }
  return std::nullopt;
}

class Example : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    REQUIRE_TARGET_EXEC();
    log.emplace();
  }
  std::optional<testbed::SyslogCapture> log;
};

TEST_F(Example, StartRefuseStatusStop) {
  testbed::make_dir("/var/run/" + kName, 0755, testbed::kUserUid, testbed::kGroupGid);
  Outcome start = example({"start", "--user", "qvuser", "--group", "qvgroup"});
  EXPECT_EQ(start.status, 0);
  EXPECT_EQ(start.out + start.err, "");
  // The start command ends only once the daemon has written its file.
  ASSERT_TRUE(testbed::path_exists(kPidFile));
  const pid_t written = std::stoi(testbed::read_file(kPidFile));
  EXPECT_EQ(testbed::proc_stat(written).session, written);
  // The library logs this after the PID file is written.
  auto started = wait_for_message(*log, "Sucessfully started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->priority, 24 + 7) << "the service's own facility";
  ASSERT_TRUE(wait_for_message(*log, kName + " is running"));
  const pid_t pid = std::stoi(testbed::read_file(kPidFile));
  EXPECT_EQ(started->tag, kName + "[" + std::to_string(pid) + "]");
  testbed::ProcStatus status = testbed::proc_status(pid);
  EXPECT_EQ(status.uid[0], testbed::kUserUid);
  EXPECT_EQ(status.gid[0], testbed::kGroupGid);
  EXPECT_EQ(testbed::proc_stat(pid).session, pid);
  EXPECT_EQ(testbed::file_uid(kPidFile), testbed::kUserUid);

  Outcome again = example({"start", "--user", "qvuser", "--group", "qvgroup"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, kName + ": cannot start: Can't start daemon. Already running.\n");
  auto refused = wait_for_message(*log, "Daemon already running on PID " + std::to_string(pid));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->priority, 24 + 3);

  Outcome running = example({"status"});
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, kName + " is running as PID " + std::to_string(pid) + "\n");

  // The stop lets the daemon end through its own SIGTERM handler.
  Outcome stop = example({"stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, kName + " stopped\n");
  EXPECT_TRUE(testbed::wait_gone(pid));
  EXPECT_FALSE(testbed::path_exists(kPidFile));
  EXPECT_TRUE(wait_for_message(*log, kName + " stops on SIGTERM"));

  Outcome stopped = example({"status"});
  EXPECT_EQ(stopped.status, 3);
  EXPECT_EQ(stopped.out, kName + " is not running\n");

  Outcome nothing_to_stop = example({"stop"});
  EXPECT_EQ(nothing_to_stop.status, 1);
  EXPECT_EQ(nothing_to_stop.err, kName + ": cannot stop: Failed to kill running daemon.\n");
}

TEST_F(Example, TermEndsTheDaemonNormallySoItsFileGoes) {
  testbed::make_dir("/var/run/" + kName);
  EXPECT_EQ(example({"start"}).status, 0);
  ASSERT_TRUE(wait_for_message(*log, kName + " is running"));
  const pid_t pid = std::stoi(testbed::read_file(kPidFile));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_for_message(*log, kName + " stops on SIGTERM"));
  EXPECT_TRUE(testbed::wait_gone(pid));
  EXPECT_FALSE(testbed::path_exists(kPidFile));
}

// stop --kill: SIGKILL at once, no handler of the daemon's runs; the stop
// removes the file the daemon could not. Anything but --kill is a usage error.
TEST_F(Example, StopKillSendsSigkillAtOnce) {
  testbed::make_dir("/var/run/" + kName);
  EXPECT_EQ(example({"stop", "--now"}).status, 2);
  EXPECT_EQ(example({"start"}).status, 0);
  ASSERT_TRUE(wait_for_message(*log, kName + " is running"));
  const pid_t pid = std::stoi(testbed::read_file(kPidFile));
  Outcome stop = example({"stop", "--kill"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, kName + " stopped\n");
  EXPECT_TRUE(testbed::wait_gone(pid));
  EXPECT_FALSE(testbed::path_exists(kPidFile));
  EXPECT_EQ(log->texts(), std::vector<std::string>{}) << "no SIGTERM handler ran";
}

TEST_F(Example, PrintsTheSentenceOfAFailureBeforeDetaching) {
  Outcome start = example({"start", "--user", "qvuser"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, kName + ": cannot start: User group and user ID were not both specified.\n");
}

// Processes of the example's name now, zombies included: a daemon whose
// start failed may still be ending when its caller has printed the reason.
std::vector<pid_t> example_processes() {
  std::vector<pid_t> found;
  for (const std::string &entry : testbed::dir_entries("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = open(("/proc/" + entry + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char comm[32] = {};
    const ssize_t size = read(fd, comm, sizeof comm - 1);
    close(fd);
    if (size > 0 && std::string(comm, static_cast<size_t>(size)) == kName + "\n") {
      found.push_back(std::stoi(entry));
    }
  }
  return found;
}

// What failed in the daemon reaches the terminal, and the command fails.
TEST_F(Example, AFailureInTheDaemonFailsTheStartCommand) {
  struct Case {
    const char *name;
    bool make_dir;
    std::vector<std::string> args;
    const char *sentence;
    const char *logged;
  } cases[] = {
      {"directory missing",
       false,
       {"start"},
       "Can't create pid-file.",
       "Could not create PID file /var/run/qvd-exampled/qvd-exampled.pid: No such file or "
       "directory"},
      {"directory not writable by the user",
       true,
       {"start", "--user", "qvuser", "--group", "qvgroup"},
       "Can't create pid-file.",
       "Could not create PID file /var/run/qvd-exampled/qvd-exampled.pid: Permission denied"},
      {"a user name with a typo",
       true,
       {"start", "--user", "nosuchuser", "--group", "qvgroup"},
       "Failed to get uid.",
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.make_dir) testbed::make_dir("/var/run/" + kName);
    Outcome start = example(c.args);
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(start.err, kName + ": cannot start: " + c.sentence + "\n");
    EXPECT_FALSE(testbed::path_exists(kPidFile));
    for (pid_t left : example_processes()) {
      EXPECT_TRUE(testbed::wait_gone(left)) << "PID " << left << " stays";
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(wait_for_message(*log, c.logged));
    }
    log->take();
    rmdir(("/var/run/" + kName).c_str());
  }
}

TEST_F(Example, ForegroundStatusShowsTheReport) {
  testbed::make_dir("/var/run/" + kName);
  Outcome status = example({"status", "--debug"});
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(status.out, kName + " is not running\n");
  EXPECT_NE(status.err.find("Checking daemonization status:\nPID  "), std::string::npos)
      << status.err;
}

}  // namespace
