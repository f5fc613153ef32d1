// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Fault injection: libqvd_fault.so interposes libc functions that the
// library calls, so that a real call inside a real process fails with a
// chosen errno. Every test binary that links it places it ahead of libc in
// the symbol search order; until a fault is armed each wrapper only
// forwards to libc.
#ifndef QVD_TESTS_SUPPORT_FAULT_H
#define QVD_TESTS_SUPPORT_FAULT_H

#ifdef __cplusplus
extern "C" {
#endif

// From the next call of `function` on, calls number nth .. nth+times-1
// (1 = the very next call) fail with errno `error`. times 0: every call
// from nth on. Arming a function again replaces its fault.
void qvd_fault_arm(const char *function, int nth, int error, int times);
// Disarm everything and forget the counts.
void qvd_fault_clear(void);
// How many calls of `function` the wrappers have seen since it was armed
// or watched.
int qvd_fault_calls(const char *function);
// Count calls of `function` without failing any.
void qvd_fault_watch(const char *function);

// nanosleep(2)'s and poll(2)'s requests from now on, tallied by value in the
// order first seen, as in "0.001000000*1000 rest*37" or "poll:5000*1
// poll:1000*1": "rest" is a request that resumes a sleep cut short by a
// signal with exactly the time that sleep had left.
void qvd_fault_sleeps_record(void);
const char *qvd_fault_sleeps(void);
// While on, CLOCK_MONOTONIC stands still but for the sleeps requested, which
// return at once without sleeping: a wait measured by that clock runs its
// whole course, in as many sleeps as it asks for, at no cost in real time.
// A poll(2) with a timeout returns 0 at once, nothing ready, and moves the
// clock by its timeout: a wait for a process's end runs out in full. One
// armed to fail with EINTR moves the clock by half its timeout (rounded up)
// first, as a signal caught midway through the wait would.
void qvd_fault_clock_follows_sleeps(int on);
// From now on the boot clock reads seconds later than it is, as in a time
// namespace with that offset, which 32-bit ARM kernels do not have:
// CLOCK_BOOTTIME from clock_gettime(2), and the start (field 22) of a
// /proc/PID/stat opened with open(2), which then reads a copy with that
// field moved on. 0 turns it off.
void qvd_fault_boot_clock_on(long seconds);
// The boot clock's move in clock ticks of /proc, for the open wrapper.
long long qvd_fault_boot_ticks(void);

// What the file held, from its start (up to 63 bytes), at the first
// flock(2) unlock since the last call of qvd_fault_forget_unlocked(): shows
// whether a write was made while the lock was held.
const char *qvd_fault_unlocked_text(void);
void qvd_fault_forget_unlocked(void);
// Runs hook once, in this process, right after its next flock(2) unlock
// that succeeds: between a reader's judgement under the lock and what it
// does next, where another process may act. Null forgets it.
void qvd_fault_after_unlock(void (*hook)(void));

// For the wrappers: counts this call and returns the errno it must fail
// with, or 0 to go through to libc.
int qvd_fault_check(const char *function);

#ifdef __cplusplus
}

#include <dlfcn.h>
#include <sys/types.h>

// Which of libc's names a call binds to: where off_t is 64 bits
// (_FILE_OFFSET_BITS=64, which the library is built with) lstat is bound to
// lstat64, and where time_t is 64 bits on a 32-bit ABI as well (_TIME_BITS=64,
// the default of newer 32-bit Debian) to __lstat64_time64. A wrapper is
// defined once under the name its declaration binds to, and forwards to
// libc's function of that very name.
#if defined(__USE_TIME64_REDIRECTS) || (defined(__USE_TIME_BITS64) && __TIMESIZE == 32)
#define QVD_FAULT_TIME64 1
#endif
#ifdef __USE_FILE_OFFSET64
#define QVD_FAULT_OFFSET64 1
#endif

#ifdef QVD_FAULT_TIME64
#define QVD_FAULT_BOUND_TIME(plain, time64) time64
#else
#define QVD_FAULT_BOUND_TIME(plain, time64) plain
#endif
#ifdef QVD_FAULT_OFFSET64
#define QVD_FAULT_BOUND_OFFSET(plain, offset64) offset64
#else
#define QVD_FAULT_BOUND_OFFSET(plain, offset64) plain
#endif

// The libc function a wrapper stands in front of.
template <typename Function>
Function *qvd_fault_next(const char *name) {
  return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}
#endif

#endif  // QVD_TESTS_SUPPORT_FAULT_H
