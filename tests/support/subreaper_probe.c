/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * Asks the kernel, or the emulator that runs it, whether a process can be a
 * child subreaper, as the library's wait for its daemon needs: exits 0 when
 * the setting can be read, set and read back as set, 1 when not (qemu-user
 * 7.2 refuses it). The init script's check runs it as it runs the example.
 */
#include <sys/prctl.h>

int main(void) {
  int before = -1, after = -1;
  if (prctl(PR_GET_CHILD_SUBREAPER, &before, 0, 0, 0) != 0) return 1;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 1;
  return prctl(PR_GET_CHILD_SUBREAPER, &after, 0, 0, 0) == 0 && after == 1 ? 0 : 1;
}
