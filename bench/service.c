/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * The minimal services whose start is measured: each becomes a daemon whose
 * PID file is /var/run/qvd-bench-start/qvd-bench-start.pid, then waits to be
 * killed. Built several times:
 *   WITH_LIBRARY  through qvd_daemon, as a service using the library would;
 *                 with WAIT_READY as well, its caller waits for the daemon;
 *                 with CLEAN_START, QVD_CLEAN_START as well
 *   FLOOR         the least that does the job: fork, setsid, open and write
 *   WAIT_FLOOR    the least that a wait through daemon(3) costs: the caller
 *                 forks a child that calls daemon(3); the daemon writes its
 *                 PID with open/write/close and a byte to the caller, which
 *                 exits once it has the byte
 *   WITH_LIBDAEMON  libdaemon: daemon_pid_file_is_running() to refuse,
 *                 daemon_fork() to detach, daemon_pid_file_create();
 *                 with RETVAL as well, the parent waits for the daemon's
 *                 daemon_retval_send() (daemon_retval_wait())
 *   WITH_LIBBSD   libbsd as pidfile(3) shows it: pidfile_open() (which
 *                 refuses while the file is locked), daemon(3), pidfile_write()
 *   neither       nothing at all, for start-stop-daemon to run in the background
 */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE /* daemon(3) */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef WITH_LIBRARY
#include <qv_daemon.h>
#endif
#ifdef WITH_LIBDAEMON
#include <libdaemon/dfork.h>
#include <libdaemon/dpid.h>
#endif
#ifdef WITH_LIBBSD
#include <bsd/libutil.h>
#endif

#define PID_FILE "/var/run/qvd-bench-start/qvd-bench-start.pid"

#ifdef WITH_LIBDAEMON
static const char *pid_file(void) {
  return PID_FILE;
}
#endif

#ifdef CLEAN_START
#define CLEAN_FLAG QVD_CLEAN_START
#else
#define CLEAN_FLAG 0
#endif
#ifdef WAIT_READY
#define START_FLAGS (QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_WAIT_READY | CLEAN_FLAG)
#elif defined(HOLD_LOCK)
#define START_FLAGS (QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_HOLD_LOCK)
#else
#define START_FLAGS (QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | CLEAN_FLAG)
#endif

int main(void) {
#if defined(WITH_LIBRARY)
  const mode_t mask = 022;
  if (qvd_daemon("qvd-bench-start", &mask, NULL, NULL, START_FLAGS, NULL) != QVD_OK) return 1;
#elif defined(WITH_LIBDAEMON) && defined(RETVAL)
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
  if (daemon_pid_file_create() != 0) {
    daemon_retval_send(1);
    return 1;
  }
  daemon_retval_send(0);
#elif defined(WITH_LIBDAEMON)
  pid_t child;
  daemon_pid_file_proc = pid_file;
  if (daemon_pid_file_is_running() >= 0) return 1;
  child = daemon_fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  if (daemon_pid_file_create() != 0) return 1;
#elif defined(WITH_LIBBSD)
  struct pidfh *file = pidfile_open(PID_FILE, 0644, NULL);
  if (file == NULL) return 1;
  if (daemon(0, 0) != 0) {
    pidfile_remove(file);
    return 1;
  }
  if (pidfile_write(file) != 0) return 1;
#elif defined(WAIT_FLOOR)
  char text[16], byte = 0;
  int word[2], fd, size;
  pid_t child;
  if (pipe(word) != 0) return 1;
  child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    close(word[1]);
    waitpid(child, NULL, 0);
    _exit(read(word[0], &byte, 1) == 1 ? 0 : 1);
  }
  close(word[0]);
  if (daemon(0, 0) != 0) return 1;
  fd = open(PID_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  size = snprintf(text, sizeof text, "%d\n", (int)getpid());
  if (write(fd, text, (size_t)size) != size) return 1;
  close(fd);
  if (write(word[1], &byte, 1) != 1) return 1;
  close(word[1]);
#elif defined(FLOOR)
  char text[16];
  int fd, size;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) _exit(0);
  setsid();
  fd = open(PID_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  size = snprintf(text, sizeof text, "%d\n", (int)getpid());
  if (write(fd, text, (size_t)size) != size) return 1;
  close(fd);
#endif
  for (;;) pause();
}
