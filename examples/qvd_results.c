/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/* Prints every result code of the library with its sentence. */
#include <qv_daemon.h>
#include <stdio.h>

int main(void) {
  int code;
  printf("%6d  %s\n", QVD_OK, qvd_translated_error(QVD_OK));
  for (code = QVD_ERR_OTHER; code <= QVD_ERR_USER_GROUP_PAIR; ++code) {
    printf("%6d  %s\n", code, qvd_translated_error(code));
  }
  return 0;
}
