// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Start until ready under s6: the example service, in the foreground under
// s6-supervise, from s6-svc -u until s6-svwait -U has returned, told by the
// line on READY_FD; against the same service without notification-fd,
// found listening by a loop that tries its port every 10 ms, as an s6 user
// without readiness writes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common.h"

namespace bench {
namespace {

// Both services listen on this one port, so at most one may be up at a time; that is why a turn
// ends in stop() before the next begins.
constexpr int kPort = 7078;

bool have(const std::string &program) {
  return access(program.c_str(), X_OK) == 0;
}

// Makes a new socket for each try. If socket() fails, connect() on -1 fails too, and the try
// counts as not accepting.
bool port_accepts() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted =
      connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

// A service directory for the example, down until the bench says up.
void service_dir(const std::string &dir, const std::string &example, bool notified) {
  if (mkdir(dir.c_str(), 0755) != 0) die("mkdir " + dir);
  // s6-supervise leaves a service with a down file unstarted, so the start begins at the timed
  // s6-svc -u and not when the supervisor appears.
  write_text(dir + "/down", "");
  // With exec the service replaces the shell, so s6-supervise watches the service's own PID.
  write_text(dir + "/run", std::string("#!/bin/sh\n") + (notified ? "READY_FD=3 " : "") + "exec " +
                               example + " start --foreground --listen " + std::to_string(kPort) +
                               "\n");
  if (chmod((dir + "/run").c_str(), 0755) != 0) die("chmod run");
  // The number must stay the same as in READY_FD=3 above: s6 listens on the descriptor that this
  // file names.
  if (notified) write_text(dir + "/notification-fd", "3\n");
}

// The failure message reads command[1], so a command needs at least one argument.
void run_tool(const std::vector<std::string> &command) {
  if (wait_exit(spawn(command)) != 0) die(command[0] + " " + command[1] + " failed");
}

double time_notified(const std::string &dir) {
  const double start = now_us();
  run_tool({"/usr/bin/s6-svc", "-u", dir});
  // -U waits for readiness, not just for the process to be up; after 20000 ms the tool fails and
  // so does the bench.
  run_tool({"/usr/bin/s6-svwait", "-U", "-t", "20000", dir});
  const double took = now_us() - start;
  // Checked after the clock has been read, so the extra connection adds nothing to the figure.
  if (!port_accepts()) die("s6-svwait -U returned before the port accepted");
  return took;
}

double time_polled(const std::string &dir) {
  const double start = now_us();
  run_tool({"/usr/bin/s6-svc", "-u", dir});
  constexpr timespec kTenMs = {0, 10000000};
  // The first try comes before any sleep. After that the result can be late by up to a whole nap,
  // which is part of what is measured. 2000 naps of 10 ms give up after about 20 s, like the -t
  // 20000 of the other method.
  for (int tries = 0; !port_accepts(); ++tries) {
    if (tries == 2000) die("the polled service never listened");
    nanosleep(&kTenMs, nullptr);
  }
  return now_us() - start;
}

void stop(const std::string &dir) {
  run_tool({"/usr/bin/s6-svc", "-d", dir});
  run_tool({"/usr/bin/s6-svwait", "-D", "-t", "20000", dir});
}

}  // namespace

void bench_supervised(int runs, const std::string &programs) {
  // The run scripts run in their service directories: the path is absolute.
  char *resolved = realpath((programs + "/../examples/qvd-exampled").c_str(), nullptr);
  // realpath() returns null when the path does not resolve; the empty string then leads to the
  // "Not measured" branch.
  const std::string example = resolved != nullptr ? resolved : "";
  free(resolved);
  printf("## Start until ready under s6\n\n");
  if (!have("/usr/bin/s6-svscan") || example.empty() || !have(example)) {
    printf("Not measured: it needs Debian's s6 and the example service.\n\n");
    return;
  }
  LogSink log;
  if (mkdir("/var/run/qvd-exampled", 0755) != 0 && errno != EEXIST) die("mkdir run dir");
  const std::string scan = "/run/qvd-bench-scan";
  // Unlike the run directory above, an existing scan directory is not accepted.
  if (mkdir(scan.c_str(), 0755) != 0) die("mkdir " + scan);
  const std::string notified = scan + "/notified";
  const std::string polled = scan + "/polled";
  service_dir(notified, example, true);
  service_dir(polled, example, false);
  const pid_t svscan = spawn({"/usr/bin/s6-svscan", scan});
  // s6-svscan starts its supervisors in its own time, and s6-svc needs one running on the
  // directory; s6-svok exits with 0 once there is.
  for (int tries = 0; wait_exit(spawn({"/usr/bin/s6-svok", notified})) != 0 ||
                      wait_exit(spawn({"/usr/bin/s6-svok", polled})) != 0;
       ++tries) {
    if (tries == 1000) die("s6-supervise does not run");
  }
  // The order is tied to method below: 0 is polled, 1 is notified.
  std::vector<Series> series = {
      {"the port tried every 10 ms after s6-svc -u (no readiness)", {}, {}},
      {"s6-svc -u, then s6-svwait -U: READY_FD's line from QVD_READY after the socket", {}, {}}};
  for (int run = 0; run < runs; ++run) {
    for (int turn = 0; turn < 2; ++turn) {
      // Run 0 goes polled, notified; run 1 goes notified, polled, so neither method always has the
      // first turn.
      const int method = (turn + run) % 2;
      const std::string &dir = method == 0 ? polled : notified;
      series[static_cast<size_t>(method)].us.push_back(method == 0 ? time_polled(dir)
                                                                   : time_notified(dir));
      stop(dir);
      log.drain();
    }
  }
  kill(svscan, SIGTERM);
  (void)wait_exit(svscan);
  printf(
      "From `s6-svc -u` until the example's port is known to accept, `s6-svscan` running as an "
      "ordinary process on a scan directory of two services, the same `qvd-exampled start "
      "--foreground --listen PORT`, one with `notification-fd` and `READY_FD`; %d runs of "
      "each, the methods taking turns; the polling, first, takes the floor's place in the ratio "
      "(`bench/supervised.cpp`).\n\n",
      runs);
  print_table(series, false);
}

}  // namespace bench
