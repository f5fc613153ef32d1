/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * The minimal services whose start until ready is measured: each becomes a
 * daemon, opens its listening socket /var/run/qvd-bench-start/ready.sock
 * (its own set-up) and only then lets its start command end, then waits to
 * be killed. Built several times:
 *   WITH_LIBRARY    QVD_WAIT_READY | QVD_READY_LATER, then QVD_READY after
 *                   the socket; with CLEAN_START, QVD_CLEAN_START as well
 *   WITH_LIBDAEMON  daemon_retval_init(), daemon_fork(), the PID file, the
 *                   socket, then daemon_retval_send(0)
 *   FLOOR           fork; the child calls setsid, opens the socket and
 *                   writes a byte to a pipe, which the parent reads before
 *                   it exits
 *   neither         for start-stop-daemon --notify-await: the socket, then
 *                   READY=1 to $NOTIFY_SOCKET by hand
 */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef WITH_LIBRARY
#include <qv_daemon.h>
#endif
#ifdef WITH_LIBDAEMON
#include <libdaemon/dfork.h>
#include <libdaemon/dpid.h>
#endif

#define SOCKET_PATH "/var/run/qvd-bench-start/ready.sock"

static int listen_socket(void) {
  struct sockaddr_un address;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, SOCKET_PATH);
  if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 8) != 0) return -1;
  return fd;
}

#ifdef WITH_LIBDAEMON
static const char *pid_file(void) {
  return "/var/run/qvd-bench-start/qvd-bench-start.pid";
}
#endif

#if !defined(WITH_LIBRARY) && !defined(WITH_LIBDAEMON) && !defined(FLOOR)
/* What a service without a library writes to tell it is ready. */
static int notify_ready(void) {
  struct sockaddr_un address;
  const char *where = getenv("NOTIFY_SOCKET");
  size_t size;
  int fd, sent;
  if (where == NULL) return 0;
  size = strlen(where);
  if (size == 0 || size >= sizeof address.sun_path) return -1;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, where, size);
  if (where[0] == '@') address.sun_path[0] = '\0';
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sent = (int)sendto(fd, "READY=1\n", 8, MSG_NOSIGNAL, (struct sockaddr *)&address,
                     (socklen_t)(offsetof(struct sockaddr_un, sun_path) + size));
  close(fd);
  return sent == 8 ? 0 : -1;
}
#endif

#ifdef CLEAN_START
#define CLEAN_FLAG QVD_CLEAN_START
#else
#define CLEAN_FLAG 0
#endif

int main(void) {
#if defined(WITH_LIBRARY)
  const mode_t mask = 022;
  if (qvd_daemon(
          "qvd-bench-start", &mask, NULL, NULL,
          QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_READY_LATER | CLEAN_FLAG,
          NULL) != QVD_OK) {
    return 1;
  }
  if (listen_socket() < 0) return 3;
  if (qvd_daemon(NULL, NULL, NULL, NULL, QVD_READY, NULL) != QVD_OK) return 1;
#elif defined(WITH_LIBDAEMON)
  pid_t child;
  daemon_pid_file_proc = pid_file;
  if (daemon_pid_file_is_running() >= 0) return 1;
  if (daemon_retval_init() != 0) return 1;
  child = daemon_fork();
  if (child < 0) {
    daemon_retval_done();
    return 1;
  }
  if (child > 0) return daemon_retval_wait(20) == 0 ? 0 : 1;
  if (daemon_pid_file_create() != 0 || listen_socket() < 0) {
    daemon_retval_send(1);
    return 1;
  }
  daemon_retval_send(0);
#elif defined(FLOOR)
  int ready[2];
  char byte = 0;
  pid_t child;
  if (pipe(ready) != 0) return 1;
  child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    close(ready[1]);
    _exit(read(ready[0], &byte, 1) == 1 ? 0 : 1);
  }
  close(ready[0]);
  setsid();
  if (listen_socket() < 0) return 1;
  if (write(ready[1], &byte, 1) != 1) return 1;
  close(ready[1]);
#else
  if (listen_socket() < 0) return 3;
  if (notify_ready() != 0) return 1;
#endif
  for (;;) pause();
}
