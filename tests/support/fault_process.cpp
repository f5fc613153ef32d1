// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Wrappers of the calls the stop path makes. Each counts the call, fails it
// when armed, else forwards to libc.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "fault.h"

extern "C" int kill(pid_t pid, int signal_number) {
  if (int error = qvd_fault_check("kill")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(pid_t, int)>("kill");
  return real(pid, signal_number);
}

extern "C" int nanosleep(const timespec *request, timespec *remaining) {
  if (int error = qvd_fault_check("nanosleep")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(const timespec *, timespec *)>("nanosleep");
  return real(request, remaining);
}

// Really closes, then reports the armed error: Linux releases the
// descriptor whatever close(2) returns.
extern "C" int close(int fd) {
  static auto *real = qvd_fault_next<int(int)>("close");
  int error = qvd_fault_check("close");
  int result = real(fd);
  if (error == 0) return result;
  errno = error;
  return -1;
}
