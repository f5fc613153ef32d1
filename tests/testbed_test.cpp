// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The test bed's own instruments, checked against the platform before any test
// relies on them.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include "fault.h"
#include "testbed.h"

namespace {

// Both records are sent before either is read, so the test also covers their order. No openlog
// call is made here, so the tag falls back to the program name and the facility to LOG_USER.
TEST(SyslogCapture, ReceivesWhatSyslogSendsWithDefaultFacility) {
  REQUIRE_SANDBOX();
  testbed::SyslogCapture log;
  // The %m in the format expands to the text of the current errno, so it is set immediately before
  // the call.
  errno = ENOENT;
  syslog(LOG_ERR, "first %s. %m", "message");
  syslog(LOG_DEBUG, "second");
  auto first = log.next();
  auto second = log.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->priority, 11);  // LOG_USER | LOG_ERR
  EXPECT_EQ(first->text, "first message. No such file or directory");
  EXPECT_EQ(first->tag, "testbed_test");
  // LOG_USER is 8 and LOG_DEBUG is 7, which gives 15.
  EXPECT_EQ(second->priority, 15);
  EXPECT_EQ(second->text, "second");
  EXPECT_TRUE(log.take().empty());
}

TEST(SyslogCapture, SeesTheFacilityTheProgramChose) {
  REQUIRE_SANDBOX();
  testbed::SyslogCapture log;
  openlog("chosen", LOG_PID, LOG_DAEMON);
  syslog(LOG_WARNING, "with facility");
  auto record = log.next();
  ASSERT_TRUE(record);
  // LOG_DAEMON is facility 3 shifted left by three bits, 24; with LOG_WARNING, 4, the priority is
  // 28.
  EXPECT_EQ(record->priority, 24 + LOG_WARNING);
  EXPECT_EQ(record->tag, "chosen[" + std::to_string(getpid()) + "]");
  EXPECT_EQ(record->text, "with facility");
  closelog();
}

TEST(SyslogCapture, KeepsTrailingNewlines) {
  auto record = testbed::parse_syslog("<11>Dec  3 04:13:45 tag: text\n");
  EXPECT_EQ(record.priority, 11);
  EXPECT_EQ(record.tag, "tag");
  EXPECT_EQ(record.text, "text\n");
}

TEST(Sandbox, IsPrivate) {
  REQUIRE_SANDBOX();
  // Our own PID namespace: the test is not far from its init.
  EXPECT_LT(getpid(), 100);
  // /var/run is ours to write and starts empty.
  testbed::make_dir("/var/run/bench_probe", 0755);
  // Created under /var/run and found under /run: both paths must lead to the same directory.
  EXPECT_TRUE(testbed::path_exists("/run/bench_probe"));
  // The fixture users are in place.
  testbed::ProcStatus self = testbed::proc_status(0);
  EXPECT_EQ(self.uid[0], 0u);
  EXPECT_NE(testbed::read_file("/etc/passwd").find("qvuser:x:4001:4001:"), std::string::npos);
  EXPECT_NE(testbed::read_file("/etc/group").find("qvsupp:x:4011:qvuser"), std::string::npos);
}

TEST(ProcessProbes, ReadAChildFromOutside) {
  REQUIRE_SANDBOX();
  // The child reports on ready once its state is set up, then blocks on release so that it is
  // still alive while the parent inspects it.
  testbed::Pipe ready, release;
  pid_t child = testbed::fork_child([&] {
    umask(027);
    signal(SIGUSR1, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    ready.close_read();
    // The child must drop its own copy of the write end, or its read below would never see end of
    // file.
    release.close_write();
    if (setgid(testbed::kGroupGid) != 0) return 2;
    testbed::write_value(ready.write_fd, 1);
    char byte;
    return read(release.read_fd, &byte, 1) == 0 ? 0 : 3;
  });
  // Without this close, a child that exits early, as when setgid fails, would leave the parent
  // blocked in read_value.
  ready.close_write();
  release.close_read();
  testbed::read_value<int>(ready.read_fd);
  testbed::ProcStatus status = testbed::proc_status(child);
  EXPECT_EQ(status.umask, 027u);
  EXPECT_TRUE(status.sig_ignored & testbed::sig_bit(SIGUSR1));
  EXPECT_TRUE(status.sig_blocked & testbed::sig_bit(SIGUSR2));
  EXPECT_EQ(status.gid[0], testbed::kGroupGid);
  testbed::ProcStat stat = testbed::proc_stat(child);
  EXPECT_EQ(stat.ppid, getpid());
  // Closing the last write end makes the child's read return 0, and it exits with 0.
  release.close_write();
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
}

TEST(ProcessProbes, SeeAControllingTerminal) {
  REQUIRE_SANDBOX();
  testbed::Pty pty;
  pid_t child = testbed::fork_child([&] {
    testbed::take_controlling_terminal(pty.slave_path);
    testbed::ProcStat self = testbed::proc_stat(getpid());
    printf("tty=%s session=%d\n", self.tty_nr != 0 ? "yes" : "no", self.session == getpid());
    return 0;
  });
  pty.release_slave();
  std::string output = testbed::read_pty(pty.master);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  // The terminal's output processing turns the newline into a carriage return and newline.
  EXPECT_EQ(output, "tty=yes session=1\r\n");
}

TEST(FaultInjection, FailsExactlyTheArmedCallsThenForwards) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Arms one ENOLCK failure at the second call: call 1 locks, call 2 fails, call 3 is forwarded
  // again. The count of 3 includes the failed call.
  qvd_fault_arm("flock", 2, ENOLCK, 1);
  EXPECT_EQ(flock(fd, LOCK_EX), 0);
  errno = 0;
  EXPECT_EQ(flock(fd, LOCK_UN), -1);
  EXPECT_EQ(errno, ENOLCK);
  EXPECT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(qvd_fault_calls("flock"), 3);
  qvd_fault_clear();
  EXPECT_EQ(flock(fd, LOCK_UN), 0);
  EXPECT_EQ(qvd_fault_calls("flock"), 0);
  close(fd);
}

// A count under a name that no wrapper counts would stay 0 whatever the
// library did: the test stops instead, each way of naming it.
TEST(FaultInjection, ANameNoWrapperCountsStopsTheTest) {
  void (*const uses[])() = {
      [] { qvd_fault_arm("fopen", 1, EIO, 1); },
      [] { qvd_fault_watch("lstat64"); },
      [] { (void)qvd_fault_calls("__isoc23_fscanf"); },
  };
  for (auto use : uses) {
    // Each use runs in its own child because the expected SIGABRT would otherwise end the whole
    // test program. A use that returns makes the child exit normally, which fails the check.
    pid_t child = testbed::fork_child([use] {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      use();
      return 0;
    });
    const int status = testbed::wait_for(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  }
  qvd_fault_watch("lstat");  // a counted name goes through
  EXPECT_EQ(qvd_fault_calls("lstat"), 0);
  qvd_fault_clear();
}

// The example service and child programs are exec'd by later tests; under
// qemu-user that needs the sandbox's binfmt_misc registration.
TEST(TargetExec, AProgramOfTheTargetStartsAnother) {
  REQUIRE_SANDBOX();
  REQUIRE_TARGET_EXEC();
  char self[4096];
  // readlink does not terminate its result, so one byte is kept back for the terminator.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  testbed::Pipe output;
  pid_t child = testbed::fork_child([&] {
    dup2(output.write_fd, STDOUT_FILENO);
    // Listing the tests instead of running them keeps the new program from starting itself again.
    // Exit code 120 is reached only if execl fails.
    execl(self, "renamed", "--gtest_list_tests", "--gtest_filter=TargetExec.*", nullptr);
    return 120;
  });
  // The loop below ends only when every write end is closed, including this one. The output is
  // drained before the wait so that a full pipe cannot block the child.
  output.close_write();
  std::string listed;
  char buffer[512];
  for (ssize_t size; (size = read(output.read_fd, buffer, sizeof buffer)) > 0;) {
    listed.append(buffer, static_cast<size_t>(size));
  }
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  EXPECT_NE(listed.find("TargetExec.\n  AProgramOfTheTargetStartsAnother\n"), std::string::npos)
      << listed;
}

}  // namespace
