// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// A C++ consumer of the public header and the shared object.
#include <qv_daemon.h>

#include <cstdio>
#include <cstring>

static_assert(QVD_OK == 0 && QVD_ERR_OTHER == -999 && QVD_ERR_USER_GROUP_PAIR == -975);
static_assert((QVD_KILL | QVD_NO_SYSLOG) == 0x480);
static_assert(QVD_SERVICE_START == 0x10A806);
static_assert(QVD_NUMBER(254) == (254 << 23) && QVD_NUMBER(-1) == QVD_NUMBER_MASK);
static_assert((QVD_NUMBER_MASK & (QVD_TERM_ONLY | QVD_SIGNAL | 0x7FFFFF)) == 0);

int main() {
  int (*start)(const char *, const mode_t *, const char *, const char *, int, const char **) =
      qvd_daemon;
  int (*create)() = qvd_create_pid_file;
  int (*drop)(const char *, const char *) = qvd_set_uid_gid;
  int (*status)() = dbg_daemon_status;
  // The header's one-line calls. Only the status runs here, outside the
  // test sandbox: it reads a PID file that is not there and signals nobody.
  int (*service)(const char *, const char *, const char *, const char **) noexcept = qvd_start;
  int (*ready)(const char **) noexcept = qvd_ready;
  int (*words[])(const char **) noexcept = {qvd_watchdog, qvd_reloading, qvd_stopping};
  int (*stop)(const char *, const char **) noexcept = qvd_stop;
  int (*within[])(const char *, int, const char **) noexcept = {qvd_stop_within, qvd_term_within,
                                                                qvd_signal};
  int (*running)(const char *, const char **) noexcept = qvd_running_pid;
  int (*bounded)(const char *, const char *, const char *, int, const char **) noexcept =
      qvd_start_within;
  unsigned long long (*interval)() noexcept = qvd_watchdog_usec;
  const char *said = nullptr;
  const char *text = qvd_translated_error(QVD_OK);
  if (start == nullptr || create == nullptr || drop == nullptr || status == nullptr) return 1;
  if (service == nullptr || ready == nullptr || stop == nullptr || words[2] == nullptr) return 1;
  if (within[2] == nullptr || running == nullptr || bounded == nullptr || interval == nullptr) {
    return 1;
  }
  if (std::strcmp(text, "No error.") != 0) return 2;
  if (qvd_status("qvd-consumer-cxx", &said) != QVD_OK || std::strcmp(said, "No error.") != 0) {
    return 3;
  }
  std::puts(text);
  return 0;
}
