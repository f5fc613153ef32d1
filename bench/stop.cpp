// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Stop latency: the library's stop beside the floor and start-stop-daemon.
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

namespace {

// ---- the library's sleeps ---------------------------------------------------

// The library's nanosleep calls land here (the executable comes first in the
// symbol search order): counted, and, with a pidfd of the daemon in
// wake_on_exit, cut short the moment the daemon exits. That models a stop
// without the 1 ms granularity: its difference to the real one is what the
// granularity costs.
int wake_on_exit = -1;
int sleeps = 0;

}  // namespace

extern "C" int nanosleep(const timespec *request, timespec *remaining) {
  ++sleeps;
  if (wake_on_exit >= 0) {
    pollfd exited{wake_on_exit, POLLIN, 0};
    // Once it has exited, only its reaping by init is awaited: a short
    // pause, so that a busy init cannot use up the probes.
    if (poll(&exited, 1, 1) == 1) {
      const timespec brief = {0, 10000};
      clock_nanosleep(CLOCK_MONOTONIC, 0, &brief, nullptr);
    }
    return 0;
  }
  int error = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

namespace bench {
namespace {

const std::string kStopName = "qvd-bench";
const std::string kStopDir = "/var/run/" + kStopName;
const std::string kStopFile = kStopDir + "/" + kStopName + ".pid";

double stop_with_pidfd(pid_t pid) {
  double start = now_us();
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 || syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) die("pidfd");
  pollfd gone{fd, POLLIN, 0};
  while (poll(&gone, 1, -1) < 0) {
  }
  double elapsed = now_us() - start;
  close(fd);
  return elapsed;
}

double stop_with_library(pid_t pid, bool wake_on_exit_model) {
  if (wake_on_exit_model) {
    wake_on_exit = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (wake_on_exit < 0) die("pidfd_open");
  }
  sleeps = 0;
  double start = now_us();
  int result = qvd_daemon(kStopName.c_str(), nullptr, nullptr, nullptr, QVD_KILL, nullptr);
  double elapsed = now_us() - start;
  if (wake_on_exit >= 0) close(wake_on_exit);
  wake_on_exit = -1;
  if (result != QVD_OK) {
    fprintf(stderr, "qvd-bench: qvd_daemon(QVD_KILL) gave %d: %s\n", result,
            qvd_translated_error(result));
    exit(1);
  }
  return elapsed;
}

double run_tool(const std::vector<std::string> &args) {
  double start = now_us();
  int status = wait_exit(spawn(args));
  double elapsed = now_us() - start;
  if (status != 0) die(args[0] + " exited with " + std::to_string(status));
  return elapsed;
}

}  // namespace

void bench_stop(int runs) {
  mkdir(kStopDir.c_str(), 0755);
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
      "of the sandbox's init like a real daemon, named by "
      "/var/run/qvd-bench/qvd-bench.pid.\n\n"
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
      "- **start-stop-daemon**: `start-stop-daemon --stop --signal KILL --retry 5 "
      "--pidfile FILE`, run as a program, as a script would.\n"
      "- **/bin/true**: running any program at all, for scale.\n\n",
      runs);
  for (const Victim &victim : victims) {
    std::vector<Series> series = {{"floor (pidfd)", {}, {}},
                                  {"qvd_daemon(QVD_KILL)", {}, {}},
                                  {"the same, sleeps ending at the exit", {}, {}},
                                  {"start-stop-daemon --stop", {}, {}},
                                  {"/bin/true", {}, {}}};
    for (int run = 0; run < runs; ++run) {
      for (size_t turn = 0; turn < series.size(); ++turn) {
        size_t method = (turn + run) % series.size();
        if (method == 4) {
          series[method].us.push_back(run_tool({"/bin/true"}));
          continue;
        }
        pid_t pid = spawn_victim(victim.mib);
        write_text(kStopFile, std::to_string(pid) + "\n");
        double us = 0;
        switch (method) {
          case 0:
            us = stop_with_pidfd(pid);
            break;
          case 1:
          case 2:
            us = stop_with_library(pid, method == 2);
            series[method].sleeps.push_back(sleeps);
            break;
          case 3:
            us = run_tool(ssd);
            break;
        }
        series[method].us.push_back(us);
        wait_reaped(pid);
        unlink(kStopFile.c_str());
      }
    }
    printf("### %s\n\n", victim.what);
    print_table(series, true);
  }
}

}  // namespace bench
