// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Leaving the controlling terminal through daemon(3), with SIGCHLD's action
// and the signal mask saved around the fork and put back in the child.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "internal.h"

namespace {

// Puts the SIGCHLD action that install() replaced back on scope exit, unless
// restored or kept first.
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
    armed_ = false;
    return sigaction(SIGCHLD, &saved_, nullptr);
  }
  void keep() noexcept { armed_ = false; }

 private:
  struct sigaction saved_ {};
  bool armed_ = false;
};

// Sets the thread's signal mask that unblock() changed back on scope exit,
// unless restored or kept first.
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
  void keep() noexcept { armed_ = false; }

 private:
  sigset_t saved_{};
  bool armed_ = false;
};

// The descriptor moved to 3 or above, close-on-exec, the original closed;
// -1 with errno, the original closed all the same. A caller started with
// standard input, output or error closed would otherwise get one of 0 to 2,
// which daemon(3) then points at /dev/null.
int above_standard(int fd) noexcept {
  const int moved = fd >= 3 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved != fd) {
    ErrnoKeeper keep_errno;
    if (moved < 0) keep_errno.fail(errno);
    close(fd);
  }
  return moved;
}

// Both ends of a new channel, each at 3 or above; false with errno.
bool open_channel(int (&ends)[2]) noexcept {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return false;
  ends[0] = above_standard(ends[0]);
  ends[1] = above_standard(ends[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  ErrnoKeeper keep_errno;
  keep_errno.fail(errno);
  if (ends[0] >= 0) close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
  return false;
}

}  // namespace

ReadyChannel::~ReadyChannel() {
  if (fd_ >= 0) close(fd_);
}

// The caller forks the process that calls daemon(3), so that it can stay
// to hear the daemon's word; that child ends inside daemon(3), the daemon
// being its child, and is reaped here before the word is read: the caller
// is left no child of its own. The temporary SIGCHLD action is in place, so
// the reaping works even for a caller that ignores SIGCHLD.
int ReadyChannel::fork_and_detach(int no_chdir, int no_close) noexcept {
  int ends[2];
  if (!open_channel(ends)) return -1;
  const pid_t intermediate = fork();
  if (intermediate < 0) {
    ErrnoKeeper keep_errno;
    keep_errno.fail(errno);
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  if (intermediate == 0) {
    close(ends[0]);
    fd_ = ends[1];
    return daemon(no_chdir, no_close);
  }
  close(ends[1]);
  wait_for_word(intermediate, ends[0]);
  return 1;
}

// No bound of its own: the init system that started the caller bounds it.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a pid_t and a descriptor, named at the call
void ReadyChannel::wait_for_word(pid_t intermediate, int fd) noexcept {
  const ErrnoKeeper keep_errno;
  (void)retry_on_eintr([intermediate] { return waitpid(intermediate, nullptr, 0); });
  auto *bytes = reinterpret_cast<char *>(&word_);
  size_t got = 0;
  while (got < sizeof word_) {
    const ssize_t length = read(fd, bytes + got, sizeof word_ - got);
    if (length > 0) {
      got += static_cast<size_t>(length);
    } else if (length == 0) {
      break;
    } else if (errno != EINTR) {
      read_error_ = errno;
      break;
    }
  }
  heard_ = got == sizeof word_;
  close(fd);
}

void ReadyChannel::send(int result, int error) noexcept {
  if (fd_ < 0) return;
  const ErrnoKeeper keep_errno;
  const StartWord word{result, error};
  (void)::send(fd_, &word, sizeof word, MSG_NOSIGNAL);
  close(fd_);
  fd_ = -1;
}

void noop_signal_handler(int /*signal_number*/) {}

int detach_from_terminal(int no_chdir, int no_close, ReadyChannel *ready) noexcept {
  ErrnoKeeper errno_keeper;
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
  const int detached =
      ready != nullptr ? ready->fork_and_detach(no_chdir, no_close) : daemon(no_chdir, no_close);
  if (detached < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed daemon(). %m");
    return -1;
  }
  // The caller, with the daemon's word: the guards put its action and mask back.
  if (detached == 1) return 1;

  // Only the child gets here. From now on a failure puts nothing back.
  (void)umask(0777);
  if (action.restore() < 0) {
    errno_keeper.fail(errno);
    mask.keep();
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
  return 0;
}
