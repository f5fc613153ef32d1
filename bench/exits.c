/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * A program that exits at once. With WITH_LIBRARY it is linked with
 * libqv_daemon, so that what the builds cost apart is the library's load:
 * its relocations and its record, made before main, of the descriptors
 * that the program inherited. With WITH_EMPTY it is linked with a library
 * that does nothing at load, for what any library costs.
 */
#ifdef WITH_LIBRARY
#include <qv_daemon.h>
#endif
#ifdef WITH_EMPTY
int qvd_bench_empty(int value);
#endif

int main(int argc, char **argv) {
  (void)argv;
#ifdef WITH_LIBRARY
  /* A call that never runs, so that the library stays among the program's
   * needs whatever the linker's --as-needed. */
  if (argc > 1000) return qvd_translated_error(argc)[0];
#endif
#ifdef WITH_EMPTY
  if (argc > 1000) return qvd_bench_empty(argc);
#endif
  (void)argc;
  return 0;
}
