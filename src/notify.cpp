// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The service's report that it is ready (QVD_READY): the word to a caller
// that waits for it, and READY=1 to a service manager that listens at
// $NOTIFY_SOCKET.
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  (void)send_start_word(daemon_state.ready_fd, StartWord{QVD_OK, 0});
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
bool send_notification(const char *where) {
  sockaddr_un address{};
  socklen_t length = 0;
  if (!notify_address(where, address, length)) return false;
  char text[64];
  const int size =
      snprintf(text, sizeof text, "READY=1\nMAINPID=%ld\n", static_cast<long>(getpid()));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;
  const ssize_t sent = retry_on_eintr([fd, &text, size, &address, length] {
    return sendto(fd, text, static_cast<size_t>(size), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr *>(&address), length);
  });
  ErrnoKeeper keep_errno;
  if (sent != size) keep_errno.fail(sent == -1 ? errno : EMSGSIZE);
  close(fd);
  return sent == size;
}

// READY=1 to the service manager, when it listens; the variable goes
// whatever the outcome, so that the service's children never speak for it.
// The address is copied first: unsetenv() frees what getenv() returned.
bool tell_service_manager() {
  const char *where = getenv("NOTIFY_SOCKET");
  if (where == nullptr) return true;
  char address[sizeof(sockaddr_un{}.sun_path) + 2];
  const bool fits = strlen(where) < sizeof address;
  snprintf(address, sizeof address, "%s", where);
  (void)unsetenv("NOTIFY_SOCKET");
  ErrnoKeeper keep_errno;
  bool sent = false;
  if (!fits) {
    errno = ENAMETOOLONG;
  } else {
    sent = send_notification(address);
  }
  if (!sent) {
    keep_errno.fail(errno);
    log_message(LOG_ERR, "Failed to notify the service manager through %s. %m", address);
  }
  return sent;
}

}  // namespace

int report_ready() noexcept {
  if (!tell_waiting_caller()) return QVD_ERR_UNEXPECTED;
  if (!tell_service_manager()) return QVD_ERR_UNEXPECTED;
  return QVD_OK;
}
