/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/* A user's program that hands the library a file-creation mask, built with
 * other sizes of off_t and time_t than the library was. */
#include <qv_daemon.h>
#include <stdio.h>
#include <sys/stat.h>

int main(void) {
  const mode_t mask = 027;
  const char *text = NULL;
  umask(0);
  int result = qvd_daemon("abi-bits", &mask, NULL, NULL, QVD_NO_DETACH | QVD_NO_SYSLOG, &text);
  mode_t now = umask(0);
  if (result != QVD_OK || now != mask) {
    printf("FAIL: qvd_daemon gave %d (%s), the mask is %03o, want %03o\n", result,
           text != NULL ? text : "no text", (unsigned)now, (unsigned)mask);
    return 1;
  }
  printf("ok: the mask %03o went through\n", (unsigned)now);
  return 0;
}
