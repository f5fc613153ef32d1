// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// qvd_daemon: records the daemon's name, then starts it or stops the running copy.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"

namespace {

constexpr int kMostProbes = 1000;
constexpr timespec kProbePause = {0, 1000000};

// The base name after the last '/' replaces the recorded one. A name ending
// in '/' leaves none recorded; a null or empty argument keeps the old one.
void capture_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return;
  free(daemon_state.name);
  daemon_state.name = nullptr;
  const char *slash = strrchr(name, '/');
  const char *base = slash != nullptr ? slash + 1 : name;
  if (base[0] != '\0') daemon_state.name = strdup(base);
}

bool name_recorded() {
  return daemon_state.name != nullptr && daemon_state.name[0] != '\0';
}

// Sleeps the whole pause even when signals interrupt it.
void pause_between_probes() {
  timespec request = kProbePause;
  timespec remaining;
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

void log_kill_failure() {
  log_message(LOG_ERR, "Failed call to kill() function. %m");
}

// Only the detach, the identity switch and the PID file report their errno
// to the caller; every other outcome gives back the entry errno.
int start_daemon(const mode_t *umask_value, const char *user, const char *group, int flags,
                 ErrnoKeeper &keeper) {
  if (flags & QVD_NO_SYSLOG) daemon_state.no_syslog = true;
  const bool have_mask = umask_value != nullptr;
  const mode_t mask = have_mask ? *umask_value : 0;
  if ((user == nullptr) != (group == nullptr)) return QVD_ERR_USER_GROUP_PAIR;

  if (flags & QVD_CHECK_RUNNING) {
    if (!name_recorded()) return QVD_ERR_PID_FILE_NAME;
    const int pid = read_running_pid();
    if (pid >= 0) {
      log_message(LOG_ERR, "Daemon already running on PID %u", static_cast<unsigned>(pid));
      return QVD_ERR_ALREADY_RUNNING;
    }
  }

  if (!(flags & QVD_NO_DETACH)) {
    // From here on only the detached child runs.
    if (detach_from_terminal(flags & QVD_NO_CHDIR, (flags & QVD_NO_CLOSE) ? 1 : 0) == -1) {
      keeper.fail(errno);
      return QVD_ERR_FORK;
    }
  }

  if (have_mask) umask(mask);

  if (user != nullptr && group != nullptr) {
    const int result = qvd_set_uid_gid(user, group);
    if (result < 0) {
      keeper.fail(errno);
      return result;
    }
  }

  if (flags & QVD_CREATE_PID_FILE) {
    const int result = qvd_create_pid_file();
    if (result < 0) {
      keeper.fail(errno);
      return result;
    }
  }

  log_message(LOG_DEBUG, "Sucessfully started");
  return QVD_OK;
}

int stop_daemon() {
  errno = 0;
  const pid_t pid = read_running_pid();
  if (pid == -1) {
    log_message(LOG_WARNING, "Failed to kill daemon: %s", strerror(errno));
    return QVD_ERR_KILL;
  }

  if (kill(pid, SIGKILL) != 0) {
    if (errno == ESRCH) return QVD_OK;  // gone before the signal: its file stays
    log_kill_failure();
    return QVD_ERR_UNEXPECTED;
  }

  // The first probe follows the signal at once: a daemon that is already
  // gone costs no sleep.
  for (int probe = 0; probe < kMostProbes; ++probe) {
    if (kill(pid, 0) != 0) {
      if (errno != ESRCH) {
        log_kill_failure();
        return QVD_ERR_UNEXPECTED;
      }
      remove_pid_file();
      return QVD_OK;
    }
    pause_between_probes();
  }
  log_message(LOG_WARNING, "Failed to kill daemon: %s", strerror(errno));
  return QVD_ERR_KILL;
}

}  // namespace

QVD_EXPORT int qvd_daemon(const char *name, const mode_t *umask_value, const char *user,
                          const char *group, int flags, const char **error_text) noexcept {
  ErrnoKeeper keeper;
  errno = 0;
  daemon_state.no_syslog = false;
  capture_name(name);
  const int result =
      (flags & QVD_KILL) ? stop_daemon() : start_daemon(umask_value, user, group, flags, keeper);
  if (error_text != nullptr) *error_text = qvd_translated_error(result);
  return result;
}
