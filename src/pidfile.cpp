// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The PID file: its path and lock, creating it, removing it at exit, and
// reading it back to probe the process it names.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Holds the file-creation mask at a value for its lifetime.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) noexcept : saved_(umask(mask)) {}
  ~UmaskGuard() { umask(saved_); }
  UmaskGuard(const UmaskGuard &) = delete;
  UmaskGuard &operator=(const UmaskGuard &) = delete;

 private:
  mode_t saved_;
};

// What the exit handlers remove: the file this process created last. A
// forked child inherits the record with its creator's PID, so it never
// removes a file it did not create itself; a name recorded after the
// creation does not change it either. One record serves every
// registration: after creations under two names both go to the later file
// and the earlier one stays, as after _exit(2). A stale file is harmless,
// since readers probe the PID in it; removing one that is no longer ours is not.
struct CreatedFile {
  pid_t creator;
  char path[sizeof daemon_state.pid_file_path];
};

CreatedFile created_file;

void record_created_file() noexcept {
  created_file.creator = getpid();
  memcpy(created_file.path, daemon_state.pid_file_path, sizeof created_file.path);
}

void unlink_pid_file(const char *path) noexcept {
  if (unlink(path) != 0) log_message(LOG_ERR, "Failed to remove PID-file %s. %m", path);
}

void remove_created_pid_file() {
  if (getpid() != created_file.creator) return;
  unlink_pid_file(created_file.path);
}

// Linux releases the descriptor even when close is interrupted, and neither
// stream has output left to flush by then (the writer's is unbuffered), so
// an interrupted fclose has lost nothing and does not count as a failure.
bool close_stream(FILE *stream) noexcept {
  return fclose(stream) == 0 || errno == EINTR;
}

// Steps from the open to the close, under a mask of 0 so that a new file
// gets 0644 exactly. Failures keep their errno in keep_errno; the caller
// logs the summary once the mask is back.
int write_pid_file(ErrnoKeeper &keep_errno) noexcept {
  UmaskGuard no_mask(0);
  const char *path = daemon_state.pid_file_path;
  // O_NOFOLLOW: a planted symlink must not make us truncate its target.
  int fd =
      retry_on_eintr([path] { return open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644); });
  if (fd < 0) {
    keep_errno.fail(errno);
    log_message(LOG_ERR, "Cant create pid file %s. %m", path);
    return QVD_ERR_PID_FILE_CREATE;
  }
  record_created_file();
  FILE *stream = fdopen(fd, "r+");
  if (stream == nullptr) {
    keep_errno.fail(errno);
    log_message(LOG_ERR, "Cant create pid file %s. %m", path);
    close(fd);
    return QVD_ERR_PID_FILE_CREATE;
  }
  atexit(remove_created_pid_file);

  flock_retry(fd, LOCK_EX);
  setbuf(stream, nullptr);
  int result = QVD_OK;
  if (fprintf(stream, "%d\n", getpid()) <= 0) {
    keep_errno.fail(errno);
    log_message(LOG_ERR, "Could not write PID to pid-file. %m");
    result = QVD_ERR_PID_FILE_WRITE;
  }
  flock_retry(fd, LOCK_UN);
  if (!close_stream(stream)) {
    keep_errno.fail(errno);  // replaces a write failure's errno, 0 included
    log_message(LOG_ERR, "Failed to close pid-file. %m");
    return QVD_ERR_PID_FILE_CLOSE;
  }
  return result;
}

// The number at the start of the file as a candidate PID, or -1. A read
// error's errno is kept; a plain end of file is not an error. The number is
// read wider than int so that one beyond int is refused rather than cut
// down to some other process's PID.
int read_candidate(FILE *stream, ErrnoKeeper &keep_errno) noexcept {
  for (;;) {
    long long value = 0;
    int converted = fscanf(stream, "%lld", &value);
    if (converted == 1) return value > 0 && value <= INT_MAX ? static_cast<int>(value) : -1;
    if (converted != EOF || !ferror(stream)) return -1;
    if (errno != EINTR) {
      keep_errno.fail(errno);
      return -1;
    }
    clearerr(stream);
  }
}

}  // namespace

void build_pid_file_path() noexcept {
  const char *name = daemon_state.name;
  snprintf(daemon_state.pid_file_path, sizeof daemon_state.pid_file_path, "%s%s%s%s.pid",
           "/var/run/", name != nullptr ? name : "", name != nullptr ? "/" : "",
           name != nullptr ? name : "unknown");
}

void flock_retry(int fd, int operation) noexcept {
  ErrnoKeeper keep_errno;
  if (retry_on_eintr([fd, operation] { return flock(fd, operation); }) == 0) return;
  keep_errno.fail(errno);
  log_message(LOG_ERR, "Failed call to flock(). %m");
}

QVD_EXPORT int qvd_create_pid_file() noexcept {
  if (daemon_state.name == nullptr || daemon_state.name[0] == '\0') return QVD_ERR_PID_FILE_NAME;
  build_pid_file_path();
  ErrnoKeeper keep_errno;
  int result = write_pid_file(keep_errno);
  if (result != QVD_OK) {
    int error = keep_errno.kept() != 0 ? keep_errno.kept() : keep_errno.entry();
    log_message(LOG_ERR, "Could not create PID file %s: %s", daemon_state.pid_file_path,
                strerror(error));
  }
  return result;
}

// The stop path's removal, for the name recorded now. Leaves unlink's
// errno on failure: nobody looks at it.
void remove_pid_file() {
  build_pid_file_path();
  unlink_pid_file(daemon_state.pid_file_path);
}

int read_running_pid() noexcept {
  ErrnoKeeper keep_errno;
  build_pid_file_path();
  // O_NONBLOCK: a FIFO planted at the path must not hold the caller in the
  // open or the read forever; it changes nothing for a regular file.
  int fd = retry_on_eintr([] { return open(daemon_state.pid_file_path, O_RDONLY | O_NONBLOCK); });
  if (fd < 0) return -1;
  FILE *stream = fdopen(fd, "r");
  if (stream == nullptr) {
    close(fd);
    return -1;
  }
  flock_retry(fd, LOCK_EX);
  int candidate = read_candidate(stream, keep_errno);
  flock_retry(fd, LOCK_UN);
  if (!close_stream(stream)) {
    keep_errno.fail(errno);
    log_message(LOG_ERR, "Failed to close pid-file. %m");
  }
  // PID 1 always exists: it is taken without a probe.
  if (candidate > 1 && kill(candidate, 0) != 0) {
    keep_errno.fail(errno);
    return -1;
  }
  return candidate;
}
