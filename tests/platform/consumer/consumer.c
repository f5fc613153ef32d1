/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/* A user's program, built against the installed header and library. */
#include <qv_daemon.h>
#include <stdio.h>

/* The installed header brings the version macros with it. */
#if !defined(QVD_VERSION_MAJOR) || !defined(QVD_VERSION_MINOR) || !defined(QVD_VERSION_PATCH)
#error "qv_daemon.h does not define QVD_VERSION_MAJOR, _MINOR and _PATCH"
#endif

int main(void) {
  puts(qvd_translated_error(QVD_ERR_ALREADY_RUNNING));
  return 0;
}
