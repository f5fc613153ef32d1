// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Behaviour: what the library and each peer do with a PID file that is a
// link, a FIFO, stale, or names 0 or a negative number, seen by the bench's
// own runs. Every probe runs in a child of its own, bounded in time, under
// the filter of guard.h.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <qv_daemon.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "guard.h"
#include "peers.h"

extern char **environ;

namespace bench {
namespace {

// The PID file of the services that the start latency runs.
const std::string kName = "qvd-bench-start";
const std::string kDir = "/var/run/" + kName;
const std::string kFile = kDir + "/" + kName + ".pid";
const std::string kTarget = "/run/tmp/qvd-bench-target";
constexpr int kBoundMs = 2000;

constexpr int kHung = -1;

// What a probe did: its exit status, or kHung if it had not ended after
// kBoundMs (it is then killed, by its PID); and the signals to PID 0 or
// below that it tried, which the filter stopped.
struct Outcome {
  int status;
  std::string stopped;
};

// Runs `probe` in a guarded child; `exec` for a probe that execs, where the
// filter cannot report.
template <typename Probe>
Outcome bounded(Probe probe, bool exec = false) {
  int report[2];
  if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) die("pipe");
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    close(report[0]);
    forbid_group_signals(exec ? -1 : report[1]);
    _exit(probe());
  }
  close(report[1]);
  int fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (fd < 0) die("pidfd_open");
  pollfd ended{fd, POLLIN, 0};
  int ready = poll(&ended, 1, kBoundMs);
  close(fd);
  if (ready == 0) kill(child, SIGKILL);
  Outcome outcome{wait_exit(child), {}};
  if (ready == 0) outcome.status = kHung;
  char text[512];
  for (ssize_t size; (size = read(report[0], text, sizeof text)) > 0;) {
    outcome.stopped.append(text, static_cast<size_t>(size));
  }
  close(report[0]);
  return outcome;
}

// A service's start, exec'd in the guarded child.
int start_service(const std::string &program) {
  return bounded(
             [&] {
               char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
               execve(argv[0], argv, environ);
               return 127;
             },
             true)
      .status;
}

// Ends whatever daemon a probe's start left running, once it has had time
// to get there or to give up: the processes of the sandbox that run one of
// the bench's service programs, each by its PID. Gives how many there were.
int end_services(const std::string &programs) {
  usleep(200000);
  const std::string prefix = programs + "/qvd-bench-service-";
  DIR *proc = opendir("/proc");
  if (proc == nullptr) die("/proc");
  int ended = 0;
  while (dirent *entry = readdir(proc)) {
    int pid = atoi(entry->d_name);
    if (pid <= 1) continue;
    char exe[4096] = {};
    std::string link = std::string("/proc/") + entry->d_name + "/exe";
    if (readlink(link.c_str(), exe, sizeof exe - 1) <= 0) continue;
    if (std::string(exe).compare(0, prefix.size(), prefix) != 0) continue;
    kill(pid, SIGKILL);
    wait_reaped(pid);
    ++ended;
  }
  closedir(proc);
  return ended;
}

// One helper: its service, its "is it running" query (exit status 1 for
// running, 0 for not, 2 for a failure) and its stop (0 for success).
struct Helper {
  const char *name;
  std::string service;
  int (*running)();
  int (*stop)();
};

int library_running() {
  int result = qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr,
                          QVD_CHECK_RUNNING | QVD_NO_DETACH | QVD_NO_SYSLOG, nullptr);
  return result == QVD_ERR_ALREADY_RUNNING ? 1 : result == QVD_OK ? 0 : 2;
}
int library_stop() {
  return qvd_daemon(kName.c_str(), nullptr, nullptr, nullptr, QVD_KILL | QVD_NO_SYSLOG, nullptr) ==
                 QVD_OK
             ? 0
             : 1;
}
int libdaemon_running_status() {
  return libdaemon_running() >= 0 ? 1 : 0;
}
int libdaemon_stop_status() {
  return libdaemon_stop() == 0 ? 0 : 1;
}
int libbsd_running_status() {
  int running = libbsd_running(kFile.c_str());
  return running < 0 ? 2 : running;
}
int libbsd_stop_status() {
  return libbsd_stop(kFile.c_str(), LIBBSD_STOP_INTERVAL_US) == 0 ? 0 : 1;
}

std::string hung() {
  return "hangs: still blocked after " + std::to_string(kBoundMs / 1000) + " s";
}

// The outcome of a start: the exit status of the process started (the
// service's parent, for a start that detaches), and whether a daemon stayed.
std::string started(int status, int daemons) {
  if (status == kHung) return hung();
  if (daemons > 0) return "starts: a daemon runs";
  return status == 0 ? "no daemon stays (it gives up after detaching)" : "refuses: start fails";
}

std::string symlink_start(const Helper &helper, const std::string &programs) {
  unlink(kFile.c_str());
  unlink(kTarget.c_str());
  if (symlink(kTarget.c_str(), kFile.c_str()) != 0) die("symlink");
  int status = start_service(helper.service);
  int daemons = end_services(programs);
  std::string seen = started(status, daemons);
  if (access(kTarget.c_str(), F_OK) != 0) return seen + "; target untouched";
  std::string target = read_text(kTarget);
  seen += "; **follows the link**: the target is created";
  if (atoi(target.c_str()) > 1) seen += ", holding the daemon's PID";
  return seen;
}

std::string fifo_start(const Helper &helper, const std::string &programs) {
  unlink(kFile.c_str());
  if (mkfifo(kFile.c_str(), 0644) != 0) die("mkfifo");
  int status = start_service(helper.service);
  return started(status, end_services(programs));
}

// The signals to PID 0 or below that a probe tried, as the filter saw them.
std::string stopped(const Outcome &outcome) {
  if (outcome.stopped.empty()) return "";
  std::string calls;
  for (size_t from = 0; from < outcome.stopped.size();) {
    size_t end = outcome.stopped.find('\n', from);
    std::string call = outcome.stopped.substr(from, end - from);
    if (calls.find(call) == std::string::npos) calls += (calls.empty() ? "" : ", ") + call;
    from = end + 1;
  }
  return " (tried `" + calls + "`)";
}

std::string fifo_stop(const Helper &helper) {
  unlink(kFile.c_str());
  if (mkfifo(kFile.c_str(), 0644) != 0) die("mkfifo");
  Outcome outcome = bounded(helper.stop);
  unlink(kFile.c_str());
  std::string seen = outcome.status == kHung ? hung()
                     : outcome.status == 0   ? "returns: stop reports success"
                                             : "returns: stop reports failure";
  return seen + stopped(outcome);
}

std::string answer(int status) {
  switch (status) {
    case 0:
      return "not running";
    case 1:
      return "**running**";
    case kHung:
      return hung();
    default:
      return "query fails";
  }
}

std::string running_with(const Helper &helper, const std::string &text) {
  unlink(kFile.c_str());
  write_text(kFile, text);
  Outcome outcome = bounded(helper.running);
  unlink(kFile.c_str());
  return answer(outcome.status) + stopped(outcome);
}

std::string running_live(const Helper &helper) {
  pid_t victim = spawn_victim(0);
  std::string seen = running_with(helper, std::to_string(victim) + "\n");
  kill(victim, SIGKILL);
  wait_reaped(victim);
  return seen;
}

std::string running_gone(const Helper &helper) {
  pid_t victim = spawn_victim(0);
  kill(victim, SIGKILL);
  wait_reaped(victim);
  return running_with(helper, std::to_string(victim) + "\n");
}

std::string left_behind(const LeftBehind &row) {
  char text[96];
  snprintf(text, sizeof text, "%s (%d of %d stops)", row.left == 0 ? "removed" : "**left behind**",
           row.left == 0 ? row.stops : row.left, row.stops);
  return text;
}

void print_row(const char *what, const std::vector<std::string> &cells) {
  printf("| %s |", what);
  for (const std::string &cell : cells) printf(" %s |", cell.c_str());
  printf("\n");
}

}  // namespace

void bench_behaviour(const std::string &programs, const std::vector<LeftBehind> &left) {
  mkdir(kDir.c_str(), 0755);
  libdaemon_use(kFile.c_str());
  const std::vector<Helper> helpers = {
      {"qvd_daemon", programs + "/qvd-bench-service-library", library_running, library_stop},
      {"libdaemon", programs + "/qvd-bench-service-libdaemon", libdaemon_running_status,
       libdaemon_stop_status},
      {"libbsd", programs + "/qvd-bench-service-libbsd", libbsd_running_status,
       libbsd_stop_status}};
  struct Row {
    const char *what;
    std::vector<std::string> cells;
  };
  std::vector<Row> rows = {{"a symlink (to a file that does not exist), at start", {}},
                           {"a FIFO, at start", {}},
                           {"a FIFO, at stop", {}},
                           {"after its stop (the stop latency runs above)", {}},
                           {"names a live process (a plain file, not locked)", {}},
                           {"names a process that has gone", {}},
                           {"names 0", {}},
                           {"names -1", {}},
                           {"names -2", {}}};
  for (size_t index = 0; index < helpers.size(); ++index) {
    const Helper &helper = helpers[index];
    rows[0].cells.push_back(symlink_start(helper, programs));
    rows[1].cells.push_back(fifo_start(helper, programs));
    rows[2].cells.push_back(fifo_stop(helper));
    rows[3].cells.push_back(left_behind(left[index]));
    rows[4].cells.push_back(running_live(helper));
    rows[5].cells.push_back(running_gone(helper));
    rows[6].cells.push_back(running_with(helper, "0\n"));
    rows[7].cells.push_back(running_with(helper, "-1\n"));
    rows[8].cells.push_back(running_with(helper, "-2\n"));
  }
  unlink(kFile.c_str());
  unlink(kTarget.c_str());
  printf(
      "## Behaviour\n\n"
      "What each one does when the PID file is not what it should be, as this run saw it. "
      "Starts are the services of the start latency; \"running\" is each one's own "
      "already-running check (qvd_daemon with QVD_CHECK_RUNNING and QVD_NO_DETACH, "
      "`daemon_pid_file_is_running()`, `pidfile_open()` failing with EEXIST). Every probe "
      "runs in a child of its own, ended after %d s, under a seccomp filter that answers "
      "kill(2) and its kin 0 without carrying them out when they name PID 0 or below, so "
      "that a peer that takes 0 or -1 for a PID signals no process group and not every "
      "process; such calls are shown as tried.\n\n",
      kBoundMs / 1000);
  printf("| PID file |");
  for (const Helper &helper : helpers) printf(" %s |", helper.name);
  printf("\n|---|");
  for (size_t index = 0; index < helpers.size(); ++index) printf("---|");
  printf("\n");
  for (const Row &row : rows) print_row(row.what, row.cells);
  printf("\n");
}

}  // namespace bench
