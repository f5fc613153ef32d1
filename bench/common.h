// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The shared part of qvd-bench: spawning and timing processes, statistics
// and Markdown tables. Each measurement has its own file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

[[noreturn]] void die(const std::string &what);
double now_us();

// ---- statistics -------------------------------------------------------------

double quantile(std::vector<double> values, double q);
// "135 µs", "1.29 ms".
std::string micros(double us);

struct Series {
  std::string method;
  std::vector<double> us;
  std::vector<double> sleeps;
};

// One row per method: its own median and quartiles, and the median and
// quartiles of its per-run ratio to the first method, the floor (the runs
// being paired, the ratio keeps only what differs between the methods).
void print_table(const std::vector<Series> &series, bool with_sleeps);

// ---- processes ----------------------------------------------------------------

pid_t spawn(const std::vector<std::string> &args, int output_fd = -1);
int wait_exit(pid_t pid);
// Until kill(2) no longer finds the process: its parent, the sandbox's
// init, has reaped it. Not timed.
void wait_reaped(pid_t pid);
// A process of ours whose parent is the sandbox's init, as a daemon's is,
// holding `mib` MiB of touched memory, which makes its exit take longer.
// With `become`, the process calls it first, to make its PID file its own way.
pid_t spawn_victim(size_t mib, void (*become)() = nullptr);
void write_text(const std::string &path, const std::string &text);
std::string read_text(const std::string &path);

// A receiver at /dev/log, so that syslog(3) costs what it costs on a real
// system; drained between runs so that no sender ever waits.
class LogSink {
 public:
  LogSink();
  void drain();

 private:
  int fd_;
};

// ---- the measurements -------------------------------------------------------

// How many of a method's stops left its PID file behind.
struct LeftBehind {
  std::string method;
  int left;
  int stops;
};

std::vector<LeftBehind> bench_stop(int runs);
void bench_start(int runs, const std::string &programs);
void bench_ready(int runs, const std::string &programs);
void bench_supervised(int runs, const std::string &programs);
// A program that exits, linked with the library and without it.
void bench_load(int runs, const std::string &programs);
void bench_words(int runs);
void bench_syscalls(const std::string &programs);
void bench_behaviour(const std::string &programs, const std::vector<LeftBehind> &left);

}  // namespace bench
