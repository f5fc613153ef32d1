// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Leaving the controlling terminal through daemon(3), with SIGCHLD's action
// and the signal mask saved around the fork and put back in the child.
#include <signal.h>
#include <sys/stat.h>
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

}  // namespace

void noop_signal_handler(int /*signal_number*/) {}

int detach_from_terminal(int no_chdir, int no_close) noexcept {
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
  if (daemon(no_chdir, no_close) < 0) {
    errno_keeper.fail(errno);
    log_message(LOG_ERR, "Failed daemon(). %m");
    return -1;
  }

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
