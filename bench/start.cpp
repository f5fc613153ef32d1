// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Start latency: from the spawn of a minimal service until its PID file
// holds its daemon's PID, and until the starting command returns.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common.h"

namespace bench {
namespace {

// The path has to equal PID_FILE in bench/service.c, where it is compiled into the services. If
// the two differ, the bench looks at a file that no service writes, and each wait for it ends in
// die.
const std::string kStartDir = "/var/run/qvd-bench-start";
const std::string kStartFile = kStartDir + "/qvd-bench-start.pid";

// Spawns the start command and waits, on inotify, until the PID file holds
// the PID of a live process other than the one spawned: the daemon. Returns
// the time taken, and the daemon through `daemon`.
double time_start(const std::vector<std::string> &command, int watch, pid_t &daemon) {
  // The clock starts ahead of the spawn, so creating the process and loading the service count
  // towards the figure, alike for all methods.
  double start = now_us();
  pid_t spawned = spawn(command);
  pollfd events{watch, POLLIN, 0};
  for (;;) {
    // The 10000 ms limit holds for one wait, not for the whole start: events that bring no usable
    // PID lead back here with a fresh 10 s. A timeout (0) and a failed poll (-1) both end the
    // bench.
    if (poll(&events, 1, 10000) <= 0) die("no PID file from " + command[0]);
    char buffer[4096];
    // What the events say is thrown away; they are a wake-up and nothing more. Emptying the queue
    // before the file is read matters: a write that comes after the drain leaves a new event for
    // the next poll. Drained after the read instead, a write falling between the two would be lost
    // and the poll could run into its timeout.
    while (read(watch, buffer, sizeof buffer) > 0) {
    }
    // A file created but not yet written reads as empty, for which atoi gives 0; the loop then
    // goes back to poll for the write.
    int pid = atoi(read_text(kStartFile).c_str());
    // Signal 0 sends nothing and tells whether the process exists, so a number left by a process
    // that is gone is passed over. The command's own PID is refused because the daemon is a
    // different process, forked from it.
    if (pid > 0 && pid != spawned && kill(pid, 0) == 0) {
      // Taken before wait_exit, so a starting command that lingers after the file is there does
      // not lengthen the result.
      double elapsed = now_us() - start;
      daemon = pid;
      if (wait_exit(spawned) != 0) die(command[0] + " failed");
      return elapsed;
    }
  }
}

// The PID in the file when it names a live process other than spawned, else 0.
pid_t daemon_in_file(pid_t spawned) {
  // One look with the same test as in time_start, without waiting. An empty file, the spawned PID
  // or a dead process gives 0, which no daemon can have, so callers use 0 as "not there yet".
  const int pid = atoi(read_text(kStartFile).c_str());
  return pid > 0 && pid != spawned && kill(pid, 0) == 0 ? pid : 0;
}

// Spawns the start command and waits for it to end: the time taken, whether
// the PID file named the daemon at that moment, and the daemon, found
// afterwards (not timed) for a method that returns before its file is there.
double time_return(const std::vector<std::string> &command, bool &ready, pid_t &daemon) {
  double start = now_us();
  pid_t spawned = spawn(command);
  if (wait_exit(spawned) != 0) die(command[0] + " failed");
  // The clock stops before the file is looked at; reading it and the retries below stay out of the
  // figure.
  double elapsed = now_us() - start;
  daemon = daemon_in_file(spawned);
  // Settled by the first look alone. A daemon that turns up in the loop below is still returned
  // through `daemon`, but `ready` stays false for this start.
  ready = daemon != 0;
  // The daemon must be found even when the command came back early, since the caller has to kill
  // it. After 10000 sleeps of at least 1 ms each, so 10 s or more, the bench gives up.
  for (int tries = 0; daemon == 0; ++tries) {
    if (tries == 10000) die("no PID file from " + command[0]);
    usleep(1000);
    daemon = daemon_in_file(spawned);
  }
  return elapsed;
}

// The start as whoever runs the command sees it: until the command returns,
// with and without a wait for the daemon's word.
void bench_return(int runs, const std::string &programs) {
  LogSink log;
  // Entry n here is the command behind row n of `series`. The loop runs to series.size() and
  // indexes this list with the same number, so a method is added to or removed from both at the
  // same position.
  const std::vector<std::vector<std::string>> commands = {
      {programs + "/qvd-bench-service-floor"},
      {programs + "/qvd-bench-service-library"},
      {programs + "/qvd-bench-service-library-ready"},
      {programs + "/qvd-bench-service-library-clean"},
      {programs + "/qvd-bench-service-library-ready-clean"},
      {programs + "/qvd-bench-service-wait-floor"},
      {programs + "/qvd-bench-service-libdaemon"},
      {programs + "/qvd-bench-service-libdaemon-retval"},
      {"/sbin/start-stop-daemon", "--start", "--quiet", "--background", "--make-pidfile",
       "--pidfile", kStartFile, "--exec", programs + "/qvd-bench-service-plain"}};
  std::vector<Series> series = {
      {"floor (fork + setsid + open/write)", {}, {}},
      {"qvd_daemon, QVD_CHECK_RUNNING and QVD_CREATE_PID_FILE", {}, {}},
      {"qvd_daemon, the same and QVD_WAIT_READY", {}, {}},
      {"qvd_daemon, QVD_CHECK_RUNNING, QVD_CREATE_PID_FILE and QVD_CLEAN_START", {}, {}},
      {"qvd_daemon, the same, QVD_WAIT_READY and QVD_CLEAN_START", {}, {}},
      {"daemon(3) in a child, the file, a pipe's byte: the least a wait through daemon(3) costs",
       {},
       {}},
      {"libdaemon: daemon_fork, the parent returning at once", {}, {}},
      {"libdaemon: daemon_retval_init, daemon_fork, daemon_retval_wait / daemon_retval_send",
       {},
       {}},
      {"start-stop-daemon --start --background --make-pidfile", {}, {}}};
  // One counter for each method, starting at zero: the starts whose file already named the daemon
  // when the command returned.
  std::vector<int> ready(series.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t turn = 0; turn < series.size(); ++turn) {
      // Shifts the order by one place with each run. With 9 methods, run 0 goes 0, 1, ... 8 and
      // run 1 goes 1, 2, ... 8, 0, so over 9 runs a method has stood in each place once and none
      // always follows the same neighbour.
      size_t method = (turn + run) % series.size();
      // The daemon of the turn before died by SIGKILL and could not remove its file. Left in
      // place, that file would be there before the next service starts.
      unlink(kStartFile.c_str());
      pid_t daemon = 0;
      bool there = false;
      series[method].us.push_back(time_return(commands[method], there, daemon));
      if (there) ++ready[method];
      // time_return comes back with a daemon found or not at all, so `daemon` is not 0 here. That
      // matters, as kill(0, SIGKILL) would hit the bench's own process group.
      kill(daemon, SIGKILL);
      wait_reaped(daemon);
      log.drain();
    }
  }
  unlink(kStartFile.c_str());
  printf(
      "## Start until the command returns\n\n"
      "From the spawn of the same minimal services until the starting command has ended "
      "(waitpid), as an init script or systemd's `Type=forking` sees a start; %d runs of "
      "each, the methods taking turns. Without a wait the command ends inside the fork, "
      "before the daemon has written its file; with one (the library's `QVD_WAIT_READY`, "
      "libdaemon's `daemon_retval_*`) it ends once the daemon has sent its result, after "
      "the file. The least such a wait costs when the daemon comes from daemon(3) called in a "
      "child of the caller, as the library's does, is its own row: the caller forks, the child "
      "calls daemon(3), the daemon writes its PID (open/write/close) and a byte to the caller, "
      "and the caller exits on the byte; none of the library's steps. start-stop-daemon "
      "writes the file in its intermediate process and returns once that process has ended, "
      "waiting for nothing of the daemon's.\n\n",
      runs);
  print_table(series, false);
  printf("PID file naming the daemon when the command returned:");
  for (size_t method = 0; method < series.size(); ++method) {
    // The first item gets no separator and later ones a semicolon, which gives ": floor ... 3 of
    // 50; qvd_daemon ... 50 of 50".
    printf("%s %s %d of %d", method == 0 ? "" : ";", series[method].method.c_str(), ready[method],
           runs);
  }
  printf(".\n\n");
}

}  // namespace

// Prints two Markdown sections to stdout: the time until the PID file names the daemon, measured
// here, and then, through bench_return, the time until the command returns. Both use the same
// directory and file, so they run one after the other.
void bench_start(int runs, const std::string &programs) {
  // The directory has to exist before it can be watched. The result is not looked at because an
  // existing directory is fine; if there is none after all, inotify_add_watch fails and ends the
  // bench.
  mkdir(kStartDir.c_str(), 0755);
  // IN_NONBLOCK is what lets the drain loop in time_start end: on an empty queue read returns -1
  // instead of blocking. IN_CLOEXEC keeps the descriptor out of the programs that are spawned.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The directory is watched, not the file, because the file is unlinked before each start and a
  // watch on it would go with the old inode. The mask covers a file written in place as well as
  // one linked (IN_CREATE) or renamed (IN_MOVED_TO) into place. Deletions are not in it, so the
  // unlink below wakes nobody.
  if (watch < 0 || inotify_add_watch(watch, kStartDir.c_str(),
                                     IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    die("inotify");
  }
  LogSink log;
  // As in bench_return, the position ties a command to its row in `series`.
  const std::vector<std::vector<std::string>> commands = {
      {programs + "/qvd-bench-service-floor"},
      {programs + "/qvd-bench-service-library"},
      {programs + "/qvd-bench-service-library-lock"},
      {programs + "/qvd-bench-service-libdaemon"},
      {programs + "/qvd-bench-service-libbsd"},
      {"/sbin/start-stop-daemon", "--start", "--quiet", "--background", "--make-pidfile",
       "--pidfile", kStartFile, "--exec", programs + "/qvd-bench-service-plain"}};
  std::vector<Series> series = {{"floor (fork + setsid + open/write)", {}, {}},
                                {"qvd_daemon, QVD_CHECK_RUNNING and QVD_CREATE_PID_FILE", {}, {}},
                                {"qvd_daemon, the same and QVD_HOLD_LOCK", {}, {}},
                                {"libdaemon: daemon_pid_file_is_running, daemon_fork, "
                                 "daemon_pid_file_create",
                                 {},
                                 {}},
                                {"libbsd: pidfile_open, daemon(3), pidfile_write", {}, {}},
                                {"start-stop-daemon --start --background --make-pidfile", {}, {}}};
  std::vector<int> leaders(series.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t turn = 0; turn < series.size(); ++turn) {
      size_t method = (turn + run) % series.size();
      unlink(kStartFile.c_str());
      pid_t daemon = 0;
      series[method].us.push_back(time_start(commands[method], watch, daemon));
      // Asked while the daemon is alive, so before the kill. setsid makes the caller's PID the
      // session's ID; a process forked after that has a PID of its own but its parent's session,
      // and is not counted.
      if (getsid(daemon) == daemon) ++leaders[method];
      kill(daemon, SIGKILL);
      wait_reaped(daemon);
      log.drain();
    }
  }
  unlink(kStartFile.c_str());
  printf(
      "## Start latency\n\n"
      "From the spawn of a minimal service (posix_spawn, the same for all) until its PID "
      "file holds the PID of its daemon, seen through inotify; %d runs of each, the methods "
      "taking turns. The services do nothing else: `bench/service.c`.\n\n"
      "- **floor**: fork, the parent exits, the child calls setsid and writes its PID with "
      "open/write/close.\n"
      "- **qvd_daemon**: the library's start with the already-running check and the PID "
      "file (daemon(3), the signal settings around it, the mask, the locked write, the "
      "exit-time removal registered, and \"Sucessfully started\" sent to /dev/log); with "
      "`QVD_HOLD_LOCK` the check judges by the lock and the file is locked for life before "
      "it is linked into place.\n"
      "- **libdaemon**: `daemon_pid_file_is_running()` to refuse a second start, "
      "`daemon_fork()` to detach, `daemon_pid_file_create()` in the daemon.\n"
      "- **libbsd**: as its pidfile(3) shows: `pidfile_open()` (which refuses while another "
      "process holds the file locked), `daemon(0, 0)`, `pidfile_write()`.\n"
      "- **start-stop-daemon**: `start-stop-daemon --start --background --make-pidfile "
      "--pidfile FILE --exec SERVICE`, the service itself doing nothing.\n\n",
      runs);
  print_table(series, false);
  printf("Daemons that lead their own session, as setsid(2) leaves them:");
  for (size_t method = 0; method < series.size(); ++method) {
    printf("%s %s %d of %d", method == 0 ? "" : ";", series[method].method.c_str(), leaders[method],
           runs);
  }
  printf(".\n\n");
  // bench_return goes by the end of the command and reads the file directly, so the watch has no
  // further use.
  close(watch);
  bench_return(runs, programs);
}

}  // namespace bench
