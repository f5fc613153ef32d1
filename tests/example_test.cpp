// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The example service driven as its user would drive it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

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

// Runs program with args and collects what it printed, until every holder
// of the pipes has closed them: the example's daemon keeps the command's
// output and error until it reports that it is ready, then moves them to
// /dev/null, so the reads end at its report or at its end.
// Each of env, NAME=VALUE, is set for the program; in_child, when given,
// runs in its process just before the exec.
Outcome run_program(const char *program, std::vector<std::string> args,
                    std::vector<std::string> env = {},
                    const std::function<void()> &in_child = nullptr) {
  testbed::Pipe out, err;
  pid_t child = testbed::fork_child([&] {
    dup2(out.write_fd, 1);
    dup2(err.write_fd, 2);
    for (std::string &setting : env) putenv(setting.data());
    if (in_child) in_child();
    std::vector<char *> argv{const_cast<char *>(program)};
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program, argv.data());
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

// The lines of text, without their newlines.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

Outcome example(std::vector<std::string> args, std::vector<std::string> env = {},
                const std::function<void()> &in_child = nullptr) {
  return run_program(QVD_EXAMPLE_PATH, std::move(args), std::move(env), in_child);
}

// The environment that preloads the slow listen(2) into the example: for
// the emulated program, not for the emulator. The preload is named by its
// file alone and found in the library path, since LD_PRELOAD splits at
// spaces and a checkout's path may hold one. ASan wants its runtime first
// among the preloaded, which a preload of ours is not.
std::vector<std::string> slow_setup() {
  const std::string path = QVD_SLOW_LISTEN_PATH;
  const std::string::size_type slash = path.rfind('/');
  const std::string preload = "LD_PRELOAD=" + path.substr(slash + 1);
  const std::string library_path = "LD_LIBRARY_PATH=" + path.substr(0, slash);
  const char *asan = getenv("ASAN_OPTIONS");
  std::vector<std::string> env{std::string("ASAN_OPTIONS=") +
                               (asan != nullptr ? std::string(asan) + ":" : "") +
                               "verify_asan_link_order=0"};
  if (testbed::emulated()) {
    env.push_back("QEMU_SET_ENV=" + preload + "," + library_path);
  } else {
    env.push_back(preload);
    env.push_back(library_path);
  }
  return env;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// True when a connection to 127.0.0.1:port is accepted now: the sandbox's
// network is its own, so only the example listens there.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool connected =
      fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return connected;
}

// Another listener on 127.0.0.1:port, for as long as it lives.
struct TakenPort {
  explicit TakenPort(int port) : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // As the example does: a connection of an earlier test step left in
    // TIME_WAIT must not keep the port from us.
    const int on = 1;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    const sockaddr_in address = loopback(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0)
        << strerror(errno);
    EXPECT_EQ(listen(fd, 4), 0) << strerror(errno);
  }
  ~TakenPort() { close(fd); }
  TakenPort(const TakenPort &) = delete;
  TakenPort &operator=(const TakenPort &) = delete;
  int fd;
};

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
  // A clean start: in a session of its own that it does not lead, without a terminal.
  EXPECT_NE(testbed::proc_stat(written).session, written);
  EXPECT_NE(testbed::proc_stat(written).session, getsid(0));
  EXPECT_EQ(testbed::proc_stat(written).tty_nr, 0);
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
  EXPECT_EQ(testbed::file_uid(kPidFile), testbed::kUserUid);

  Outcome again = example({"start", "--user", "qvuser", "--group", "qvgroup"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, kName +
                           ": cannot start: Can't start daemon. Already running: Daemon "
                           "already running on PID " +
                           std::to_string(pid) + ".\n");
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
  EXPECT_EQ(nothing_to_stop.err,
            kName + ": cannot stop: Failed to kill running daemon: no daemon is running.\n");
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
    bool make_dir;  // else a file where the directory should be, which root cannot make then
    std::vector<std::string> args;
    const char *sentence;
    const char *logged;
  } cases[] = {
      {"a file for the directory",
       false,
       {"start"},
       "Can't create pid-file: /var/run/qvd-exampled/qvd-exampled.pid: Not a directory.",
       "Could not create PID file /var/run/qvd-exampled/qvd-exampled.pid: Not a directory"},
      {"directory not writable by the user",
       true,
       {"start", "--user", "qvuser", "--group", "qvgroup"},
       "Can't create pid-file: /var/run/qvd-exampled/qvd-exampled.pid: Permission denied.",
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
    if (!c.make_dir) testbed::write_file("/var/run/" + kName, "");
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
    if (!c.make_dir) unlink(("/var/run/" + kName).c_str());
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

// The start returns only once the service's own set-up is done: at that
// moment its port accepts, every time, even when the set-up takes its time.
TEST_F(Example, StartReturnsOnceThePortListens) {
  testbed::make_dir("/var/run/" + kName);
  const int port = 7077;
  for (int run = 0; run < 51; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Outcome start = example({"start", "--listen", std::to_string(port)}, slow_setup());
    const bool accepted = accepts(port);
    EXPECT_EQ(start.status, 0);
    EXPECT_EQ(start.out + start.err, "");
    EXPECT_TRUE(accepted) << "the port does not accept when start has returned";
    const pid_t pid = std::stoi(testbed::read_file(kPidFile));
    EXPECT_EQ(example({"stop"}).status, 0);
    EXPECT_TRUE(testbed::wait_gone(pid));
    log->take();  // so that the daemons' messages never fill the log's queue
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_FALSE(accepts(port)) << "the stopped daemon's socket is closed";
}

// A port that another process holds: the daemon says so on the command's
// own standard error and ends, and the command fails with the library's
// sentence about that end. Nothing stays, neither process nor file.
TEST_F(Example, ATakenPortFailsTheStartWithTheServicesMessage) {
  testbed::make_dir("/var/run/" + kName);
  const int port = 7078;
  TakenPort taken(port);
  Outcome start = example({"start", "--listen", std::to_string(port)});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.out, "");
  // Where the caller can be no child subreaper (qemu-user 7.2), the daemon's
  // end is seen at once too, but not how it ended. The example runs under
  // the same emulator as the test, if any.
  const bool end_told = testbed::can_be_subreaper();
  const std::string sentence =
      end_told ? "Could not receive return value from daemon process: it exited with status 1."
               : "Could not receive return value from daemon process.";
  // The service's own line, then the command's, each a line of its own:
  // whatever else a build adds to the stream around them (a coverage
  // runtime's complaints at the daemon's exit) does not matter.
  const std::vector<std::string> lines = lines_of(start.err);
  const auto own = std::find(
      lines.begin(), lines.end(),
      kName + ": cannot listen on port " + std::to_string(port) + ": Address already in use");
  EXPECT_NE(own, lines.end()) << start.err;
  EXPECT_NE(std::find(own, lines.end(), kName + ": cannot start: " + sentence), lines.end())
      << start.err;
  EXPECT_FALSE(testbed::path_exists(kPidFile));
  for (pid_t left : example_processes()) {
    EXPECT_TRUE(testbed::wait_gone(left)) << "PID " << left << " stays";
  }
  auto logged = wait_for_message(
      *log, end_told ? "The daemon ended before it reported its start: exit status 1"
                     : "The daemon ended before it reported its start");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->priority, 24 + 3);
  Outcome status = example({"status"});
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(status.out, kName + " is not running\n");
}

// Options that the start does not take: nothing starts.
TEST_F(Example, ABadListenOptionIsAUsageError) {
  testbed::make_dir("/var/run/" + kName);
  for (const char *port : {"0", "65536", "-1", "80x", "", "+80"}) {
    SCOPED_TRACE(port);
    Outcome start = example({"start", "--listen", port});
    EXPECT_EQ(start.status, 2);
    EXPECT_NE(start.err.find("usage: " + kName + " start"), std::string::npos) << start.err;
  }
  EXPECT_EQ(example({"start", "--listen"}).status, 2);
  EXPECT_FALSE(testbed::path_exists(kPidFile));
}

// A process of the test's own that gets the PID want, if it is free: the
// next PID of the sandbox's namespace is set just before the fork. It only
// waits, until the test kills it.
pid_t process_with_pid(pid_t want) {
  if (!testbed::next_pid_after(want - 1)) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// Ends the bystander; true when nothing had signalled it before.
bool unharmed(pid_t bystander) {
  int status = 0;
  if (waitpid(bystander, &status, WNOHANG) != 0) return false;
  kill(bystander, SIGKILL);
  return waitpid(bystander, &status, 0) == bystander && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

// A daemon ended by SIGKILL leaves its file; the kernel then gives its
// number to an unrelated process. The example's start goes on by itself,
// and its stop signals nobody but its own daemon.
TEST_F(Example, RecoversFromACrashWithAReusedPid) {
  testbed::make_dir("/var/run/" + kName);
  // crash: starts the daemon, kills it with SIGKILL and gives its number
  // to a bystander; returns the bystander.
  auto crash = [&]() -> pid_t {
    EXPECT_EQ(example({"start"}).status, 0);
    const pid_t daemon = std::stoi(testbed::read_file(kPidFile));
    EXPECT_EQ(kill(daemon, SIGKILL), 0);
    EXPECT_TRUE(testbed::wait_gone(daemon));
    // Its number is free only once the sandbox's init has reaped it.
    for (int tries = 0; tries < 10000 && testbed::process_exists(daemon); ++tries) usleep(1000);
    EXPECT_EQ(testbed::read_file(kPidFile), std::to_string(daemon) + "\n") << "the file stays";
    const pid_t bystander = process_with_pid(daemon);
    EXPECT_EQ(bystander, daemon) << "the bystander did not get the daemon's number";
    return bystander;
  };

  const pid_t first = crash();
  ASSERT_EQ(testbed::read_file(kPidFile), std::to_string(first) + "\n");
  Outcome stale = example({"status"});
  EXPECT_EQ(stale.status, 3);
  EXPECT_EQ(stale.out, kName + " is not running\n");
  Outcome start = example({"start"});
  EXPECT_EQ(start.status, 0) << start.err;
  const pid_t daemon = std::stoi(testbed::read_file(kPidFile));
  EXPECT_NE(daemon, first) << "the file names the new daemon";
  EXPECT_EQ(example({"status"}).out, kName + " is running as PID " + std::to_string(daemon) + "\n");
  EXPECT_EQ(example({"stop"}).status, 0);
  EXPECT_TRUE(testbed::wait_gone(daemon));
  EXPECT_TRUE(unharmed(first));

  const pid_t second = crash();
  Outcome stop = example({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, kName +
                          ": cannot stop: Failed to kill running daemon: no daemon is running "
                          "(its PID file names PID " +
                          std::to_string(second) + ": gone, or no daemon).\n");
  EXPECT_FALSE(testbed::path_exists(kPidFile)) << "the stale file is removed";
  EXPECT_TRUE(unharmed(second));
}

const char *start_stop_daemon() {
  for (const char *path : {"/sbin/start-stop-daemon", "/usr/sbin/start-stop-daemon"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// start-stop-daemon --notify-await runs the example in the foreground with
// $NOTIFY_SOCKET set and returns once the ready call has sent READY=1. It
// cannot see the service end before that: a taken port fails it only at its
// --notify-timeout, and the service's message is in its --output file.
TEST_F(Example, StartStopDaemonHearsTheReadyCall) {
  const char *tool = start_stop_daemon();
  ASSERT_NE(tool, nullptr) << "no start-stop-daemon (dpkg)";
  testbed::make_dir("/var/run/" + kName);
  const std::string output = testbed::scratch_dir() + "/output";
  const int port = 7079;
  // The wait for the word is bounded by the timeout, the good start's
  // generously (under valgrind the service starts slowly), the failing
  // one's short: it passes in full.
  auto start = [&](const char *timeout) {
    return run_program(tool,
                       {"--start", "--background", "--notify-await", "--notify-timeout", timeout,
                        "--output", output, "--exec", QVD_EXAMPLE_PATH, "--", "start",
                        "--foreground", "--listen", std::to_string(port)},
                       slow_setup());
  };

  Outcome ready = start("60");
  const bool accepted = accepts(port);
  EXPECT_EQ(ready.status, 0) << ready.err;
  EXPECT_TRUE(accepted) << "the port does not accept when start-stop-daemon has returned";
  const pid_t pid = std::stoi(testbed::read_file(kPidFile));
  EXPECT_EQ(example({"stop"}).status, 0);
  EXPECT_TRUE(testbed::wait_gone(pid));

  TakenPort taken(port);
  Outcome failed = start("2");
  EXPECT_NE(failed.status, 0);
  EXPECT_NE(failed.err.find("timed out waiting for a notification"), std::string::npos)
      << failed.err;
  // A slow service may still be ending when the wait gives up.
  const std::string message =
      kName + ": cannot listen on port " + std::to_string(port) + ": Address already in use\n";
  for (int tries = 0; tries < 10000; ++tries) {
    if (!testbed::path_exists(kPidFile) && testbed::read_file(output) == message) break;
    usleep(1000);
  }
  EXPECT_EQ(testbed::read_file(output), message);
  EXPECT_FALSE(testbed::path_exists(kPidFile));
  for (pid_t left : example_processes()) {
    EXPECT_TRUE(testbed::wait_gone(left)) << "PID " << left << " stays";
  }
}

// ---- the service manager's words --------------------------------------------

// The next word's text, "" when none came in time; from whom through sender,
// 0 when it came without credentials.
std::string next_word(testbed::NotifyListener &manager, pid_t &sender, int timeout_ms = 10000) {
  sender = 0;
  const std::optional<testbed::NotifyListener::Message> word = manager.next(timeout_ms);
  if (!word) return "";
  if (word->has_credentials) sender = word->credentials.pid;
  return word->text;
}

long long monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// What a client of 127.0.0.1:port is sent before the service closes the
// connection; "" when nobody answers within 10 s.
std::string greeting_of(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval patience{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const sockaddr_in address = loopback(port);
  std::string text;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
    text = drain(fd);
  }
  close(fd);
  return text;
}

// A port below 1024, which only root may bind, with --user: the program
// binds it before its start, as root, and the daemon, which runs as the
// user, serves it, the greeting read as that user.
TEST_F(Example, APrivilegedPortBoundAsRootIsServedAsTheUser) {
  testbed::make_dir("/var/run/" + kName, 0755, testbed::kUserUid, testbed::kGroupGid);
  const std::string dir = testbed::scratch_dir();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << strerror(errno);
  const std::string greeting = dir + "/greeting";
  testbed::write_file(greeting, "served\n");
  const int port = 81;
  Outcome start = example({"start", "--user", "qvuser", "--group", "qvgroup", "--listen",
                           std::to_string(port), "--greeting", greeting});
  EXPECT_EQ(start.status, 0) << start.err;
  ASSERT_TRUE(testbed::path_exists(kPidFile)) << start.err;
  const pid_t pid = std::stoi(testbed::read_file(kPidFile));
  EXPECT_EQ(testbed::proc_status(pid).uid[0], testbed::kUserUid);
  EXPECT_EQ(greeting_of(port), "served\n");
  EXPECT_EQ(example({"stop"}).status, 0);
  EXPECT_TRUE(testbed::wait_gone(pid));
  EXPECT_FALSE(accepts(port));
}

// The example in the foreground, a child of the test, with env set.
pid_t foreground_example(std::vector<std::string> args, std::vector<std::string> env) {
  return testbed::fork_child([&] {
    for (std::string &setting : env) putenv(setting.data());
    std::vector<char *> argv{const_cast<char *>(QVD_EXAMPLE_PATH), const_cast<char *>("start"),
                             const_cast<char *>("--foreground")};
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(QVD_EXAMPLE_PATH, argv.data());
    return 127;
  });
}

// SIGHUP reads the greeting anew: RELOADING=1 with the clock's time, the new
// greeting read, READY=1 again, each word from the service itself; twice in
// a row. A file gone at a reload keeps the last greeting, and the reload
// still ends with READY=1. SIGTERM then says STOPPING=1.
TEST_F(Example, SighupReloadsTheGreetingBetweenReloadingAndReady) {
  testbed::make_dir("/var/run/" + kName);
  const std::string greeting = testbed::scratch_dir() + "/greeting";
  testbed::write_file(greeting, "hello\n");
  const std::string where = testbed::scratch_dir() + "/notify";
  testbed::NotifyListener manager(where);
  const int port = 7081;
  const pid_t service = foreground_example(
      {"--listen", std::to_string(port), "--greeting", greeting}, {"NOTIFY_SOCKET=" + where});
  pid_t sender = 0;
  EXPECT_EQ(next_word(manager, sender), "READY=1\nMAINPID=" + std::to_string(service) + "\n");
  EXPECT_EQ(sender, service);
  EXPECT_EQ(greeting_of(port), "hello\n");

  for (const char *text : {"good morning\n", "good evening\nand good night\n"}) {
    SCOPED_TRACE(text);
    testbed::write_file(greeting, text);
    const long long before = monotonic_usec();
    ASSERT_EQ(kill(service, SIGHUP), 0);
    const std::string reloading = next_word(manager, sender);
    const long long after = monotonic_usec();
    EXPECT_EQ(sender, service);
    const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
    ASSERT_EQ(reloading.rfind(prefix, 0), 0u) << reloading;
    ASSERT_EQ(reloading.back(), '\n') << reloading;
    const long long stamp = std::stoll(reloading.substr(prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(next_word(manager, sender), "READY=1\n");
    EXPECT_EQ(sender, service);
    EXPECT_EQ(greeting_of(port), text);
    EXPECT_TRUE(wait_for_message(*log, kName + " reloaded its greeting from " + greeting));
  }

  ASSERT_EQ(unlink(greeting.c_str()), 0);
  ASSERT_EQ(kill(service, SIGHUP), 0);
  EXPECT_EQ(next_word(manager, sender).rfind("RELOADING=1\n", 0), 0u);
  EXPECT_EQ(next_word(manager, sender), "READY=1\n");
  EXPECT_EQ(greeting_of(port), "good evening\nand good night\n");
  EXPECT_TRUE(wait_for_message(*log, kName + " cannot read its greeting from " + greeting +
                                         ", keeps the one it had: No such file or directory"));

  ASSERT_EQ(kill(service, SIGTERM), 0);
  EXPECT_EQ(next_word(manager, sender), "STOPPING=1\n");
  EXPECT_EQ(sender, service);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(service)), 0);
  EXPECT_TRUE(wait_for_message(*log, kName + " stops on SIGTERM"));
  EXPECT_EQ(next_word(manager, sender, 100), "") << "nothing after STOPPING=1";
}

// A greeting file that cannot be read fails the start, on the terminal.
TEST_F(Example, AnUnreadableGreetingFailsTheStart) {
  testbed::make_dir("/var/run/" + kName);
  const std::string missing = testbed::scratch_dir() + "/no-greeting";
  Outcome start = example({"start", "--greeting", missing});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err,
            kName + ": cannot read the greeting from " + missing + ": No such file or directory\n");
  EXPECT_FALSE(testbed::path_exists(kPidFile));
  EXPECT_EQ(example({"start", "--greeting"}).status, 2);
}

// With WATCHDOG_USEC the main loop pings at half the interval, whether in
// the foreground or detached, where WATCHDOG_PID named the starting process
// as systemd sets it and the library made it name the daemon; without it,
// no ping. The pings come from the service itself and never faster than
// half the interval; SIGTERM ends them with STOPPING=1.
TEST_F(Example, PingsTheWatchdogWhenTheManagerAsks) {
  testbed::make_dir("/var/run/" + kName);
  const long long interval = 200000;
  struct Case {
    const char *name;
    bool detach;
    bool watchdog;
  } cases[] = {
      {"foreground", false, true},
      {"detached, WATCHDOG_PID the starting process", true, true},
      {"no watchdog asked for", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = testbed::scratch_dir() + "/notify-" + std::to_string(&c - cases);
    testbed::NotifyListener manager(where);
    std::vector<std::string> env{"NOTIFY_SOCKET=" + where};
    if (c.watchdog) env.push_back("WATCHDOG_USEC=" + std::to_string(interval));
    pid_t service = 0;
    if (c.detach) {
      Outcome start = example({"start"}, env, [] {
        static std::string watchdog_pid;
        watchdog_pid = "WATCHDOG_PID=" + std::to_string(getpid());
        putenv(watchdog_pid.data());
      });
      EXPECT_EQ(start.status, 0) << start.err;
      service = std::stoi(testbed::read_file(kPidFile));
    } else {
      service = foreground_example({}, env);
    }
    pid_t sender = 0;
    EXPECT_EQ(next_word(manager, sender), "READY=1\nMAINPID=" + std::to_string(service) + "\n");
    const long long ready = monotonic_usec();
    if (c.watchdog) {
      const int pings = 4;
      for (int ping = 0; ping < pings; ++ping) {
        EXPECT_EQ(next_word(manager, sender), "WATCHDOG=1\n") << "ping " << ping;
        EXPECT_EQ(sender, service);
      }
      EXPECT_GE(monotonic_usec() - ready, (pings - 1) * interval / 2) << "pinged too often";
    } else {
      EXPECT_EQ(next_word(manager, sender, 1000), "") << "a ping nobody asked for";
    }
    ASSERT_EQ(kill(service, SIGTERM), 0);
    // A ping may be on its way when the signal comes.
    std::string word;
    while ((word = next_word(manager, sender)) == "WATCHDOG=1\n") {
    }
    EXPECT_EQ(word, "STOPPING=1\n");
    EXPECT_EQ(sender, service);
    if (!c.detach) {
      EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(service)), 0);
    }
    EXPECT_TRUE(testbed::wait_gone(service));
    log->take();
  }
}

// A socket-activated start: the listening socket on descriptor 3, LISTEN_FDS=1
// and LISTEN_PID naming the starting process, as systemd passes them. The
// daemon serves it after its detach, and opens no port of its own; a socket
// meant for another process is left alone; what is no listening socket
// fails the start.
TEST_F(Example, ServesTheSocketPassedByTheManager) {
  testbed::make_dir("/var/run/" + kName);
  const std::string greeting = testbed::scratch_dir() + "/greeting";
  testbed::write_file(greeting, "from the passed socket\n");
  const int passed_port = 7082, own_port = 7083;
  enum class Passed { listening, for_another_process, not_listening };
  struct Case {
    const char *name;
    Passed passed;
  } cases[] = {
      {"a listening socket for the starting process", Passed::listening},
      {"LISTEN_PID names another process", Passed::for_another_process},
      {"no listening socket", Passed::not_listening},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TakenPort> manager_socket;
    int passed = -1;
    if (c.passed == Passed::not_listening) {
      passed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    } else {
      manager_socket.emplace(passed_port);
      passed = manager_socket->fd;
    }
    const bool for_it = c.passed != Passed::for_another_process;
    Outcome start = example({"start", "--listen", std::to_string(own_port), "--greeting", greeting},
                            {"LISTEN_FDS=1"}, [passed, for_it] {
                              static std::string listen_pid;
                              dup2(passed, 3);
                              listen_pid =
                                  "LISTEN_PID=" + std::to_string(for_it ? getpid() : getppid());
                              putenv(listen_pid.data());
                            });
    if (c.passed == Passed::not_listening) {
      close(passed);
      EXPECT_EQ(start.status, 1);
      EXPECT_EQ(start.err.rfind(kName + ": descriptor 3, passed by the service manager, is no "
                                        "listening socket\n",
                                0),
                0u)
          << start.err;
      EXPECT_FALSE(testbed::path_exists(kPidFile));
      continue;
    }
    ASSERT_EQ(start.status, 0) << start.err;
    const pid_t daemon = std::stoi(testbed::read_file(kPidFile));
    if (for_it) {
      EXPECT_EQ(greeting_of(passed_port), "from the passed socket\n");
      EXPECT_FALSE(accepts(own_port)) << "it opened its own port as well";
    } else {
      EXPECT_EQ(greeting_of(own_port), "from the passed socket\n");
    }
    EXPECT_EQ(example({"stop"}).status, 0);
    EXPECT_TRUE(testbed::wait_gone(daemon));
    log->take();
  }
}

}  // namespace
