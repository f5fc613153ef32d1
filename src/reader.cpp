// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The PID file's readers: the stream of the check and of the stop without
// the lock, and the reader without a stream of the locked stop and of every
// removal, both taking the number as fscanf(3)'s "%lld" does.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>

#include "internal.h"

namespace {

// A reader's buffer, on the reader's stack: a number and its line need no
// more, and stdio would otherwise take a block of the heap (after an
// fstat(2) for its size) for each read.
using ReadBuffer = char[64];

// The file opened for reading and locked, or null with the errno of the
// open or fdopen that failed. Never through a symlink: a file the library
// wrote is never one, and following it would let whoever owns the
// directory point a root reader at any file. O_NONBLOCK: a FIFO at the path
// must not hold the reader in the open or the read; it changes nothing for
// a regular file. buffer outlives the stream.
FILE *open_locked_for_reading(const char *path, ReadBuffer &buffer) noexcept {
  FILE *stream = open_stream(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, "r");
  if (stream == nullptr) return nullptr;
  if (!is_borrowed(stream)) setvbuf(stream, buffer, _IOFBF, sizeof buffer);
  flock_retry(descriptor_of(stream), LOCK_EX);
  return stream;
}

// fscanf(3)'s "%lld" over the text piece by piece: white space, one sign,
// digits, up to the first other character.
class NumberScan {
 public:
  void feed(const char *text, size_t size) noexcept {
    for (size_t at = 0; at < size && !done_; ++at) take(text[at]);
  }
  [[nodiscard]] bool done() const noexcept { return done_; }
  // The number as a candidate PID, or -1, as read_candidate takes it.
  [[nodiscard]] int candidate() const noexcept {
    return !negative_ && value_ > 0 && value_ <= INT_MAX ? static_cast<int>(value_) : -1;
  }

 private:
  void take(char c) noexcept {
    if (c >= '0' && c <= '9') {
      started_ = true;
      if (value_ <= INT_MAX) value_ = (value_ * 10) + (c - '0');  // beyond INT_MAX it stays so
      return;
    }
    if (!started_ && (c == '+' || c == '-')) {
      started_ = true;
      negative_ = c == '-';
    } else if (started_ || isspace(static_cast<unsigned char>(c)) == 0) {
      done_ = true;
    }
  }

  long long value_ = 0;
  bool started_ = false;
  bool negative_ = false;
  bool done_ = false;
};

// The owner of the open file; one that cannot be told is never root.
uid_t file_owner(int fd) noexcept {
  struct stat status;
  return fstat(fd, &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

// The number at the start of the file as a candidate PID, or -1. A read
// error's errno is kept; a plain end of file is not an error. The number is
// read wider than int so that one beyond int is refused rather than cut
// down to some other process's PID.
int read_candidate(FILE *stream, ErrnoKeeper &keep_errno) noexcept {
  for (;;) {
    long long value = 0;
    const int converted = fscanf(stream, "%lld", &value);
    if (converted == 1) return value > 0 && value <= INT_MAX ? static_cast<int>(value) : -1;
    if (converted != EOF || !ferror(stream)) return -1;
    if (errno != EINTR) {
      keep_errno.fail(errno);
      return -1;
    }
    // After a failed read the stream's position is not defined: the number
    // is read again from the start, where it stands. A FIFO has no position
    // to set, and reads on from where it is.
    clearerr(stream);
    fseek(stream, 0, SEEK_SET);
  }
}

// The file opened and locked as open_locked_for_reading opens it; fd -1
// with the open's errno. In the holder, the held file is its descriptor.
RawFile open_locked_raw(const char *path) noexcept {
  RawFile file;
  file.fd = held_or_opened(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, file.held);
  if (file.fd >= 0) flock_retry(file.fd, LOCK_EX);
  return file;
}

// Unlocks and closes what open_locked_raw gave, as unlock_and_close does.
void unlock_and_release(const RawFile &file, ErrnoKeeper &keep_errno) noexcept {
  flock_retry(file.fd, LOCK_UN);
  if (file.held || close(file.fd) == 0 || errno == EINTR) return;
  keep_errno.fail(errno);
  log_message(LOG_ERR, "Failed to close pid-file. %m");
}

// The number at the start of the file, as read_candidate reads it. The held
// descriptor is read from its start wherever its offset stands; any other
// from where its open left it, which for a FIFO is all there is.
int read_candidate_raw(const RawFile &file, ErrnoKeeper &keep_errno) noexcept {
  NumberScan scan;
  ReadBuffer piece;
  off_t offset = 0;
  while (!scan.done()) {
    const ssize_t got = retry_on_eintr([&file, &piece, offset] {
      return file.held ? pread(file.fd, piece, sizeof piece, offset)
                       : read(file.fd, piece, sizeof piece);
    });
    if (got < 0) {
      keep_errno.fail(errno);
      return -1;
    }
    if (got == 0) break;
    offset += got;
    scan.feed(piece, static_cast<size_t>(got));
  }
  return scan.candidate();
}

int read_running_pid(uid_t *owner) noexcept {
  ErrnoKeeper keep_errno;
  build_pid_file_path();
  ReadBuffer buffer;
  FILE *stream = open_locked_for_reading(daemon_state.pid_file_path, buffer);
  if (stream == nullptr) return -1;
  if (owner != nullptr) *owner = file_owner(descriptor_of(stream));
  const int candidate = read_candidate(stream, keep_errno);
  unlock_and_close(stream, keep_errno);
  return probe_candidate(candidate, keep_errno);
}

void read_locked_pid(LockedReading &reading, uid_t *owner, ProcessHandle *handle) noexcept {
  ErrnoKeeper keep_errno;
  build_pid_file_path();
  const RawFile file = open_locked_raw(daemon_state.pid_file_path);
  if (file.fd < 0) {
    reading.open_error = errno;
    return;
  }
  if (owner != nullptr) *owner = file_owner(file.fd);
  reading.named = read_candidate_raw(file, keep_errno);
  // Judged under the reader's lock, so that a writer cannot replace the
  // file between the number and its lock.
  reading.verdict = judge_candidate(file.fd, reading.named, handle, keep_errno);
  if (reading.verdict == Verdict::kNoHandle) reading.handle_error = errno;
  ErrnoKeeper closing;
  unlock_and_release(file, closing);
}
