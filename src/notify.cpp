// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The service's report that it is ready (QVD_READY): the word to a caller
// that waits for it, READY=1 to a service manager that listens at
// $NOTIFY_SOCKET, and a line on the descriptor that READY_FD names for a
// supervisor that reads one; the service's later words to that manager
// (WATCHDOG=1, RELOADING=1, STOPPING=1); and the manager's variables and
// descriptors, mended for the daemon after a detach.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"

namespace {

// The start's own success message, held back until the caller has its word,
// as the start without QVD_READY_LATER does; silenced by the start's
// QVD_NO_SYSLOG, not the report's.
void log_start_success() {
  if (!daemon_state.ready_logs_start) return;
  const bool quiet = daemon_state.no_syslog;
  daemon_state.no_syslog = false;
  log_message(LOG_DEBUG, "Sucessfully started");
  daemon_state.no_syslog = quiet;
}

// The word to the caller that waits for this very process; nothing for a
// child that inherited the end, nor once the word has gone. Output and
// error go to /dev/null first, as daemon(3) would have put them, so that
// nothing holds the caller's terminal or pipe once it has returned. False
// with errno when they cannot: the caller then still waits.
bool tell_waiting_caller() {
  if (daemon_state.ready_owner == 0 || daemon_state.ready_owner != getpid()) return true;
  if (!daemon_state.ready_keeps_stdio && !point_at_dev_null(1, 2)) {
    log_message(LOG_ERR, "Failed to point standard output and error at /dev/null. %m");
    return false;
  }
  // The caller is gone or not: either way the report is done.
  (void)send_start_word(daemon_state.ready_fd, StartWord{QVD_OK, 0, {}});
  daemon_state.ready_owner = 0;
  daemon_state.ready_fd = -1;
  log_start_success();
  return true;
}

// The socket address that $NOTIFY_SOCKET names, a path or, with a leading
// '@', an abstract name; false with errno for one that cannot be used.
bool notify_address(const char *text, sockaddr_un &address, socklen_t &length) {
  address = {};
  address.sun_family = AF_UNIX;
  const size_t size = strlen(text);
  if (size == 0 || (text[0] != '/' && text[0] != '@') || (text[0] == '@' && size == 1)) {
    errno = EAFNOSUPPORT;
    return false;
  }
  // A path needs its terminating null; an abstract name is exactly its bytes.
  if (size + (text[0] == '/' ? 1 : 0) > sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(address.sun_path, text, size);
  if (text[0] == '@') address.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  return true;
}

// One datagram, as the service manager reads it; the kernel adds the
// sender's credentials, which the manager checks against MAINPID.
bool send_notification(const char *text, size_t size, const char *where) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!notify_address(where, address, length)) return false;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;
  const ssize_t sent = retry_on_eintr([fd, text, size, &address, length] {
    return sendto(fd, text, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address),
                  length);
  });
  ErrnoKeeper keep_errno;
  if (sent != static_cast<ssize_t>(size)) keep_errno.fail(sent == -1 ? errno : EMSGSIZE);
  close(fd);
  return sent == static_cast<ssize_t>(size);
}

// A socket that took a datagram once and now has nobody behind it: its
// path removed (ENOENT) or nobody bound to it (ECONNREFUSED, which is also
// how a vanished abstract name answers). start-stop-daemon removes its own
// once it has heard READY=1; what the service says afterwards is for nobody.
bool manager_gone(int error) {
  return daemon_state.manager_reached && (error == ENOENT || error == ECONNREFUSED);
}

// The text to the service manager, when one listens at $NOTIFY_SOCKET; the
// variable stays, for the service's own words. False with errno, logged,
// when it could not be sent.
bool tell_service_manager(const char *text, size_t size) {
  const char *where = getenv("NOTIFY_SOCKET");
  if (where == nullptr) return true;
  ErrnoKeeper keep_errno;
  if (send_notification(text, size, where)) {
    daemon_state.manager_reached = true;
    daemon_state.manager_failing = false;
    return true;
  }
  if (manager_gone(errno)) return true;
  keep_errno.fail(errno);
  // Logged once until a word gets through again: a watchdog's ping to a
  // manager that is gone would log a line every few seconds for ever.
  if (!daemon_state.manager_failing) {
    log_message(LOG_ERR, "Failed to notify the service manager through %s. %m", where);
  }
  note_reason("Failed to notify the service manager through %s. %m", where);
  daemon_state.manager_failing = true;
  return false;
}

// Whether this process speaks to the service manager: the daemon of the
// start, or, without a start, the first process to report; never a process
// that one of those forked.
bool speaks(pid_t self) {
  if (daemon_state.speaker == 0) daemon_state.speaker = self;
  return daemon_state.speaker == self;
}

// A decimal number of the manager's, digits only; false for anything else.
bool parse_number(const char *text, unsigned long &value) {
  if (text == nullptr || *text == '\0') return false;
  value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    const auto digit = static_cast<unsigned long>(*text - '0');
    if (value > (ULONG_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Whether the variable holds exactly the process ID pid.
bool names(const char *text, pid_t pid) {
  unsigned long value = 0;
  return parse_number(text, value) && value == static_cast<unsigned long>(pid);
}

// The descriptor READY_FD names when it is one a supervisor reads: a pipe,
// FIFO or socket at 3 or above; else -1, and the variable is left alone.
int usable_readiness_descriptor(const char *text) {
  unsigned long value = 0;
  if (!parse_number(text, value) || value < 3 || value > INT_MAX) return -1;
  const int fd = static_cast<int>(value);
  struct stat status {};
  if (fstat(fd, &status) != 0) return -1;
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode) ? fd : -1;
}

// One line that every such supervisor takes for ready: s6, finit and
// OpenRC want a newline, dinit any byte. SIGPIPE, for a reader that is
// gone, is held back and taken again, unless it was pending already.
constexpr const char kReadinessLine[] = "READY=1\n";
constexpr size_t kReadinessLineSize = sizeof kReadinessLine - 1;

bool write_readiness_line(int fd) {
  sigset_t pipe_signal;
  sigset_t before;
  sigset_t pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  (void)sigprocmask(SIG_BLOCK, &pipe_signal, &before);
  (void)sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written =
      retry_on_eintr([fd] { return write(fd, kReadinessLine, kReadinessLineSize); });
  ErrnoKeeper keep_errno;
  if (written == -1) keep_errno.fail(errno);
  if (written == -1 && errno == EPIPE && !was_pending) {
    const timespec now{};
    (void)sigtimedwait(&pipe_signal, nullptr, &now);
  }
  (void)sigprocmask(SIG_SETMASK, &before, nullptr);
  return written == static_cast<ssize_t>(kReadinessLineSize);
}

// The descriptor that the start recorded, or, without a start, the one
// READY_FD names now; checked again, as the service may have closed it.
// Taken once: afterwards there is none.
int take_readiness_descriptor() {
  const char *text = getenv("READY_FD");
  int fd = daemon_state.readiness_checked ? daemon_state.readiness_fd : -1;
  if (!daemon_state.readiness_checked || fd >= 0) fd = usable_readiness_descriptor(text);
  daemon_state.readiness_checked = true;
  daemon_state.readiness_fd = -1;
  return fd;
}

// The line to the supervisor, the descriptor closed and the variable gone,
// so that nothing the service starts takes it for its own. A failed write
// (the supervisor gone) is logged; the report stands.
void tell_supervisor() {
  const int fd = take_readiness_descriptor();
  if (fd < 0) return;
  if (!write_readiness_line(fd)) {
    log_message(LOG_ERR, "Failed to write the readiness line on descriptor %d. %m", fd);
  }
  close(fd);
  (void)unsetenv("READY_FD");
}

// The manager asked this process for watchdog pings: WATCHDOG_USEC is a
// positive interval, and WATCHDOG_PID, when set, names this process.
bool watchdog_asked(pid_t self) {
  unsigned long interval = 0;
  if (!parse_number(getenv("WATCHDOG_USEC"), interval) || interval == 0) return false;
  const char *pid = getenv("WATCHDOG_PID");
  return pid == nullptr || names(pid, self);
}

// READY=1 to the manager, with MAINPID= the first time only; a later
// report says nothing, but after a reload, when it says READY=1 again.
bool tell_manager_ready(pid_t self) {
  if (daemon_state.reported && !daemon_state.reloading) return true;
  const bool first = !daemon_state.reported;
  daemon_state.reported = true;
  daemon_state.reloading = false;
  char text[48];
  const int size =
      first ? snprintf(text, sizeof text, "READY=1\nMAINPID=%ld\n", static_cast<long>(self))
            : snprintf(text, sizeof text, "READY=1\n");
  return tell_service_manager(text, static_cast<size_t>(size));
}

// The report: the word to a waiting caller, READY=1 to the manager, then
// the line on READY_FD's descriptor, last, so that the library opens
// nothing that could take its number once it is closed.
int report(pid_t self) {
  if (!tell_waiting_caller()) return QVD_ERR_UNEXPECTED;
  if (!speaks(self)) return QVD_OK;
  const bool told = tell_manager_ready(self);
  tell_supervisor();
  return told ? QVD_OK : QVD_ERR_UNEXPECTED;
}

// RELOADING=1 with the moment of the reload on CLOCK_MONOTONIC, in
// microseconds, as a Type=notify-reload manager wants them: in one datagram.
int reloading_text(char *text, size_t room) {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanoseconds' division in 32 bits: a 64-bit one would need a helper
  // of the compiler's on 32-bit ARM, which the static archive must not take.
  const auto below = static_cast<unsigned long>(now.tv_nsec) / 1000UL;
  const unsigned long long usec =
      (static_cast<unsigned long long>(now.tv_sec) * 1000000ULL) + below;
  return snprintf(text, room, "RELOADING=1\nMONOTONIC_USEC=%llu\n", usec);
}

// The words alone, in one datagram; neither READY=1 nor the caller's word.
int words(int flags, pid_t self) {
  if (!speaks(self)) return QVD_OK;
  constexpr const char kWatchdog[] = "WATCHDOG=1\n";
  constexpr const char kStopping[] = "STOPPING=1\n";
  const bool watchdog = (flags & QVD_WATCHDOG) && watchdog_asked(self);
  // The common word, every few seconds for life, goes without formatting.
  if (watchdog && !(flags & (QVD_RELOADING | QVD_STOPPING))) {
    return tell_service_manager(kWatchdog, sizeof kWatchdog - 1) ? QVD_OK : QVD_ERR_UNEXPECTED;
  }
  char text[96];
  size_t size = 0;
  if (watchdog) {
    memcpy(text, kWatchdog, sizeof kWatchdog - 1);
    size = sizeof kWatchdog - 1;
  }
  if (flags & QVD_RELOADING) {
    size += static_cast<size_t>(reloading_text(text + size, sizeof text - size));
    daemon_state.reloading = true;
  }
  if (flags & QVD_STOPPING) {
    memcpy(text + size, kStopping, sizeof kStopping - 1);
    size += sizeof kStopping - 1;
  }
  if (size == 0) return QVD_OK;
  return tell_service_manager(text, size) ? QVD_OK : QVD_ERR_UNEXPECTED;
}

// The daemon's own LISTEN_PID= and WATCHDOG_PID= entries, put into the
// environment with putenv(3), which keeps them where they are: the library
// is never unloaded (-z nodelete), so they stay for the process's life.
// Arrays of their own rather than members of daemon_state: GCC 14's
// analyzer crashes on putenv(3) of a member of a static struct.
char listen_pid_entry[32];
char watchdog_pid_entry[32];

// The process that a variable names, from the one the manager started to
// the daemon.
struct Renaming {
  pid_t starter;
  pid_t daemon;
};

// The variable, when it names the starter, set to name the daemon through
// the library's own entry; true when it did.
bool rename_process(const char *name, const Renaming &renaming, char (&entry)[32]) {
  if (!names(getenv(name), renaming.starter)) return false;
  snprintf(entry, sizeof entry, "%s=%ld", name, static_cast<long>(renaming.daemon));
  return putenv(entry) == 0;
}

}  // namespace

int report_ready(int flags) noexcept {
  const pid_t self = getpid();
  if (flags & (QVD_WATCHDOG | QVD_RELOADING | QVD_STOPPING)) return words(flags, self);
  return report(self);
}

void become_speaker() noexcept {
  daemon_state.speaker = getpid();
  daemon_state.reported = false;
  daemon_state.reloading = false;
  daemon_state.manager_reached = false;
  daemon_state.manager_failing = false;
}

void mend_environment(pid_t starter) noexcept {
  const ErrnoKeeper keep_errno;
  const pid_t self = getpid();
  if (self == starter) return;
  const Renaming renaming{starter, self};
  (void)rename_process("WATCHDOG_PID", renaming, watchdog_pid_entry);
  if (rename_process("LISTEN_PID", renaming, listen_pid_entry)) (void)unsetenv("LISTEN_PIDFDID");
}

// A count that reaches beyond what the process may have open cannot be
// the manager's, and passes nothing: else a clean start would keep every
// descriptor.
int first_descriptor_after_manager() noexcept {
  unsigned long count = 0;
  if (!names(getenv("LISTEN_PID"), getpid())) return 3;
  if (!parse_number(getenv("LISTEN_FDS"), count)) return 3;
  struct rlimit open_max {};
  if (getrlimit(RLIMIT_NOFILE, &open_max) != 0) return 3;
  const rlim_t limit =
      open_max.rlim_cur < static_cast<rlim_t>(INT_MAX) ? open_max.rlim_cur : INT_MAX;
  return limit >= 3 && count <= limit - 3 ? 3 + static_cast<int>(count) : 3;
}

void check_readiness_descriptor() noexcept {
  const ErrnoKeeper keep_errno;
  daemon_state.readiness_fd = usable_readiness_descriptor(getenv("READY_FD"));
  daemon_state.readiness_checked = true;
}

int kept_readiness_descriptor() noexcept {
  return daemon_state.readiness_checked ? daemon_state.readiness_fd : -1;
}

void close_readiness_descriptor() noexcept {
  const ErrnoKeeper keep_errno;
  const int fd = kept_readiness_descriptor();
  daemon_state.readiness_fd = -1;
  if (fd < 0) return;
  close(fd);
  (void)unsetenv("READY_FD");
}
