// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2027 the libqv_daemon authors
// The judgement of the process that a PID file names: probed, judged by the
// file's lock, or for an unlocked file by its program; and the pidfd handle
// through which a stop reaches that very process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"

// Debian 11's glibc has no wrappers; the numbers are the same on every
// architecture.
#ifndef __NR_pidfd_open
#define __NR_pidfd_open 434
#endif
#ifndef __NR_pidfd_send_signal
#define __NR_pidfd_send_signal 424
#endif

// The candidate when it names a running process, else -1 with the probe's
// errno kept. The caller itself never counts: a file left from an earlier
// life under the same PID (a /var/run that survived a power loss, a service
// that re-executes itself) must neither refuse the start nor make the stop
// kill its own caller. PID 1 always exists: it is taken without a probe.
int probe_candidate(int candidate, ErrnoKeeper &keep_errno) noexcept {
  if (candidate == getpid()) return -1;
  if (candidate > 1 && kill(candidate, 0) != 0) {
    keep_errno.fail(errno);
    return -1;
  }
  return candidate;
}

namespace {

// The program a process runs, as a path from its exe link. A binary
// replaced by an upgrade shows " (deleted)" after its old path, and is still
// the same program.
int program_path(const char *link, char (&path)[PATH_MAX]) noexcept {
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return -1;
  path[length] = '\0';
  constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kDeletedLength = sizeof kDeleted - 1;
  const auto size = static_cast<size_t>(length);
  if (size > kDeletedLength && strcmp(path + size - kDeletedLength, kDeleted) == 0) {
    path[size - kDeletedLength] = '\0';
  }
  return 0;
}

// kThisFile: the caller's very executable file; kSame: another file at the
// caller's path, another build of its program (as the old binary of a
// running daemon is after an upgrade).
enum class Program { kThisFile, kSame, kOther, kUnknown };

// Whether the two links lead to one file, by device and inode.
bool same_file(const char *link, const char *other) noexcept {
  struct stat own;
  struct stat theirs;
  return stat(link, &own) == 0 && stat(other, &theirs) == 0 && own.st_dev == theirs.st_dev &&
         own.st_ino == theirs.st_ino;
}

// Whether pid runs the caller's own program. A process that /proc shows
// with no program (a zombie, a kernel thread) runs no daemon; one that /proc
// does not show at all (hidepid, or a /proc of another namespace) cannot be
// told.
Program program_of(pid_t pid) noexcept {
  const ErrnoKeeper keep_errno;
  char own[PATH_MAX];
  char other[PATH_MAX];
  if (program_path("/proc/self/exe", own) != 0) return Program::kUnknown;
  char link[32];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  if (program_path(link, other) == 0) {
    if (same_file("/proc/self/exe", link)) return Program::kThisFile;
    return strcmp(own, other) == 0 ? Program::kSame : Program::kOther;
  }
  if (errno != ENOENT) return Program::kUnknown;
  snprintf(link, sizeof link, "/proc/%d", static_cast<int>(pid));
  return access(link, F_OK) == 0 ? Program::kOther : Program::kUnknown;
}

}  // namespace

bool runs_own_program(pid_t pid) noexcept {
  const Program program = program_of(pid);
  return program == Program::kThisFile || program == Program::kSame;
}

namespace {

// Whether a process could have written a file: by its start on the boot
// clock and the file's last change on the wall clock, set on the boot clock
// with the offset between the two now.
enum class Writer { kCould, kCouldNot, kUnknown };

// The file's last change and a start in the same clock tick are the same
// moment: the change is stamped by a clock that lags by up to a tick, and
// the start is told in ticks.
constexpr long long kSameMomentNs = 20000000;
// The wall clock may have been set forward since the file's last change, by
// NTP or by hand, by this much without its writer being taken for a
// process that started after it: a start closer than this to the change
// cannot be told from a stranger's.
constexpr long long kMostClockStepNs = 600 * 1000000000LL;

long long nanoseconds(const timespec &time) noexcept {
  return (static_cast<long long>(time.tv_sec) * 1000000000LL) + time.tv_nsec;
}

// The start of pid on the boot clock, from field 22 of /proc/PID/stat (in
// clock ticks since the boot), in nanoseconds; -1 when it cannot be read.
// The command in field 2 may hold spaces and parentheses: the fields are
// counted from its last ')'.
long long start_of(pid_t pid) noexcept {
  // Without a division, which 32-bit ARM does through libgcc's helpers, and
  // a static link of libc alone lacks them: /proc counts USER_HZ ticks, 100
  // a second on every architecture this library is built for; elsewhere the
  // start cannot be told.
  constexpr long long kTickNs = 10000000;
  if (sysconf(_SC_CLK_TCK) != 100) return -1;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = retry_on_eintr([&path] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) return -1;
  char text[512];  // field 22 ends within the first 300 bytes
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char *field = strrchr(text, ')');
  for (int space = 0; field != nullptr && space < 20; ++space) field = strchr(field + 1, ' ');
  if (field == nullptr) return -1;
  return strtoll(field + 1, nullptr, 10) * kTickNs;
}

// Whether pid could have written the open file: only a process that started
// before the file's last change could. A change that the boot clock puts
// before the boot or after now is no measure: the wall clock has been set
// since (a board without a real-time clock starts in the past and jumps at
// its first NTP sync), or the file outlived a reboot.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a pid_t, named at the call
Writer writer_of(int fd, pid_t pid) noexcept {
  const ErrnoKeeper keep_errno;
  const long long start = start_of(pid);
  struct stat status;
  timespec wall;
  timespec boot;
  if (start < 0 || fstat(fd, &status) != 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
      clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return Writer::kUnknown;
  }
  const long long now = nanoseconds(boot);
  const long long changed = nanoseconds(status.st_mtim) - (nanoseconds(wall) - now);
  if (changed < 0 || changed > now + kSameMomentNs) return Writer::kUnknown;
  if (start <= changed + kSameMomentNs) return Writer::kCould;
  return start > changed + kMostClockStepNs ? Writer::kCouldNot : Writer::kUnknown;
}

// kill(2) with signal 0, through the handle when there is one.
int probe_alive(pid_t pid, const ProcessHandle *handle) noexcept {
  return handle != nullptr ? handle->send(0) : kill(pid, 0);
}

// An unlocked file naming a live process: a reused number, or a daemon
// started without the lock. A process of the caller's very executable file
// is no daemon: that program's daemons hold the lock, as the caller asks
// (another instance's worker after a crash runs the same file). Another
// build of the program may be a daemon started without the lock, by the
// release before an upgrade: the start tells them apart, as a daemon
// started before it wrote its file, while a number reused after a crash
// names a process that started after it. The probe comes after the look,
// so that what was read under /proc was that process's while it still
// lives.
Verdict judge_unlocked(int fd, pid_t pid, const ProcessHandle *handle,
                       ErrnoKeeper &keep_errno) noexcept {
  const Program program = program_of(pid);
  const Writer writer = writer_of(fd, pid);
  // Only ESRCH says that it is gone. EPERM: it lives, as another user's
  // process that the caller may not signal; only its program says what it
  // is. Any other failure (ENOSYS from a pidfd under a seccomp profile or
  // valgrind) tells nothing, and nothing is guessed from it.
  if (probe_alive(pid, handle) != 0 && errno != EPERM) {
    if (errno != ESRCH) return Verdict::kUndecided;
    keep_errno.fail(ESRCH);
    return Verdict::kStale;
  }
  if (program == Program::kOther || program == Program::kThisFile || writer == Writer::kCouldNot) {
    keep_errno.fail(ESRCH);  // no daemon of ours under that number
    return Verdict::kStale;
  }
  if (program != Program::kSame) return Verdict::kUndecided;
  return writer == Writer::kCould ? Verdict::kRunning : Verdict::kUntimed;
}

}  // namespace

// The candidate read from the open file, judged by the file's lock. With
// handle, the process is opened first, so that the judgement and any signal
// after it are about that very process.
Verdict judge_candidate(int fd, int candidate, ProcessHandle *handle,
                        ErrnoKeeper &keep_errno) noexcept {
  if (candidate == -1 || candidate == getpid()) return Verdict::kNoDaemon;
  if (handle != nullptr && !handle->open(candidate)) {
    if (errno != ESRCH) return Verdict::kNoHandle;
    keep_errno.fail(ESRCH);
    return Verdict::kStale;
  }
  if (write_lock_holder(fd) == candidate) return Verdict::kRunning;
  return judge_unlocked(fd, candidate, handle, keep_errno);
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a pid_t and a descriptor, named at the call
bool ProcessHandle::open(pid_t pid, int floor) noexcept {
  fd_ = static_cast<int>(syscall(__NR_pidfd_open, pid, 0));
  if (fd_ >= 0 && floor > 0) fd_ = move_above(fd_, floor);
  return fd_ >= 0;
}

int ProcessHandle::send(int signal_number) const noexcept {
  return static_cast<int>(syscall(__NR_pidfd_send_signal, fd_, signal_number, nullptr, 0));
}

namespace {

// CLOCK_MONOTONIC in milliseconds, with no 64-bit division (see start_of).
long long monotonic_ms() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (static_cast<long long>(now.tv_sec) * 1000) + (now.tv_nsec / 1000000);
}

}  // namespace

// The first poll gets the whole bound: a clock read before it could cross
// a millisecond and cut it short. Only an interrupted poll asks the clock
// what is left.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a time, named at the call
int wait_readable(int fd, int ms) noexcept {
  const long long deadline = monotonic_ms() + ms;
  int left = ms;
  for (;;) {
    pollfd end{fd, POLLIN, 0};
    const int ended = poll(&end, 1, left);
    if (ended != -1 || errno != EINTR) return ended;
    const long long rest = deadline - monotonic_ms();
    left = rest > 0 ? static_cast<int>(rest) : 0;
  }
}

// The pidfd becomes readable when the process ends, so the wait ends with
// it rather than at the next of many pauses.
int ProcessHandle::wait_for_end(int ms) const noexcept {
  return wait_readable(fd_, ms);
}
