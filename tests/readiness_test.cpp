// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// READY_FD: the line that a supervisor of s6's kind reads on the descriptor
// it handed the service, written by the daemon's report and by nothing
// else. The test holds the reading end, as the supervisor would, and talks
// with the service's processes over a socket at a path, which a clean
// start cannot close.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "qv_daemon.h"
#include "testbed.h"

namespace {

const std::string kName = "readiness";
const std::string kDir = "/var/run/" + kName;
constexpr int kReadyFd = 20;  // the number the supervisor chose
constexpr char kLine[] = "READY=1\n";

// What a service process says of itself at each step.
struct Step {
  int result = 1;      // of the call just made
  int descriptor = 0;  // 1: kReadyFd is an open pipe, 0: it is closed, -1: another file
  int variable = 0;    // READY_FD is still set
};

int descriptor_state(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return errno == EBADF ? 0 : -1;
  return S_ISFIFO(status.st_mode) ? 1 : -1;
}

Step step_of(int result) {
  return Step{result, descriptor_state(kReadyFd), getenv("READY_FD") != nullptr ? 1 : 0};
}

std::string control_path() {
  static const std::string path = testbed::scratch_dir() + "/control";
  return path;
}

// The service's end of the talk: its steps out, a byte in for each go.
int connect_control() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, control_path().c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) _exit(90);
  return fd;
}

void say(int control, const Step &step) {
  if (!testbed::write_all(control, &step, sizeof step)) _exit(91);
}

// Waits for the test's go; false once the test has closed its end.
bool wait_for_go(int control) {
  char byte = 0;
  return read(control, &byte, 1) == 1;
}

// The test's end: one listening socket, one connection from the service.
class Control {
 public:
  Control() {
    listening_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, control_path().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listening_, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listening_, 4), 0);
  }
  ~Control() {
    if (talk_ >= 0) close(talk_);
    close(listening_);
  }
  Control(const Control &) = delete;
  Control &operator=(const Control &) = delete;

  // The next step, from the service's connection, made at the first one.
  Step next() {
    if (talk_ < 0) {
      pollfd waiting{listening_, POLLIN, 0};
      EXPECT_EQ(poll(&waiting, 1, 20000), 1) << "no service process connected";
      talk_ = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    Step step;
    pollfd readable{talk_, POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 20000), 1) << "the service said nothing";
    EXPECT_TRUE(testbed::read_all(talk_, &step, sizeof step)) << "the service ended early";
    return step;
  }
  void go() {
    const char byte = 'g';
    EXPECT_EQ(write(talk_, &byte, 1), 1);
  }
  // The service's last wait ends: it exits.
  void finish() {
    if (talk_ >= 0) close(talk_);
    talk_ = -1;
  }

 private:
  int listening_ = -1;
  int talk_ = -1;
};

// What the supervisor reads within timeout_ms: the bytes, and whether end of
// file came (every holder of the writing end closed it).
struct Reading {
  std::string bytes;
  bool ended = false;
};

Reading read_for(int fd, int timeout_ms) {
  Reading reading;
  pollfd readable{fd, POLLIN, 0};
  while (poll(&readable, 1, timeout_ms) == 1) {
    char buffer[64];
    const ssize_t size = read(fd, buffer, sizeof buffer);
    if (size <= 0) {
      reading.ended = size == 0;
      break;
    }
    reading.bytes.append(buffer, static_cast<size_t>(size));
  }
  return reading;
}

// The supervisor's pipe, its writing end at kReadyFd in the service.
void hand_descriptor(int write_fd, const char *variable = "20") {
  if (dup2(write_fd, kReadyFd) != kReadyFd) _exit(92);
  setenv("READY_FD", variable, 1);
}

enum class Mode { kForeground, kDetached, kDetachedWaited, kDetachedClean };
const char *mode_name(Mode mode);
void PrintTo(Mode mode, std::ostream *out) {
  *out << mode_name(mode);
}

const char *mode_name(Mode mode) {
  switch (mode) {
    case Mode::kForeground:
      return "Foreground";
    case Mode::kDetached:
      return "Detached";
    case Mode::kDetachedWaited:
      return "DetachedWaited";
    case Mode::kDetachedClean:
      return "DetachedClean";
  }
  return "?";
}

int flags_of(Mode mode) {
  switch (mode) {
    case Mode::kForeground:
      return QVD_CREATE_PID_FILE | QVD_NO_DETACH;
    case Mode::kDetached:
      return QVD_CREATE_PID_FILE;
    case Mode::kDetachedWaited:
      return QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_READY_LATER;
    case Mode::kDetachedClean:
      return QVD_SERVICE_START;
  }
  return 0;
}

class Readiness : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { REQUIRE_SANDBOX(); }
};

// The daemon's service part: a worker's report, then its own, each step
// told to the test, which reads the supervisor's pipe in between.
int serve(int start_result) {
  const int control = connect_control();
  say(control, step_of(start_result));
  if (start_result != QVD_OK || !wait_for_go(control)) return 1;
  const pid_t worker = fork();
  if (worker == 0) _exit(qvd_ready(nullptr) == QVD_OK ? 0 : 1);
  int status = 0;
  (void)waitpid(worker, &status, 0);
  say(control, Step{WIFEXITED(status) ? WEXITSTATUS(status) : 1, descriptor_state(kReadyFd), 1});
  if (!wait_for_go(control)) return 1;
  say(control, step_of(qvd_ready(nullptr)));
  // A later report, and the library's later words, find no descriptor.
  say(control, step_of(qvd_ready(nullptr) | qvd_watchdog(nullptr)));
  (void)wait_for_go(control);
  return 0;
}

// The service started in a child of the test in mode, the supervisor's
// writing end handed to it as READY_FD; the child's PID.
pid_t start_supervised(testbed::Pipe &supervisor, Mode mode) {
  const pid_t caller = testbed::fork_child([&] {
    supervisor.close_read();
    hand_descriptor(supervisor.write_fd);
    supervisor.close_write();
    const int result =
        qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr, flags_of(mode), nullptr);
    return serve(result);
  });
  supervisor.close_write();
  return caller;
}

// The line comes once, at the daemon's report and not before: not at the
// start, not at a worker's report; then the daemon's descriptor is closed,
// the variable gone, and the supervisor sees end of file while the daemon
// still runs.
TEST_P(Readiness, TheLineComesOnceAtTheDaemonsReport) {
  testbed::make_dir(kDir);
  Control control;
  testbed::Pipe supervisor;
  const Mode mode = GetParam();
  const pid_t caller = start_supervised(supervisor, mode);

  const Step started = control.next();
  EXPECT_EQ(started.result, QVD_OK);
  EXPECT_EQ(started.descriptor, 1) << "the daemon does not have the supervisor's descriptor";
  EXPECT_EQ(started.variable, 1);
  EXPECT_EQ(read_for(supervisor.read_fd, 300).bytes, "") << "the line came before the report";
  control.go();

  const Step worker = control.next();
  EXPECT_EQ(worker.result, 0) << "the worker's report failed";
  EXPECT_EQ(read_for(supervisor.read_fd, 300).bytes, "") << "a worker's report wrote the line";
  control.go();

  const Step reported = control.next();
  EXPECT_EQ(reported.result, QVD_OK);
  EXPECT_EQ(reported.descriptor, 0) << "the descriptor is still open after the report";
  EXPECT_EQ(reported.variable, 0) << "READY_FD is still set after the report";
  const Step later = control.next();
  EXPECT_EQ(later.result, QVD_OK);
  EXPECT_EQ(later.descriptor, 0) << "the library took the number again";
  const Reading reading = read_for(supervisor.read_fd, 10000);
  EXPECT_EQ(reading.bytes, kLine);
  EXPECT_TRUE(reading.ended) << "the writing end is still open somewhere";
  control.finish();
  (void)testbed::wait_for(caller);
}

// A start that fails, in the daemon or in the foreground: the supervisor
// sees end of file with nothing written while the process that the start
// failed in still runs, waited for or not.
TEST_P(Readiness, AFailedStartClosesItWithNothingWritten) {
  // A file where /var/run/NAME should be: the PID file cannot be written.
  testbed::write_file(kDir, "");
  Control control;
  testbed::Pipe supervisor;
  const Mode mode = GetParam();
  const pid_t caller = start_supervised(supervisor, mode);

  const Step failed = control.next();
  EXPECT_NE(failed.result, QVD_OK);
  EXPECT_EQ(failed.descriptor, 0) << "the descriptor is still open after the failed start";
  EXPECT_EQ(failed.variable, 0);
  const Reading reading = read_for(supervisor.read_fd, 10000);
  EXPECT_EQ(reading.bytes, "");
  EXPECT_TRUE(reading.ended) << "no end of file for the failed start";
  control.finish();
  (void)testbed::wait_for(caller);
}

INSTANTIATE_TEST_SUITE_P(Modes, Readiness,
                         testing::Values(Mode::kForeground, Mode::kDetached, Mode::kDetachedWaited,
                                         Mode::kDetachedClean),
                         [](const testing::TestParamInfo<Mode> &info) {
                           return std::string(mode_name(info.param));
                         });

// A READY_FD that names no descriptor a supervisor reads: nothing written
// anywhere, the descriptor and the variable left as they were.
struct BadRow {
  const char *name;
  const char *variable;
  enum { kPipeAtTheNumber, kPipeOnStandardError, kClosedAtTheStart, kRegularFile } what;
};

void PrintTo(const BadRow &row, std::ostream *out) {
  *out << row.name;
}

class BadReadyFd : public testing::TestWithParam<BadRow> {};

TEST_P(BadReadyFd, IsANoOp) {
  REQUIRE_SANDBOX();
  testbed::make_dir(kDir);
  const BadRow row = GetParam();
  testbed::Pipe supervisor;
  const std::string file = testbed::scratch_dir() + "/file";
  const pid_t service = testbed::fork_child([&] {
    supervisor.close_read();
    if (row.what == BadRow::kPipeOnStandardError) {
      dup2(supervisor.write_fd, 2);
    } else if (row.what == BadRow::kPipeAtTheNumber) {
      dup2(supervisor.write_fd, kReadyFd);
    } else if (row.what == BadRow::kRegularFile) {
      const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      dup2(fd, kReadyFd);
      close(fd);
    }
    supervisor.close_write();
    setenv("READY_FD", row.variable, 1);
    if (qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr, QVD_CREATE_PID_FILE | QVD_NO_DETACH,
                   nullptr) != QVD_OK) {
      return 10;
    }
    // A pipe of the service's own, opened after the start at the number
    // that was closed then, is none of the supervisor's.
    int own[2] = {-1, -1};
    if (row.what == BadRow::kClosedAtTheStart) {
      if (pipe2(own, O_NONBLOCK) != 0 || dup2(own[1], kReadyFd) != kReadyFd) return 11;
    }
    if (qvd_ready(nullptr) != QVD_OK) return 12;
    if (getenv("READY_FD") == nullptr || strcmp(getenv("READY_FD"), row.variable) != 0) return 13;
    const bool was_open = row.what != BadRow::kPipeOnStandardError;
    if (was_open && fcntl(kReadyFd, F_GETFD) == -1) return 14;
    char byte = 0;
    if (row.what == BadRow::kClosedAtTheStart && read(own[0], &byte, 1) != -1) return 15;
    return 0;
  });
  supervisor.close_write();
  const Reading reading = read_for(supervisor.read_fd, 10000);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(service)), 0);
  EXPECT_EQ(reading.bytes.find("READY=1"), std::string::npos) << reading.bytes;
  if (row.what == BadRow::kRegularFile) {
    EXPECT_EQ(testbed::read_file(file), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadReadyFd,
    testing::Values(BadRow{"NotANumber", "20x", BadRow::kPipeAtTheNumber},
                    BadRow{"Empty", "", BadRow::kPipeAtTheNumber},
                    BadRow{"BelowThree", "2", BadRow::kPipeOnStandardError},
                    BadRow{"ClosedAtTheStart", "20", BadRow::kClosedAtTheStart},
                    BadRow{"RegularFile", "20", BadRow::kRegularFile}),
    [](const testing::TestParamInfo<BadRow> &info) { return std::string(info.param.name); });

// A supervisor that has gone: the write fails with one log line, the
// report stands, and SIGPIPE does not end the service.
TEST(ReadinessWrite, ASupervisorGoneIsOneLogLine) {
  REQUIRE_SANDBOX();
  testbed::make_dir(kDir);
  testbed::SyslogCapture log;
  testbed::Pipe supervisor;
  testbed::Pipe gone;  // closed by the test once the supervisor has gone
  const pid_t service = testbed::fork_child([&] {
    supervisor.close_read();
    gone.close_write();
    hand_descriptor(supervisor.write_fd);
    supervisor.close_write();
    if (qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr, QVD_CREATE_PID_FILE | QVD_NO_DETACH,
                   nullptr) != QVD_OK) {
      return 10;
    }
    char byte = 0;
    if (read(gone.read_fd, &byte, 1) != 0) return 14;
    if (qvd_ready(nullptr) != QVD_OK) return 11;
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) return 12;
    return fcntl(kReadyFd, F_GETFD) == -1 ? 0 : 13;
  });
  supervisor.close_write();
  supervisor.close_read();
  gone.close_read();
  gone.close_write();
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(service)), 0);
  int lines = 0;
  for (const std::string &text : log.texts()) {
    if (text.find("readiness line") != std::string::npos) {
      ++lines;
      EXPECT_EQ(text, "Failed to write the readiness line on descriptor 20. Broken pipe") << text;
    }
  }
  EXPECT_EQ(lines, 1);
}

}  // namespace
