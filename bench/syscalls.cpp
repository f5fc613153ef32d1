// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// System calls of one start and one stop under strace, beside the floor's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common.h"
#include "peers.h"

namespace bench {
namespace {

// Directory and file must match PID_FILE in bench/trace.c, which has the path compiled in.
const std::string kTraceDir = "/var/run/qvd-bench-trace";
const std::string kTraceFile = kTraceDir + "/qvd-bench-trace.pid";

// Filled from two separate runs of the same operation: counts and lines from the first,
// summary_total from the second.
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
    // A last line without a newline is still read: end becomes the text's size, and from then
    // passes it and ends the loop.
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    // Drops the PID and its padding: "1234  close(3) = 0" becomes "close(3) = 0".
    size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos) continue;
    std::string rest = line.substr(call);
    // The markers are access() calls on paths that serve as labels, so the path is searched for,
    // whatever call strace shows it in.
    if (rest.find("/@qvd-bench:begin") != std::string::npos) {
      inside = true;
      continue;
    }
    // Stops at the end marker, which leaves out the program's own _exit.
    if (rest.find("/@qvd-bench:end") != std::string::npos) break;
    // Signals ("---") and exits ("+++") are no calls. A call that another process's output
    // interrupts is shown twice, first as unfinished and later as "<... resumed"; skipping the
    // second part counts it once.
    if (!inside || rest.compare(0, 3, "---") == 0 || rest.compare(0, 4, "<...") == 0 ||
        rest.compare(0, 3, "+++") == 0) {
      continue;
    }
    size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    ++trace.counts[rest.substr(0, paren)];
    // A line of more than 110 characters is cut to 107 and three dots, 110 in all. The count above
    // is taken from the full line.
    trace.lines.push_back(rest.size() > 110 ? rest.substr(0, 107) + "..." : rest);
  }
}

// The totals line of strace -c: calls and errors of the whole program.
std::string parse_summary(const std::string &text) {
  // Searches from the end, because the totals row closes the table.
  size_t total = text.rfind("total");
  if (total == std::string::npos) return "?";
  // Without a newline before it, npos + 1 wraps to 0 and the row starts at the beginning of the
  // text.
  size_t line = text.rfind('\n', total);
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
  // A row "100.00 0.000812 3 246 12" gives "246 calls, 12 failed"; without the errors column it
  // has four fields and gives "246 calls".
  return fields[3] + " calls" + (fields.size() > 4 ? ", " + fields[4] + " failed" : "");
}

// Takes no argument because it is handed to spawn_victim as a plain function pointer. _exit skips
// exit handlers and the flushing of stdio buffers.
void become_libbsd_daemon() {
  if (libbsd_create(kTraceFile.c_str()) != 0) _exit(1);
}

// One run of the trace program under strace; a stop's daemon holds `mib`
// MiB, and libbsd's makes its PID file itself, to hold its lock.
Trace trace_operation(const std::string &programs, const std::string &mode, size_t mib = 0) {
  Trace trace;
  const std::string output = "/run/tmp/qvd-bench-trace.out";
  // strace -c prints its summary in place of the calls, so the operation is run twice: pass 0 for
  // the calls, pass 1 for the totals. A stop gets a new victim in each pass, since the first one
  // has been killed.
  for (int pass = 0; pass < 2; ++pass) {
    mkdir(kTraceDir.c_str(), 0755);
    // A start leaves its PID file behind, as bench/trace.c ends with _exit, and start_floor gives
    // up if it can open one; without this the second pass would fail.
    unlink(kTraceFile.c_str());
    pid_t victim = 0;
    if (mode.compare(0, 4, "stop") == 0) {
      bool libbsd = mode == "stop-libbsd";
      victim = spawn_victim(mib, libbsd ? become_libbsd_daemon : nullptr);
      if (!libbsd) write_text(kTraceFile, std::to_string(victim) + "\n");
    }
    std::vector<std::string> command = {"/usr/bin/strace", "-f", "-qq", "-o", output};
    // Placed after "-f", giving strace -f -c -qq -o output.
    if (pass == 1) command.insert(command.begin() + 2, "-c");
    bool peer = mode == "stop-libdaemon" || mode == "stop-libbsd";
    command.push_back(programs + (peer ? "/qvd-bench-trace-peers" : "/qvd-bench-trace"));
    command.push_back(mode);
    // strace -f stays until the processes it follows have ended, so the output is complete when it
    // is read. It exits with the traced program's status, so a stop that failed ends the bench
    // instead of being counted.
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

// Shared by the start and stop tables, like kHeapKey.
const char *kHeap = "malloc's first use in the process, for the copy of the name: the heap";
const char *kHeapKey = "malloc's first use in the process: glibc seeds its heap's check key";

// The keys are call names exactly as strace prints them. A call the library makes more often than
// the floor but that has no entry here is printed with "?", so a change in the library's calls
// shows up in the table and asks for an entry.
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
    {"openat",
     "daemon(3) opens /dev/null; the PID file's path is tried before its new file is made "
     "unnamed in the directory; syslog's timestamp reads /etc/localtime"},
    {"newfstatat",
     "daemon(3) checks that /dev/null is a device; the open file and its path compared under "
     "the lock, so that a file unlinked meanwhile is opened afresh; the time-zone file, twice"},
    {"dup2", "daemon(3) points 0-2 at /dev/null"},
    {"close", "/dev/null after the dup2s; the time-zone file"},
    {"fcntl", "fdopen(3) checks the descriptor's access mode"},
    {"flock", "the exclusive lock around the write, taken and released"},
    {"ftruncate", "a rewritten PID file cut to its line once the padded PID is in"},
    {"linkat", "the new PID file linked into place once it holds the PID, so it never shows empty"},
    {"getpid",
     "the check under the lock never takes the caller for the daemon; the creator recorded for "
     "the removal at exit (the other one is the PID written)"},
    {"read",
     "the check made again under the lock reads the file; syslog's timestamp: localtime(3) "
     "reads /etc/localtime"},
    {"lseek",
     "back to the start after the check under the lock; syslog's timestamp: localtime(3) seeks "
     "in /etc/localtime"},
    {"socket", "syslog(3) for \"Sucessfully started\" at LOG_DEBUG: its socket"},
    {"connect", "syslog(3) connects to /dev/log"},
    {"sendto", "syslog(3) sends \"Sucessfully started\""},
};

// These texts are printed for calls in excess of stop_floor's, so where both make a call, as with
// openat and read, they explain the additional ones alone.
const Reasons kStopReasons = {
    {"brk", kHeap},
    {"getrandom", kHeapKey},
    {"fcntl",
     "fdopen(3) checks the descriptor's access mode, at the read (the removal reads "
     "without a stream)"},
    {"flock",
     "the exclusive lock around the read and around the removal's read, each taken and released"},
    {"newfstatat", "the file's owner, for the owner check"},
    {"kill",
     "SIGKILL itself (the floor: pidfd_send_signal), the probe inside the PID file's read, and "
     "the probes after SIGKILL (the floor: poll)"},
    {"clock_nanosleep", "the 1 ms sleeps between probes"},
    {"getpid", "the caller's own PID, never taken for the daemon's"},
    {"openat", "the PID file opened again before its removal, to remove only the stopped one's"},
    {"read", "the PID file read again before its removal"},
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
  // Builds the sorted union of both sides' names. emplace leaves names already there as they are,
  // and the values are not used afterwards.
  std::map<std::string, int> names = library.counts;
  for (const auto &[name, count] : floor.counts) names.emplace(name, 0);
  for (const auto &[name, unused] : names) {
    // at() throws for a name that is absent, hence the count() first; a call that one side never
    // makes shows as 0.
    int ours = library.counts.count(name) ? library.counts.at(name) : 0;
    int least = floor.counts.count(name) ? floor.counts.at(name) : 0;
    std::string why;
    // With 3 openat calls against the floor's 2, the cell reads "1 more: " and the reason. It
    // stays empty when the floor makes as many or more.
    if (ours > least) {
      auto known = reasons.find(name);
      why =
          std::to_string(ours - least) + " more: " + (known != reasons.end() ? known->second : "?");
    }
    printf("| %s | %d | %d | %s |\n", name.c_str(), ours, least, why.c_str());
  }
  printf("\n<details><summary>The library's calls in order</summary>\n\n```\n");
  // These are the shortened lines from parse_trace, so long arguments may end in dots.
  for (const std::string &line : library.lines) printf("%s\n", line.c_str());
  printf("```\n</details>\n\n");
}

// The timeout of a sleeping call as strace shows it ("{tv_sec=0,
// tv_nsec=100000000}"), in microseconds; -1 if it has none.
double sleep_us(const std::string &line) {
  size_t sec = line.find("tv_sec="), nsec = line.find("tv_nsec=");
  if (sec == std::string::npos || nsec == std::string::npos) return -1;
  // 7 and 8 are the lengths of the two labels, and atof stops at the first character after the
  // number. "{tv_sec=0, tv_nsec=100000000}" gives 0 * 1e6 + 100000000 / 1e3 = 100000 microseconds.
  // The first timespec on the line is taken, which for a nanosleep is the time asked for.
  return atof(line.c_str() + sec + 7) * 1e6 + atof(line.c_str() + nsec + 8) / 1e3;
}

// Searching for "nanosleep(" anywhere in the line covers both nanosleep and clock_nanosleep.
bool sleeps(const std::string &line) {
  return line.compare(0, 8, "pselect6") == 0 || line.compare(0, 6, "select") == 0 ||
         line.find("nanosleep(") != std::string::npos;
}

// How one stop waits for its daemon: its calls of `probe` (the signal
// included, for kill), its sleeps and their length.
void print_wait(const char *who, const char *probe, const Trace &trace) {
  int probes = 0, naps = 0;
  double interval = -1;
  for (const std::string &line : trace.lines) {
    if (line.compare(0, strlen(probe), probe) == 0) ++probes;
    if (!sleeps(line)) continue;
    // Only the first sleep's length is kept and printed for them all, so a wait with varying
    // sleeps would be shown by its first one.
    if (naps++ == 0) interval = sleep_us(line);
  }
  std::string call = probe;
  call.pop_back();
  printf("- **%s**: %d `%s` calls, ", who, probes, call.c_str());
  if (naps == 0) {
    printf("no sleep: the daemon was gone when first looked at after the signal");
  } else {
    // A sleep without a readable timeout left interval at -1 and is printed as "?".
    printf("%d %s of %s", naps, naps == 1 ? "sleep" : "sleeps",
           interval < 0 ? "?" : micros(interval).c_str());
    // Names the call used for the first sleep, cut before its parenthesis.
    for (const std::string &line : trace.lines) {
      if (sleeps(line)) {
        printf(" (`%s`)", line.substr(0, line.find('(')).c_str());
        break;
      }
    }
  }
  printf(".\n");
}

}  // namespace

void bench_syscalls(const std::string &programs) {
  LogSink log;
  // The operations are traced one after another, never side by side, since they share one PID file
  // and one output file.
  Trace start_library = trace_operation(programs, "start-library");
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

  // The library's stop is traced again with a large daemon: the kernel has to free the memory
  // before the process is gone, which gives the stops something to wait for. The stop in the table
  // above was traced with 0 MiB.
  Trace wait_library = trace_operation(programs, "stop-library", 256);
  Trace wait_libdaemon = trace_operation(programs, "stop-libdaemon", 256);
  Trace wait_libbsd = trace_operation(programs, "stop-libbsd", 256);
  printf(
      "### How the stops wait\n\n"
      "One stop of a daemon holding 256 MiB under `strace -f`, the sleeps' lengths as "
      "their calls' timeouts show them:\n\n");
  print_wait("qvd_daemon(QVD_KILL)", "kill(", wait_library);
  print_wait("libdaemon, daemon_pid_file_kill_wait", "kill(", wait_libdaemon);
  // This stop waits on the lock and not on the process, so its probes are flock calls; counting
  // kill here would miss them.
  print_wait("libbsd, pidfile_open until the lock is free", "flock(", wait_libbsd);
  printf("\n");
}

}  // namespace bench
