// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The clean start (QVD_CLEAN_START): the daemon with the signals of a fresh
// process, leading no session, and without the descriptors that the program
// inherited through exec. Which those are is recorded when the library is
// loaded, before main runs: what is open above 2 then, by device and inode.
// What the program opens itself comes later, so it is kept, whatever its
// number or flags.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// One descriptor open when the program started, and what it was.
struct Inherited {
  int fd;
  dev_t device;
  ino_t inode;
};

constexpr int kRecordable = 128;

// Made once at load, before main; only read afterwards. Zero until then.
struct InheritedRecord {
  int count;
  int error;      // why /proc/self/fd could not be read, 0 when it was
  bool overflow;  // more descriptors than the record holds
  Inherited descriptors[kRecordable];
};
InheritedRecord inherited;

// Adds fd, open at load, to the record.
void record(int fd) noexcept {
  struct stat status {};
  if (fstat(fd, &status) != 0) return;
  if (inherited.count == kRecordable) {
    inherited.overflow = true;
    return;
  }
  inherited.descriptors[inherited.count++] = Inherited{fd, status.st_dev, status.st_ino};
}

// The descriptors above 2 that the process has when the library is loaded:
// at the program's start, those it inherited. Read from /proc/self/fd with
// getdents64 into the stack, without the heap, which is not set up for the
// program yet; errno as the program had it.
__attribute__((constructor)) void record_inherited() noexcept {
  const ErrnoKeeper keep_errno;
  const int dir =
      retry_on_eintr([] { return open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir == -1) {
    inherited.error = errno;
    return;
  }
  alignas(struct dirent64) char buffer[1024];
  for (;;) {
    const ssize_t length = getdents64(dir, buffer, sizeof buffer);
    if (length <= 0) {
      if (length < 0) inherited.error = errno;
      break;
    }
    for (ssize_t at = 0; at < length;) {
      const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
      at += entry->d_reclen;
      char *end = nullptr;
      const long fd = strtol(entry->d_name, &end, 10);
      if (*end == '\0' && end != entry->d_name && fd > 2 && fd != dir) record(static_cast<int>(fd));
    }
  }
  close(dir);
}

// The descriptors that a clean daemon keeps whatever they are: 0 to 2, the
// service manager's from 3, and the library's own. Every descriptor that
// the library holds across the clean start is named here.
struct Spared {
  int after_manager = 3;  // the first descriptor after the manager's
  int channel = -1;       // the end of the channel to a waiting caller
  int readiness = -1;     // the supervisor's that READY_FD names, for the report's line
};

bool spares(const Spared &spared, int fd) noexcept {
  return fd < spared.after_manager || fd == spared.channel || fd == spared.readiness;
}

// Closes each recorded descriptor that is still the file it was at load and
// that is not spared: one the program closed and opened again on another
// file, or that now holds a copy of another, is the program's own.
void close_inherited(const Spared &spared) noexcept {
  for (int i = 0; i < inherited.count; ++i) {
    const Inherited &was = inherited.descriptors[i];
    if (spares(spared, was.fd)) continue;
    struct stat now {};
    if (fstat(was.fd, &now) == 0 && now.st_dev == was.device && now.st_ino == was.inode) {
      close(was.fd);
    }
  }
}

// Every signal action that can be set back to its default, SIGCHLD's and
// the real-time signals' included, but the job-control signals, which the
// daemon ignores; then an empty mask. glibc keeps two signals of its own,
// refused with EINVAL.
bool default_signals() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP || signal_number == SIGTTOU ||
        signal_number == SIGTTIN || signal_number == SIGTSTP) {
      continue;
    }
    if (sigaction(signal_number, &action, nullptr) == 0 || errno == EINVAL) continue;
    log_message(LOG_ERR, "Failed to reset the action of signal %d. %m", signal_number);
    return false;
  }
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
    log_message(LOG_ERR, "Failed to empty the signal mask. %m");
    return false;
  }
  return true;
}

}  // namespace

bool inherited_descriptors_known() noexcept {
  if (inherited.error == 0 && !inherited.overflow) return true;
  if (inherited.overflow) {
    errno = EMFILE;
    log_message(LOG_ERR, "Failed to record the descriptors inherited: more than %d.", kRecordable);
    note_reason("the program inherited more than %d descriptors", kRecordable);
    return false;
  }
  errno = inherited.error;
  log_message(LOG_ERR, "Failed to read /proc/self/fd when the program started. %m");
  note_reason(
      "the descriptors that the program inherited are unknown, as /proc/self/fd could "
      "not be read when it started (%s)",
      strerror(inherited.error));
  return false;
}

bool leave_session() noexcept {
  const pid_t daemon = fork();
  if (daemon > 0) _exit(0);
  if (daemon < 0) log_message(LOG_ERR, "Failed to fork the daemon out of its session. %m");
  return daemon == 0;
}

bool clean_daemon(int after_manager, const ReadyChannel *ready) noexcept {
  if (!default_signals()) return false;
  Spared spared;
  spared.after_manager = after_manager;
  if (ready != nullptr) spared.channel = ready->end();
  spared.readiness = kept_readiness_descriptor();
  close_inherited(spared);
  return true;
}
