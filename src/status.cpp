// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// dbg_daemon_status: shows on standard error whether daemonization took effect.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal.h"

namespace {

// The terminal is opened only to learn whether the process still has one;
// a detached process gets ENXIO here.
bool can_reach_terminal(const char *path) {
  const int fd = retry_on_eintr([path] { return open(path, O_RDWR); });
  if (fd == -1) {
    fprintf(stderr, "Could not open terminal %s. %s\n", path, strerror(errno));
    return false;
  }
  // Linux releases the descriptor even when close fails; an interrupted
  // close is no failure worth reporting.
  if (close(fd) != 0 && errno != EINTR) {
    fprintf(stderr, "Could not close terminal %s. %s\n", path, strerror(errno));
  }
  return true;
}

}  // namespace

QVD_EXPORT int dbg_daemon_status() noexcept {
  // A buffer of our own: ctermid(NULL) would hand out one shared by all threads.
  char path[L_ctermid];
  // cppcheck-suppress ctermidCalled ; with a buffer of its own ctermid is reentrant
  (void)ctermid(path);
  const char *tty = can_reach_terminal(path) ? path : "?";
  const pid_t pid = getpid();
  const pid_t parent = getppid();
  const pid_t session = getsid(0);
  const pid_t group = getpgrp();
  return fprintf(stderr,
                 "********************************************** Checking daemonization status:\n"
                 "PID  %d PPID  %d SID  %d PGID %d TTY %s\n\n",
                 pid, parent, session, group, tty);
}
