// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2027 the libqv_daemon authors
// The PID file's lifetime lock (QVD_HOLD_LOCK): taking it, telling its
// holder, and the held descriptor through which the holder reaches its file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "internal.h"

namespace {

// The file this process holds its lifetime lock on. Closing any descriptor
// of that file drops a record lock, so in the holder every open of it by the
// library goes through the descriptor that took the lock, which is never
// closed. A stream on it is made for each use and let go without closing the
// descriptor, so that no heap block outlives the call. A forked child
// inherits the record but is not the holder: the lock is not inherited, and
// its own closes cost the holder nothing.
struct HeldFile {
  pid_t holder;
  int fd;
  FILE *borrowed;  // the stream on fd while a call uses it
  dev_t device;
  ino_t inode;
};

HeldFile held_file;

bool holding() noexcept {
  return held_file.holder != 0 && held_file.holder == getpid();
}

bool is_held(const struct stat &status) noexcept {
  return holding() && status.st_dev == held_file.device && status.st_ino == held_file.inode;
}

// A stream on the held descriptor, from the file's start; null with errno
// when none can be made.
FILE *borrow_held() noexcept {
  FILE *stream = fdopen(held_file.fd, "r+");
  if (stream == nullptr) return nullptr;
  clearerr(stream);
  fseek(stream, 0, SEEK_SET);
  held_file.borrowed = stream;
  return stream;
}

// The open descriptor is the held file after all (placed at the path
// between our look and our open): it must then stay open for life too.
bool kept_if_held(int fd) noexcept {
  struct stat status;
  if (!holding() || fstat(fd, &status) != 0 || !is_held(status)) return false;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

// The held descriptor, when path is the held file; else -1.
int held_descriptor_at(const char *path) noexcept {
  if (!holding()) return -1;
  const ErrnoKeeper keep_errno;
  struct stat status;
  if (lstat(path, &status) != 0 || !is_held(status)) return -1;
  return held_file.fd;
}

}  // namespace

FILE *held_stream_for(int fd) noexcept {
  return kept_if_held(fd) ? borrow_held() : nullptr;
}

bool is_borrowed(const FILE *stream) noexcept {
  return held_file.borrowed != nullptr && stream == held_file.borrowed;
}

// Frees the borrowed stream and leaves its descriptor open: glibc's fclose
// closes nothing for a stream whose descriptor is -1.
void give_back_held(FILE *stream) noexcept {
  const ErrnoKeeper keep_errno;
  held_file.borrowed = nullptr;
  stream->_fileno = -1;
  (void)fclose(stream);
}

// A borrowed stream, when path is the held file; else null.
FILE *held_stream_at(const char *path) noexcept {
  return held_descriptor_at(path) >= 0 ? borrow_held() : nullptr;
}

int held_or_opened(const char *path, int flags, bool &held) noexcept {
  const int fd_held = held_descriptor_at(path);
  held = fd_held >= 0;
  if (held) return fd_held;
  const int fd = retry_on_eintr([path, flags] { return open(path, flags); });
  held = fd >= 0 && kept_if_held(fd);
  return fd;
}

// The writer's stream has taken the lock: its descriptor stays for life,
// and the stream itself is let go as a borrowed one.
void hold(FILE *stream) noexcept {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0) return;
  held_file = {getpid(), fileno(stream), stream, status.st_dev, status.st_ino};
}

// The lifetime lock: a write record lock over the whole file. Not flock(2),
// which cannot name its holder, nor an open file description's lock, which
// forked children would share.
bool take_record_lock(int fd) noexcept {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

// The process holding a write lock on the open file, 0 when none does (a
// read lock, which any reader may take, names nobody), -1 when it cannot be
// told.
pid_t write_lock_holder(int fd) noexcept {
  const ErrnoKeeper keep_errno;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &probe) != 0) return -1;
  return probe.l_type == F_WRLCK ? probe.l_pid : 0;
}
