// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Wrappers of the signal calls. Besides failing on request, they keep a
// journal of the calls in the order they were made, so that a test can tell
// which undo calls ran, with which arguments and in which order.
#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fault.h"

namespace {

char journal[4096];

__attribute__((format(printf, 1, 2))) void note(const char *format, ...) {
  size_t used = strlen(journal);
  if (used + 1 >= sizeof journal) return;
  if (used > 0) journal[used++] = ' ';
  va_list args;
  va_start(args, format);
  vsnprintf(journal + used, sizeof journal - used, format, args);
  va_end(args);
}

const char *how_name(int how) {
  switch (how) {
    case SIG_BLOCK:
      return "BLOCK";
    case SIG_UNBLOCK:
      return "UNBLOCK";
    case SIG_SETMASK:
      return "SETMASK";
  }
  return "?";
}

// Arguments are given as "set" and "get" for the new and the previous value
// that a call was handed.
const char *given(const void *in, const void *out) {
  if (in != nullptr && out != nullptr) return "set,get";
  if (in != nullptr) return "set";
  if (out != nullptr) return "get";
  return "";
}

int fail_with(int error, const char *mark) {
  note("%s!", mark);
  errno = error;
  return -1;
}

}  // namespace

// The journal: calls separated by spaces, a failed one marked with '!'.
extern "C" const char *qvd_fault_signal_journal(void) {
  return journal;
}

extern "C" void qvd_fault_signal_journal_clear(void) {
  journal[0] = '\0';
}

extern "C" int sigemptyset(sigset_t *set) {
  if (int error = qvd_fault_check("sigemptyset")) return fail_with(error, "sigemptyset");
  note("sigemptyset");
  static auto *real = qvd_fault_next<int(sigset_t *)>("sigemptyset");
  return real(set);
}

extern "C" int sigaddset(sigset_t *set, int signal_number) {
  char mark[32];
  snprintf(mark, sizeof mark, "sigaddset(%d)", signal_number);
  if (int error = qvd_fault_check("sigaddset")) return fail_with(error, mark);
  note("%s", mark);
  static auto *real = qvd_fault_next<int(sigset_t *, int)>("sigaddset");
  return real(set, signal_number);
}

extern "C" int sigaction(int signal_number, const struct sigaction *action,
                         struct sigaction *previous) {
  char mark[48];
  snprintf(mark, sizeof mark, "sigaction(%d,%s)", signal_number, given(action, previous));
  if (int error = qvd_fault_check("sigaction")) return fail_with(error, mark);
  note("%s", mark);
  static auto *real =
      qvd_fault_next<int(int, const struct sigaction *, struct sigaction *)>("sigaction");
  return real(signal_number, action, previous);
}

extern "C" int sigprocmask(int how, const sigset_t *set, sigset_t *previous) {
  char mark[48];
  snprintf(mark, sizeof mark, "sigprocmask(%s,%s)", how_name(how), given(set, previous));
  if (int error = qvd_fault_check("sigprocmask")) return fail_with(error, mark);
  note("%s", mark);
  static auto *real = qvd_fault_next<int(int, const sigset_t *, sigset_t *)>("sigprocmask");
  return real(how, set, previous);
}

extern "C" sighandler_t signal(int signal_number, sighandler_t handler) {
  char mark[48];
  snprintf(mark, sizeof mark, "signal(%d,%s)", signal_number,
           handler == SIG_IGN   ? "IGN"
           : handler == SIG_DFL ? "DFL"
                                : "handler");
  if (int error = qvd_fault_check("signal")) {
    fail_with(error, mark);
    return SIG_ERR;
  }
  note("%s", mark);
  static auto *real = qvd_fault_next<sighandler_t(int, sighandler_t)>("signal");
  return real(signal_number, handler);
}
