// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Before glibc 2.33, lstat(2) and fstat(2) are inline functions of
// <sys/stat.h> that call __lxstat and __fxstat or their 64-bit forms: those
// are the names the library imports there, so they are the ones counted and
// failed as "lstat" and "fstat".
#include <sys/stat.h>

#include <cerrno>

#include "fault.h"

#if defined(__GLIBC__) && (__GLIBC__ == 2 && __GLIBC_MINOR__ < 33)

namespace {

template <typename Call, typename Target, typename Status>
int xstat_or_fail(const char *name, Call *real, int version, Target target, Status *status) {
  if (int error = qvd_fault_check(name)) {
    errno = error;
    return -1;
  }
  return real(version, target, status);
}

}  // namespace

extern "C" int __lxstat(int version, const char *path, struct stat *status) {
  static auto *real = qvd_fault_next<int(int, const char *, struct stat *)>("__lxstat");
  return xstat_or_fail("lstat", real, version, path, status);
}

extern "C" int __lxstat64(int version, const char *path, struct stat64 *status) {
  static auto *real = qvd_fault_next<int(int, const char *, struct stat64 *)>("__lxstat64");
  return xstat_or_fail("lstat", real, version, path, status);
}

extern "C" int __fxstat(int version, int fd, struct stat *status) {
  static auto *real = qvd_fault_next<int(int, int, struct stat *)>("__fxstat");
  return xstat_or_fail("fstat", real, version, fd, status);
}

extern "C" int __fxstat64(int version, int fd, struct stat64 *status) {
  static auto *real = qvd_fault_next<int(int, int, struct stat64 *)>("__fxstat64");
  return xstat_or_fail("fstat", real, version, fd, status);
}

#endif
