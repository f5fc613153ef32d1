// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Wrappers of the credential calls and of the user and group look-ups. A
// look-up armed under its own name fails (null result, errno set); armed as
// "NAME.leaves_errno" it succeeds but leaves that errno behind, as some
// name-service modules do; armed as "NAME.crashes" the process dies of
// SIGKILL inside it, as one that crashes in a name-service module does.
// Each look-up also remembers the errno it was called with.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fault.h"

namespace {

int getpwnam_errno_on_entry = -1;
int getgrnam_errno_on_entry = -1;

template <typename Record>
Record *look_up(const char *function, const char *leaves_errno, const char *crashes,
                int &errno_on_entry, const char *name) {
  errno_on_entry = errno;
  if (qvd_fault_check(crashes) != 0) raise(SIGKILL);
  if (int error = qvd_fault_check(function)) {
    errno = error;
    return nullptr;
  }
  auto *real = qvd_fault_next<Record *(const char *)>(function);
  Record *record = real(name);
  if (record != nullptr) {
    if (int error = qvd_fault_check(leaves_errno)) errno = error;
  }
  return record;
}

}  // namespace

// The errno that the look-up's last call found on entry, -1 before any call.
extern "C" int qvd_fault_errno_on_entry(const char *function) {
  if (strcmp(function, "getpwnam") == 0) return getpwnam_errno_on_entry;
  if (strcmp(function, "getgrnam") == 0) return getgrnam_errno_on_entry;
  return -1;
}

extern "C" passwd *getpwnam(const char *name) {
  return look_up<passwd>("getpwnam", "getpwnam.leaves_errno", "getpwnam.crashes",
                         getpwnam_errno_on_entry, name);
}

extern "C" group *getgrnam(const char *name) {
  return look_up<group>("getgrnam", "getgrnam.leaves_errno", "getgrnam.crashes",
                        getgrnam_errno_on_entry, name);
}

extern "C" int setreuid(uid_t real_uid, uid_t effective_uid) {
  if (int error = qvd_fault_check("setreuid")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(uid_t, uid_t)>("setreuid");
  return real(real_uid, effective_uid);
}

extern "C" int setgid(gid_t gid) {
  if (int error = qvd_fault_check("setgid")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(gid_t)>("setgid");
  return real(gid);
}

extern "C" int initgroups(const char *user, gid_t group) {
  if (int error = qvd_fault_check("initgroups")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(const char *, gid_t)>("initgroups");
  return real(user, group);
}

extern "C" int setuid(uid_t uid) {
  if (int error = qvd_fault_check("setuid")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(uid_t)>("setuid");
  return real(uid);
}
