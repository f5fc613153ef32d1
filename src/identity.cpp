// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Switching the process to a named user and group.
#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include "internal.h"

QVD_EXPORT int qvd_set_uid_gid(const char *user, const char *group) noexcept {
  ErrnoKeeper errno_keeper;
  if (user == nullptr || group == nullptr) return QVD_OK;

  // The only reset: a look-up that finds nothing without an error of its own
  // then leaves the entry value.
  errno = 0;
  // cppcheck-suppress getpwnamCalled ; the caller is about to become a daemon, which forks: one
  // thread
  const passwd *user_record = getpwnam(user);
  if (user_record == nullptr) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Couldn't get uid for user \"%s\".", user);
    return QVD_ERR_GET_UID;
  }

  if (geteuid() == user_record->pw_uid) {
    if (getuid() != 0) {
      // Already running as the user: only the real uid follows, and the
      // group is left alone. This failure's errno is not passed on.
      if (setreuid(user_record->pw_uid, static_cast<uid_t>(-1)) < 0) {
        log_message(LOG_ERR, "Failed setting real uid to %u.\n",
                    static_cast<unsigned>(user_record->pw_uid));
        return QVD_ERR_SET_RUID;
      }
      return QVD_OK;
    }
    // Root underneath: become root again so that the group can be set.
    if (setreuid(static_cast<uid_t>(-1), 0) < 0) {
      log_message(LOG_ERR, "Failed setting effective uid to 0.\n");
      return QVD_ERR_SET_EUID;
    }
  }

  // cppcheck-suppress getgrnamCalled ; one thread, as for getpwnam above
  const struct group *group_record = getgrnam(group);
  if (group_record == nullptr) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Couldn't get gid for group \"%s\".", group);
    return QVD_ERR_GET_GID;
  }
  if (setgid(group_record->gr_gid) < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed setting gid to %u: %m",
                static_cast<unsigned>(group_record->gr_gid));
    return QVD_ERR_SET_GID;
  }
  // The named group, not the user's primary group, joins the list.
  if (initgroups(user_record->pw_name, group_record->gr_gid) < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Unable to run initgroups() with username: %s, gid: %u: %m",
                user_record->pw_name, static_cast<unsigned>(group_record->gr_gid));
    return QVD_ERR_INITGROUPS;
  }
  if (setuid(user_record->pw_uid) < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed setting uid to %u: %m",
                static_cast<unsigned>(user_record->pw_uid));
    return QVD_ERR_SET_UID;
  }
  return QVD_OK;
}
