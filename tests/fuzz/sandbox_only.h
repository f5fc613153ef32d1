// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The fuzzers reach kill(2): they run only in tests/support/sandbox, whose
// PID namespace has bubblewrap as its init.
#ifndef QVD_TESTS_FUZZ_SANDBOX_ONLY_H
#define QVD_TESTS_FUZZ_SANDBOX_ONLY_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

inline void require_sandbox(const char *why) {
  char init[32] = "";
  FILE *comm = fopen("/proc/1/comm", "r");
  if (comm != nullptr) {
    if (fgets(init, sizeof init, comm) == nullptr) init[0] = '\0';
    fclose(comm);
  }
  const char *flag = getenv("QVD_SANDBOX");
  if (flag == nullptr || strcmp(flag, "1") != 0 || strcmp(init, "bwrap\n") != 0) {
    fprintf(stderr, "%s: run it only in tests/support/sandbox\n", why);
    exit(1);
  }
}

#endif  // QVD_TESTS_FUZZ_SANDBOX_ONLY_H
