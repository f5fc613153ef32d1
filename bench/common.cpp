// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Shared helpers behind the bench's measurements: a clock, the statistics and table printer, and
// functions that start, watch and wait for processes. The behaviour probes put a process in place
// with spawn_victim, name it in a PID file with write_text, and after killing it call wait_reaped,
// because the process is not their child and waitpid cannot see it. A failed step in these helpers
// mostly ends the whole bench through die, so callers check few results.
extern char **environ;

namespace bench {

[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "qvd-bench: %s: %s\n", what.c_str(), strerror(errno));
  exit(1);
}

// The monotonic clock is not moved when the wall clock is set, so differences between two calls
// hold; a single value means nothing by itself.
double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// ---- statistics -------------------------------------------------------------

double quantile(std::vector<double> values, double q) {
  // Sorts its own by-value copy, so the caller's vector keeps its run order, which the pairing in
  // print_table needs.
  std::sort(values.begin(), values.end());
  // Interpolates between neighbours: for 10, 20, 30, 40 and q = 0.25 the position is 0.75, between
  // index 0 and 1, which gives 17.5. Needs at least one value.
  double position = q * (values.size() - 1);
  size_t low = static_cast<size_t>(position);
  size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (position - low);
}

std::string micros(double us) {
  char text[32];
  if (us >= 1000) {
    snprintf(text, sizeof text, "%.2f ms", us / 1000);
  } else {
    snprintf(text, sizeof text, "%.0f µs", us);
  }
  return text;
}

namespace {

std::string ratio(double value) {
  char text[32];
  snprintf(text, sizeof text, value >= 10 ? "%.0f×" : "%.2f×", value);
  return text;
}

}  // namespace

void print_table(const std::vector<Series> &series, bool with_sleeps) {
  printf("| method | median | p25 – p75 | ratio to the floor: median (p25 – p75) |%s\n",
         with_sleeps ? " nanosleep calls (median) |" : "");
  printf("|---|---|---|---|%s\n", with_sleeps ? "---|" : "");
  for (const Series &row : series) {
    std::vector<double> ratios;
    for (size_t run = 0; run < row.us.size(); ++run) {
      // Run N is divided by the floor's run N, so the first series must have at least as many runs
      // as each other one.
      ratios.push_back(row.us[run] / series[0].us[run]);
    }
    printf("| %s | %s | %s – %s | %s (%s – %s) |", row.method.c_str(),
           micros(quantile(row.us, 0.5)).c_str(), micros(quantile(row.us, 0.25)).c_str(),
           micros(quantile(row.us, 0.75)).c_str(), ratio(quantile(ratios, 0.5)).c_str(),
           ratio(quantile(ratios, 0.25)).c_str(), ratio(quantile(ratios, 0.75)).c_str());
    if (with_sleeps) {
      if (row.sleeps.empty()) {
        printf(" – |");
      } else {
        printf(" %.0f |", quantile(row.sleeps, 0.5));
      }
    }
    printf("\n");
  }
  printf("\n");
}

// ---- processes ----------------------------------------------------------------

pid_t spawn(const std::vector<std::string> &args, int output_fd) {
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  pid_t pid;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    // posix_spawn returns its error instead of setting errno, and die prints errno.
    errno = error;
    die("spawn " + args[0]);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }
  // A death by signal maps above 128, as in a shell: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void wait_reaped(pid_t pid) {
  // A process that has exited but is not yet reaped still answers kill(pid, 0), so this waits for
  // the reaping as well as the exit.
  for (int waited = 0; kill(pid, 0) == 0 || errno != ESRCH; ++waited) {
    if (waited > 200000) die("process " + std::to_string(pid) + " does not go");
    usleep(50);
  }
}

pid_t spawn_victim(size_t mib, void (*become)()) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) die("pipe");
  pid_t middle = fork();
  if (middle < 0) die("fork");
  if (middle == 0) {
    // Two forks: the middle process exits at once, so its child is orphaned and handed to init.
    if (fork() == 0) {
      if (mib > 0 && mmap(nullptr, mib << 20, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0) == MAP_FAILED) {
        _exit(1);
      }
      // Runs before the PID is sent, so what it sets up is complete when spawn_victim returns.
      if (become != nullptr) become();
      pid_t self = getpid();
      if (write(channel[1], &self, sizeof self) != sizeof self) _exit(1);
      for (;;) pause();
    }
    _exit(0);
  }
  // With this copy of the write end closed, the read below gets end of file, not an endless wait,
  // if the victim dies before it reports.
  close(channel[1]);
  wait_exit(middle);
  pid_t victim = 0;
  if (read(channel[0], &victim, sizeof victim) != sizeof victim) die("victim");
  close(channel[0]);
  return victim;
}

void write_text(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    die("write " + path);
  }
  close(fd);
}

std::string read_text(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY);
  // A file that cannot be opened reads as empty, which atoi then turns into 0.
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t size; (size = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(size));
  }
  close(fd);
  return text;
}

LogSink::LogSink() {
  // bind fails on a path that already exists, so an old socket's name is removed first.
  unlink("/dev/log");
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    die("bind /dev/log");
  }
}

void LogSink::drain() {
  char buffer[2048];
  while (recv(fd_, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace bench
