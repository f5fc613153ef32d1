/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/* A user's program, built against the installed header and library. */
#include <qv_daemon.h>
#include <stdio.h>

int main(void) {
  puts(qvd_translated_error(QVD_ERR_ALREADY_RUNNING));
  return 0;
}
