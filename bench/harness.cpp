// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// qvd-bench: what a stop and a start cost through the library, beside the
// physical floor and start-stop-daemon, measured side by side in one run;
// and the system calls of each. Markdown on standard output.
//
//   qvd-bench all RUNS PROGRAM_DIR
//
// Runs as root inside tests/support/sandbox, whose private PID namespace and
// /run scripts/bench provides: every process it signals is one it started,
// and it signals them by PID.
#include <fcntl.h>
#include <poll.h>
#include <qv_daemon.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Measures stops, starts and system calls one after the other and prints each result as Markdown.
// main first checks that it runs as root in the sandbox, then calls bench_stop, bench_start and
// bench_syscalls. The two latency parts collect one time per method and run in Series and hand
// them to print_table, which compares each with the first; the last runs a separate program under
// strace and counts its calls. The nanosleep defined here ties the library to the bench through
// wake_on_exit and sleeps, which stop_with_library sets and reads around each stop.
extern char **environ;

namespace {

// exit flushes stdout, so the sections already printed still come out when a later step fails.
[[noreturn]] void die(const std::string &what) {
  fprintf(stderr, "qvd-bench: %s: %s\n", what.c_str(), strerror(errno));
  exit(1);
}

// Only differences count: the clock's starting point is arbitrary, but it does not jump when the
// wall clock is set.
double now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// ---- the library's sleeps ---------------------------------------------------

// The library's nanosleep calls land here (the executable comes first in the
// symbol search order): counted, and, with a pidfd of the daemon in
// wake_on_exit, cut short the moment the daemon exits. That models a stop
// without the 1 ms granularity: its difference to the real one is what the
// granularity costs.
int wake_on_exit = -1;
// Counts calls since the last reset; stop_with_library sets it to 0 before a stop and bench_stop
// records it after.
int sleeps = 0;

}  // namespace

// Stands outside the unnamed namespace because it needs external linkage to take the place of the
// C library's function. It sleeps through clock_nanosleep, since calling nanosleep would come back
// here.
extern "C" int nanosleep(const timespec *request, timespec *remaining) {
  ++sleeps;
  if (wake_on_exit >= 0) {
    pollfd exited{wake_on_exit, POLLIN, 0};
    // Once it has exited, only its reaping by init is awaited: a short
    // pause, so that a busy init cannot use up the probes.
    if (poll(&exited, 1, 1) == 1) {
      // 10000 ns is 10 µs.
      const timespec brief = {0, 10000};
      clock_nanosleep(CLOCK_MONOTONIC, 0, &brief, nullptr);
    }
    return 0;
  }
  // clock_nanosleep returns the error number, whereas nanosleep must return -1 and set errno, so
  // the result is converted below. An interrupted sleep still fills in `remaining`.
  int error = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

namespace {

// ---- statistics -------------------------------------------------------------

double quantile(std::vector<double> values, double q) {
  // Works on a by-value copy: the caller's runs must stay in order, because print_table pairs them
  // by index.
  std::sort(values.begin(), values.end());
  // The position may fall between two values: with 10 values and q = 0.25 it is 2.25, so the
  // result lies a quarter of the way from index 2 to index 3. There must be at least one value.
  double position = q * (values.size() - 1);
  size_t low = static_cast<size_t>(position);
  // Keeps the upper neighbour inside the vector when the position is the last index, as with a
  // single value.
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

std::string ratio(double value) {
  char text[32];
  // From 10 up the decimals are dropped: 12.4 prints as "12×", 1.5 as "1.50×".
  snprintf(text, sizeof text, value >= 10 ? "%.0f×" : "%.2f×", value);
  return text;
}

// `us` holds one time per run, in run order, so that the same index in two series means the same
// run. `sleeps` is filled only for methods that stop through the library and stays empty
// otherwise.
struct Series {
  std::string method;
  std::vector<double> us;
  std::vector<double> sleeps;
};

// One row per method: its own median and quartiles, and the median and
// quartiles of its per-run ratio to the first method, the floor (the runs
// being paired, the ratio keeps only what differs between the methods).
void print_table(const std::vector<Series> &series, bool with_sleeps) {
  printf("| method | median | p25 – p75 | ratio to the floor: median (p25 – p75) |%s\n",
         with_sleeps ? " nanosleep calls (median) |" : "");
  printf("|---|---|---|---|%s\n", with_sleeps ? "---|" : "");
  for (const Series &row : series) {
    std::vector<double> ratios;
    for (size_t run = 0; run < row.us.size(); ++run) {
      // Floor runs of 40 and 60 against 50 and 90 give 1.25 and 1.5. The quantiles are then taken
      // over these ratios, not over a ratio of medians. The first row is divided by itself, so it
      // shows 1.00×.
      ratios.push_back(row.us[run] / series[0].us[run]);
    }
    printf("| %s | %s | %s – %s | %s (%s – %s) |", row.method.c_str(),
           micros(quantile(row.us, 0.5)).c_str(), micros(quantile(row.us, 0.25)).c_str(),
           micros(quantile(row.us, 0.75)).c_str(), ratio(quantile(ratios, 0.5)).c_str(),
           ratio(quantile(ratios, 0.25)).c_str(), ratio(quantile(ratios, 0.75)).c_str());
    if (with_sleeps) {
      // A method that never went through the library has no sleeps to count, and quantile needs at
      // least one value.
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

pid_t spawn(const std::vector<std::string> &args, int output_fd = -1) {
  std::vector<char *> argv;
  // The pointers borrow the strings in `args`, which live until posix_spawn has returned; the null
  // pointer after them ends the list.
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Points the child's standard output at the descriptor; with -1 the child keeps the bench's own.
  if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  pid_t pid;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    // The failure comes back as the return value, so it is put in errno for die to print.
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
  // Folds both endings into one number: an exit status stays as it is, and a death by SIGKILL
  // becomes 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Until kill(2) no longer finds the process: its parent, the sandbox's
// init, has reaped it. Not timed.
void wait_reaped(pid_t pid) {
  // kill with signal 0 sends nothing and only asks whether the PID exists. A zombie still exists,
  // so the loop ends only after init has collected it.
  for (int waited = 0; kill(pid, 0) == 0 || errno != ESRCH; ++waited) {
    // 200000 pauses of 50 µs come to at least 10 s before the bench gives up.
    if (waited > 200000) die("process " + std::to_string(pid) + " does not go");
    usleep(50);
  }
}

// A process of ours whose parent is the sandbox's init, as a daemon's is,
// holding `mib` MiB of touched memory, which makes its exit take longer.
pid_t spawn_victim(size_t mib) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) die("pipe");
  // The middle process forks the victim and exits, which leaves the victim an orphan that init
  // adopts. The bench therefore cannot waitpid for it and uses wait_reaped.
  pid_t middle = fork();
  if (middle < 0) die("fork");
  if (middle == 0) {
    if (fork() == 0) {
      // MAP_POPULATE brings the pages in now, so the kernel has real memory to free at exit. `mib
      // << 20` turns MiB into bytes: 32 gives 33554432.
      if (mib > 0 && mmap(nullptr, mib << 20, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0) == MAP_FAILED) {
        _exit(1);
      }
      pid_t self = getpid();
      // Sent only after the memory is in place, so a stop timed after spawn_victim returns never
      // overlaps the setup.
      if (write(channel[1], &self, sizeof self) != sizeof self) _exit(1);
      for (;;) pause();
    }
    // _exit, not exit: the child inherited a copy of the bench's unflushed stdout, and exit would
    // print that text a second time.
    _exit(0);
  }
  // The parent's own write end would keep the pipe open; once it is closed, a victim that dies
  // early shows up as a short read below.
  close(channel[1]);
  wait_exit(middle);
  pid_t victim = 0;
  if (read(channel[0], &victim, sizeof victim) != sizeof victim) die("victim");
  close(channel[0]);
  return victim;
}

void write_text(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A short write counts as a failure too, since half a PID would name another process.
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    die("write " + path);
  }
  close(fd);
}

std::string read_text(const std::string &path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY);
  // A missing file gives an empty string; time_start relies on this while the PID file is not
  // there yet.
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t size; (size = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(size));
  }
  close(fd);
  return text;
}

// A receiver at /dev/log, so that syslog(3) costs what it costs on a real
// system; drained between runs so that no sender ever waits.
class LogSink {
 public:
  LogSink() {
    // A socket's path outlives the socket, and bind refuses a path that exists. bench_start and
    // bench_syscalls each make a sink, so the second one has to clear the first one's name.
    unlink("/dev/log");
    // Non-blocking, so that drain ends when the queue is empty and does not wait for the next
    // message.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      die("bind /dev/log");
    }
  }
  void drain() {
    char buffer[2048];
    while (recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
  }

 private:
  int fd_;
};

// ---- stop ---------------------------------------------------------------------

const std::string kStopName = "qvd-bench";
const std::string kStopDir = "/var/run/" + kStopName;
// Gives /var/run/qvd-bench/qvd-bench.pid. stop_with_library passes only the name, so this path has
// to be the one the library derives from it. The three constants build on each other and must stay
// in this order.
const std::string kStopFile = kStopDir + "/" + kStopName + ".pid";

double stop_with_pidfd(pid_t pid) {
  double start = now_us();
  // The pidfd is opened inside the timing, as part of the cost of this method; closing it is left
  // out.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 || syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) die("pidfd");
  pollfd gone{fd, POLLIN, 0};
  // Waits without a time limit and tries again if poll is interrupted.
  while (poll(&gone, 1, -1) < 0) {
  }
  double elapsed = now_us() - start;
  close(fd);
  return elapsed;
}

double stop_with_library(pid_t pid, bool wake_on_exit_model) {
  if (wake_on_exit_model) {
    // Opened before the clock starts, so that the model does not pay for it.
    wake_on_exit = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (wake_on_exit < 0) die("pidfd_open");
  }
  // The count must cover this stop alone.
  sleeps = 0;
  double start = now_us();
  int result = qvd_daemon(kStopName.c_str(), nullptr, nullptr, nullptr, QVD_KILL, nullptr);
  double elapsed = now_us() - start;
  if (wake_on_exit >= 0) close(wake_on_exit);
  // Back to -1, so that the next stop without the model sleeps for real and does not poll a closed
  // descriptor.
  wake_on_exit = -1;
  // A failed stop ends the bench, so no time from one enters the table.
  if (result != QVD_OK) {
    fprintf(stderr, "qvd-bench: qvd_daemon(QVD_KILL) gave %d: %s\n", result,
            qvd_translated_error(result));
    exit(1);
  }
  return elapsed;
}

double run_tool(const std::vector<std::string> &args) {
  double start = now_us();
  // The time runs from the spawn until the tool has been waited for, so it includes loading and
  // ending the program.
  int status = wait_exit(spawn(args));
  double elapsed = now_us() - start;
  if (status != 0) die(args[0] + " exited with " + std::to_string(status));
  return elapsed;
}

void bench_stop(int runs) {
  mkdir(kStopDir.c_str(), 0755);
  const std::vector<std::string> ssd = {"/sbin/start-stop-daemon",
                                        "--stop",
                                        "--quiet",
                                        "--signal",
                                        "KILL",
                                        "--retry",
                                        "5",
                                        "--pidfile",
                                        kStopFile};
  struct Victim {
    const char *what;
    size_t mib;
  } victims[] = {{"a process that dies at once (it pauses, holding almost no memory)", 0},
                 {"a process that takes a little longer to die (it holds 32 MiB)", 32},
                 {"a process that takes long to die (it holds 256 MiB)", 256}};
  printf(
      "## Stop latency\n\n"
      "From the stop call until the caller knows the daemon is gone, %d runs of each, "
      "the methods taking turns. The daemon is a process started for the purpose, a child "
      "of the sandbox's init like a real daemon, named by "
      "/var/run/qvd-bench/qvd-bench.pid.\n\n"
      "- **floor**: pidfd_open + pidfd_send_signal + poll on the pidfd (the PID already "
      "known; the pidfd is readable once the process has exited, before its parent reaps "
      "it).\n"
      "- **qvd_daemon(QVD_KILL)**: reads the PID file, SIGKILL, then kill(pid, 0) probes "
      "with a 1 ms nanosleep after each probe that still finds the process (which it does "
      "until the parent has reaped it), then removes the PID file.\n"
      "- **the same, sleeps ending at the exit**: the library's nanosleep interposed to "
      "end the moment the process exits (poll on a pidfd opened before the call, outside "
      "the timing; after the exit, pauses of 10 µs while the parent reaps), a model of the "
      "same stop without the 1 ms granularity: the difference to the row above is what the "
      "granularity costs.\n"
      "- **start-stop-daemon**: `start-stop-daemon --stop --signal KILL --retry 5 "
      "--pidfile FILE`, run as a program, as a script would.\n"
      "- **/bin/true**: running any program at all, for scale.\n\n",
      runs);
  for (const Victim &victim : victims) {
    // The position is the method number used in the switch below, and print_table takes index 0 as
    // the floor: a new method must keep both in step.
    std::vector<Series> series = {{"floor (pidfd)", {}, {}},
                                  {"qvd_daemon(QVD_KILL)", {}, {}},
                                  {"the same, sleeps ending at the exit", {}, {}},
                                  {"start-stop-daemon --stop", {}, {}},
                                  {"/bin/true", {}, {}}};
    for (int run = 0; run < runs; ++run) {
      for (size_t turn = 0; turn < series.size(); ++turn) {
        // Shifts the order by one each run: run 0 goes 0, 1, 2, 3, 4 and run 1 goes 1, 2, 3, 4, 0.
        // No method stays in the same place after the same neighbour's leftovers, and each still
        // gets one time per run.
        size_t method = (turn + run) % series.size();
        // /bin/true stops nothing, so it needs no victim or PID file.
        if (method == 4) {
          series[method].us.push_back(run_tool({"/bin/true"}));
          continue;
        }
        pid_t pid = spawn_victim(victim.mib);
        // Written for the floor as well, which does not read it, so that the preparation is the
        // same for all methods that stop a victim.
        write_text(kStopFile, std::to_string(pid) + "\n");
        double us = 0;
        switch (method) {
          case 0:
            us = stop_with_pidfd(pid);
            break;
          case 1:
          case 2:
            us = stop_with_library(pid, method == 2);
            // Taken right after the stop, before the next one resets the counter.
            series[method].sleeps.push_back(sleeps);
            break;
          case 3:
            us = run_tool(ssd);
            break;
        }
        series[method].us.push_back(us);
        // The floor returns at the exit, before init has reaped the victim. Waiting here, outside
        // the timing, keeps one turn's cleanup out of the next.
        wait_reaped(pid);
        // Clears the file for the methods that leave it; where it is already gone, the failure
        // does no harm.
        unlink(kStopFile.c_str());
      }
    }
    printf("### %s\n\n", victim.what);
    print_table(series, true);
  }
}

// ---- start --------------------------------------------------------------------

const std::string kStartDir = "/var/run/qvd-bench-start";
const std::string kStartFile = kStartDir + "/qvd-bench-start.pid";

// Spawns the start command and waits, on inotify, until the PID file holds
// the PID of a live process other than the one spawned: the daemon. Returns
// the time taken, and the daemon through `daemon`.
double time_start(const std::vector<std::string> &command, int watch, pid_t &daemon) {
  double start = now_us();
  pid_t spawned = spawn(command);
  pollfd events{watch, POLLIN, 0};
  for (;;) {
    // The 10 s limit applies to each wait for an event, not to the whole start.
    if (poll(&events, 1, 10000) <= 0) die("no PID file from " + command[0]);
    char buffer[4096];
    // Empties the queue before the file is read. A write that comes later raises a new event and
    // wakes poll again, so no change is missed, and old events do not make the loop spin.
    while (read(watch, buffer, sizeof buffer) > 0) {
    }
    // The file may be seen when created or truncated but not yet filled; atoi then gives 0 and the
    // loop waits for the next event.
    int pid = atoi(read_text(kStartFile).c_str());
    if (pid > 0 && pid != spawned && kill(pid, 0) == 0) {
      double elapsed = now_us() - start;
      daemon = pid;
      // The spawned process is collected after the clock has stopped, so a parent that ends late
      // does not add to the time.
      if (wait_exit(spawned) != 0) die(command[0] + " failed");
      return elapsed;
    }
  }
}

void bench_start(int runs, const std::string &programs) {
  mkdir(kStartDir.c_str(), 0755);
  // Non-blocking, because time_start reads until nothing is left.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 ||
      inotify_add_watch(watch, kStartDir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    die("inotify");
  }
  LogSink log;
  // Indexed by method like `series` and `leaders`, so the three must keep the same order.
  const std::vector<std::vector<std::string>> commands = {
      {programs + "/qvd-bench-service-floor"},
      {programs + "/qvd-bench-service-library"},
      {"/sbin/start-stop-daemon", "--start", "--quiet", "--background", "--make-pidfile",
       "--pidfile", kStartFile, "--exec", programs + "/qvd-bench-service-plain"}};
  std::vector<Series> series = {{"floor (fork + setsid + open/write)", {}, {}},
                                {"qvd_daemon, QVD_CHECK_RUNNING and QVD_CREATE_PID_FILE", {}, {}},
                                {"start-stop-daemon --start --background --make-pidfile", {}, {}}};
  std::vector<int> leaders(series.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t turn = 0; turn < series.size(); ++turn) {
      size_t method = (turn + run) % series.size();
      // A file left by the previous daemon must not be taken for the new one's. Deletion is not
      // among the watched events, so this does not wake time_start.
      unlink(kStartFile.c_str());
      pid_t daemon = 0;
      series[method].us.push_back(time_start(commands[method], watch, daemon));
      // Must come before the kill, as getsid needs the process to exist. A session leader's
      // session ID equals its own PID.
      if (getsid(daemon) == daemon) ++leaders[method];
      // SIGKILL gives the daemon no chance to run exit handlers, so its PID file can stay behind
      // until the unlink of the next turn or the one after the loop.
      kill(daemon, SIGKILL);
      wait_reaped(daemon);
      log.drain();
    }
  }
  unlink(kStartFile.c_str());
  printf(
      "## Start latency\n\n"
      "From the spawn of a minimal service (posix_spawn, the same for all) until its PID "
      "file holds the PID of its daemon, seen through inotify; %d runs of each, the methods "
      "taking turns. The services do nothing else: `bench/service.c`.\n\n"
      "- **floor**: fork, the parent exits, the child calls setsid and writes its PID with "
      "open/write/close.\n"
      "- **qvd_daemon**: the library's start with the already-running check and the PID "
      "file (daemon(3), the signal settings around it, the mask, the locked write, the "
      "exit-time removal registered, and \"Sucessfully started\" sent to /dev/log).\n"
      "- **start-stop-daemon**: `start-stop-daemon --start --background --make-pidfile "
      "--pidfile FILE --exec SERVICE`, the service itself doing nothing.\n\n",
      runs);
  print_table(series, false);
  printf("Daemons that lead their own session, as setsid(2) leaves them:");
  for (size_t method = 0; method < series.size(); ++method) {
    printf("%s %s %d of %d", method == 0 ? "" : ";", series[method].method.c_str(), leaders[method],
           runs);
  }
  printf(".\n\n");
  close(watch);
}

// ---- system calls -------------------------------------------------------------

const std::string kTraceDir = "/var/run/qvd-bench-trace";
const std::string kTraceFile = kTraceDir + "/qvd-bench-trace.pid";

// The result of tracing one operation twice: the first pass fills `counts` and `lines`, the second
// `summary_total`.
struct Trace {
  std::map<std::string, int> counts;  // between the markers, every process
  std::vector<std::string> lines;     // the same calls, in order
  std::string summary_total;          // strace -f -c: the whole program
};

// The calls between the two markers of the trace program, from all its
// processes (strace -f prefixes each line with the PID).
void parse_trace(const std::string &text, Trace &trace) {
  bool inside = false;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    // The last line may lack a newline; it then ends where the text does.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    // Skips the PID column, so "1234 close(3) = 0" becomes "close(3) = 0".
    size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos) continue;
    std::string rest = line.substr(call);
    // The markers show up as a path inside a traced call. Neither marker is counted itself, and
    // nothing after the end marker is read.
    if (rest.find("/@qvd-bench:begin") != std::string::npos) {
      inside = true;
      continue;
    }
    if (rest.find("/@qvd-bench:end") != std::string::npos) break;
    // Leaves out signals ("---"), exits ("+++") and resumed calls ("<..."). A resumed call was
    // already counted at its first, unfinished line, so counting it here would double it.
    if (!inside || rest.compare(0, 3, "---") == 0 || rest.compare(0, 4, "<...") == 0 ||
        rest.compare(0, 3, "+++") == 0) {
      continue;
    }
    size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    // The name is what stands before the parenthesis: "close(3) = 0" adds one to "close".
    ++trace.counts[rest.substr(0, paren)];
    // Lines are held to 110 characters: 107 of the call and three dots.
    trace.lines.push_back(rest.size() > 110 ? rest.substr(0, 107) + "..." : rest);
  }
}

// The totals line of strace -c: calls and errors of the whole program.
std::string parse_summary(const std::string &text) {
  // Searches from the end, because the totals line comes last.
  size_t total = text.rfind("total");
  if (total == std::string::npos) return "?";
  size_t line = text.rfind('\n', total);
  // Takes the line up to the word "total". With no newline before it, `line` is npos and line + 1
  // wraps to 0, the start of the text.
  std::string row = text.substr(line + 1, total - line - 1);
  std::vector<std::string> fields;
  for (size_t at = 0; at < row.size();) {
    size_t start = row.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    size_t stop = row.find(' ', start);
    if (stop == std::string::npos) stop = row.size();
    fields.push_back(row.substr(start, stop - start));
    at = stop;
  }
  // % time, seconds, usecs/call, calls, [errors]
  if (fields.size() < 4) return "?";
  // A row "100.00 0.001 12 100 5 total" gives "100 calls, 5 failed". The errors column is blank
  // when nothing failed, which leaves four fields and drops the second part.
  return fields[3] + " calls" + (fields.size() > 4 ? ", " + fields[4] + " failed" : "");
}

Trace trace_operation(const std::string &programs, const std::string &mode) {
  Trace trace;
  const std::string output = "/run/tmp/qvd-bench-trace.out";
  // With -c, strace writes a summary in place of the calls, so the operation runs once for each
  // kind of output.
  for (int pass = 0; pass < 2; ++pass) {
    mkdir(kTraceDir.c_str(), 0755);
    unlink(kTraceFile.c_str());
    pid_t victim = 0;
    // Matches stop-library and stop-floor. Each pass needs a fresh victim, because the one before
    // was killed.
    if (mode.compare(0, 4, "stop") == 0) {
      victim = spawn_victim(0);
      write_text(kTraceFile, std::to_string(victim) + "\n");
    }
    std::vector<std::string> command = {"/usr/bin/strace", "-f", "-qq", "-o", output};
    // Goes in after the program and -f, ahead of -o, whose file name must follow it directly.
    if (pass == 1) command.insert(command.begin() + 2, "-c");
    command.push_back(programs + "/qvd-bench-trace");
    command.push_back(mode);
    // strace passes on the exit status of the program it traces, so this also catches a failed
    // operation.
    if (wait_exit(spawn(command)) != 0) die("strace of " + mode);
    if (victim > 0) wait_reaped(victim);
    if (pass == 0) {
      parse_trace(read_text(output), trace);
    } else {
      trace.summary_total = parse_summary(read_text(output));
    }
  }
  unlink(kTraceFile.c_str());
  return trace;
}

// What the library makes each call for, where the floor does without it.
using Reasons = std::map<std::string, std::string>;

const char *kHeap = "malloc's first use in the process, for the copy of the name: the heap";
const char *kHeapKey = "malloc's first use in the process: glibc seeds its heap's check key";

// Keyed by the names strace prints, which print_calls looks up. A call missing here is shown with
// "?" when the library makes more of it than the floor.
const Reasons kStartReasons = {
    {"brk", kHeap},
    {"getrandom", kHeapKey},
    {"rt_sigaction",
     "the temporary SIGCHLD action around the fork and the caller's put back; SIGTTOU, "
     "SIGTTIN and SIGTSTP ignored"},
    {"rt_sigprocmask", "SIGCHLD unblocked around the fork, the caller's mask put back"},
    {"umask",
     "0777 after the detach, then the caller's mask; 0 around the PID file's open, then back"},
    {"chdir", "daemon(3) moves to /"},
    {"openat", "daemon(3) opens /dev/null; syslog's timestamp reads /etc/localtime"},
    {"newfstatat", "daemon(3) checks that /dev/null is a device; the time-zone file, twice"},
    {"dup2", "daemon(3) points 0-2 at /dev/null"},
    {"close", "/dev/null after the dup2s; the time-zone file"},
    {"fcntl", "fdopen(3) checks the descriptor's access mode"},
    {"flock", "the exclusive lock around the write, taken and released"},
    {"getpid", "the creator recorded for the removal at exit (the other one is the PID written)"},
    {"read", "syslog's timestamp: localtime(3) reads /etc/localtime"},
    {"lseek", "syslog's timestamp: localtime(3) seeks in /etc/localtime"},
    {"socket", "syslog(3) for \"Sucessfully started\" at LOG_DEBUG: its socket"},
    {"connect", "syslog(3) connects to /dev/log"},
    {"sendto", "syslog(3) sends \"Sucessfully started\""},
};

// Used for the stop table only; a call such as fcntl or flock appears in both maps because it
// serves another purpose in each.
const Reasons kStopReasons = {
    {"brk", kHeap},
    {"getrandom", kHeapKey},
    {"fcntl", "fdopen(3) checks the descriptor's access mode"},
    {"flock", "the exclusive lock around the read, taken and released"},
    {"newfstatat", "stdio sizes the stream's buffer"},
    {"kill",
     "SIGKILL itself (the floor: pidfd_send_signal), the probe inside the PID file's read, and "
     "the probes after SIGKILL (the floor: poll)"},
    {"clock_nanosleep", "the 1 ms sleeps between probes"},
};

void print_calls(const char *what, const Trace &library, const Trace &floor,
                 const Reasons &reasons) {
  printf("### %s\n\n", what);
  printf(
      "Whole program, exec to exit (`strace -f -c`; one program, linked with the library "
      "either way): library %s; floor %s.\n\n",
      library.summary_total.c_str(), floor.summary_total.c_str());
  int library_total = 0, floor_total = 0;
  for (const auto &[name, count] : library.counts) library_total += count;
  for (const auto &[name, count] : floor.counts) floor_total += count;
  printf(
      "The operation alone (between the markers, every process): library %d calls, "
      "floor %d.\n\n",
      library_total, floor_total);
  printf(
      "| call | library | floor | not needed by the job: what the library makes it for |\n"
      "|---|---|---|---|\n");
  // Collects the names from both sides: emplace adds those only the floor has and leaves the rest
  // alone. The values are not used, and the map keeps the rows in alphabetical order.
  std::map<std::string, int> names = library.counts;
  for (const auto &[name, count] : floor.counts) names.emplace(name, 0);
  for (const auto &[name, unused] : names) {
    // `at` throws for a name that is absent, so each side is checked first and counts as 0.
    int ours = library.counts.count(name) ? library.counts.at(name) : 0;
    int least = floor.counts.count(name) ? floor.counts.at(name) : 0;
    std::string why;
    // Only a surplus is explained: 3 calls against 1 gives "2 more:" and the reason, while an
    // equal or smaller count leaves the cell empty.
    if (ours > least) {
      auto known = reasons.find(name);
      why =
          std::to_string(ours - least) + " more: " + (known != reasons.end() ? known->second : "?");
    }
    printf("| %s | %d | %d | %s |\n", name.c_str(), ours, least, why.c_str());
  }
  printf("\n<details><summary>The library's calls in order</summary>\n\n```\n");
  for (const std::string &line : library.lines) printf("%s\n", line.c_str());
  printf("```\n</details>\n\n");
}

void bench_syscalls(const std::string &programs) {
  // Made before the first trace, so that the library's syslog message finds a receiver.
  LogSink log;
  Trace start_library = trace_operation(programs, "start-library");
  // The library's start logs a message, so the queue is emptied before the next trace.
  log.drain();
  Trace start_floor = trace_operation(programs, "start-floor");
  Trace stop_library = trace_operation(programs, "stop-library");
  Trace stop_floor = trace_operation(programs, "stop-floor");
  printf(
      "## System calls\n\n"
      "One start and one stop under `strace -f` (`bench/trace.c`). The minimum the job "
      "needs is the floor: for a start, a look at the PID file (the already-running "
      "check), fork, exit of the parent, setsid, open/write/close; for a stop, "
      "open/read/close of the PID file, pidfd_open, pidfd_send_signal, poll, close, "
      "unlink. Every call beyond those is listed with what the library makes it for.\n\n");
  print_calls("One start", start_library, start_floor, kStartReasons);
  print_calls("One stop", stop_library, stop_floor, kStopReasons);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || strcmp(argv[1], "all") != 0) {
    fprintf(stderr, "usage: qvd-bench all RUNS PROGRAM_DIR\n");
    return 2;
  }
  // It kills the processes it starts: only ever inside the sandbox's own PID
  // namespace, whose init is bubblewrap.
  char init[32] = {};
  // If the name cannot be read, `init` stays empty and the check below refuses to run.
  if (FILE *comm = fopen("/proc/1/comm", "r")) {
    if (fgets(init, sizeof init, comm) == nullptr) init[0] = '\0';
    fclose(comm);
  }
  // All three must hold, and nothing has been started or killed before this point. fgets keeps the
  // newline, hence "bwrap\n".
  if (getenv("QVD_SANDBOX") == nullptr || geteuid() != 0 || strcmp(init, "bwrap\n") != 0) {
    fprintf(stderr, "qvd-bench: run it as root through tests/support/sandbox\n");
    return 2;
  }
  int runs = atoi(argv[2]);
  std::string programs = argv[3];
  // Must come before the first output to stdout. The 64 KiB buffer gathers the report into large
  // writes, so printing seldom falls between measurements.
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  bench_stop(runs);
  bench_start(runs, programs);
  bench_syscalls(programs);
  return 0;
}
