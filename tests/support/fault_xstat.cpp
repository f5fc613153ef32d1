// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Before glibc 2.33, lstat(2) is an inline function of <sys/stat.h> that
// calls __lxstat or __lxstat64: those are the names the library imports
// there, so they are the ones counted and failed as "lstat".
#include <sys/stat.h>

#include <cerrno>

#include "fault.h"

#if defined(__GLIBC__) && (__GLIBC__ == 2 && __GLIBC_MINOR__ < 33)

namespace {

template <typename Call, typename Status>
int lxstat_or_fail(Call *real, int version, const char *path, Status *status) {
  if (int error = qvd_fault_check("lstat")) {
    errno = error;
    return -1;
  }
  return real(version, path, status);
}

}  // namespace

extern "C" int __lxstat(int version, const char *path, struct stat *status) {
  static auto *real = qvd_fault_next<int(int, const char *, struct stat *)>("__lxstat");
  return lxstat_or_fail(real, version, path, status);
}

extern "C" int __lxstat64(int version, const char *path, struct stat64 *status) {
  static auto *real = qvd_fault_next<int(int, const char *, struct stat64 *)>("__lxstat64");
  return lxstat_or_fail(real, version, path, status);
}

#endif
