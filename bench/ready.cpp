// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Start until ready: from the spawn of a service whose own set-up is a
// listening socket until its start command has returned and the socket
// accepts a connection.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common.h"

namespace bench {
namespace {

const std::string kDir = "/var/run/qvd-bench-start";
const std::string kFile = kDir + "/qvd-bench-start.pid";
const std::string kSocket = kDir + "/ready.sock";

// The process listening at the socket, once a connection to it succeeds;
// 0 while none does.
pid_t listener() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", kSocket.c_str());
  pid_t pid = 0;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) pid = peer.pid;
  }
  close(fd);
  return pid;
}

// Spawns the command and waits for it to end, then for the socket to
// accept: the time until both, whether it accepted at the command's return
// already, and the daemon that listens.
double time_ready(const std::vector<std::string> &command, bool &at_return, pid_t &daemon) {
  const double start = now_us();
  const pid_t spawned = spawn(command);
  if (wait_exit(spawned) != 0) die(command[0] + " failed");
  daemon = listener();
  at_return = daemon != 0;
  for (int tries = 0; daemon == 0; ++tries) {
    if (tries == 1000000) die("no socket from " + command[0]);
    daemon = listener();
  }
  return now_us() - start;
}

}  // namespace

void bench_ready(int runs, const std::string &programs) {
  LogSink log;
  const std::vector<std::vector<std::string>> commands = {
      {programs + "/qvd-bench-ready-floor"},
      {programs + "/qvd-bench-ready-library"},
      {programs + "/qvd-bench-ready-library-clean"},
      {programs + "/qvd-bench-ready-libdaemon"},
      {"/sbin/start-stop-daemon", "--start", "--quiet", "--background", "--notify-await",
       "--make-pidfile", "--pidfile", kFile, "--exec", programs + "/qvd-bench-ready-notify"}};
  std::vector<Series> series = {
      {"floor (fork + setsid + the socket + a pipe's byte)", {}, {}},
      {"qvd_daemon, QVD_WAIT_READY and QVD_READY_LATER, QVD_READY after the socket", {}, {}},
      {"qvd_daemon, the same with QVD_CLEAN_START", {}, {}},
      {"libdaemon: daemon_retval_init, daemon_fork, daemon_retval_send after the socket", {}, {}},
      {"start-stop-daemon --start --background --notify-await, READY=1 after the socket", {}, {}}};
  std::vector<int> ready(series.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t turn = 0; turn < series.size(); ++turn) {
      const size_t method = (turn + run) % series.size();
      unlink(kFile.c_str());
      unlink(kSocket.c_str());
      pid_t daemon = 0;
      bool at_return = false;
      series[method].us.push_back(time_ready(commands[method], at_return, daemon));
      if (at_return) ++ready[method];
      kill(daemon, SIGKILL);
      wait_reaped(daemon);
      log.drain();
    }
  }
  unlink(kFile.c_str());
  unlink(kSocket.c_str());
  printf(
      "## Start until ready\n\n"
      "From the spawn of a service whose own set-up is a listening UNIX socket until its "
      "start command has ended (waitpid) and the socket accepts a connection, as an init "
      "script, systemd's `Type=forking` or `start-stop-daemon --notify-await` sees a start "
      "that means the service is there; %d runs of each, the methods taking turns. The "
      "services: `bench/ready_service.c`.\n\n",
      runs);
  print_table(series, false);
  printf("Socket accepting when the command returned:");
  for (size_t method = 0; method < series.size(); ++method) {
    printf("%s %s %d of %d", method == 0 ? "" : ";", series[method].method.c_str(), ready[method],
           runs);
  }
  printf(".\n\n");
}

}  // namespace bench
