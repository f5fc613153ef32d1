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
// seconds at one pause each, unless the number field gives the seconds.
constexpr int kGraceProbes = 5000;
constexpr int kProbesPerSecond = 1000;
constexpr int kMsPerSecond = 1000;
// A waiting start's bound, unless the number field gives another.
constexpr int kStartBoundSeconds = 60;
// What QVD_NUMBER() makes of a number out of its range.
constexpr int kNoNumber = 255;
constexpr int kLastSignal = 64;
constexpr char kSeconds[] = "the seconds are";

// The number field: 0 when the caller gave none.
int number_of(int flags) {
  return (flags & QVD_NUMBER_MASK) >> QVD_NUMBER_SHIFT;
}

int start_bound_seconds(int flags) {
  const int number = number_of(flags);
  return number != 0 ? number : kStartBoundSeconds;
}

// what: "the signal is", "the seconds are".
int refuse_number(const char *what, int last) {
  note_reason("%s not one of 1 to %d", what, last);
  return QVD_ERR_BAD_INPUT;
}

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
  log_reason(LOG_ERR, "Failed call to kill() function. %m");
}

int refuse_start(int running) {
  log_reason(LOG_ERR, "Daemon already running on PID %d", running);
  return QVD_ERR_ALREADY_RUNNING;
}

// An unlocked file naming a live process whose program cannot be told, or
// of another build of the caller's program whose start the clock cannot
// place before the file's last change: it may be a daemon started without
// the lock, so nothing is guessed. The start refuses, but not as "already
// running": it cannot tell, and a status says so by its code.
bool unsure(Verdict verdict) {
  return verdict == Verdict::kUndecided || verdict == Verdict::kUntimed;
}

const char *why_undecided(Verdict verdict) {
  return verdict == Verdict::kUntimed ? "the clock cannot tell whether that process wrote it"
                                      : "its program cannot be told";
}

constexpr char kUndecided[] = "Daemon may be running on PID %d: its PID file is not locked and %s";

void log_undecided(int named, Verdict verdict) {
  log_reason(LOG_ERR, kUndecided, named, why_undecided(verdict));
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
    return QVD_ERR_UNEXPECTED;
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

// Whether the stop may send its first signal to pid, judged before any is
// sent; a refusal is logged and its reason noted, with errno EPERM. The
// owner of the file must be able to signal pid itself. PID 1, which the
// reader takes without a probe, gets no signal but SIGKILL, which the kernel
// keeps from an init, unless it runs the caller's own program, as the
// daemon of a container does: BusyBox init reboots on SIGTERM.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named at every call
bool may_signal(uid_t owner, pid_t pid, int signal_number) {
  if (pid == 1 && signal_number != SIGKILL && !runs_own_program(pid)) {
    errno = EPERM;
    log_message(LOG_ERR,
                "Refused to send signal %d to PID 1: it runs another program than this one",
                signal_number);
    note_reason("PID 1 runs another program than this one, and gets no signal %d", signal_number);
    return false;
  }
  if (owner_may_signal(owner, pid)) return true;
  errno = EPERM;
  log_kill_failure();
  return false;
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

// A daemon that did not report within the bound has been stopped; its PID
// file, which it may have written and could not remove, goes too.
int gave_up_waiting(const ReadyChannel &ready, ErrnoKeeper &keeper, int flags) {
  note_reason("it did not report ready within %d s", start_bound_seconds(flags));
  log_message(LOG_ERR, "Stopped the daemon on PID %d: %s", static_cast<int>(ready.sender()),
              daemon_state.reason);
  if (flags & QVD_CREATE_PID_FILE) remove_pid_file(ready.sender(), true);
  keeper.fail(ETIMEDOUT);
  return QVD_ERR_CHILD_RESULT;
}

// What a caller that waited is given: the daemon's result, with its errno
// and sentence, as if the step had failed in the caller; on success it ends
// as daemon(3)'s parent does, with no exit handler and no flush. A daemon
// that ended without a word leaves its result unknown.
int heard_from_daemon(const ReadyChannel &ready, ErrnoKeeper &keeper, int flags) {
  if (ready.timed_out()) return gave_up_waiting(ready, keeper, flags);
  if (!ready.heard()) {
    keeper.fail(ready.read_error());
    report_early_end(ready);
    return QVD_ERR_CHILD_RESULT;
  }
  if (ready.word().result == QVD_OK) _exit(0);
  keeper.fail(ready.word().error);
  // The daemon's reason, as if noted here.
  memcpy(daemon_state.reason, ready.word().reason, sizeof daemon_state.reason);
  daemon_state.reason[sizeof daemon_state.reason - 1] = '\0';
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
    if (detached == 1) return heard_from_daemon(ready, keeper, flags);
    if (detached == -1) {
      keeper.fail(errno);
      return QVD_ERR_FORK;
    }
    mend_environment(starter);
  }

  if (mask != nullptr) umask(*mask);

  if (flags & QVD_CREATE_PID_FILE) make_pid_file_directory(user, group);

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
      return QVD_ERR_UNEXPECTED;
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
  const bool waits = (flags & QVD_WAIT_READY) && !(flags & QVD_NO_DETACH);
  if (waits && number_of(flags) == kNoNumber) return refuse_number(kSeconds, kNoNumber - 1);

  if (flags & QVD_CHECK_RUNNING) {
    if (!name_recorded()) return QVD_ERR_PID_FILE_NAME;
    const int result = check_running(flags);
    if (result != QVD_OK) return result;
  }

  ReadyChannel ready;
  ready.bound(start_bound_seconds(flags) * kMsPerSecond);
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
  log_reason(LOG_ERR, "Failed call to poll(). %m");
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

// A stop that found nothing to signal says so; named is the number the file
// held, when the lock judged it.
int report_not_running(int named = -1) {
  const int error = errno;
  log_message(LOG_WARNING, "Failed to kill daemon: %s", strerror(error));
  if (error != 0 && error != ESRCH) {
    note_reason("%s", strerror(error));
  } else if (named > 0) {
    note_reason("no daemon is running (its PID file names PID %d: gone, or no daemon)", named);
  } else {
    note_reason("no daemon is running");
  }
  return QVD_ERR_KILL;
}

// How a stop or a signal reaches the daemon: by_lock, the file judged by its
// lock and the daemon signalled through its pidfd; a signal alone removes
// nothing, and its failure says why.
struct Reach {
  bool by_lock;
  bool signal_only;
};

// A signal that found nothing to signal says so in its own words.
int report_none_running(const Reach &reach, int named = -1) {
  const int error = errno;
  const int result = report_not_running(named);
  if (reach.signal_only && (error == 0 || error == ESRCH)) note_reason("not running");
  return result;
}

// The daemon to stop by the file's lock, opened through handle before the
// judgement; 0 with result set when there is none to signal. A stale file
// goes, while it still names that number and nobody has locked it since.
pid_t locked_daemon(const Reach &reach, uid_t &owner, ProcessHandle &handle, int &result) {
  LockedReading reading;
  read_locked_pid(reading, &owner, &handle);
  switch (reading.verdict) {
    case Verdict::kRunning:
      return reading.named;
    case Verdict::kNoHandle:
      // Without a pidfd a reused number could get the signal: refused.
      errno = reading.handle_error;
      log_reason(LOG_ERR, "Failed call to pidfd_open(). %m");
      result = QVD_ERR_UNEXPECTED;
      return 0;
    case Verdict::kUndecided:
    case Verdict::kUntimed:
      log_undecided(reading.named, reading.verdict);
      result = QVD_ERR_KILL;
      return 0;
    case Verdict::kStale: {
      if (reach.signal_only) break;
      const int probe_error = errno;
      remove_stale_pid_file(reading.named);
      errno = probe_error;
      break;
    }
    case Verdict::kNoDaemon:
      break;
  }
  result = report_none_running(reach, reading.named);
  return 0;
}

// The daemon that a stop or a signal is for, judged as the stop judges it,
// and refused as the kernel refuses a kill when it may not get
// signal_number (may_signal); 0 with result set when nothing is to be
// signalled.
pid_t judged_daemon(const Reach &reach, int signal_number, ProcessHandle &handle, int &result) {
  errno = 0;
  uid_t owner = 0;
  const pid_t pid =
      reach.by_lock ? locked_daemon(reach, owner, handle, result) : read_running_pid(&owner);
  if (reach.by_lock && pid == 0) return 0;
  if (pid == -1) {
    result = report_none_running(reach);
    return 0;
  }
  // Refused as the kernel refuses a kill: nothing signalled, the file left.
  if (!may_signal(owner, pid, signal_number)) {
    result = QVD_ERR_UNEXPECTED;
    return 0;
  }
  return pid;
}

// What a stop does: with term_first the daemon gets SIGTERM and the grace
// to end by itself, its exit handlers included, and SIGKILL only after that
// unless term_only; grace_probes long.
struct Stop {
  bool term_first;
  bool term_only;
  int grace_probes;
};

// With by_lock the file is judged by its lock and the daemon signalled
// through its pidfd.
int stop_daemon(const Stop &stop, bool by_lock) {
  const bool term_first = stop.term_first || stop.term_only;
  ProcessHandle handle;
  int refused = QVD_OK;
  const pid_t pid =
      judged_daemon(Reach{by_lock, false}, term_first ? SIGTERM : SIGKILL, handle, refused);
  if (pid == 0) return refused;
  const Target target{pid, by_lock ? &handle : nullptr};

  if (target.send(term_first ? SIGTERM : SIGKILL) != 0) {
    if (errno == ESRCH) return QVD_OK;  // gone before the signal: its file stays
    log_kill_failure();
    return QVD_ERR_UNEXPECTED;
  }

  Probed probed = wait_until_gone(target, term_first ? stop.grace_probes : kMostProbes);
  if (stop.term_only && probed == Probed::kStillThere) {
    // Its shutdown may be under way: it is left to finish, with its file.
    note_reason("still running after %d s", stop.grace_probes / kProbesPerSecond);
    log_message(LOG_WARNING, "Daemon on PID %d %s: left alone", static_cast<int>(pid),
                daemon_state.reason);
    return QVD_ERR_KILL;
  }
  if (term_first && probed == Probed::kStillThere) {
    if (target.send(SIGKILL) == 0) {
      probed = wait_until_gone(target, kMostProbes);
      if (probed == Probed::kGone) {
        log_message(LOG_WARNING, "Daemon on PID %d did not end on SIGTERM: killed it with SIGKILL",
                    static_cast<int>(pid));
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
    note_reason("the daemon on PID %d was still there after the wait", pid);
    return QVD_ERR_KILL;
  }
  // After a SIGTERM the daemon may have removed its own file at exit, as a
  // normal exit does: nothing left to remove is then no failure.
  remove_pid_file(pid, term_first);
  return QVD_OK;
}

// One signal to the daemon the stop would reach, and nothing else: no
// wait, no removal.
int signal_daemon(int signal_number, bool by_lock) {
  if (signal_number > kLastSignal) return refuse_number("the signal is", kLastSignal);
  ProcessHandle handle;
  int refused = QVD_OK;
  const Reach reach{by_lock, true};
  const pid_t pid = judged_daemon(reach, signal_number, handle, refused);
  if (pid == 0) return refused;
  const Target target{pid, by_lock ? &handle : nullptr};
  if (target.send(signal_number) == 0) return QVD_OK;
  if (errno == ESRCH) return report_none_running(reach);  // gone since the judgement
  log_kill_failure();
  return QVD_ERR_UNEXPECTED;
}

// The running daemon's PID by the file's lock, 0 when none runs, without
// touching the file; a failure with its reason when that cannot be told.
int judged_pid(bool by_lock) {
  if (!by_lock) {
    const int pid = read_running_pid();
    return pid > 0 ? pid : 0;
  }
  LockedReading reading;
  read_locked_pid(reading, nullptr, nullptr);
  if (reading.verdict == Verdict::kRunning) return reading.named;
  if (unsure(reading.verdict)) {
    note_reason(kUndecided, reading.named, why_undecided(reading.verdict));
    return QVD_ERR_UNEXPECTED;
  }
  if (reading.open_error != 0 && reading.open_error != ENOENT) {
    note_reason("cannot read %s: %s", daemon_state.pid_file_path, strerror(reading.open_error));
    return QVD_ERR_UNEXPECTED;
  }
  return 0;
}

// The PID without a word to the log.
int running_pid(bool by_lock) {
  const bool logs = !daemon_state.no_syslog;
  daemon_state.no_syslog = true;
  const int pid = judged_pid(by_lock);
  daemon_state.no_syslog = !logs;
  return pid;
}

// The stop path: a stop, a signal, or the PID.
int stop_path(int flags) {
  const bool by_lock = (flags & QVD_HOLD_LOCK) != 0;
  const int number = number_of(flags);
  if (flags & QVD_SIGNAL) {
    return number == 0 ? running_pid(by_lock) : signal_daemon(number, by_lock);
  }
  const bool term_first = (flags & (QVD_TERM_FIRST | QVD_TERM_ONLY)) != 0;
  if (term_first && number == kNoNumber) return refuse_number(kSeconds, kNoNumber - 1);
  const int grace = term_first && number != 0 ? number * kProbesPerSecond : kGraceProbes;
  return stop_daemon(Stop{(flags & QVD_TERM_FIRST) != 0, (flags & QVD_TERM_ONLY) != 0, grace},
                     by_lock);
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
    result = stop_path(flags);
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
  // A PID is a success.
  if (error_text != nullptr) *error_text = sentence_of(result > 0 ? QVD_OK : result);
  return result;
}
