/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/* A C99 consumer of the public header and the shared object. */
#include <qv_daemon.h>
#include <stdio.h>
#include <string.h>

/* Constant expressions, usable where C needs them. */
typedef char check_ok[QVD_OK == 0 ? 1 : -1];
typedef char check_range[QVD_ERR_USER_GROUP_PAIR - QVD_ERR_OTHER == 24 ? 1 : -1];
typedef char check_flags[(QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE) == 0x006 ? 1 : -1];
typedef char check_service[QVD_SERVICE_START == 0x10A806 ? 1 : -1];
/* The number field: in bits 23 to 30, clear of every bit, 255 for a number
 * out of range. */
typedef char
    check_number[QVD_NUMBER(64) == (64 << 23) && QVD_NUMBER(0) == QVD_NUMBER_MASK ? 1 : -1];
typedef char check_field[(QVD_NUMBER_MASK & (QVD_TERM_ONLY | QVD_SIGNAL | 0x7FFFFF)) == 0 ? 1 : -1];

int main(void) {
  int (*start)(const char *, const mode_t *, const char *, const char *, int, const char **) =
      qvd_daemon;
  int (*create)(void) = qvd_create_pid_file;
  int (*drop)(const char *, const char *) = qvd_set_uid_gid;
  int (*status)(void) = dbg_daemon_status;
  /* The header's one-line calls. Only the status runs here, outside the
   * test sandbox: it reads a PID file that is not there and signals nobody. */
  int (*service)(const char *, const char *, const char *, const char **) = qvd_start;
  int (*ready)(const char **) = qvd_ready;
  int (*words[])(const char **) = {qvd_watchdog, qvd_reloading, qvd_stopping};
  int (*stop)(const char *, const char **) = qvd_stop;
  int (*within[])(const char *, int, const char **) = {qvd_stop_within, qvd_term_within,
                                                       qvd_signal};
  int (*running)(const char *, const char **) = qvd_running_pid;
  int (*bounded)(const char *, const char *, const char *, int, const char **) = qvd_start_within;
  unsigned long long (*interval)(void) = qvd_watchdog_usec;
  const char *said = NULL;
  const char *text = qvd_translated_error(QVD_ERR_KILL);
  if (start == NULL || create == NULL || drop == NULL || status == NULL) return 1;
  if (service == NULL || ready == NULL || stop == NULL || words[2] == NULL) return 1;
  if (within[2] == NULL || running == NULL || bounded == NULL || interval == NULL) return 1;
  if (strcmp(text, "Failed to kill running daemon.") != 0) return 2;
  if (qvd_status("qvd-consumer-c", &said) != QVD_OK || strcmp(said, "No error.") != 0) return 3;
  puts(text);
  return 0;
}
