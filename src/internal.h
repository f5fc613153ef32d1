// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Shared state and the rules every operation of the library follows.
#ifndef QVD_SRC_INTERNAL_H
#define QVD_SRC_INTERNAL_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "qv_daemon.h"

#define QVD_EXPORT extern "C" __attribute__((visibility("default")))

// Process-wide record. Zero at load: no constructor may run.
struct DaemonState {
  bool no_syslog;
  char *name;  // heap copy of the base name, never empty
  char pid_file_path[1024];
};

// NOLINTNEXTLINE(bugprone-dynamic-static-initializers): a plain struct, zero-initialized at load
extern DaemonState daemon_state;

// Puts errno back on scope exit: to the failure's errno when one was kept and
// is non-zero, else to the value errno had at construction.
class ErrnoKeeper {
 public:
  ErrnoKeeper() noexcept : entry_(errno) {}
  ~ErrnoKeeper() { errno = kept_ != 0 ? kept_ : entry_; }
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

  void fail(int error) noexcept { kept_ = error; }
  [[nodiscard]] int entry() const noexcept { return entry_; }
  [[nodiscard]] int kept() const noexcept { return kept_; }

 private:
  int entry_;
  int kept_ = 0;
};

// Repeats an interrupted call. Only for open(2) and flock(2): close and
// fclose are never retried, since Linux releases the descriptor regardless.
// A failed open comes back as -1, and callers test for exactly that: GCC's
// analyzer follows that test out of the template, not a test for < 0.
template <typename Call>
auto retry_on_eintr(Call call) noexcept -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// The only way the library logs: a bare priority, gated by no_syslog, and
// errno is the same afterwards as before so "%m" and callers can rely on it.
void log_message(int priority, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Detach.
void noop_signal_handler(int signal_number);
int detach_from_terminal(int no_chdir, int no_close) noexcept;

// PID file.
void build_pid_file_path() noexcept;
// Waits about a second at most for a lock that someone else holds.
void flock_retry(int fd, int operation) noexcept;
// qvd_create_pid_file, and with check_running the start's check made again
// under the writer's lock: QVD_ERR_ALREADY_RUNNING, with running set to the
// process the file names, leaves the file and its removal to that process.
int create_pid_file(bool check_running, int &running) noexcept;
// Removes the file of the name recorded now while it names stopped.
void remove_pid_file(pid_t stopped);
// The running process the file names, or -1; owner receives the owner of
// the file it was read from.
int read_running_pid(uid_t *owner = nullptr) noexcept;

#endif  // QVD_SRC_INTERNAL_H
