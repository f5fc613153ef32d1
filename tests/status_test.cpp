// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// dbg_daemon_status through the shared object: the report byte for byte,
// with and without a controlling terminal.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fault.h"
#include "qv_daemon.h"
#include "testbed.h"

namespace {

std::string report_line(pid_t pid, pid_t ppid, pid_t sid, pid_t pgid, const std::string &tty) {
  return "********************************************** Checking daemonization status:\n"
         "PID  " +
         std::to_string(pid) + " PPID  " + std::to_string(ppid) + " SID  " + std::to_string(sid) +
         " PGID " + std::to_string(pgid) + " TTY " + tty + "\n\n";
}

struct Seen {
  pid_t pid, ppid, sid, pgid;
  int returned;
};

// Runs the report in a forked child whose standard error is a pipe; returns
// what it wrote. setup decides what terminal the child has.
std::string status_of_child(const std::function<void()> &setup, Seen &seen) {
  testbed::Pipe output, facts;
  pid_t child = testbed::fork_child([&] {
    output.close_read();
    setup();
    dup2(output.write_fd, 2);
    Seen mine{getpid(), getppid(), getsid(0), getpgrp(), 0};
    mine.returned = dbg_daemon_status();
    testbed::write_value(facts.write_fd, mine);
    return 0;
  });
  output.close_write();
  std::string text;
  char buffer[512];
  for (ssize_t size; (size = read(output.read_fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(size));
  }
  seen = testbed::read_value<Seen>(facts.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  return text;
}

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    log.emplace();
  }
  void TearDown() override {
    if (log) {
      EXPECT_TRUE(log->take().empty()) << "the report never goes to syslog";
    }
  }
  std::optional<testbed::SyslogCapture> log;
};

TEST_F(Status, WithAControllingTerminal) {
  testbed::Pty pty;
  Seen seen{};
  std::string text =
      status_of_child([&] { testbed::take_controlling_terminal(pty.slave_path); }, seen);
  std::string expected = report_line(seen.pid, seen.ppid, seen.sid, seen.pgid, "/dev/tty");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(seen.returned, static_cast<int>(expected.size()));
  EXPECT_EQ(seen.sid, seen.pid);
}

TEST_F(Status, WithoutATerminal) {
  Seen seen{};
  std::string text = status_of_child([] { setsid(); }, seen);
  std::string report = report_line(seen.pid, seen.ppid, seen.sid, seen.pgid, "?");
  EXPECT_EQ(text, "Could not open terminal /dev/tty. No such device or address\n" + report);
  EXPECT_EQ(seen.returned, static_cast<int>(report.size())) << "the result of the last fprintf";
}

TEST_F(Status, AFailedCloseIsReportedAndTheTerminalStillShown) {
  testbed::Pty pty;
  Seen seen{};
  std::string text = status_of_child(
      [&] {
        testbed::take_controlling_terminal(pty.slave_path);
        qvd_fault_arm("close", 1, EIO, 1);
      },
      seen);
  EXPECT_EQ(text, "Could not close terminal /dev/tty. Input/output error\n" +
                      report_line(seen.pid, seen.ppid, seen.sid, seen.pgid, "/dev/tty"));
}

TEST_F(Status, AnInterruptedOpenIsRetried) {
  testbed::Pty pty;
  Seen seen{};
  std::string text = status_of_child(
      [&] {
        testbed::take_controlling_terminal(pty.slave_path);
        qvd_fault_arm("open", 1, EINTR, 1);
      },
      seen);
  EXPECT_EQ(text, report_line(seen.pid, seen.ppid, seen.sid, seen.pgid, "/dev/tty"));
}

TEST_F(Status, AnInterruptedCloseIsNoFailure) {
  testbed::Pty pty;
  Seen seen{};
  std::string text = status_of_child(
      [&] {
        testbed::take_controlling_terminal(pty.slave_path);
        qvd_fault_arm("close", 1, EINTR, 1);
      },
      seen);
  EXPECT_EQ(text, report_line(seen.pid, seen.ppid, seen.sid, seen.pgid, "/dev/tty"));
}

// Goes on in a child of the calling process, which waits for it and ends
// with its exit code: the process that returns is one generation younger.
void go_on_in_a_child() {
  const pid_t child = fork();
  if (child == 0) return;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Sessions and groups that the reporting process does not lead, so that the
// PID, SID and PGID columns tell different numbers apart; whether the session
// has a terminal is the sandbox's business, so only the columns are compared.
TEST_F(Status, ShowsTheSessionAndTheGroupApart) {
  struct Case {
    const char *label;
    void (*setup)();
    bool three_numbers;  // PID, PGID and SID all differ, none of them 0
  } cases[] = {
      {"the leader of a group inside its parent's session", [] { setpgid(0, 0); }, false},
      {"in a group and a session that others lead",
       [] {
         setsid();
         go_on_in_a_child();
         setpgid(0, 0);
         go_on_in_a_child();
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Seen seen{};
    std::string text = status_of_child(c.setup, seen);
    ASSERT_NE(seen.sid, seen.pgid);
    if (c.three_numbers) {
      ASSERT_NE(seen.pid, seen.pgid);
      ASSERT_NE(seen.pid, seen.sid);
      ASSERT_GT(seen.sid, 0);
      ASSERT_GT(seen.pgid, 0);
    }
    std::string columns = report_line(seen.pid, seen.ppid, seen.sid, seen.pgid, "");
    columns.resize(columns.size() - 2);  // up to "TTY "
    EXPECT_NE(text.find(columns), std::string::npos) << text;
  }
}

TEST_F(Status, ReturnsTheWriteErrorOfAClosedStandardError) {
  pid_t child = testbed::fork_child([] {
    setsid();
    close(2);
    return dbg_daemon_status() < 0 ? 0 : 1;
  });
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
}

}  // namespace
