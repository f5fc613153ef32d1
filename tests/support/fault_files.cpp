// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Wrappers of the file calls. Each counts the call, fails it when armed,
// else forwards to libc; while the boot clock is moved on, open hands back
// /proc/PID/stat with the start moved with it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fault.h"

namespace {
char unlocked_text[64];
bool unlock_seen;
void (*after_unlock)(void);
}  // namespace

extern "C" void qvd_fault_after_unlock(void (*hook)(void)) {
  after_unlock = hook;
}

extern "C" const char *qvd_fault_unlocked_text(void) {
  return unlocked_text;
}

extern "C" void qvd_fault_forget_unlocked(void) {
  unlock_seen = false;
  unlocked_text[0] = '\0';
}

extern "C" int flock(int fd, int operation) {
  if ((operation & LOCK_UN) != 0 && !unlock_seen) {
    unlock_seen = true;
    const ssize_t size = pread(fd, unlocked_text, sizeof unlocked_text - 1, 0);
    unlocked_text[size > 0 ? size : 0] = '\0';
  }
  if (int error = qvd_fault_check("flock")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(int, int)>("flock");
  const int result = real(fd, operation);
  if (result == 0 && (operation & LOCK_UN) != 0 && after_unlock != nullptr) {
    // Once: a process that the hook forks must not run it again.
    void (*hook)(void) = after_unlock;
    after_unlock = nullptr;
    const int saved = errno;
    hook();
    errno = saved;
  }
  return result;
}

// Fails like an allocation failure: the descriptor stays open and unused.
extern "C" FILE *fdopen(int fd, const char *mode) {
  if (int error = qvd_fault_check("fdopen")) {
    errno = error;
    return nullptr;
  }
  static auto *real = qvd_fault_next<FILE *(int, const char *)>("fdopen");
  return real(fd, mode);
}

namespace {

// Fails the call when armed. A call and its 64-bit form count under one
// name, as open and open64 do below.
template <typename Call, typename... Args>
int call_or_fail(const char *name, Call *real, Args... args) {
  if (int error = qvd_fault_check(name)) {
    errno = error;
    return -1;
  }
  return real(args...);
}

}  // namespace

// Before glibc 2.33 libc has no lstat of its own: <sys/stat.h> inlines it
// as a call of __lxstat, except where the inline is off (-Os), and a call
// that reaches this name then goes on as the inline would, counted there.
#if defined(__GLIBC__) && (__GLIBC__ == 2 && __GLIBC_MINOR__ < 33)
#define QVD_FAULT_LSTAT_BY_XSTAT 1
#endif

// Where lstat is bound to lstat64 or its 64-bit-time form, so is lstat64:
// one definition serves both.
extern "C" int lstat(const char *path, struct stat *status) {
#ifdef QVD_FAULT_LSTAT_BY_XSTAT
  return __lxstat(_STAT_VER, path, status);
#else
  static auto *real = qvd_fault_next<int(const char *, struct stat *)>(
      QVD_FAULT_BOUND_TIME(QVD_FAULT_BOUND_OFFSET("lstat", "lstat64"), "__lstat64_time64"));
  return call_or_fail("lstat", real, path, status);
#endif
}

extern "C" int fstat(int fd, struct stat *status) {
#ifdef QVD_FAULT_LSTAT_BY_XSTAT
  return __fxstat(_STAT_VER, fd, status);
#else
  static auto *real = qvd_fault_next<int(int, struct stat *)>(
      QVD_FAULT_BOUND_TIME(QVD_FAULT_BOUND_OFFSET("fstat", "fstat64"), "__fstat64_time64"));
  return call_or_fail("fstat", real, fd, status);
#endif
}

extern "C" int ftruncate(int fd, off_t length) {
  static auto *real =
      qvd_fault_next<int(int, off_t)>(QVD_FAULT_BOUND_OFFSET("ftruncate", "ftruncate64"));
  return call_or_fail("ftruncate", real, fd, length);
}

#ifndef QVD_FAULT_OFFSET64
extern "C" int lstat64(const char *path, struct stat64 *status) {
#ifdef QVD_FAULT_LSTAT_BY_XSTAT
  return __lxstat64(_STAT_VER, path, status);
#else
  static auto *real = qvd_fault_next<int(const char *, struct stat64 *)>("lstat64");
  return call_or_fail("lstat", real, path, status);
#endif
}

extern "C" int fstat64(int fd, struct stat64 *status) {
#ifdef QVD_FAULT_LSTAT_BY_XSTAT
  return __fxstat64(_STAT_VER, fd, status);
#else
  static auto *real = qvd_fault_next<int(int, struct stat64 *)>("fstat64");
  return call_or_fail("fstat", real, fd, status);
#endif
}

extern "C" int ftruncate64(int fd, off64_t length) {
  static auto *real = qvd_fault_next<int(int, off64_t)>("ftruncate64");
  return call_or_fail("ftruncate", real, fd, length);
}
#endif

// Armed as "write.nothing", a write that writes nothing and says so by 0.
extern "C" ssize_t write(int fd, const void *data, size_t size) {
  static auto *real = qvd_fault_next<ssize_t(int, const void *, size_t)>("write");
  if (qvd_fault_check("write.nothing") != 0) return 0;
  return call_or_fail("write", real, fd, data, size);
}

// Both ways of linking a new file into place count as "link".
extern "C" int link(const char *from, const char *to) {
  static auto *real = qvd_fault_next<int(const char *, const char *)>("link");
  return call_or_fail("link", real, from, to);
}

extern "C" int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  static auto *real = qvd_fault_next<int(int, const char *, int, const char *, int)>("linkat");
  return call_or_fail("link", real, from_dir, from, to_dir, to, flags);
}

extern "C" int unlink(const char *path) {
  static auto *real = qvd_fault_next<int(const char *)>("unlink");
  return call_or_fail("unlink", real, path);
}

// As the kernel does for close(2), an armed failure still releases the
// stream and its descriptor: the caller must not close it again.
extern "C" int fclose(FILE *stream) {
  int error = qvd_fault_check("fclose");
  static auto *real = qvd_fault_next<int(FILE *)>("fclose");
  int result = real(stream);
  if (error == 0) return result;
  errno = error;
  return EOF;
}

namespace {

// Whether path is /proc/PID/stat or /proc/self/stat.
bool is_proc_stat(const char *path) {
  if (strncmp(path, "/proc/", 6) != 0) return false;
  const char *at = path + 6;
  if (strncmp(at, "self", 4) == 0) {
    at += 4;
  } else {
    const char *digits = at;
    while (*at >= '0' && *at <= '9') ++at;
    if (at == digits) return false;
  }
  return strcmp(at, "/stat") == 0;
}

// A copy of the /proc/PID/stat opened as fd, its start (field 22, counted
// from the command's last ')') moved on by ticks, in a memory file read from
// its start; fd is closed. -1 when it cannot be made.
int moved_stat(int fd, long long ticks, int flags) {
  char text[1024];
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return -1;
  text[length] = '\0';
  char *field = strrchr(text, ')');
  for (int space = 0; field != nullptr && space < 20; ++space) field = strchr(field + 1, ' ');
  if (field == nullptr) return -1;
  char *end = nullptr;
  const long long start = strtoll(field + 1, &end, 10);
  char moved[sizeof text + 32];
  const int size = snprintf(moved, sizeof moved, "%.*s %lld%s", static_cast<int>(field - text),
                            text, start + ticks, end);
  const int copy = memfd_create("stat", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0u);
  if (copy < 0) return -1;
  if (write(copy, moved, static_cast<size_t>(size)) != size || lseek(copy, 0, SEEK_SET) != 0) {
    close(copy);
    return -1;
  }
  return copy;
}

template <typename Open>
int open_or_fail(const char *name, Open *real, const char *path, int flags, va_list args) {
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
  // An unnamed file can be refused on its own, as a file system without
  // such files refuses it; it counts as an open all the same.
  int error = (flags & O_TMPFILE) == O_TMPFILE ? qvd_fault_check("open_tmpfile") : 0;
  if (int open_error = qvd_fault_check(name)) error = open_error;
  if (error != 0) {
    errno = error;
    return -1;
  }
  const int fd = real(path, flags, mode);
  const long long ticks = qvd_fault_boot_ticks();
  if (fd < 0 || ticks == 0 || !is_proc_stat(path)) return fd;
  return moved_stat(fd, ticks, flags);
}

}  // namespace

// Counted together: whichever of the two the library calls is "open".
extern "C" int open(const char *path, int flags, ...) {
  static auto *real =
      qvd_fault_next<int(const char *, int, ...)>(QVD_FAULT_BOUND_OFFSET("open", "open64"));
  va_list args;
  va_start(args, flags);
  int result = open_or_fail("open", real, path, flags, args);
  va_end(args);
  return result;
}

#ifndef QVD_FAULT_OFFSET64
extern "C" int open64(const char *path, int flags, ...) {
  static auto *real = qvd_fault_next<int(const char *, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  int result = open_or_fail("open", real, path, flags, args);
  va_end(args);
  return result;
}
#endif

namespace {

// An armed call fails as an interrupted read does: EOF with the stream's
// error flag set.
template <typename Scan>
int scan_or_fail(Scan *real, FILE *stream, const char *format, va_list args) {
  if (int error = qvd_fault_check("fscanf")) {
    stream->_flags |= _IO_ERR_SEEN;
    errno = error;
    return EOF;
  }
  return real(stream, format, args);
}

using VScan = int(FILE *, const char *, va_list);

}  // namespace

// The library's fscanf is glibc's ISO C one, bound to __isoc99_fscanf and,
// from glibc 2.38 on, to __isoc23_fscanf; both are wrapped, whichever the
// library imports. The va_list forms are wrapped as well, since a
// sanitizer's own fscanf goes straight to those.
extern "C" int __isoc99_vfscanf(FILE *stream, const char *format, va_list args) {
  static auto *real = qvd_fault_next<VScan>("__isoc99_vfscanf");
  return scan_or_fail(real, stream, format, args);
}

extern "C" int __isoc99_fscanf(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = __isoc99_vfscanf(stream, format, args);
  va_end(args);
  return result;
}

extern "C" int __isoc23_vfscanf(FILE *stream, const char *format, va_list args) {
  static auto *real = qvd_fault_next<VScan>("__isoc23_vfscanf");
  return scan_or_fail(real, stream, format, args);
}

extern "C" int __isoc23_fscanf(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = __isoc23_vfscanf(stream, format, args);
  va_end(args);
  return result;
}
