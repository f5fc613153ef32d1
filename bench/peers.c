/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
#define _GNU_SOURCE
#include "peers.h"

#include <bsd/libutil.h>
#include <errno.h>
#include <libdaemon/dpid.h>
#include <signal.h>
#include <time.h>

/* Thin wrappers over libdaemon's and libbsd's PID-file calls. The libdaemon ones share the path
   kept here, so libdaemon_use has to come first; the libbsd ones take a path on each call and
   judge a daemon by the lock on its file. */
static const char *libdaemon_path;

static const char *libdaemon_name(void) {
  return libdaemon_path;
}

/* Keeps the pointer, not a copy, so the string must outlive the later libdaemon calls. */
void libdaemon_use(const char *path) {
  libdaemon_path = path;
  daemon_pid_file_proc = libdaemon_name;
}

int libdaemon_create(void) {
  return daemon_pid_file_create();
}

int libdaemon_running(void) {
  return daemon_pid_file_is_running();
}

int libdaemon_stop(void) {
  return daemon_pid_file_kill_wait(SIGKILL, 5);
}

int libdaemon_stop_term(void) {
  return daemon_pid_file_kill_wait(SIGTERM, 5);
}

int libdaemon_signal(int signal_number) {
  return daemon_pid_file_kill(signal_number);
}

int libbsd_create(const char *path) {
  struct pidfh *file = pidfile_open(path, 0644, NULL);
  if (file == NULL) return -1;
  return pidfile_write(file);
}

int libbsd_running(const char *path) {
  pid_t other = 0;
  struct pidfh *file = pidfile_open(path, 0644, &other);
  if (file != NULL) {
    pidfile_close(file);
    return 0;
  }
  return errno == EEXIST ? 1 : -1;
}

int libbsd_stop(const char *path, unsigned interval_us) {
  /* tv_sec stays 0, so interval_us must be below 1000000; 1000 gives 1000000 ns. */
  const struct timespec pause = {0, (long)interval_us * 1000};
  pid_t other = 0;
  struct pidfh *file = pidfile_open(path, 0644, &other);
  /* -1 stands for "no PID written yet": never a PID to signal. */
  if (file != NULL || errno != EEXIST || other <= 0) {
    pidfile_close(file);
    return -1;
  }
  if (kill(other, SIGKILL) != 0) return -1;
  /* Opening succeeds once the killed daemon's lock is gone, and this process then holds it; the
     tries have no limit. */
  while ((file = pidfile_open(path, 0644, NULL)) == NULL) {
    if (errno != EEXIST) return -1;
    nanosleep(&pause, NULL);
  }
  return pidfile_remove(file);
}
