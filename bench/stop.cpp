// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Stop latency: the library's stop beside the floor and start-stop-daemon,
// with SIGKILL and with SIGTERM first.
#include <fcntl.h>
#include <poll.h>
#include <qv_daemon.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common.h"
#include "peers.h"

namespace {

// ---- the library's sleeps ---------------------------------------------------

// The library's nanosleep calls land here (the executable comes first in the
// symbol search order): counted, and, with a pidfd of the daemon in
// wake_on_exit, cut short the moment the daemon exits. That models a stop
// without the 1 ms granularity: its difference to the real one is what the
// granularity costs.
int wake_on_exit = -1;
// Goes up with each call of the nanosleep below. The stop functions set it to 0 before they start,
// and the bench loops read it right after they return, before another stop can change it.
int sleeps = 0;

}  // namespace

// C linkage gives the function the plain symbol name that calls to nanosleep are bound to. While
// wake_on_exit is -1 it behaves as the real one does; otherwise `request` is ignored and 0, a
// completed sleep, is returned.
extern "C" int nanosleep(const timespec *request, timespec *remaining) {
  ++sleeps;
  if (wake_on_exit >= 0) {
    pollfd exited{wake_on_exit, POLLIN, 0};
    // Once it has exited, only its reaping by init is awaited: a short
    // pause, so that a busy init cannot use up the probes.
    if (poll(&exited, 1, 1) == 1) {
      // 10000 ns, so 10 µs. A pidfd stays readable after the exit, so each later poll returns at
      // once, and without this pause the caller would probe in a tight loop.
      const timespec brief = {0, 10000};
      // Calling nanosleep here would come back into this very function and recurse;
      // clock_nanosleep is a different symbol.
      clock_nanosleep(CLOCK_MONOTONIC, 0, &brief, nullptr);
    }
    return 0;
  }
  // With no flags this is a relative sleep, as nanosleep's is, and `remaining` is filled in on an
  // interruption. clock_nanosleep returns the error number itself, so it is moved into errno and
  // turned into -1, as callers of nanosleep expect.
  int error = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

namespace bench {
namespace {

// The library is given this name and not a path, so the directory and file below must follow its
// layout: "qvd-bench" gives /var/run/qvd-bench/qvd-bench.pid. The three strings are built from one
// another and initialised in the order they stand in, which must therefore be kept.
const std::string kStopName = "qvd-bench";
const std::string kStopDir = "/var/run/" + kStopName;
const std::string kStopFile = kStopDir + "/" + kStopName + ".pid";

// The shortest stop there is, for a PID already known. It returns at the process's exit, which may
// be before its parent has reaped it, and it neither reads nor removes the PID file. The poll has
// no time limit, so the signal must be one that ends the process.
double stop_with_pidfd(pid_t pid, int signal_number = SIGKILL) {
  double start = now_us();
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 || syscall(SYS_pidfd_send_signal, fd, signal_number, nullptr, 0) != 0) die("pidfd");
  pollfd gone{fd, POLLIN, 0};
  // Repeats only when poll fails, as it does when a signal interrupts it; a readable pidfd gives 1
  // and ends the wait.
  while (poll(&gone, 1, -1) < 0) {
  }
  double elapsed = now_us() - start;
  close(fd);
  return elapsed;
}

// Times one stop by the library, which finds the daemon through its PID file; `pid` serves only
// the model. With wake_on_exit_model set, a pidfd of the daemon turns the nanosleep above into one
// that ends at the exit. The number of sleeps is left in `sleeps` for the caller.
double stop_with_library(pid_t pid, bool wake_on_exit_model, int flags = QVD_KILL) {
  if (wake_on_exit_model) {
    // Opened before the clock starts, because the pidfd belongs to the model and not to the stop
    // being timed.
    wake_on_exit = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (wake_on_exit < 0) die("pidfd_open");
  }
  sleeps = 0;
  double start = now_us();
  int result = qvd_daemon(kStopName.c_str(), nullptr, nullptr, nullptr, flags, nullptr);
  double elapsed = now_us() - start;
  if (wake_on_exit >= 0) close(wake_on_exit);
  // Back to -1 before the result is judged, so that the sleeps of later stops are real ones again.
  wake_on_exit = -1;
  if (result != QVD_OK) {
    fprintf(stderr, "qvd-bench: qvd_daemon(0x%x) gave %d: %s\n", static_cast<unsigned>(flags),
            result, qvd_translated_error(result));
    exit(1);
  }
  return elapsed;
}

// The peers' stops, their daemons having made the PID file their own way.
double stop_with_libdaemon(bool term = false) {
  // No path is passed: libdaemon finds the file through what libdaemon_use was given, so
  // bench_stop has to make that call first.
  double start = now_us();
  int result = term ? libdaemon_stop_term() : libdaemon_stop();
  double elapsed = now_us() - start;
  if (result != 0) die("daemon_pid_file_kill_wait gave " + std::to_string(result));
  return elapsed;
}

double stop_with_libbsd() {
  // The caller records the count after this stop too, so what an earlier stop left in it must go.
  sleeps = 0;
  double start = now_us();
  int result = libbsd_stop(kStopFile.c_str(), LIBBSD_STOP_INTERVAL_US);
  double elapsed = now_us() - start;
  if (result != 0) die("the libbsd stop");
  return elapsed;
}

// Each daemon writes its own PID file, as a real one would. (Written by the
// bench instead, the daemon pauses right after its fork on the bench's own
// CPU, where SIGKILL then wakes it to exit ahead of the stopping call.)
void become_plain_daemon() {
  // Runs inside the daemon, so getpid gives the daemon's PID and not the bench's.
  write_text(kStopFile, std::to_string(getpid()) + "\n");
}

void become_libdaemon_daemon() {
  // _exit and not exit: the daemon is a fork of the bench, and exit(3) would also flush the copy
  // of the bench's unwritten stdout, printing parts of the report twice.
  if (libdaemon_create() != 0) _exit(1);
}

void become_libbsd_daemon() {
  if (libbsd_create(kStopFile.c_str()) != 0) _exit(1);
}

// The daemons of the stops with SIGTERM end at once on it, as a service
// with nothing left to finish does.
void exit_on_term(int) {
  // _exit may be called from a signal handler; exit(3), which runs handlers and flushes stdio, may
  // not.
  _exit(0);
}

void end_on_term() {
  // The empty braces zero the structure, which leaves no flags set and blocks no further signals
  // while the handler runs.
  struct sigaction action {};
  action.sa_handler = exit_on_term;
  sigaction(SIGTERM, &action, nullptr);
}

void become_plain_daemon_ending_on_term() {
  // The handler goes in before the file is written, so whoever learns the PID from the file cannot
  // send SIGTERM ahead of it. The other daemons that end on SIGTERM keep the same order.
  end_on_term();
  become_plain_daemon();
}

// Its file written by the library, and held locked for the daemon's life.
void become_locked_daemon() {
  // The file has to name this very process, whose PID the bench got from spawn_victim, hence
  // QVD_NO_DETACH. The lock lasts as long as the process, which is what the stops with
  // QVD_HOLD_LOCK and qvd_signal judge by.
  if (qvd_daemon(kStopName.c_str(), nullptr, nullptr, nullptr,
                 QVD_NO_DETACH | QVD_CREATE_PID_FILE | QVD_HOLD_LOCK | QVD_NO_SYSLOG,
                 nullptr) != QVD_OK) {
    _exit(1);
  }
}

void become_locked_daemon_ending_on_term() {
  end_on_term();
  if (qvd_daemon(kStopName.c_str(), nullptr, nullptr, nullptr,
                 QVD_NO_DETACH | QVD_CREATE_PID_FILE | QVD_HOLD_LOCK | QVD_NO_SYSLOG,
                 nullptr) != QVD_OK) {
    _exit(1);
  }
}

void become_libdaemon_daemon_ending_on_term() {
  end_on_term();
  become_libdaemon_daemon();
}

// Times a whole program from its spawn until it has been waited for, so loading it is part of the
// figure. A status other than 0 ends the bench: start-stop-daemon reports that way that it found
// nothing to stop, and such a run must not pass for a fast stop.
double run_tool(const std::vector<std::string> &args) {
  double start = now_us();
  int status = wait_exit(spawn(args));
  double elapsed = now_us() - start;
  if (status != 0) die(args[0] + " exited with " + std::to_string(status));
  return elapsed;
}

// The stops that send SIGTERM first, of a daemon that ends on it.
void bench_stop_term(int runs) {
  // The schedule reads: SIGTERM, up to 5 s of waiting, SIGKILL, up to 5 s more. Its first grace
  // matches the others': libdaemon is given 5 s, and the library's 5000 probes with 1 ms between
  // them come to about 5 s.
  const std::vector<std::string> ssd = {
      "/sbin/start-stop-daemon", "--stop",    "--quiet", "--retry",
      "TERM/5/KILL/5",           "--pidfile", kStopFile};
  printf(
      "### A daemon that ends on SIGTERM, stopped with SIGTERM first\n\n"
      "The daemon's SIGTERM handler calls _exit(2) at once; it holds almost no memory. "
      "Each stop would send SIGKILL only after a grace that this daemon never uses.\n\n"
      "- **floor**: as above, with SIGTERM.\n"
      "- **qvd_daemon(QVD_KILL | QVD_TERM_FIRST)**: as qvd_daemon(QVD_KILL) above, with "
      "SIGTERM and up to 5000 probes before a SIGKILL.\n"
      "- **qvd_daemon(QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK)**: of a daemon that holds "
      "its file locked (written by the library with `QVD_HOLD_LOCK`): the file judged by its "
      "lock, a pidfd opened first, SIGTERM through it, then a poll on it for up to the "
      "grace.\n"
      "- **libdaemon**: `daemon_pid_file_kill_wait(SIGTERM, 5)`.\n"
      "- **start-stop-daemon**: `start-stop-daemon --stop --retry TERM/5/KILL/5 "
      "--pidfile FILE`.\n\n");
  // The values index `series`, so both must keep the same order. kMethods stands last and is
  // thereby their number, 5.
  enum Method { kFloor, kLibrary, kLocked, kLibdaemon, kTool, kMethods };
  std::vector<Series> series = {
      {"floor (pidfd, SIGTERM)", {}, {}},
      {"qvd_daemon(QVD_KILL \\| QVD_TERM_FIRST)", {}, {}},  // escaped for the table
      {"qvd_daemon(QVD_KILL \\| QVD_TERM_FIRST \\| QVD_HOLD_LOCK)", {}, {}},
      {"libdaemon: daemon_pid_file_kill_wait(SIGTERM, 5)", {}, {}},
      {"start-stop-daemon --stop --retry TERM/5/KILL/5", {}, {}}};
  for (int run = 0; run < runs; ++run) {
    for (size_t turn = 0; turn < kMethods; ++turn) {
      // Moves the starting method on by one with each run: run 7 begins with method 2, as 7 % 5 =
      // 2, and goes on 3, 4, 0, 1.
      size_t method = (turn + run) % kMethods;
      // The daemon is made to suit the stop. libdaemon's stop gets a file written by libdaemon,
      // the stop that judges by the lock gets a daemon holding it, and the floor, the plain
      // library stop and start-stop-daemon share the simple one. The 0 asks for no extra memory.
      pid_t pid = spawn_victim(0, method == kLibdaemon ? become_libdaemon_daemon_ending_on_term
                                  : method == kLocked  ? become_locked_daemon_ending_on_term
                                                       : become_plain_daemon_ending_on_term);
      double us = 0;
      switch (method) {
        case kFloor:
          us = stop_with_pidfd(pid, SIGTERM);
          break;
        case kLibrary:
          us = stop_with_library(pid, false, QVD_KILL | QVD_TERM_FIRST);
          series[method].sleeps.push_back(sleeps);
          break;
        case kLocked:
          us = stop_with_library(pid, false, QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK);
          series[method].sleeps.push_back(sleeps);
          break;
        case kLibdaemon:
          us = stop_with_libdaemon(true);
          break;
        case kTool:
          us = run_tool(ssd);
          break;
      }
      series[method].us.push_back(us);
      wait_reaped(pid);
      // The floor does not touch the file and libdaemon leaves it, so it is removed here for the
      // next daemon. Where the stop has already removed it, unlink fails and changes nothing.
      unlink(kStopFile.c_str());
    }
  }
  print_table(series, true);
}

// The daemons of the signal's rows stay on SIGHUP, as one that reloads does.
void become_locked_daemon_staying_on_hup() {
  // SIGHUP ends a process by default. It is ignored before the file is written, so the daemon is
  // already immune when its PID can be read; the libdaemon variant does the same.
  signal(SIGHUP, SIG_IGN);
  become_locked_daemon();
}

void become_libdaemon_daemon_staying_on_hup() {
  signal(SIGHUP, SIG_IGN);
  become_libdaemon_daemon();
}

// Unlike stop_with_pidfd this does not poll: the time ends when the kernel has accepted the
// signal, whatever the daemon does with it. Closing the pidfd is left out of the time.
double signal_with_pidfd(pid_t pid) {
  double start = now_us();
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 || syscall(SYS_pidfd_send_signal, fd, SIGHUP, nullptr, 0) != 0) die("pidfd");
  double elapsed = now_us() - start;
  close(fd);
  return elapsed;
}

// Takes no PID, as the library looks the daemon up by name. The daemon must hold its file locked,
// which is why bench_stop_signal starts a locked one for this row.
double signal_with_library() {
  double start = now_us();
  int result = qvd_signal(kStopName.c_str(), SIGHUP, nullptr);
  double elapsed = now_us() - start;
  if (result != QVD_OK) die("qvd_signal gave " + std::to_string(result));
  return elapsed;
}

double signal_with_libdaemon() {
  double start = now_us();
  int result = libdaemon_signal(SIGHUP);
  double elapsed = now_us() - start;
  if (result != 0) die("daemon_pid_file_kill gave " + std::to_string(result));
  return elapsed;
}

// One signal to the running daemon, no wait: SIGHUP, as a reload sends it.
void bench_stop_signal(int runs) {
  // There is no --retry here, so start-stop-daemon sends the signal and returns without waiting
  // for an exit, like the other rows.
  const std::vector<std::string> ssd = {
      "/sbin/start-stop-daemon", "--stop", "--quiet", "--signal", "HUP", "--pidfile", kStopFile};
  printf(
      "### One signal to the running daemon\n\n"
      "SIGHUP, as a reload sends it, to a daemon that stays; from the call until the "
      "signal is sent, nothing waited for.\n\n"
      "- **floor**: pidfd_open + pidfd_send_signal, the PID already known.\n"
      "- **qvd_signal(name, SIGHUP)**: of a daemon that holds its file locked (written "
      "by the library with `QVD_HOLD_LOCK`): the file judged by its lock as the stop "
      "judges it, a pidfd opened first, SIGHUP through it.\n"
      "- **libdaemon**: `daemon_pid_file_kill(SIGHUP)`, the daemon having written its "
      "PID file with `daemon_pid_file_create()`.\n"
      "- **start-stop-daemon**: `start-stop-daemon --stop --signal HUP --pidfile FILE`, "
      "run as a program.\n\n");
  enum Method { kFloor, kLibrary, kLibdaemon, kTool, kMethods };
  std::vector<Series> series = {{"floor (pidfd_open, pidfd_send_signal)", {}, {}},
                                {"qvd_signal(name, SIGHUP)", {}, {}},
                                {"libdaemon: daemon_pid_file_kill(SIGHUP)", {}, {}},
                                {"start-stop-daemon --stop --signal HUP", {}, {}}};
  for (int run = 0; run < runs; ++run) {
    for (size_t turn = 0; turn < kMethods; ++turn) {
      size_t method = (turn + run) % kMethods;
      // The locked daemon serves all rows but libdaemon's: the floor uses the PID alone and
      // start-stop-daemon just reads the file, so the lock does not stand in their way.
      pid_t pid = spawn_victim(0, method == kLibdaemon ? become_libdaemon_daemon_staying_on_hup
                                                       : become_locked_daemon_staying_on_hup);
      double us = 0;
      switch (method) {
        case kFloor:
          us = signal_with_pidfd(pid);
          break;
        case kLibrary:
          us = signal_with_library();
          break;
        case kLibdaemon:
          us = signal_with_libdaemon();
          break;
        case kTool:
          us = run_tool(ssd);
          break;
      }
      // The figure is recorded before the clean-up. The daemon is still running after SIGHUP, so
      // it is then killed with the floor's stop, whose own time is dropped.
      series[method].us.push_back(us);
      (void)stop_with_pidfd(pid);
      wait_reaped(pid);
      unlink(kStopFile.c_str());
    }
  }
  print_table(series, false);
}

}  // namespace

// Prints the stop tables, one for each size of daemon, then those for SIGTERM and for a single
// signal. Returned are the counts of how often three of the SIGKILL stops left the PID file
// behind, for the caller's behaviour table. It also sets up the directory and libdaemon's path, on
// which the two later benches rely.
std::vector<LeftBehind> bench_stop(int runs) {
  mkdir(kStopDir.c_str(), 0755);
  // Set before the first daemon is forked, so the daemons inherit the path and libdaemon_create
  // writes to the file that the stops read.
  libdaemon_use(kStopFile.c_str());
  // --retry makes start-stop-daemon wait for the process to end, up to 5 s after the signal.
  // Without it the command would return right after sending SIGKILL and could not be compared with
  // the other stops.
  const std::vector<std::string> ssd = {"/sbin/start-stop-daemon",
                                        "--stop",
                                        "--quiet",
                                        "--signal",
                                        "KILL",
                                        "--retry",
                                        "5",
                                        "--pidfile",
                                        kStopFile};
  struct Victim {
    const char *what;
    size_t mib;
  } victims[] = {{"a process that dies at once (it pauses, holding almost no memory)", 0},
                 {"a process that takes a little longer to die (it holds 32 MiB)", 32},
                 {"a process that takes long to die (it holds 256 MiB)", 256}};
  printf(
      "## Stop latency\n\n"
      "From the stop call until the caller knows the daemon is gone, %d runs of each, "
      "the methods taking turns. The daemon is a process started for the purpose, a child "
      "of the sandbox's init like a real daemon, that has written its own PID to "
      "/var/run/qvd-bench/qvd-bench.pid (through libdaemon or libbsd for their rows).\n\n"
      "- **floor**: pidfd_open + pidfd_send_signal + poll on the pidfd (the PID already "
      "known; the pidfd is readable once the process has exited, before its parent reaps "
      "it).\n"
      "- **qvd_daemon(QVD_KILL)**: reads the PID file, SIGKILL, then kill(pid, 0) probes "
      "with a 1 ms nanosleep after each probe that still finds the process (which it does "
      "until the parent has reaped it), then removes the PID file.\n"
      "- **the same, sleeps ending at the exit**: the library's nanosleep interposed to "
      "end the moment the process exits (poll on a pidfd opened before the call, outside "
      "the timing; after the exit, pauses of 10 µs while the parent reaps), a model of the "
      "same stop without the 1 ms granularity: the difference to the row above is what the "
      "granularity costs.\n"
      "- **qvd_daemon(QVD_KILL | QVD_HOLD_LOCK)**: of a daemon that holds its file locked "
      "(written by the library with `QVD_HOLD_LOCK`): the file judged by its lock, a pidfd "
      "opened first, SIGKILL through it, then a poll on it until it is readable (at the "
      "exit, before the parent reaps), then the file removed.\n"
      "- **libdaemon**: `daemon_pid_file_kill_wait(SIGKILL, 5)`, the daemon having written "
      "its PID file with `daemon_pid_file_create()`. It reads the file, probes with "
      "kill(pid, 0), sends SIGKILL and probes again, sleeping in select(2) between probes "
      "for the interval shown under \"How the peers wait\" below; it leaves the PID file.\n"
      "- **libbsd**: libbsd has no stop of its own; this is the one its pidfile(3) "
      "allows. The daemon holds the file locked since its `pidfile_open()`; "
      "`pidfile_open()` by the stopping process fails with EEXIST and tells the PID, "
      "which gets SIGKILL; then `pidfile_open()` is tried again every %u µs (the "
      "library's interval, the choice being the caller's) until the lock is free, and "
      "`pidfile_remove()` removes the file. The lock goes with the daemon's descriptors "
      "as it exits, before its parent reaps it.\n"
      "- **start-stop-daemon**: `start-stop-daemon --stop --signal KILL --retry 5 "
      "--pidfile FILE`, run as a program, as a script would.\n"
      "- **/bin/true**: running any program at all, for scale.\n\n",
      runs, LIBBSD_STOP_INTERVAL_US);
  // As in the other benches, the values are positions in `series`, with kMethods as their number.
  enum Method {
    kFloor,
    kLibrary,
    kLibraryModel,
    kLocked,
    kLibdaemon,
    kLibbsd,
    kTool,
    kTrue,
    kMethods
  };
  // Declared outside the loop over the victims, so the counts add up over all three sizes: 20 runs
  // give 60 stops in each entry. The order is fixed by the indices 0, 1 and 2 chosen for `counted`
  // below.
  std::vector<LeftBehind> left = {
      {"qvd_daemon(QVD_KILL)", 0, 0}, {"libdaemon", 0, 0}, {"libbsd", 0, 0}};
  for (const Victim &victim : victims) {
    // Built anew for each victim, as each gets a table of its own.
    std::vector<Series> series = {{"floor (pidfd)", {}, {}},
                                  {"qvd_daemon(QVD_KILL)", {}, {}},
                                  {"the same, sleeps ending at the exit", {}, {}},
                                  {"qvd_daemon(QVD_KILL \\| QVD_HOLD_LOCK)", {}, {}},
                                  {"libdaemon: daemon_pid_file_kill_wait", {}, {}},
                                  {"libbsd: pidfile_open, kill, pidfile_open until free", {}, {}},
                                  {"start-stop-daemon --stop", {}, {}},
                                  {"/bin/true", {}, {}}};
    for (int run = 0; run < runs; ++run) {
      for (size_t turn = 0; turn < kMethods; ++turn) {
        size_t method = (turn + run) % kMethods;
        // /bin/true needs no daemon, so it is dealt with before one is started, and `continue`
        // skips the clean-up, which would have no process to wait for.
        if (method == kTrue) {
          series[method].us.push_back(run_tool({"/bin/true"}));
          continue;
        }
        // libdaemon, libbsd and the locked stop need files made their own way; the rest read or
        // ignore a plain one. victim.mib sets how much memory the daemon holds, and with it how
        // long its exit takes.
        pid_t pid = spawn_victim(victim.mib, method == kLibdaemon ? become_libdaemon_daemon
                                             : method == kLibbsd  ? become_libbsd_daemon
                                             : method == kLocked  ? become_locked_daemon
                                                                  : become_plain_daemon);
        double us = 0;
        switch (method) {
          case kFloor:
            us = stop_with_pidfd(pid);
            break;
          case kLibrary:
          case kLibraryModel:
            // The real stop and its model run the same code with the same flags; the comparison,
            // true for kLibraryModel, is all that sets them apart.
            us = stop_with_library(pid, method == kLibraryModel);
            series[method].sleeps.push_back(sleeps);
            break;
          case kLocked:
            us = stop_with_library(pid, false, QVD_KILL | QVD_HOLD_LOCK);
            series[method].sleeps.push_back(sleeps);
            break;
          case kLibdaemon:
            us = stop_with_libdaemon();
            break;
          case kLibbsd:
            us = stop_with_libbsd();
            series[method].sleeps.push_back(sleeps);
            break;
          case kTool:
            us = run_tool(ssd);
            break;
        }
        series[method].us.push_back(us);
        // The behaviour table reports whether these stops leave the file.
        int counted = method == kLibrary     ? 0
                      : method == kLibdaemon ? 1
                      : method == kLibbsd    ? 2
                                             : -1;
        // -1 marks the methods that are not counted. The file is looked for here because the
        // unlink below removes it in any case; checked after that, no stop would ever seem to
        // leave it.
        if (counted >= 0) {
          ++left[counted].stops;
          if (access(kStopFile.c_str(), F_OK) == 0) ++left[counted].left;
        }
        // Some stops return at the exit, while the process still waits to be reaped. Its end is
        // waited for here, outside the time, so that it does not run into the next method's turn.
        wait_reaped(pid);
        unlink(kStopFile.c_str());
      }
    }
    printf("### %s\n\n", victim.what);
    print_table(series, true);
  }
  bench_stop_term(runs);
  bench_stop_signal(runs);
  return left;
}

}  // namespace bench
