/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * One start or one stop, between two marker calls that strace shows, so that
 * the system calls of that operation alone can be told from those of the
 * program's start-up:
 *   trace start-library | start-floor | stop-library | stop-floor
 *         | stop-libdaemon | stop-libbsd   (the last two built WITH_PEERS, as
 *                                           qvd-bench-trace-peers, so that the
 *                                           others' start-up stays as it was)
 * The PID file is /var/run/qvd-bench-trace/qvd-bench-trace.pid; for a stop it
 * names a process that the caller started for it.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <qv_daemon.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef WITH_PEERS
#include "peers.h"
#endif

#define NAME "qvd-bench-trace"
#define PID_FILE "/var/run/" NAME "/" NAME ".pid"

static void mark(const char *where) {
  (void)access(where, F_OK);
}

static int start_floor(void) {
  char text[16];
  int fd, size;
  pid_t child;
  /* Refusing to start while running needs a look at the file. */
  fd = open(PID_FILE, O_RDONLY);
  if (fd >= 0) return 1;
  child = fork();
  if (child < 0) return 1;
  if (child > 0) _exit(0);
  setsid();
  fd = open(PID_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  size = snprintf(text, sizeof text, "%d\n", (int)getpid());
  if (write(fd, text, (size_t)size) != size) return 1;
  close(fd);
  return 0;
}

static int stop_floor(void) {
  char text[32] = {0};
  struct pollfd gone;
  int fd = open(PID_FILE, O_RDONLY);
  if (fd < 0 || read(fd, text, sizeof text - 1) <= 0) return 1;
  close(fd);
  fd = (int)syscall(SYS_pidfd_open, atoi(text), 0);
  if (fd < 0 || syscall(SYS_pidfd_send_signal, fd, SIGKILL, NULL, 0) != 0) return 1;
  gone.fd = fd;
  gone.events = POLLIN;
  if (poll(&gone, 1, -1) != 1) return 1;
  close(fd);
  return unlink(PID_FILE) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  const mode_t mask = 022;
  int result = 1;
  if (argc != 2) return 2;
  mark("/@qvd-bench:begin");
  if (strcmp(argv[1], "start-library") == 0) {
    result = qvd_daemon(NAME, &mask, NULL, NULL, QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE, NULL);
  } else if (strcmp(argv[1], "start-floor") == 0) {
    result = start_floor();
  } else if (strcmp(argv[1], "stop-library") == 0) {
    result = qvd_daemon(NAME, NULL, NULL, NULL, QVD_KILL, NULL);
  } else if (strcmp(argv[1], "stop-floor") == 0) {
    result = stop_floor();
#ifdef WITH_PEERS
  } else if (strcmp(argv[1], "stop-libdaemon") == 0) {
    libdaemon_use(PID_FILE);
    result = libdaemon_stop();
  } else if (strcmp(argv[1], "stop-libbsd") == 0) {
    result = libbsd_stop(PID_FILE, LIBBSD_STOP_INTERVAL_US);
#endif
  }
  mark("/@qvd-bench:end");
  _exit(result == 0 ? 0 : 1);
}
