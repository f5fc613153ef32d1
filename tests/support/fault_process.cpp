// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Wrappers of the calls the stop path and the lock's wait make. Each counts
// the call, fails it when armed, else forwards to libc; nanosleep and poll
// also record their requests, and can move a clock of its own instead of
// waiting.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fault.h"

extern "C" int kill(pid_t pid, int signal_number) {
  if (int error = qvd_fault_check("kill")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(pid_t, int)>("kill");
  return real(pid, signal_number);
}

// Armed as "send.crashes", the process dies of SIGKILL before it sends:
// a daemon killed before it could tell its waiting caller its PID.
extern "C" ssize_t send(int fd, const void *data, size_t size, int flags) {
  if (qvd_fault_check("send.crashes") != 0) raise(SIGKILL);
  static auto *real = qvd_fault_next<ssize_t(int, const void *, size_t, int)>("send");
  return real(fd, data, size, flags);
}

// prctl(2) takes at most four arguments after the option, each an unsigned
// long as the kernel reads them: all four are passed on.
extern "C" int prctl(int option, ...) {
  va_list args;
  va_start(args, option);
  unsigned long more[4];
  for (unsigned long &argument : more) argument = va_arg(args, unsigned long);
  va_end(args);
  if (int error = qvd_fault_check("prctl")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(int, ...)>("prctl");
  return real(option, more[0], more[1], more[2], more[3]);
}

namespace {

// The requests nanosleep(2) was handed since the record began, tallied by
// kind in the order first seen.
struct SleepKind {
  char text[24];
  int count;
};
SleepKind sleep_kinds[16];
int sleeps_of_other_kinds = 0;  // beyond the slots
bool recording_sleeps = false;
// What the last call left when a signal cut it short, for telling a resumed
// sleep from a fresh one.
bool sleep_cut = false;
timespec sleep_left{};
char sleep_tally[512];

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void record_kind(const char *text) {
  for (SleepKind &kind : sleep_kinds) {
    if (kind.count == 0) snprintf(kind.text, sizeof kind.text, "%s", text);
    if (strcmp(kind.text, text) == 0) {
      ++kind.count;
      return;
    }
  }
  ++sleeps_of_other_kinds;
}

void record_sleep(const timespec *request) {
  char text[sizeof sleep_kinds[0].text];
  if (request == nullptr) {
    snprintf(text, sizeof text, "null");
  } else if (sleep_cut && same_time(*request, sleep_left)) {
    snprintf(text, sizeof text, "rest");
  } else {
    snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(request->tv_sec),
             static_cast<long>(request->tv_nsec));
  }
  record_kind(text);
}

// CLOCK_MONOTONIC as the sleeps move it, while it follows them.
bool clock_follows_sleeps = false;
timespec followed_clock{};

void advance_clock(const timespec &by) {
  followed_clock.tv_sec += by.tv_sec;
  followed_clock.tv_nsec += by.tv_nsec;
  if (followed_clock.tv_nsec >= 1000000000) {
    followed_clock.tv_nsec -= 1000000000;
    ++followed_clock.tv_sec;
  }
}

// The sanitizers' allocator reads CLOCK_MONOTONIC through libc's
// clock_gettime, so through this wrapper, while it holds a lock of its own,
// and from before any constructor runs. Looking libc's function up there
// calls dlsym, which may allocate (it frees the message of an earlier failed
// look-up): the allocator is entered again, then this wrapper while its
// lookup is still under way, and the program waits on the allocator's lock
// for ever. So libc's function is looked up by this library's constructor,
// and until then the clock is read by the system call itself.
using ClockGettime = int(clockid_t, timespec *);
ClockGettime *libc_clock_gettime = nullptr;

__attribute__((constructor)) void find_libc_clock_gettime() {
  libc_clock_gettime =
      qvd_fault_next<ClockGettime>(QVD_FAULT_BOUND_TIME("clock_gettime", "__clock_gettime64"));
}

// Not through syscall(2): this library wraps that too, and its wrapper has
// a look-up of its own to make. On x86-64, where the sanitizers run, the
// instruction is issued here; elsewhere nothing reads the clock before the
// constructors, and syscall(2) serves.
int clock_by_system_call(clockid_t clock, timespec *now) {
#if defined(__x86_64__) && defined(__LP64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(static_cast<long>(SYS_clock_gettime)), "D"(static_cast<long>(clock)), "S"(now)
               : "rcx", "r11", "memory");
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return 0;
#elif defined(QVD_FAULT_TIME64)
  return static_cast<int>(syscall(SYS_clock_gettime64, clock, now));
#else
  return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
#endif
}

int real_clock_gettime(clockid_t clock, timespec *now) {
  if (libc_clock_gettime != nullptr) return libc_clock_gettime(clock, now);
  return clock_by_system_call(clock, now);
}

}  // namespace

extern "C" void qvd_fault_sleeps_record(void) {
  memset(sleep_kinds, 0, sizeof sleep_kinds);
  sleeps_of_other_kinds = 0;
  sleep_cut = false;
  recording_sleeps = true;
}

extern "C" const char *qvd_fault_sleeps(void) {
  size_t used = 0;
  sleep_tally[0] = '\0';
  for (const SleepKind &kind : sleep_kinds) {
    if (kind.count == 0 || used >= sizeof sleep_tally) break;
    used += static_cast<size_t>(snprintf(sleep_tally + used, sizeof sleep_tally - used, "%s%s*%d",
                                         used > 0 ? " " : "", kind.text, kind.count));
  }
  if (sleeps_of_other_kinds > 0 && used < sizeof sleep_tally) {
    snprintf(sleep_tally + used, sizeof sleep_tally - used, " other*%d", sleeps_of_other_kinds);
  }
  return sleep_tally;
}

extern "C" void qvd_fault_clock_follows_sleeps(int on) {
  if (on != 0) real_clock_gettime(CLOCK_MONOTONIC, &followed_clock);
  clock_follows_sleeps = on != 0;
}

namespace {
long boot_clock_moved = 0;  // seconds
}  // namespace

extern "C" void qvd_fault_boot_clock_on(long seconds) {
  boot_clock_moved = seconds;
}

extern "C" long long qvd_fault_boot_ticks(void) {
  return static_cast<long long>(boot_clock_moved) * sysconf(_SC_CLK_TCK);
}

extern "C" int clock_gettime(clockid_t clock, timespec *now) {
  if (clock_follows_sleeps && clock == CLOCK_MONOTONIC) {
    *now = followed_clock;
    return 0;
  }
  const int result = real_clock_gettime(clock, now);
  if (result == 0 && clock == CLOCK_BOOTTIME) now->tv_sec += boot_clock_moved;
  return result;
}

extern "C" int nanosleep(const timespec *request, timespec *remaining) {
  if (recording_sleeps) record_sleep(request);
  sleep_cut = false;
  if (int error = qvd_fault_check("nanosleep")) {
    errno = error;
    return -1;
  }
  if (clock_follows_sleeps && request != nullptr) {
    advance_clock(*request);
    return 0;
  }
  static auto *real = qvd_fault_next<int(const timespec *, timespec *)>(
      QVD_FAULT_BOUND_TIME("nanosleep", "__nanosleep64"));
  const int result = real(request, remaining);
  if (result == -1 && errno == EINTR && remaining != nullptr) {
    sleep_cut = true;
    sleep_left = *remaining;
  }
  return result;
}

namespace {

void advance_clock_ms(int ms) {
  advance_clock({ms / 1000, (ms % 1000) * 1000000L});
}

}  // namespace

// A wait on descriptors is recorded as "poll:TIMEOUT_MS". While the clock
// follows, one with a timeout (0 too) returns at once with nothing ready, as
// if the whole timeout had passed, and moves the clock by it; one armed to
// fail with EINTR moves it by half the timeout (rounded up) first, as a
// signal caught midway through the wait would.
extern "C" int poll(pollfd *descriptors, nfds_t count, int timeout_ms) {
  if (recording_sleeps) {
    char text[sizeof sleep_kinds[0].text];
    snprintf(text, sizeof text, "poll:%d", timeout_ms);
    record_kind(text);
  }
  if (int error = qvd_fault_check("poll")) {
    if (clock_follows_sleeps && error == EINTR && timeout_ms > 0) {
      advance_clock_ms(timeout_ms - (timeout_ms / 2));
    }
    errno = error;
    return -1;
  }
  if (clock_follows_sleeps && timeout_ms >= 0) {
    advance_clock_ms(timeout_ms);
    return 0;
  }
  static auto *real = qvd_fault_next<int(pollfd *, nfds_t, int)>("poll");
  return real(descriptors, count, timeout_ms);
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
