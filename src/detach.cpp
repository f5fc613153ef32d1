// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Leaving the controlling terminal through daemon(3), with SIGCHLD's action
// and the signal mask saved around the fork and put back in the child; the
// channel to a caller that waits for the daemon's word; with
// QVD_CLEAN_START, the detach out of the session, the rest of the clean
// start being its own file's.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"

namespace {

// Puts the SIGCHLD action that install() replaced back on scope exit, unless
// restored first; a restore that failed is tried once more there, so that
// the library's handler never stays in the caller's place.
class SigchldAction {
 public:
  SigchldAction() = default;
  SigchldAction(const SigchldAction &) = delete;
  SigchldAction &operator=(const SigchldAction &) = delete;
  ~SigchldAction() {
    if (armed_) (void)sigaction(SIGCHLD, &saved_, nullptr);
  }

  int install(const struct sigaction &temporary) noexcept {
    const int result = sigaction(SIGCHLD, &temporary, &saved_);
    armed_ = result >= 0;
    return result;
  }
  int restore() noexcept {
    const int result = sigaction(SIGCHLD, &saved_, nullptr);
    armed_ = result < 0;
    return result;
  }

 private:
  struct sigaction saved_ {};
  bool armed_ = false;
};

// Sets the thread's signal mask that unblock() changed back on scope exit,
// unless restored first.
class SignalMask {
 public:
  SignalMask() = default;
  SignalMask(const SignalMask &) = delete;
  SignalMask &operator=(const SignalMask &) = delete;
  ~SignalMask() {
    if (armed_) (void)sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }

  int unblock(const sigset_t &signals) noexcept {
    const int result = sigprocmask(SIG_UNBLOCK, &signals, &saved_);
    armed_ = result >= 0;
    return result;
  }
  int restore() noexcept {
    armed_ = false;
    return sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_{};
  bool armed_ = false;
};

// Both ends of a new channel, each above the standard descriptors and the
// service manager's; false with errno.
bool open_channel(int (&ends)[2]) noexcept {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return false;
  const int floor = first_descriptor_after_manager();
  ends[0] = move_above(ends[0], floor);
  ends[1] = move_above(ends[1], floor);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  ErrnoKeeper keep_errno;
  keep_errno.fail(errno);
  if (ends[0] >= 0) close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
  return false;
}

// Makes the caller a child subreaper for the length of its wait, so that the
// daemon, orphaned when the process inside daemon(3) exits, becomes its
// child and can be reaped; the earlier setting comes back on scope exit.
// Where the kernel or an emulator refuses it, the daemon goes to init, and
// how it ended stays unknown.
class Subreaper {
 public:
  Subreaper() noexcept {
    const ErrnoKeeper keep_errno;
    int before = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &before, 0, 0, 0) != 0) return;
    if (before != 0) {
      active_ = true;
      return;
    }
    set_ = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    active_ = set_;
  }
  ~Subreaper() {
    const ErrnoKeeper keep_errno;
    if (set_) (void)prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
  Subreaper(const Subreaper &) = delete;
  Subreaper &operator=(const Subreaper &) = delete;

  // Whether orphaned descendants come to this process: only then is the
  // daemon ever its child.
  [[nodiscard]] bool active() const noexcept { return active_; }
  // In a forked child, which does not inherit the setting.
  void forget() noexcept { set_ = active_ = false; }

 private:
  bool set_ = false;
  bool active_ = false;
};

// All of size bytes from fd, across short and interrupted reads; the count
// read, which falls short at end of file or on an error (kept in error).
size_t read_whole(int fd, void *data, size_t size, int &error) noexcept {
  auto *bytes = static_cast<char *>(data);
  size_t got = 0;
  while (got < size) {
    const ssize_t length = read(fd, bytes + got, size - got);
    if (length > 0) {
      got += static_cast<size_t>(length);
    } else if (length == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  return got;
}

// The descriptor is closed (EBADF): nothing of the caller's to keep there.
bool closed(int fd) noexcept {
  return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// The daemon's standard descriptors while the caller's output and error stay
// its own: input from /dev/null, unless no_close; output and error that the
// caller had closed get /dev/null too, so that the service's own files never
// land on 1 or 2, which its report points at /dev/null. False with errno.
bool standard_until_report(int no_close) noexcept {
  if (no_close) return true;
  if (!point_at_dev_null(0, 0)) return false;
  for (int fd = 1; fd <= 2; ++fd) {
    if (closed(fd) && !point_at_dev_null(fd, fd)) return false;
  }
  return true;
}

// Whether /dev/null is a character device, as daemon(3) insists; false with
// errno (ENODEV for another file).
bool null_device() noexcept {
  struct stat null {};
  if (stat("/dev/null", &null) != 0) return false;
  if (S_ISCHR(null.st_mode)) return true;
  errno = ENODEV;
  return false;
}

// What daemon(3) does, with its fork after the setsid rather than before:
// the caller's child, which leads no process group, starts the session and
// forks the daemon, which so does not lead it (no terminal it opens becomes
// its own) and is the caller's grandchild, as daemon(3)'s would be. -2 with
// errno, each failure logged as its own.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): daemon(3)'s own pair, in its order
int detach_out_of_session(int no_chdir, int no_close) noexcept {
  if (setsid() < 0) {
    log_message(LOG_ERR, "Failed setsid(). %m");
    return -2;
  }
  const pid_t daemon = fork();
  if (daemon > 0) _exit(0);
  if (daemon < 0) {
    log_message(LOG_ERR, "Failed to fork the daemon out of its session. %m");
    return -2;
  }
  if (!no_chdir && chdir("/") != 0) {
    log_message(LOG_ERR, "Failed to change to the root directory. %m");
    return -2;
  }
  if (!no_close && !(null_device() && point_at_dev_null(0, 2))) {
    log_message(LOG_ERR, "Failed to point standard input, output and error at /dev/null. %m");
    return -2;
  }
  return 0;
}

}  // namespace

// The descriptor moved to floor or above, close-on-exec, the original
// closed; -1 with errno, the original closed all the same. A caller started
// with standard input, output or error closed would otherwise get one of 0
// to 2, which daemon(3) then points at /dev/null; one that closed some of
// the service manager's passed descriptors, one that the service takes for
// the manager's.
int move_above(int fd, int floor) noexcept {
  const int moved = fd >= floor ? fd : fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (moved != fd) {
    ErrnoKeeper keep_errno;
    if (moved < 0) keep_errno.fail(errno);
    close(fd);
  }
  return moved;
}

// Each descriptor that this makes stays open on purpose, at the number the
// caller named: dup2(2)'s copies, and /dev/null's own when it landed on one
// of them. GCC's analyzer (13 on) follows no descriptor that outlives the
// function at a number its caller knows, and takes each for a leak.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wanalyzer-fd-leak"
#endif
bool point_at_dev_null(int first, int last) noexcept {
  const int null = retry_on_eintr([] { return open("/dev/null", O_RDWR); });
  if (null == -1) return false;
  bool pointed = true;
  for (int fd = first; fd <= last && pointed; ++fd) {
    if (fd != null) pointed = dup2(null, fd) == fd;
  }
  if (null < first || null > last) {
    const ErrnoKeeper keep_errno;
    close(null);
  }
  return pointed;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 13
#pragma GCC diagnostic pop
#endif

bool send_start_word(int fd, const StartWord &word) noexcept {
  const bool sent = ::send(fd, &word, sizeof word, MSG_NOSIGNAL) == sizeof word;
  const ErrnoKeeper keep_errno;
  close(fd);
  return sent;
}

ReadyChannel::~ReadyChannel() {
  if (fd_ >= 0) close(fd_);
}

// The caller forks the process that calls daemon(3), so that it can stay
// to hear the daemon's word; that child ends inside daemon(3), the daemon
// being its child, and is reaped here before the word is read. The
// temporary SIGCHLD action is in place, so the reaping works even for a
// caller that ignores SIGCHLD. With clean, that child starts the session
// itself and ends once it has forked the daemon, which so leads none.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): daemon(3)'s own pair, named at the call
int ReadyChannel::fork_and_detach(int no_chdir, int no_close, bool later, bool clean) noexcept {
  int ends[2];
  if (!open_channel(ends)) return -1;
  Subreaper subreaper;
  const pid_t intermediate = fork();
  if (intermediate < 0) {
    ErrnoKeeper keep_errno;
    keep_errno.fail(errno);
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  if (intermediate == 0) {
    subreaper.forget();
    close(ends[0]);
    fd_ = ends[1];
    const int keeps = (no_close != 0 || later) ? 1 : 0;
    const int detached = clean ? detach_out_of_session(no_chdir, keeps) : daemon(no_chdir, keeps);
    send_own_pid();
    if (detached == 0 && later && !standard_until_report(no_close)) return -1;
    return detached;
  }
  close(ends[1]);
  wait_for_word(intermediate, ends[0], subreaper.active());
  return 1;
}

// The word is waited for within the bound: starters that bound nothing
// (udev, ifupdown's hooks, a boot under BusyBox) would otherwise hang with a
// service that hangs in its set-up. The daemon's PID comes at once.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a pid_t and a descriptor, named at the call
void ReadyChannel::wait_for_word(pid_t intermediate, int fd, bool reaps) noexcept {
  const ErrnoKeeper keep_errno;
  // Left unreaped until the word is known: its start tells a daemon that
  // ended before it sent its PID.
  siginfo_t ended{};
  (void)retry_on_eintr(
      [intermediate, &ended] { return waitid(P_PID, intermediate, &ended, WEXITED | WNOWAIT); });
  int error = 0;
  if (read_whole(fd, &sender_, sizeof sender_, error) != sizeof sender_) sender_ = 0;
  // Opened while the daemon still holds the channel, and (through the
  // subreaper) its number until it is reaped. The process that failed in
  // daemon(3) has been reaped already: its number is no longer its own.
  ProcessHandle daemon;
  const bool opened = sender_ > 0 && sender_ != intermediate &&
                      daemon.open(sender_, first_descriptor_after_manager());
  if (sender_ > 0 && wait_readable(fd, bound_ms_) == 0) {
    timed_out_ = true;
    close(fd);
    stop_sender(opened ? &daemon : nullptr, reaps);
    (void)retry_on_eintr([intermediate] { return waitpid(intermediate, nullptr, 0); });
    if (reaps) reap_sender(intermediate);
    return;
  }
  heard_ = sender_ > 0 && read_whole(fd, &word_, sizeof word_, error) == sizeof word_;
  read_error_ = error;
  close(fd);
  if (reaps && sender_ == 0) reap_unnamed_sender(intermediate);
  (void)retry_on_eintr([intermediate] { return waitpid(intermediate, nullptr, 0); });
  // A daemon that succeeded runs on; one that failed ends right after its
  // word, and one without a word has ended already: both are reaped, where
  // they are the caller's children.
  if (reaps && (!heard_ || word_.result != QVD_OK)) reap_sender(intermediate);
}

namespace {

// The state and the start (in clock ticks since the boot) of pid, from
// /proc/PID/stat, whose command in field 2 may hold spaces and parentheses;
// false when they cannot be read.
struct ProcessStat {
  char state;
  long long start;
};

bool process_stat(pid_t pid, ProcessStat &stat) noexcept {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = retry_on_eintr([&path] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) return false;
  char text[512];  // field 22 ends within the first 300 bytes
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  const char *field = strrchr(text, ')');
  if (field == nullptr || field[1] != ' ') return false;
  stat.state = field[2];
  for (int space = 0; field != nullptr && space < 20; ++space) field = strchr(field + 1, ' ');
  if (field == nullptr) return false;
  stat.start = strtoll(field + 1, nullptr, 10);
  return true;
}

// A child of the caller's that is not the intermediate and started no
// earlier than it: a descendant of the intermediate that came to the
// subreaper, as the caller forks nothing while it waits. One that has ended
// is preferred; ended tells whether the one found has. 0 when there is
// none, or /proc cannot list the caller's children.
pid_t orphaned_child(pid_t intermediate, long long since, bool &ended) noexcept {
  char path[48];
  snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
  const int fd = retry_on_eintr([&path] { return open(path, O_RDONLY | O_CLOEXEC); });
  if (fd == -1) return 0;
  pid_t found = 0;
  ended = false;
  pid_t child = 0;
  char piece[64] = {};
  ssize_t got = 0;
  while (!ended &&
         (got = retry_on_eintr([fd, &piece] { return read(fd, piece, sizeof piece); })) > 0) {
    for (ssize_t at = 0; at < got && !ended; ++at) {
      if (piece[at] >= '0' && piece[at] <= '9') {
        child = (child * 10) + (piece[at] - '0');
        continue;
      }
      ProcessStat stat{};
      if (child > 0 && child != intermediate && process_stat(child, stat) && stat.start >= since) {
        ended = stat.state == 'Z';
        if (found == 0 || ended) found = child;
      }
      child = 0;
    }
  }
  close(fd);
  return found;
}

}  // namespace

// A daemon that ended before it sent its PID came to the caller, a child
// subreaper, when the intermediate ended: it is reaped as one that ended
// without its word, found among the caller's children. Its end of the
// channel closes as it exits, a moment before it is a zombie: it is given
// a second to become one.
void ReadyChannel::reap_unnamed_sender(pid_t intermediate) noexcept {
  constexpr timespec kPause = {0, 1000000};
  ProcessStat stat{};
  if (!process_stat(intermediate, stat)) return;
  for (int look = 0; look < 1000; ++look) {
    bool ended = false;
    const pid_t child = orphaned_child(intermediate, stat.start, ended);
    if (child == 0) return;
    int status = 0;
    if (ended && waitpid(child, &status, WNOHANG) == child) {
      end_known_ = true;
      end_status_ = status;
      return;
    }
    nanosleep(&kPause, nullptr);
  }
}

// At the bound, the daemon is stopped as a stop stops it: SIGTERM, and
// SIGKILL only when it is still there 5 seconds later. Without a pidfd, a
// daemon that is the caller's child, whose number nobody else can take
// before it is reaped, gets SIGKILL by its number.
void ReadyChannel::stop_sender(const ProcessHandle *daemon, bool reaps) const noexcept {
  constexpr int kGraceMs = 5000;
  constexpr int kKillWaitMs = 1000;
  if (daemon == nullptr) {
    if (reaps && sender_ > 0) (void)kill(sender_, SIGKILL);
    return;
  }
  if (daemon->send(SIGTERM) != 0 || daemon->wait_for_end(kGraceMs) != 0) return;
  if (daemon->send(SIGKILL) == 0) (void)daemon->wait_for_end(kKillWaitMs);
}

// Exactly the process that held the sending end, never any other child of
// the caller's; it is the caller's child only through the subreaper.
void ReadyChannel::reap_sender(pid_t intermediate) noexcept {
  if (sender_ <= 0 || sender_ == intermediate) return;
  int status = 0;
  const pid_t sender = sender_;
  if (retry_on_eintr([sender, &status] { return waitpid(sender, &status, 0); }) == sender) {
    end_known_ = true;
    end_status_ = status;
  }
}

// Whichever process holds the end after daemon(3) tells the caller whom to reap.
void ReadyChannel::send_own_pid() const noexcept {
  const ErrnoKeeper keep_errno;
  const pid_t self = getpid();
  (void)::send(fd_, &self, sizeof self, MSG_NOSIGNAL);
}

void ReadyChannel::send(int result, int error) noexcept {
  if (fd_ < 0) return;
  const ErrnoKeeper keep_errno;
  StartWord word{result, error, {}};
  memcpy(word.reason, daemon_state.reason, sizeof word.reason);
  (void)send_start_word(fd_, word);
  fd_ = -1;
}

void ReadyChannel::hand_over(bool keeps_stdio) noexcept {
  daemon_state.ready_fd = fd_;
  daemon_state.ready_owner = getpid();
  daemon_state.ready_keeps_stdio = keeps_stdio;
  daemon_state.ready_logs_start = !daemon_state.no_syslog;
  handed_over_ = true;
  fd_ = -1;
}

void noop_signal_handler(int /*signal_number*/) {}

int detach_from_terminal(int no_chdir, int no_close, ReadyChannel *ready, bool later,
                         bool clean) noexcept {
  ErrnoKeeper errno_keeper;
  // Read before the detach changes the PID that LISTEN_PID names.
  const int after_manager = clean ? first_descriptor_after_manager() : 3;
  // Before anything changes: without its record, a clean start would not
  // know what to close.
  if (clean && !inherited_descriptors_known()) {
    errno_keeper.fail(errno);
    return -1;
  }
  // Declared before the action so that, on a failed daemon(3), the action is
  // put back first and the mask second.
  SignalMask mask;
  SigchldAction action;

  struct sigaction temporary {};
  temporary.sa_handler = noop_signal_handler;
  temporary.sa_flags = SA_RESTART;

  // On each failure errno is taken first, then the message goes out, and
  // only then, from the guards' destructors, do the undo calls run.
  sigset_t sigchld;
  if (sigemptyset(&sigchld) < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed sigemptyset(). %m");
    return -1;
  }
  if (sigaddset(&sigchld, SIGCHLD) < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed sigaddset(). %m");
    return -1;
  }
  if (action.install(temporary) < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed sigaction(). %m");
    return -1;
  }
  if (mask.unblock(sigchld) < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed sigprocmask(). %m");
    return -1;
  }
  const int detached = ready != nullptr ? ready->fork_and_detach(no_chdir, no_close, later, clean)
                                        : daemon(no_chdir, no_close);
  if (detached < 0) {
    errno_keeper.fail(errno);
    if (detached == -1) log_message(LOG_ERR, "Failed daemon(). %m");
    return -1;
  }
  // The caller, with the daemon's word: the guards put its action and mask back.
  if (detached == 1) return 1;

  // Only the child gets here. A failure before the action and the mask are
  // back puts them back as well: the service goes on with the caller's.
  if (clean && ready == nullptr && !leave_session()) {
    errno_keeper.fail(errno);
    return -1;
  }
  (void)umask(0777);
  if (action.restore() < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed sigaction(). %m");
    return -1;
  }
  if (mask.restore() < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed sigprocmask(). %m");
    return -1;
  }
  if (signal(SIGTTOU, SIG_IGN) == SIG_ERR) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed to ignore SIGTTOU. %m");
    return -1;
  }
  if (signal(SIGTTIN, SIG_IGN) == SIG_ERR) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed to ignore SIGTTIN. %m");
    return -1;
  }
  if (signal(SIGTSTP, SIG_IGN) == SIG_ERR) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed to ignore SIGTSTP. %m");
    return -1;
  }
  if (clean && !clean_daemon(after_manager, ready)) {
    errno_keeper.fail(errno);
    return -1;
  }
  return 0;
}
