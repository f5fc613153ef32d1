// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// qvd_daemon: records the daemon's name, then starts it or stops the running copy.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
// With QVD_TERM_FIRST, the probes after SIGTERM before SIGKILL: about five
// seconds at one pause each.
constexpr int kGraceProbes = 5000;

// "." and ".." would lead the PID file's path out of /var/run/NAME/ (to
// /var/run/./..pid, /var/run/../...pid): they count as no name, like the
// empty one.
bool usable_base_name(const char *base) {
  return base[0] != '\0' && strcmp(base, ".") != 0 && strcmp(base, "..") != 0;
}

// The base name after the last '/' replaces the recorded one. A name ending
// in '/', ".", or "..", leaves none recorded; a null or empty argument keeps
// the old one, and so does the same name again: a service that calls
// repeatedly, or a stop forked from a long-lived process, leaves the heap as
// it was.
void capture_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return;
  const char *slash = strrchr(name, '/');
  const char *base = slash != nullptr ? slash + 1 : name;
  if (daemon_state.name != nullptr && strcmp(daemon_state.name, base) == 0) return;
  free(daemon_state.name);
  daemon_state.name = nullptr;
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

// An unlocked file naming a live process whose program cannot be told, or
// of the caller's program whose start the clock cannot place before the
// file's last change: it may be a daemon started without the lock, so
// nothing is guessed.
bool unsure(Verdict verdict) {
  return verdict == Verdict::kUndecided || verdict == Verdict::kUntimed;
}

void log_undecided(int named, Verdict verdict) {
  log_message(LOG_ERR, "Daemon may be running on PID %u: its PID file is not locked and %s",
              static_cast<unsigned>(named),
              verdict == Verdict::kUntimed ? "the clock cannot tell whether that process wrote it"
                                           : "its program cannot be told");
}

// The start's first check: by the lock with QVD_HOLD_LOCK, else by a probe.
int check_running(int flags) {
  if (!(flags & QVD_HOLD_LOCK)) {
    const int pid = read_running_pid();
    return pid >= 0 ? refuse_start(pid) : QVD_OK;
  }
  LockedReading reading;
  read_locked_pid(reading, nullptr, nullptr);
  if (reading.verdict == Verdict::kRunning) return refuse_start(reading.named);
  if (unsure(reading.verdict)) {
    log_undecided(reading.named, reading.verdict);
    return QVD_ERR_ALREADY_RUNNING;
  }
  return QVD_OK;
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

// A daemon that ended before its word: the log line and the caller's
// sentence say how, when the caller saw its end.
void report_early_end(const ReadyChannel &ready) {
  constexpr const char kLine[] = "The daemon ended before it reported its start";
  if (!ready.end_known()) {
    log_message(LOG_ERR, "%s", kLine);
    return;
  }
  const int status = ready.end_status();
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    const char *name = strsignal(signal_number);
    log_message(LOG_ERR, "%s: killed by signal %d (%s)", kLine, signal_number, name);
    note_reason("it was killed by signal %d (%s)", signal_number, name);
  } else {
    log_message(LOG_ERR, "%s: exit status %d", kLine, WEXITSTATUS(status));
    note_reason("it exited with status %d", WEXITSTATUS(status));
  }
}

// What a caller that waited is given: the daemon's result, with its errno
// and sentence, as if the step had failed in the caller; on success it ends
// as daemon(3)'s parent does, with no exit handler and no flush. A daemon
// that ended without a word leaves its result unknown.
int heard_from_daemon(const ReadyChannel &ready, ErrnoKeeper &keeper) {
  if (!ready.heard()) {
    keeper.fail(ready.read_error());
    report_early_end(ready);
    return QVD_ERR_CHILD_RESULT;
  }
  if (ready.word().result == QVD_OK) _exit(0);
  keeper.fail(ready.word().error);
  return ready.word().result;
}

// With a caller waiting, the daemon's last act of the start: the word sent,
// and on failure its end, with no exit handler, so that only the caller
// returns from the call. A PID file it wrote goes first, as its exit
// handler would have removed it. With QVD_READY_LATER a good start leaves
// the word to the service's report.
void report_to_caller(ReadyChannel &ready, int result, const ErrnoKeeper &keeper, int flags) {
  if (!ready.awaited()) return;
  if (result == QVD_OK && (flags & QVD_READY_LATER)) {
    ready.hand_over((flags & QVD_NO_CLOSE) != 0);
    return;
  }
  if (result != QVD_OK) remove_created_pid_file();
  ready.send(result, keeper.outcome());
  if (result != QVD_OK) _exit(EXIT_FAILURE);
}

// The steps from the detach on, in the daemon when detaching; the caller
// that waits for the daemon returns from here only with its failure.
int detach_and_finish(const mode_t *mask, const char *user, const char *group, int flags,
                      ErrnoKeeper &keeper, ReadyChannel &ready) {
  if (!(flags & QVD_NO_DETACH)) {
    // The process that the service manager started, and named in the
    // variables that it passed on.
    const pid_t starter = getpid();
    // From here on only the detached child runs, or a caller that waited.
    ReadyChannel *waiting = (flags & QVD_WAIT_READY) ? &ready : nullptr;
    const int detached =
        detach_from_terminal(flags & QVD_NO_CHDIR, (flags & QVD_NO_CLOSE) ? 1 : 0, waiting,
                             (flags & QVD_READY_LATER) != 0, (flags & QVD_CLEAN_START) != 0);
    if (detached == 1) return heard_from_daemon(ready, keeper);
    if (detached == -1) {
      keeper.fail(errno);
      return QVD_ERR_FORK;
    }
    mend_environment(starter);
  }

  if (mask != nullptr) umask(*mask);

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
    Verdict verdict = Verdict::kNoDaemon;
    const int result =
        create_pid_file(flags & QVD_CHECK_RUNNING, running, (flags & QVD_HOLD_LOCK) != 0, &verdict);
    if (result == QVD_ERR_ALREADY_RUNNING && unsure(verdict)) {
      log_undecided(running, verdict);
      return result;
    }
    if (result == QVD_ERR_ALREADY_RUNNING) return refuse_start(running);
    if (result < 0) {
      keeper.fail(errno);
      return result;
    }
  }
  return QVD_OK;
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
    const int result = check_running(flags);
    if (result != QVD_OK) return result;
  }

  ReadyChannel ready;
  const int result =
      detach_and_finish(have_mask ? &mask : nullptr, user, group, flags, keeper, ready);
  report_to_caller(ready, result, keeper, flags);
  if (result == QVD_OK) become_speaker();
  // Only after the word: syslog's first connect and the time zone it reads
  // are no part of the caller's wait. With the word left to the service's
  // report, the report logs it.
  if (result == QVD_OK && !ready.handed_over()) log_message(LOG_DEBUG, "Sucessfully started");
  return result;
}

// How a signalled process went, or why the probes stopped looking.
enum class Probed { kGone, kStillThere, kProbeFailed };

// The process a stop signals: by its number, or through its pidfd when the
// file was judged by its lock.
class Target {
 public:
  Target(pid_t pid, const ProcessHandle *handle) : pid_(pid), handle_(handle) {}

  [[nodiscard]] int send(int signal_number) const {
    return handle_ != nullptr ? handle_->send(signal_number) : kill(pid_, signal_number);
  }
  [[nodiscard]] const ProcessHandle *handle() const { return handle_; }

 private:
  pid_t pid_;
  const ProcessHandle *handle_;
};

// Through a pidfd, the wait for its end within the probes' time: it ends at
// the exit itself, also of a zombie that its parent has not reaped.
Probed wait_for_end(const ProcessHandle &handle, int probes) {
  const int ended = handle.wait_for_end(probes);  // one pause of 1 ms a probe
  if (ended == 0) return Probed::kStillThere;
  if (ended > 0) return Probed::kGone;
  log_message(LOG_ERR, "Failed call to poll(). %m");
  return Probed::kProbeFailed;
}

// Probes the target at most probes times, pausing after each probe that
// still finds it. The first probe follows the signal at once: a daemon that
// is already gone costs no sleep. Through a pidfd, its end is waited for
// instead.
Probed wait_until_gone(const Target &target, int probes) {
  if (target.handle() != nullptr) return wait_for_end(*target.handle(), probes);
  for (int probe = 0; probe < probes; ++probe) {
    if (target.send(0) != 0) {
      if (errno != ESRCH) {
        log_kill_failure();
        return Probed::kProbeFailed;
      }
      return Probed::kGone;
    }
    pause_between_probes();
  }
  return Probed::kStillThere;
}

int report_not_running() {
  log_message(LOG_WARNING, "Failed to kill daemon: %s", strerror(errno));
  return QVD_ERR_KILL;
}

// The daemon to stop by the file's lock, opened through handle before the
// judgement; 0 with result set when there is none to signal. A stale file
// goes, while it still names that number and nobody has locked it since.
pid_t locked_daemon(uid_t &owner, ProcessHandle &handle, int &result) {
  LockedReading reading;
  read_locked_pid(reading, &owner, &handle);
  switch (reading.verdict) {
    case Verdict::kRunning:
      return reading.named;
    case Verdict::kNoHandle:
      // Without a pidfd a reused number could get the signal: refused.
      errno = reading.handle_error;
      log_message(LOG_ERR, "Failed call to pidfd_open(). %m");
      result = QVD_ERR_UNEXPECTED;
      return 0;
    case Verdict::kUndecided:
    case Verdict::kUntimed:
      log_undecided(reading.named, reading.verdict);
      result = QVD_ERR_KILL;
      return 0;
    case Verdict::kStale: {
      const int probe_error = errno;
      remove_stale_pid_file(reading.named);
      errno = probe_error;
      break;
    }
    case Verdict::kNoDaemon:
      break;
  }
  result = report_not_running();
  return 0;
}

// With term_first the daemon gets SIGTERM and the grace to end by itself,
// its exit handlers included, and SIGKILL only after that. With by_lock the
// file is judged by its lock and the daemon signalled through its pidfd.
int stop_daemon(bool term_first, bool by_lock) {
  errno = 0;
  uid_t owner = 0;
  ProcessHandle handle;
  int refused = QVD_OK;
  const pid_t pid = by_lock ? locked_daemon(owner, handle, refused) : read_running_pid(&owner);
  if (by_lock && pid == 0) return refused;
  if (pid == -1) return report_not_running();
  const Target target{pid, by_lock ? &handle : nullptr};

  // Refused as the kernel refuses a kill: nothing signalled, the file left.
  if (!owner_may_signal(owner, pid)) {
    errno = EPERM;
    log_kill_failure();
    return QVD_ERR_UNEXPECTED;
  }
  if (target.send(term_first ? SIGTERM : SIGKILL) != 0) {
    if (errno == ESRCH) return QVD_OK;  // gone before the signal: its file stays
    log_kill_failure();
    return QVD_ERR_UNEXPECTED;
  }

  Probed probed = wait_until_gone(target, term_first ? kGraceProbes : kMostProbes);
  if (term_first && probed == Probed::kStillThere) {
    if (target.send(SIGKILL) == 0) {
      probed = wait_until_gone(target, kMostProbes);
      if (probed == Probed::kGone) {
        log_message(LOG_WARNING, "Daemon on PID %u did not end on SIGTERM: killed it with SIGKILL",
                    static_cast<unsigned>(pid));
      }
    } else if (errno == ESRCH) {
      // It ended in the last pause of the grace, seen alive after the
      // SIGTERM: the file is still the stopped daemon's.
      probed = Probed::kGone;
    } else {
      log_kill_failure();
      return QVD_ERR_UNEXPECTED;
    }
  }
  if (probed == Probed::kProbeFailed) return QVD_ERR_UNEXPECTED;
  if (probed == Probed::kStillThere) {
    log_message(LOG_WARNING, "Failed to kill daemon: %s", strerror(errno));
    return QVD_ERR_KILL;
  }
  // After a SIGTERM the daemon may have removed its own file at exit, as a
  // normal exit does: nothing left to remove is then no failure.
  remove_pid_file(pid, term_first);
  return QVD_OK;
}

}  // namespace

QVD_EXPORT int qvd_daemon(const char *name, const mode_t *umask_value, const char *user,
                          const char *group, int flags, const char **error_text) noexcept {
  ErrnoKeeper keeper;
  errno = 0;
  daemon_state.no_syslog = false;
  daemon_state.reason[0] = '\0';
  capture_name(name);
  int result = QVD_OK;
  if (flags & QVD_KILL) {
    result = stop_daemon((flags & QVD_TERM_FIRST) != 0, (flags & QVD_HOLD_LOCK) != 0);
  } else if (flags & QVD_READY) {
    daemon_state.no_syslog = (flags & QVD_NO_SYSLOG) != 0;
    result = report_ready(flags);
    if (result != QVD_OK) keeper.fail(errno);
  } else {
    check_readiness_descriptor();
    result = start_daemon(umask_value, user, group, flags, keeper);
    // A failed start tells the supervisor by the end of its descriptor.
    if (result != QVD_OK) close_readiness_descriptor();
  }
  if (error_text != nullptr) *error_text = sentence_of(result);
  return result;
}
