// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The PID file: its path, creating it and removing it, at exit and after a
// stop. Its readers are in reader.cpp.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// What the exit handlers remove: the file this process created last, and
// only while it still names this process. A forked child inherits the
// record with its creator's PID, so it never removes a file it did not
// create itself; a name recorded after the creation does not change it
// either. One record serves every registration: after creations under two
// names both go to the later file and the earlier one stays, as after
// _exit(2). A stale file is harmless, since readers probe the PID in it;
// removing one that is no longer ours is not.
struct CreatedFile {
  pid_t creator;
  char path[sizeof daemon_state.pid_file_path];
};

CreatedFile created_file;

// Whether the exit handler is registered: once for the process's life, as
// each registration would run it again at exit. A forked child inherits the
// registration with the record.
bool removal_registered;

void record_created_file() noexcept {
  created_file.creator = getpid();
  memcpy(created_file.path, daemon_state.pid_file_path, sizeof created_file.path);
  if (!removal_registered) removal_registered = atexit(remove_created_pid_file) == 0;
}

// As rewind(3) does, for a stream that is read or written from its start.
void rewind_stream(FILE *stream) noexcept {
  clearerr(stream);
  fseek(stream, 0, SEEK_SET);
}

// Someone else's lock is waited for this long, tried again after each
// pause: the file is world-readable and flock(2) needs only a descriptor, so
// any local user could otherwise hold every start and stop for ever.
constexpr long long kLockPatienceNs = 1000000000;
constexpr timespec kLockPause = {0, 1000000};

// Room for the writer's temporary name: the directory, "/.pid." and a PID.
constexpr size_t kTemporaryNameSize = sizeof daemon_state.pid_file_path + 24;

long long monotonic_ns() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec * 1000000000LL) + now.tv_nsec;
}

// flock(2) without blocking, tried until it is granted or the patience is
// spent; -1 with errno EWOULDBLOCK then. The clock starts at the first
// refusal, so a lock nobody holds costs one call, as it always did. An
// interrupted pause only brings the next try forward.
int lock_within_patience(int fd, int operation) noexcept {
  long long deadline = 0;
  for (;;) {
    if (retry_on_eintr([fd, operation] { return flock(fd, operation | LOCK_NB); }) == 0) return 0;
    if (errno != EWOULDBLOCK) return -1;
    const long long now = monotonic_ns();
    if (deadline == 0) {
      deadline = now + kLockPatienceNs;
    } else if (now >= deadline) {
      errno = EWOULDBLOCK;
      return -1;
    }
    nanosleep(&kLockPause, nullptr);
  }
}

// Linux releases the descriptor even when close is interrupted, and neither
// stream has output left to flush by then (the writer's is unbuffered), so
// an interrupted fclose has lost nothing and does not count as a failure.
// The held descriptor is never closed: that would drop the lifetime lock.
bool close_stream(FILE *stream) noexcept {
  if (is_borrowed(stream)) {
    give_back_held(stream);
    return true;
  }
  return fclose(stream) == 0 || errno == EINTR;
}

}  // namespace

// The file at path as a stream, or null with the errno of the open or
// fdopen that failed. In the holder, the file it holds is neither opened
// again nor closed: a stream borrowed on the held descriptor stands for it.
FILE *open_stream(const char *path, int flags, const char *mode) noexcept {
  FILE *held = held_stream_at(path);
  if (held != nullptr) return held;
  const int fd = retry_on_eintr([path, flags] { return open(path, flags); });
  if (fd == -1) return nullptr;
  FILE *again = held_stream_for(fd);
  if (again != nullptr) return again;
  FILE *stream = fdopen(fd, mode);
  if (stream == nullptr) {
    ErrnoKeeper keep_errno;
    keep_errno.fail(errno);
    close(fd);
  }
  return stream;
}

// Unlocks and closes what open_locked_for_reading gave; a failed close is
// logged and its errno kept.
void unlock_and_close(FILE *stream, ErrnoKeeper &keep_errno) noexcept {
  flock_retry(descriptor_of(stream), LOCK_UN);
  if (!close_stream(stream)) {
    keep_errno.fail(errno);
    log_message(LOG_ERR, "Failed to close pid-file. %m");
  }
}

namespace {

void log_removal_failure(const char *path) noexcept {
  log_message(LOG_ERR, "Failed to remove PID-file %s. %m", path);
}

// Unlinks path only while the file there names pid, read under its lock as
// the reader reads it: a file that another instance has written since is
// left to that instance. A file that is not there, or cannot be opened, is
// a removal that failed, unless may_be_gone lets it be gone already. errno
// is the failure's, else as at entry.
// With unless_held, a file that pid holds locked stays: a daemon that got
// the stale number since has written it anew.
void remove_if_naming(const char *path, pid_t pid, bool may_be_gone = false,
                      bool unless_held = false) noexcept {
  ErrnoKeeper keep_errno;
  const RawFile file = open_locked_raw(path);
  if (file.fd < 0) {
    keep_errno.fail(errno);
    if (!may_be_gone || errno != ENOENT) log_removal_failure(path);
    return;
  }
  ErrnoKeeper reading;  // what the read and the close meet is not the removal's
  const bool naming = read_candidate_raw(file, reading) == pid &&
                      (!unless_held || write_lock_holder(file.fd) != pid);
  if (naming && unlink(path) != 0) {
    keep_errno.fail(errno);
    log_removal_failure(path);
  }
  unlock_and_release(file, reading);
}

}  // namespace

void remove_created_pid_file() {
  if (getpid() != created_file.creator) return;
  remove_if_naming(created_file.path, created_file.creator);
}

namespace {

// What the writer is asked to do, and what its check found.
struct WriteRequest {
  bool check_running;
  bool hold_lock;
  int running;
  Verdict verdict;
};

// The running process that the writer's open file names, read under the
// writer's lock, judged by the lock with hold_lock; the stream is back at
// its start afterwards, for the write.
int running_pid_in(FILE *stream, WriteRequest &request) noexcept {
  ErrnoKeeper ignored;  // the check's errno never reaches the writer's result
  const int candidate = read_candidate(stream, ignored);
  // A FIFO at the path has no position to set, and the write goes on where
  // the read left it.
  rewind_stream(stream);
  if (!request.hold_lock) return probe_candidate(candidate, ignored);
  const Verdict verdict = judge_candidate(descriptor_of(stream), candidate, nullptr, ignored);
  request.verdict = verdict;
  return verdict == Verdict::kRunning || verdict == Verdict::kUndecided ||
                 verdict == Verdict::kUntimed
             ? candidate
             : -1;
}

// All of text at the descriptor's position, an interrupted write made
// again; false with the failure's errno, EIO for a write that wrote nothing.
bool write_whole(int fd, const char *text, size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = retry_on_eintr([fd, text, size] { return write(fd, text, size); });
    if (written == 0) errno = EIO;
    if (written <= 0) return false;
    text += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

int write_failure(ErrnoKeeper &keep_errno) noexcept {
  keep_errno.fail(errno);
  log_message(LOG_ERR, "Could not write PID to pid-file. %m");
  return QVD_ERR_PID_FILE_WRITE;
}

// An old text longer than this, which the library never writes, shows what
// follows it after the padding until the file is cut.
constexpr size_t kMostPadded = 4096;

// Writes the PID over the old text from its start, padded with line feeds to
// the old length in the same write, and only then cuts the file to the new
// line: a reader that does not lock finds the old text, the new PID followed
// by line feeds, or the new line, never an empty file nor a digit of the old
// PID after the new one. A failed cut is a failed write; EINVAL is no
// failure, since only a regular file can be cut (a FIFO or a device at the
// path is written as it is, with nothing to pad).
int rewrite_pid(int fd, ErrnoKeeper &keep_errno) noexcept {
  char text[kMostPadded];
  const int line = snprintf(text, sizeof text, "%d\n", getpid());
  struct stat old;
  auto size = static_cast<size_t>(line);
  if (fstat(fd, &old) == 0 && old.st_size > line) {
    size = old.st_size < static_cast<off_t>(sizeof text) ? static_cast<size_t>(old.st_size)
                                                         : sizeof text;
  }
  memset(text + line, '\n', size - static_cast<size_t>(line));
  if (!write_whole(fd, text, size)) return write_failure(keep_errno);
  if (ftruncate(fd, line) != 0 && errno != EINVAL) return write_failure(keep_errno);
  return QVD_OK;
}

// A new file's whole content.
int write_new_pid(int fd, ErrnoKeeper &keep_errno) noexcept {
  char text[16];
  const int line = snprintf(text, sizeof text, "%d\n", getpid());
  return write_whole(fd, text, static_cast<size_t>(line)) ? QVD_OK : write_failure(keep_errno);
}

int creation_failure(const char *path, ErrnoKeeper &keep_errno) noexcept {
  keep_errno.fail(errno);
  log_message(LOG_ERR, "Cant create pid file %s. %m", path);
  return QVD_ERR_PID_FILE_CREATE;
}

// Unlocks and closes the writer's stream; a failed close replaces the result.
int unlock_and_finish(FILE *stream, int result, ErrnoKeeper &keep_errno) noexcept {
  flock_retry(descriptor_of(stream), LOCK_UN);
  if (!close_stream(stream)) {
    keep_errno.fail(errno);  // replaces a write failure's errno, 0 included
    log_message(LOG_ERR, "Failed to close pid-file. %m");
    return QVD_ERR_PID_FILE_CLOSE;
  }
  return result;
}

// Not results: a new file could not be placed this way, or another file has
// appeared at the path meanwhile, which is then written as an existing one.
constexpr int kNoUnnamedFile = 1;
constexpr int kPathTaken = 2;

// How a new file is made before it is linked into place.
enum class Way { kUnnamed, kTemporaryName };

// The directory of the file at path: the path up to its last '/'.
void directory_of(const char *path, char (&directory)[sizeof daemon_state.pid_file_path]) noexcept {
  const char *slash = strrchr(path, '/');
  const int length = slash != nullptr ? static_cast<int>(slash - path) : 0;
  snprintf(directory, sizeof directory, "%.*s", length, path);
}

// A file in the directory that no reader can see yet, as a descriptor, or -1.
// Unnamed where the file system has such files (O_TMPFILE); else under a
// name of this process beside the PID file. A file under that name is a
// leftover of a writer with this PID that died before unlinking it: no
// other live writer can hold it, so it is replaced, once.
// A file to hold locked is made close-on-exec, so that the lock goes with
// the image that took it; under a name it is made 0600 and readable only
// once locked, so that nobody can take a lock on it first.
int create_unplaced(const char *directory, Way way, char (&temporary)[kTemporaryNameSize],
                    bool hold_lock) noexcept {
  const int extra = hold_lock ? O_CLOEXEC : 0;
  if (way == Way::kUnnamed) {
    return retry_on_eintr(
        [directory, extra] { return open(directory, O_TMPFILE | O_RDWR | extra, 0644); });
  }
  const mode_t mode = hold_lock ? 0600 : 0644;
  snprintf(temporary, sizeof temporary, "%s/.pid.%d", directory, static_cast<int>(getpid()));
  for (int tries = 0;; ++tries) {
    const int fd = retry_on_eintr([&temporary, extra, mode] {
      return open(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | extra, mode);
    });
    if (fd >= 0 || errno != EEXIST || tries == 1) return fd;
    unlink(temporary);
  }
}

// The file as create_unplaced makes it. The descriptor that will hold the
// lock for life keeps clear of the service manager's passed numbers, which
// the service takes for the manager's sockets, even those the caller has
// closed; it moves before any lock is on it, as closing the original would
// drop the lock. A named file that cannot be kept is removed.
int open_unplaced(const char *directory, Way way, char (&temporary)[kTemporaryNameSize],
                  bool hold_lock) noexcept {
  const int fd = create_unplaced(directory, way, temporary, hold_lock);
  if (fd < 0 || !hold_lock) return fd;
  const int held = move_above(fd, first_descriptor_after_manager());
  if (held < 0 && way == Way::kTemporaryName) {
    const ErrnoKeeper keep_errno;
    unlink(temporary);
  }
  return held;
}

// Links the file into place. link(2) and linkat(2) never replace a file:
// EEXIST when one has appeared at the path meanwhile. An unnamed file is
// linked from its descriptor where the kernel lets this process (with
// CAP_DAC_READ_SEARCH, or from Linux 6.10 as the file's opener; else it says
// ENOENT), otherwise through its name under /proc, whose lookup costs a
// daemon that has just been forked several times as much.
// With replace, a file already at the path is replaced: only a temporary
// name can be renamed.
int link_into_place(int fd, const char *temporary, const char *path, Way way,
                    bool replace) noexcept {
  if (replace) return rename(temporary, path);
  if (way == Way::kTemporaryName) return link(temporary, path);
  if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return -1;
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

// The lifetime lock on a file nobody can see yet; a named one becomes
// readable once it is held.
int lock_for_life(int fd, Way way, ErrnoKeeper &keep_errno) noexcept {
  if (!take_record_lock(fd) || (way == Way::kTemporaryName && fchmod(fd, 0644) != 0)) {
    return creation_failure(daemon_state.pid_file_path, keep_errno);
  }
  return QVD_OK;
}

// The file was placed but its lock cannot be held for life: it goes again
// while its lock is still ours, and the start fails, as an unlocked file of
// the caller's program naming a live process would stand for a daemon.
int hold_failure(const char *path, ErrnoKeeper &keep_errno) noexcept {
  const int error = errno;
  unlink(path);
  errno = error;
  note_reason("its lifetime lock could not be held (%s)", strerror(error));
  return creation_failure(path, keep_errno);
}

// How a new file goes into place.
struct Placing {
  const char *temporary;
  const char *path;
  Way way;
  bool hold_lock;
  bool replace;
};

// Links the written file into place and, to hold, holds it for life; the
// start's result, or a value that asks for a file made anew.
int link_and_hold(int fd, const Placing &placing, ErrnoKeeper &keep_errno) noexcept {
  if (link_into_place(fd, placing.temporary, placing.path, placing.way, placing.replace) != 0) {
    if (errno == EEXIST) return kPathTaken;
    // No /proc, or none that shows this process.
    if (placing.way == Way::kUnnamed && errno == ENOENT) return kNoUnnamedFile;
    return creation_failure(placing.path, keep_errno);
  }
  if (placing.hold_lock && !hold(fd)) return hold_failure(placing.path, keep_errno);
  record_created_file();
  return QVD_OK;
}

// Unlocks the descriptor of a file made to hold, and closes it unless the
// file is held now; the result stands, as nothing of a file that is not
// held matters any more.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named at the one call
int unlock_unheld(int fd, int result) noexcept {
  flock_retry(fd, LOCK_UN);
  if (result != QVD_OK) {
    const ErrnoKeeper keep_errno;
    close(fd);
  }
  return result;
}

// Makes the missing file one way: the PID is written, under the lock, into
// a file that nobody can see yet, which is then linked at the path, so that
// it appears holding its line; with replace it is renamed over the file
// there. With hold_lock it is locked for life before it appears. A file
// that was not placed is dropped, and no removal is registered for it.
int place_new_file(const char *path, Way way, bool hold_lock, ErrnoKeeper &keep_errno,
                   bool replace = false) noexcept {
  char directory[sizeof daemon_state.pid_file_path];
  char temporary[kTemporaryNameSize] = "";
  directory_of(path, directory);
  const int fd = open_unplaced(directory, way, temporary, hold_lock);
  if (fd < 0) {
    // O_TMPFILE unknown to the file system, or (EISDIR) to the kernel.
    if (way == Way::kUnnamed && (errno == EOPNOTSUPP || errno == EISDIR)) return kNoUnnamedFile;
    return creation_failure(path, keep_errno);
  }
  // A file to hold gets no stream: closing one would close its descriptor,
  // and with it the lock.
  FILE *stream = hold_lock ? nullptr : fdopen(fd, "r+");
  if (!hold_lock && stream == nullptr) {
    const int result = creation_failure(path, keep_errno);
    // cppcheck-suppress doubleFree ; a failed fdopen(3) leaves the descriptor open
    close(fd);
    if (way == Way::kTemporaryName) unlink(temporary);
    return result;
  }
  flock_retry(fd, LOCK_EX);
  int result = write_new_pid(fd, keep_errno);
  if (result == QVD_OK && hold_lock) result = lock_for_life(fd, way, keep_errno);
  if (result == QVD_OK) {
    const Placing placing{temporary, path, way, hold_lock, replace};
    result = link_and_hold(fd, placing, keep_errno);
  }
  // A renamed file has left its temporary name already.
  if (way == Way::kTemporaryName && (!replace || result != QVD_OK)) unlink(temporary);
  // A held file's descriptor is open still: only a stream would have taken it.
  // cppcheck-suppress deallocret ; stream is null only where fdopen(3) was not called
  if (stream == nullptr) return unlock_unheld(fd, result);
  if (result > 0) {
    ErrnoKeeper ignored;  // nothing of a dropped file matters any more
    unlock_and_close(stream, ignored);
    return result;
  }
  return unlock_and_finish(stream, result, keep_errno);
}

int write_new_file(const char *path, bool hold_lock, ErrnoKeeper &keep_errno) noexcept {
  const int result = place_new_file(path, Way::kUnnamed, hold_lock, keep_errno);
  return result == kNoUnnamedFile ? place_new_file(path, Way::kTemporaryName, hold_lock, keep_errno)
                                  : result;
}

// The existing file, opened and locked: with check_running, one that names a
// running process, read under the lock, is left to that process, and
// nothing is written nor any removal registered. With hold_lock it is not
// written in place, where anyone who can read it may hold a read lock that
// denies ours: a new file, locked, replaces it. The file this process holds
// already is written in place, through the stream that holds it.
int rewrite_locked(FILE *stream, WriteRequest &request, ErrnoKeeper &keep_errno) noexcept {
  if (request.check_running) {
    request.running = running_pid_in(stream, request);
    if (request.running >= 0) {
      ErrnoKeeper ignored;
      unlock_and_close(stream, ignored);
      return QVD_ERR_ALREADY_RUNNING;
    }
  }
  if (request.hold_lock && !is_borrowed(stream)) {
    const int result =
        place_new_file(daemon_state.pid_file_path, Way::kTemporaryName, true, keep_errno, true);
    return unlock_and_finish(stream, result, keep_errno);
  }
  record_created_file();
  return unlock_and_finish(stream, rewrite_pid(descriptor_of(stream), keep_errno), keep_errno);
}

// Whether the open file is still the one at path. A removal that unlinked it
// while we waited for its lock would otherwise leave our PID in a file that
// nobody can find.
bool still_at_path(int fd, const char *path) noexcept {
  const ErrnoKeeper keep_errno;
  struct stat opened;
  struct stat linked;
  return fstat(fd, &opened) == 0 && lstat(path, &linked) == 0 && opened.st_dev == linked.st_dev &&
         opened.st_ino == linked.st_ino;
}

// The existing file at path as the writer's stream, or null with errno;
// absent tells a path with no file.
FILE *open_for_writing(const char *path, bool &absent) noexcept {
  FILE *stream = open_stream(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK, "r+");
  absent = stream == nullptr && errno == ENOENT;
  return stream;
}

// From the open to the close, under a mask of 0 so that a new file gets 0644
// exactly. Failures keep their errno in keep_errno; the caller logs the
// summary once the mask is back. A missing file is made whole before it
// appears; an existing one is opened without O_TRUNC and rewritten under its
// lock. O_NOFOLLOW: a planted symlink must not make us write its target.
// O_NONBLOCK: the check's read must not wait on a FIFO at the path. A file
// unlinked before we got its lock, or one that appeared while we made ours,
// is opened afresh; only a few times, so that a directory whose owner keeps
// unlinking cannot hold the start for ever.
int write_pid_file(WriteRequest &request, ErrnoKeeper &keep_errno) noexcept {
  constexpr int kMostReopens = 3;
  const UmaskGuard no_mask(0);
  const char *path = daemon_state.pid_file_path;
  for (int reopens = 0;; ++reopens) {
    bool absent = false;
    FILE *stream = open_for_writing(path, absent);
    if (absent) {
      const int result = write_new_file(path, request.hold_lock, keep_errno);
      if (result != kPathTaken) return result;
      if (reopens < kMostReopens) continue;
      errno = EEXIST;
    }
    if (stream == nullptr) return creation_failure(path, keep_errno);
    flock_retry(descriptor_of(stream), LOCK_EX);
    if (reopens == kMostReopens || still_at_path(descriptor_of(stream), path)) {
      return rewrite_locked(stream, request, keep_errno);
    }
    ErrnoKeeper ignored;
    unlock_and_close(stream, ignored);
  }
}

// Appends text at end, cut where the buffer ends, and keeps it terminated.
char *append(char *end, const char *limit, const char *text) noexcept {
  while (*text != '\0' && end < limit) *end++ = *text++;
  *end = '\0';
  return end;
}

}  // namespace

// Made 0700 and given its owner and mode through a descriptor of the very
// directory made, never through a symlink: a directory, or a symlink and what
// it names, already at the path is left exactly as it is. Any failure is
// left to the PID file's creation, which names the path and the error.
void make_pid_file_directory(const char *user, const char *group) noexcept {
  if (geteuid() != 0 || daemon_state.name == nullptr) return;
  const ErrnoKeeper keep_errno;
  const bool switches = user != nullptr && group != nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
  if (switches) {
    // cppcheck-suppress getpwnamCalled ; one thread, as for the switch of user
    const passwd *account = getpwnam(user);
    if (account == nullptr) return;  // the switch fails, and says so
    uid = account->pw_uid;
    // cppcheck-suppress getgrnamCalled ; one thread, as for the switch of user
    const struct group *team = getgrnam(group);
    if (team == nullptr) return;
    gid = team->gr_gid;
  }
  build_pid_file_path();
  char directory[sizeof daemon_state.pid_file_path];
  directory_of(daemon_state.pid_file_path, directory);
  if (mkdir(directory, 0700) != 0) return;
  const int fd = retry_on_eintr(
      [&directory] { return open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd == -1) return;
  if (switches) (void)fchown(fd, uid, gid);
  (void)fchmod(fd, 0755);
  close(fd);
}

// Built by hand rather than by snprintf(3): a stop builds it twice, and the
// formatter's deep stack and its parsing of the format cost more there than
// the copy does.
void build_pid_file_path() noexcept {
  const char *name = daemon_state.name;
  char *end = daemon_state.pid_file_path;
  const char *limit = end + sizeof daemon_state.pid_file_path - 1;
  end = append(end, limit, "/var/run/");
  if (name != nullptr) {
    end = append(end, limit, name);
    end = append(end, limit, "/");
  }
  end = append(end, limit, name != nullptr ? name : "unknown");
  append(end, limit, ".pid");
}

void flock_retry(int fd, int operation) noexcept {
  ErrnoKeeper keep_errno;
  if (lock_within_patience(fd, operation) == 0) return;
  keep_errno.fail(errno);
  log_message(LOG_ERR, "Failed call to flock(). %m");
}

int create_pid_file(bool check_running, int &running, bool hold_lock, Verdict *verdict) noexcept {
  if (daemon_state.name == nullptr || daemon_state.name[0] == '\0') return QVD_ERR_PID_FILE_NAME;
  build_pid_file_path();
  ErrnoKeeper keep_errno;
  WriteRequest request{check_running, hold_lock, -1, Verdict::kNoDaemon};
  const int result = write_pid_file(request, keep_errno);
  running = request.running;
  if (verdict != nullptr) *verdict = request.verdict;
  if (result != QVD_OK && result != QVD_ERR_ALREADY_RUNNING) {
    const int error = keep_errno.outcome();
    log_message(LOG_ERR, "Could not create PID file %s: %s", daemon_state.pid_file_path,
                strerror(error));
    // A step that gave its own reason keeps it, after the path.
    char step[sizeof daemon_state.reason];
    snprintf(step, sizeof step, "%s",
             daemon_state.reason[0] != '\0' ? daemon_state.reason : strerror(error));
    note_reason("%s: %s", daemon_state.pid_file_path, step);
  }
  return result;
}

QVD_EXPORT int qvd_create_pid_file() noexcept {
  int running = -1;
  return create_pid_file(false, running);
}

// The stop path's removal, for the name recorded now. Leaves the failure's
// errno: nobody looks at it.
void remove_pid_file(pid_t stopped, bool may_be_gone) {
  build_pid_file_path();
  remove_if_naming(daemon_state.pid_file_path, stopped, may_be_gone);
}

void remove_stale_pid_file(pid_t pid) noexcept {
  build_pid_file_path();
  remove_if_naming(daemon_state.pid_file_path, pid, false, true);
}
