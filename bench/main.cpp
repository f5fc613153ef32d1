// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// qvd-bench: what a stop and a start cost through the library, beside the
// physical floor and start-stop-daemon, measured side by side in one run;
// a watchdog word beside libsystemd's; and the system calls of each. Markdown on standard output.
//
//   qvd-bench all RUNS PROGRAM_DIR
//   qvd-bench words RUNS          (the watchdog word alone)
//   qvd-bench stop RUNS           (the stop latency alone, for work on it)
//   qvd-bench supervised RUNS PROGRAM_DIR   (the start until ready under s6 alone)
//   qvd-bench start RUNS PROGRAM_DIR  (the starts and the library's load
//                                  alone, for work on the start)
//
// Runs as root inside tests/support/sandbox, whose private PID namespace and
// /run scripts/bench provides: every process it signals is one it started,
// and it signals them by PID.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

int main(int argc, char **argv) {
  const bool words_only = argc == 3 && strcmp(argv[1], "words") == 0;
  const bool stop_only = argc == 3 && strcmp(argv[1], "stop") == 0;
  const bool supervised_only = argc == 4 && strcmp(argv[1], "supervised") == 0;
  const bool start_only = argc == 4 && strcmp(argv[1], "start") == 0;
  if (!words_only && !stop_only && !supervised_only && !start_only &&
      (argc != 4 || strcmp(argv[1], "all") != 0)) {
    fprintf(stderr,
            "usage: qvd-bench all RUNS PROGRAM_DIR | qvd-bench words RUNS | qvd-bench stop RUNS"
            " | qvd-bench supervised RUNS PROGRAM_DIR | qvd-bench start RUNS PROGRAM_DIR\n");
    return 2;
  }
  // It kills the processes it starts: only ever inside the sandbox's own PID
  // namespace, whose init is bubblewrap.
  char init[32] = {};
  if (FILE *comm = fopen("/proc/1/comm", "r")) {
    if (fgets(init, sizeof init, comm) == nullptr) init[0] = '\0';
    fclose(comm);
  }
  if (getenv("QVD_SANDBOX") == nullptr || geteuid() != 0 || strcmp(init, "bwrap\n") != 0) {
    fprintf(stderr, "qvd-bench: run it as root through tests/support/sandbox\n");
    return 2;
  }
  int runs = atoi(argv[2]);
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  if (words_only) {
    bench::bench_words(runs);
    return 0;
  }
  if (stop_only) {
    bench::bench_stop(runs);
    return 0;
  }
  std::string programs = argv[3];
  if (supervised_only) {
    bench::bench_supervised(runs, programs);
    return 0;
  }
  if (start_only) {
    bench::bench_start(runs, programs);
    bench::bench_ready(runs, programs);
    bench::bench_load(runs, programs);
    return 0;
  }
  std::vector<bench::LeftBehind> left = bench::bench_stop(runs);
  bench::bench_start(runs, programs);
  bench::bench_ready(runs, programs);
  bench::bench_supervised(runs, programs);
  bench::bench_load(runs, programs);
  bench::bench_words(runs);
  bench::bench_syscalls(programs);
  bench::bench_behaviour(programs, left);
  return 0;
}
