// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// qvd_daemon: records the daemon's name, then starts it or stops the running copy.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"

namespace {

constexpr int kMostProbes = 1000;
constexpr timespec kProbePause = {0, 1000000};

// "." and ".." would lead the PID file's path out of /var/run/NAME/ (to
// /var/run/./..pid, /var/run/../...pid): they count as no name, like the
// empty one.
bool usable_base_name(const char *base) {
  return base[0] != '\0' && strcmp(base, ".") != 0 && strcmp(base, "..") != 0;
}

// The base name after the last '/' replaces the recorded one. A name ending
// in '/', ".", or "..", leaves none recorded; a null or empty argument keeps
// the old one.
void capture_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return;
  free(daemon_state.name);
  daemon_state.name = nullptr;
  const char *slash = strrchr(name, '/');
  const char *base = slash != nullptr ? slash + 1 : name;
  if (usable_base_name(base)) daemon_state.name = strdup(base);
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

int refuse_start(int running) {
  log_message(LOG_ERR, "Daemon already running on PID %u", static_cast<unsigned>(running));
  return QVD_ERR_ALREADY_RUNNING;
}

// The user IDs that decide who may signal a process.
struct ProcessUids {
  uid_t real;
  uid_t saved;
};

// The real and saved user IDs of pid, from /proc/PID/status (its "Uid:"
// line: real, effective, saved, file system); false when they cannot be read.
bool process_uids(pid_t pid, ProcessUids &uids) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const int fd = retry_on_eintr([&path] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) return false;
  char text[1024];  // the "Uid:" line comes within the first few hundred bytes
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  const char *line = strstr(text, "\nUid:");
  unsigned ids[3];
  if (line == nullptr || sscanf(line, "\nUid: %u %u %u", &ids[0], &ids[1], &ids[2]) != 3) {
    return false;
  }
  uids = {ids[0], ids[2]};
  return true;
}

// Whether the owner of the PID file could signal pid itself, by the kernel's
// rule (the owner is the target's real or saved user ID): a file written
// after the privilege drop belongs to the service's user, who must not be
// able to direct root's SIGKILL at any other process. Root's own file is
// trusted. When the caller is that very user, the kernel applies the same
// rule to the kill, so nothing is refused for want of /proc; anyone else is
// refused when /proc cannot tell.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a uid_t and a pid_t, named at every call
bool owner_may_signal(uid_t owner, pid_t pid) {
  if (owner == 0) return true;
  ProcessUids uids{};
  if (process_uids(pid, uids)) return owner == uids.real || owner == uids.saved;
  // Gone since the reader's probe: the kill reports it gone, as it always has.
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  return getuid() == owner && geteuid() == owner;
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
    if (pid >= 0) return refuse_start(pid);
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
    // With the check, it is made again under the file's lock: of starts
    // that passed it together, only the first to write goes on.
    int running = -1;
    const int result = create_pid_file(flags & QVD_CHECK_RUNNING, running);
    if (result == QVD_ERR_ALREADY_RUNNING) return refuse_start(running);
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
  uid_t owner = 0;
  const pid_t pid = read_running_pid(&owner);
  if (pid == -1) {
    log_message(LOG_WARNING, "Failed to kill daemon: %s", strerror(errno));
    return QVD_ERR_KILL;
  }

  // Refused as the kernel refuses a kill: nothing signalled, the file left.
  if (!owner_may_signal(owner, pid)) {
    errno = EPERM;
    log_kill_failure();
    return QVD_ERR_UNEXPECTED;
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
      remove_pid_file(pid);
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
