// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2027 the libqv_daemon authors
// Wrappers of the calls that only a clean start makes: the fork out of the
// session, the reading of the descriptor table, and close_range(2), which
// the library reaches through syscall(2), so that only that number is
// counted under its name and every other system call goes through.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "fault.h"

extern "C" pid_t fork() {
  if (int error = qvd_fault_check("fork")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<pid_t()>("fork");
  return real();
}

extern "C" ssize_t getdents64(int fd, void *buffer, size_t length) {
  if (int error = qvd_fault_check("getdents64")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<ssize_t(int, void *, size_t)>("getdents64");
  return real(fd, buffer, length);
}

#ifdef __NR_close_range
constexpr long kCloseRange = __NR_close_range;
#else
constexpr long kCloseRange = 436;
#endif

namespace {

using Syscall = long(long, ...);
Syscall *libc_syscall = nullptr;

// Looked up before the program runs, not at the first call: that may come
// where a look-up cannot (dlsym may allocate, and the sanitizers' allocator
// may be the caller's caller). Lazily only if called before this constructor.
__attribute__((constructor)) void find_libc_syscall() {
  libc_syscall = qvd_fault_next<Syscall>("syscall");
}

}  // namespace

// Six words are passed on, as many as a system call takes: glibc's own
// syscall(2) reads as many.
extern "C" long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long more[6];
  for (long &argument : more) argument = va_arg(args, long);
  va_end(args);
  if (number == kCloseRange) {
    if (int error = qvd_fault_check("close_range")) {
      errno = error;
      return -1;
    }
  }
  if (libc_syscall == nullptr) find_libc_syscall();
  return libc_syscall(number, more[0], more[1], more[2], more[3], more[4], more[5]);
}
