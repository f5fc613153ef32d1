// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Result sentences, the shared state and the logging gate.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal.h"

// Turns result codes into the sentences a caller sees, and sends log lines to syslog. A failing
// step first stores its detail in the shared daemon_state.reason, through note_reason or
// log_reason. sentence_of later joins that detail to the fixed text that qvd_translated_error
// finds for the code, so the reason must be stored before the sentence is built.
DaemonState daemon_state;

void log_message(int priority, const char *format, ...) noexcept {
  // With no_syslog set, nothing is formatted or sent.
  if (daemon_state.no_syslog) return;
  const ErrnoKeeper keep_errno;
  va_list args;
  va_start(args, format);
  vsyslog(priority, format, args);
  va_end(args);
}

// Stores the reason without logging it, replacing the previous one. Text longer than the buffer is
// cut and still terminated. No argument may point into daemon_state.reason, since vsnprintf must
// not read what it is writing.
void note_reason(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  vsnprintf(daemon_state.reason, sizeof daemon_state.reason, format, args);
  va_end(args);
}

void log_reason(int priority, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  vsnprintf(daemon_state.reason, sizeof daemon_state.reason, format, args);
  va_end(args);
  // The finished text goes through "%s" so that a percent sign in it is not read as a conversion.
  // The reason is kept even when logging is off.
  log_message(priority, "%s", daemon_state.reason);
}

// A result with a reason comes back in daemon_state.sentence, which the next such call overwrites;
// otherwise the constant text is returned.
const char *sentence_of(int result) noexcept {
  const char *base = qvd_translated_error(result);
  if (result == QVD_OK || daemon_state.reason[0] == '\0') return base;
  // The base sentence ends with its full stop; the reason goes before it.
  const size_t length = strlen(base);
  // The precision of "%.*s" must be an int. "The fork operation failed." has 26 characters, so 25
  // are kept and the reason follows as ": reason.".
  const int kept = static_cast<int>(length > 0 && base[length - 1] == '.' ? length - 1 : length);
  snprintf(daemon_state.sentence, sizeof daemon_state.sentence, "%.*s: %s.", kept, base,
           daemon_state.reason);
  return daemon_state.sentence;
}

namespace {

struct Sentence {
  int code;
  const char *text;
};

constexpr const char kNoError[] = "No error.";
constexpr const char kOther[] = "Other error.";
constexpr const char kMissing[] = "<missing explanatory text for this error>";

// Indexed by code - QVD_ERR_NO_RESULT; the code column is only there so the
// order can be checked at compile time.
constexpr Sentence kFailures[] = {
    {QVD_ERR_NO_RESULT, "Internal error: return value missing."},
    {QVD_ERR_UNEXPECTED, "Unexpected error."},
    {QVD_ERR_FATAL, "Fatal error."},
    {QVD_ERR_NOT_INITIALIZED, "Not initialized."},
    {QVD_ERR_BAD_INPUT, "Bad input."},
    {QVD_ERR_ALREADY_RUNNING, "Can't start daemon. Already running."},
    {QVD_ERR_PID_FILE_CREATE, "Can't create pid-file."},
    {QVD_ERR_PID_FILE_LOCK, "Failed to lock pid-file."},
    {QVD_ERR_PID_FILE_UNLOCK, "Failed to unlock pid-file."},
    {QVD_ERR_PID_FILE_CLOSE, "Failed to close pid-file."},
    {QVD_ERR_PID_FILE_WRITE, "Cannot write to pid-file."},
    {QVD_ERR_PID_FILE_NAME, "Missing name for pid-file."},
    {QVD_ERR_FORK, "The fork operation failed."},
    {QVD_ERR_CHILD_RESULT, "Could not receive return value from daemon process."},
    {QVD_ERR_KILL, "Failed to kill running daemon."},
    {QVD_ERR_SET_IDS, "Failed to set uid and gid."},
    {QVD_ERR_GET_UID, "Failed to get uid."},
    {QVD_ERR_GET_GID, "Failed to get gid."},
    {QVD_ERR_SET_GID, "Failed to set gid."},
    {QVD_ERR_INITGROUPS, "Failed to run initgroups()."},
    {QVD_ERR_SET_UID, "Failed to set uid."},
    {QVD_ERR_SET_EUID, "Failed to set effective uid."},
    {QVD_ERR_SET_RUID, "Failed to set real uid."},
    {QVD_ERR_USER_GROUP_PAIR, "User group and user ID were not both specified."},
};

constexpr bool failures_in_code_order() {
  int expected = QVD_ERR_NO_RESULT;
  for (const Sentence &entry : kFailures) {
    if (entry.code != expected++) return false;
  }
  // Catches entries missing at the end of the table, which the loop alone would accept.
  return expected == QVD_ERR_USER_GROUP_PAIR + 1;
}
static_assert(failures_in_code_order(), "one sentence per code from -998 to -975, in order");

}  // namespace

// Touches nothing but constants, so it is safe from any thread and from a
// signal handler, and leaves errno alone.
QVD_EXPORT const char *qvd_translated_error(int result) noexcept {
  if (result == QVD_OK) return kNoError;
  if (result == QVD_ERR_OTHER) return kOther;
  if (result >= QVD_ERR_NO_RESULT && result <= QVD_ERR_USER_GROUP_PAIR) {
    // The range check above keeps the index within the table: -986 gives -986 + 998 = 12, the fork
    // sentence.
    return kFailures[result - QVD_ERR_NO_RESULT].text;
  }
  return kMissing;
}
