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
// closed. A stream that reads it is made for each use over that descriptor's
// bytes, read with pread(2) from an offset of its own, and closing the
// stream closes nothing; its writes go to the descriptor itself. A forked
// child inherits the record but is not the holder: the lock is not
// inherited, and its own closes cost the holder nothing.
struct HeldFile {
  pid_t holder;
  int fd;
  FILE *borrowed;  // the stream over fd while a call uses it
  off64_t offset;  // where the stream reads next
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

ssize_t read_held(void * /*cookie*/, char *bytes, size_t size) {
  const ssize_t got = pread(held_file.fd, bytes, size, held_file.offset);
  if (got > 0) held_file.offset += got;
  return got;
}

int seek_held(void * /*cookie*/, off64_t *offset, int whence) {
  if (whence == SEEK_CUR) *offset += held_file.offset;
  if (whence == SEEK_END || *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  held_file.offset = *offset;
  return 0;
}

int keep_held(void * /*cookie*/) {
  return 0;
}

// A stream over the held file, from its start, and the descriptor at the
// file's start too, for the writes; null with errno when none can be made.
FILE *borrow_held() noexcept {
  constexpr cookie_io_functions_t kHeldFile = {read_held, nullptr, seek_held, keep_held};
  held_file.offset = 0;
  FILE *stream = fopencookie(nullptr, "r", kHeldFile);
  if (stream == nullptr) return nullptr;
  (void)lseek(held_file.fd, 0, SEEK_SET);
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

int descriptor_of(FILE *stream) noexcept {
  return is_borrowed(stream) ? held_file.fd : fileno(stream);
}

// Frees the borrowed stream; the held descriptor stays open.
void give_back_held(FILE *stream) noexcept {
  const ErrnoKeeper keep_errno;
  held_file.borrowed = nullptr;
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

// The writer's descriptor has taken the lock: it stays open for life.
bool hold(int fd) noexcept {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  held_file = {getpid(), fd, nullptr, 0, status.st_dev, status.st_ino};
  return true;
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
