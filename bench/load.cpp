// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The library's cost at a program's start: the same program that exits at
// once, linked with the library and without it.
#include <unistd.h>

#include <cstdio>

#include "common.h"

namespace bench {

void bench_load(int runs, const std::string &programs) {
  // With descriptors above 2 inherited, as a service started from a shell
  // or an init script may have: the record looks at each.
  const int inherited[] = {dup(0), dup(0), dup(0)};
  const std::vector<std::vector<std::string>> commands = {{programs + "/qvd-bench-exits"},
                                                          {programs + "/qvd-bench-exits-library"},
                                                          {programs + "/qvd-bench-exits-empty"}};
  std::vector<Series> series = {{"a program that exits, without the library", {}, {}},
                                {"the same linked with libqv_daemon", {}, {}},
                                {"the same linked with a library that does nothing", {}, {}}};
  std::vector<double> more;
  std::vector<double> beyond_any;
  for (int run = 0; run < runs; ++run) {
    double took[3] = {};
    for (size_t turn = 0; turn < series.size(); ++turn) {
      const size_t method = (turn + run) % series.size();
      const double start = now_us();
      if (wait_exit(spawn(commands[method])) != 0) die(commands[method][0] + " failed");
      took[method] = now_us() - start;
      series[method].us.push_back(took[method]);
    }
    more.push_back(took[1] - took[0]);
    beyond_any.push_back(took[1] - took[2]);
  }
  for (const int fd : inherited) close(fd);
  printf(
      "## The library at a program's start\n\n"
      "From the spawn of a program that exits at once until its exit (waitpid), built "
      "from `bench/exits.c`: without the library; linked with it, so that it pays for the "
      "library's load, its relocations and the record of the descriptors that the program "
      "inherited (a constructor that reads `/proc/self/fd`, here with three above 2); and "
      "linked with a library that does nothing at load (`bench/empty.c`), for what loading "
      "any library costs; %d runs of each, taking turns.\n\n",
      runs);
  print_table(series, false);
  printf(
      "The library's load, per run: median %s more than without it (quartiles %s to %s), "
      "%s more than the library that does nothing (quartiles %s to %s).\n\n",
      micros(quantile(more, 0.5)).c_str(), micros(quantile(more, 0.25)).c_str(),
      micros(quantile(more, 0.75)).c_str(), micros(quantile(beyond_any, 0.5)).c_str(),
      micros(quantile(beyond_any, 0.25)).c_str(), micros(quantile(beyond_any, 0.75)).c_str());
}

}  // namespace bench
