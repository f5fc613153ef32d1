/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * probe WHAT: asks the kernel, or the emulator or tool that runs this
 * program, whether it can do WHAT as the library needs it; exits 0 when it
 * can, 1 when not, 2 for a WHAT it does not know. The scripts run it as
 * they run the library's programs, and expect what the answer implies:
 *   subreaper  be a child subreaper: the setting read, set and read back as
 *              set (qemu-user 7.2 refuses it)
 *   pidfd      a pidfd of this process, and a signal 0 sent through it
 *              (valgrind 3.19 knows neither call)
 */
#define _GNU_SOURCE
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static int subreaper(void) {
  int before = -1, after = -1;
  return prctl(PR_GET_CHILD_SUBREAPER, &before, 0, 0, 0) == 0 &&
         prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 &&
         prctl(PR_GET_CHILD_SUBREAPER, &after, 0, 0, 0) == 0 && after == 1;
}

static int pidfd(void) {
  const int fd = (int)syscall(SYS_pidfd_open, getpid(), 0);
  return fd >= 0 && syscall(SYS_pidfd_send_signal, fd, 0, NULL, 0) == 0;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  if (strcmp(argv[1], "subreaper") == 0) return subreaper() ? 0 : 1;
  if (strcmp(argv[1], "pidfd") == 0) return pidfd() ? 0 : 1;
  return 2;
}
