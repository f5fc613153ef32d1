/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * The minimal services whose start is measured: each becomes a daemon whose
 * PID file is /var/run/qvd-bench-start/qvd-bench-start.pid, then waits to be
 * killed. Built three times:
 *   WITH_LIBRARY  through qvd_daemon, as a service using the library would
 *   FLOOR         the least that does the job: fork, setsid, open and write
 *   neither       nothing at all, for start-stop-daemon to run in the background
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef WITH_LIBRARY
#include <qv_daemon.h>
#endif

#define PID_FILE "/var/run/qvd-bench-start/qvd-bench-start.pid"

int main(void) {
#if defined(WITH_LIBRARY)
  const mode_t mask = 022;
  if (qvd_daemon("qvd-bench-start", &mask, NULL, NULL, QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE,
                 NULL) != QVD_OK)
    return 1;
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
