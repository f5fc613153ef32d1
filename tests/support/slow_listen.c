/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * Preloaded into the example service by its tests: listen(2) takes 20 ms
 * longer, as a service's own set-up takes its time, so that a start that
 * returned before the set-up was done would find the port still closed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>
#include <time.h>

int listen(int fd, int backlog) {
  int (*real_listen)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "listen");
  const struct timespec pause = {0, 20000000};
  nanosleep(&pause, NULL);
  return real_listen(fd, backlog);
}
