/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * qvd-exampled: a small service that becomes a daemon through libqv_daemon.
 *
 *   qvd-exampled start [--user U --group G] [--foreground] [--listen PORT]
 *                      [--greeting FILE] [--ready-fd N]
 *   qvd-exampled stop [--kill]
 *   qvd-exampled reload
 *   qvd-exampled status [--debug]
 *
 * Its PID file is /var/run/qvd-exampled/qvd-exampled.pid; that directory
 * must exist and be writable by the user it runs as. The daemon holds a
 * lock on that file for its whole life, so a file left by a daemon that
 * crashed counts as stale even when its number names another process by
 * now: start goes on, stop signals nobody, status says not running.
 *
 * With --listen PORT it listens on 127.0.0.1:PORT (accepting and closing
 * each connection) and start returns only once it does; when the port
 * cannot be had, start fails at once with the daemon's message. A port
 * below 1024 is bound before the start, while the program may still be
 * root, so that it can switch to --user's and serve all the same: the
 * clean start keeps what the program opened itself. Without
 * --listen it serves nothing and is ready once started. --foreground
 * stays in the foreground and, with $NOTIFY_SOCKET set (systemd's
 * Type=notify, start-stop-daemon --notify-await), sends READY=1 there.
 * Under a supervisor that hands it a descriptor to write its readiness on
 * (s6's notification-fd, dinit's pipevar:READY_FD, OpenRC's notify=fd:N,
 * finit's notify:s6), READY_FD, or --ready-fd N, names that descriptor: the
 * same ready call writes one line there and closes it.
 * A socket-activated start (LISTEN_FDS set, LISTEN_PID naming this process)
 * serves the first socket passed, on descriptor 3, instead of --listen's;
 * the library makes LISTEN_PID name the daemon after its detach.
 *
 * With --greeting FILE each client is sent the file's text (up to 4 KiB)
 * before its connection is closed; SIGHUP reads the file again, between a
 * RELOADING=1 and a new READY=1 to the service manager (systemd's
 * Type=notify-reload). When the manager asks for a watchdog (WATCHDOG_USEC),
 * the main loop pings it at half that interval; on SIGTERM it says
 * STOPPING=1 and ends.
 *
 * stop sends SIGTERM, so that the daemon ends through its own exit and
 * removes its file, and SIGKILL only when it is still there about 5
 * seconds later; stop --kill sends SIGKILL at once. reload sends the
 * running daemon SIGHUP (qvd_signal), judged as the stop judges it, and
 * returns: the daemon reads its greeting again.
 */
#define _XOPEN_SOURCE 700 /* realpath(3) */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <qv_daemon.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop_requested, reload_requested;

static void request(int signal_number) {
  if (signal_number == SIGHUP) {
    reload_requested = 1;
  } else {
    stop_requested = 1;
  }
}

/* What the running service works with. */
struct service {
  const char *name;
  int fd;                    /* the listening socket, or -1 */
  const char *greeting_path; /* NULL without --greeting */
  char greeting[4096];
  size_t greeting_size;
  long long watchdog_usec; /* the manager's interval, 0 when it asks for none */
};

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

static int usage(const char *name) {
  fprintf(stderr,
          "usage: %s start [--user USER --group GROUP] [--foreground] [--listen PORT]"
          " [--greeting FILE] [--ready-fd N]\n"
          "       %s stop [--kill]\n"
          "       %s reload\n"
          "       %s status [--debug]\n",
          name, name, name, name);
  return 2;
}

/* A port is 1 to 65535, written in decimal and nothing else. */
static int parse_port(const char *text) {
  char *end = NULL;
  long port;
  if (text[0] < '0' || text[0] > '9') return -1;
  errno = 0;
  port = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || port < 1 || port > 65535) return -1;
  return (int)port;
}

/* The service's own set-up: a listening socket on 127.0.0.1:port. Says why
 * on standard error, which is still the starting command's, and returns -1
 * when the port cannot be had. */
static int listen_on(const char *name, int port) {
  struct sockaddr_in address;
  const int on = 1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot listen on port %d: %s\n", name, port, strerror(errno));
    return -1;
  }
  /* A restart must not wait for the last run's connections in TIME_WAIT;
   * a socket that still listens keeps the port all the same. */
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (const struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 16) != 0) {
    fprintf(stderr, "%s: cannot listen on port %d: %s\n", name, port, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

/* The listening socket that the service manager passed on descriptor 3
 * (LISTEN_FDS, for this process by LISTEN_PID), -1 when it passed none, -2
 * (said on standard error) when what it passed is no listening socket. The
 * variables go, so that no child of the service takes the socket for its
 * own. A detached daemon finds LISTEN_PID naming itself: the library
 * rewrites it after the detach. */
static int passed_socket(const char *name) {
  const char *for_pid = getenv("LISTEN_PID"), *count = getenv("LISTEN_FDS");
  char own[24];
  int listening = 0, type = 0;
  socklen_t size = sizeof listening;
  snprintf(own, sizeof own, "%ld", (long)getpid());
  if (for_pid == NULL || count == NULL || strcmp(for_pid, own) != 0 || count[0] < '1' ||
      count[0] > '9') {
    return -1;
  }
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  unsetenv("LISTEN_PIDFDID");
  if (getsockopt(3, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
      (size = sizeof type, getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &size) != 0) ||
      type != SOCK_STREAM) {
    fprintf(stderr, "%s: descriptor 3, passed by the service manager, is no listening socket\n",
            name);
    return -2;
  }
  (void)fcntl(3, F_SETFD, FD_CLOEXEC);
  return 3;
}

/* Whether the service manager passes this process its sockets: then it
 * binds none of its own. */
static int manager_passes_sockets(void) {
  const char *for_pid = getenv("LISTEN_PID");
  char own[24];
  snprintf(own, sizeof own, "%ld", (long)getpid());
  return for_pid != NULL && getenv("LISTEN_FDS") != NULL && strcmp(for_pid, own) == 0;
}

/* Reads the greeting from its file; on a failure (errno set) the service
 * keeps the one it had. */
static int read_greeting(struct service *service) {
  char text[sizeof service->greeting];
  size_t size = 0;
  ssize_t got = 0;
  int saved;
  const int fd = open(service->greeting_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  while (size < sizeof text && (got = read(fd, text + size, sizeof text - size)) != 0) {
    if (got < 0 && errno != EINTR) break;
    if (got > 0) size += (size_t)got;
  }
  saved = errno;
  close(fd);
  if (got < 0) {
    errno = saved;
    return -1;
  }
  memcpy(service->greeting, text, size);
  service->greeting_size = size;
  return 0;
}

/* Handles SIGTERM and SIGHUP from here on; returns the mask to wait with,
 * the one in which they are let through. They stay blocked otherwise, so
 * that a stop or a reload that comes before the wait is not lost. */
static sigset_t catch_signals(void) {
  struct sigaction action;
  sigset_t blocked, waiting;
  memset(&action, 0, sizeof action);
  action.sa_handler = request;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGHUP);
  return waiting;
}

static long long now_usec(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* The words to the manager: the library has logged any failure, and
 * without a manager they do nothing. */
static void tell_manager(int word) {
  const char *text = NULL;
  (void)qvd_daemon(NULL, NULL, NULL, NULL, QVD_READY | word, &text);
}

/* SIGHUP: the greeting read anew, between RELOADING=1 and READY=1, so that
 * systemctl reload returns once the new one is served. */
static void reload(struct service *service) {
  tell_manager(QVD_RELOADING);
  if (service->greeting_path == NULL) {
    syslog(LOG_INFO, "%s reloaded", service->name);
  } else if (read_greeting(service) == 0) {
    syslog(LOG_INFO, "%s reloaded its greeting from %s", service->name, service->greeting_path);
  } else {
    syslog(LOG_ERR, "%s cannot read its greeting from %s, keeps the one it had: %s", service->name,
           service->greeting_path, strerror(errno));
  }
  tell_manager(0);
}

/* One client: the greeting, then the connection closed. */
static void answer(const struct service *service) {
  const int client = accept(service->fd, NULL, NULL);
  if (client < 0) return;
  if (service->greeting_size > 0) {
    (void)send(client, service->greeting, service->greeting_size, MSG_NOSIGNAL);
  }
  close(client);
}

/* Serves until SIGTERM, then says STOPPING=1 and returns so that exit(3)
 * removes the PID file. The signals only set flags: the library's calls
 * are made here, never from a handler. Without a socket it only waits. */
static int serve(struct service *service, const sigset_t *waiting) {
  const long long half = service->watchdog_usec / 2;
  long long next_ping = now_usec() + half;
  syslog(LOG_INFO, "%s is running", service->name);
  while (!stop_requested) {
    fd_set readable;
    struct timespec timeout;
    long long left;
    int ready;
    FD_ZERO(&readable);
    if (service->fd >= 0) FD_SET(service->fd, &readable);
    if (half > 0) {
      left = next_ping - now_usec();
      if (left < 0) left = 0;
      timeout.tv_sec = (time_t)(left / 1000000);
      timeout.tv_nsec = (long)(left % 1000000) * 1000;
    }
    ready = pselect(service->fd + 1, &readable, NULL, NULL, half > 0 ? &timeout : NULL, waiting);
    if (ready > 0 && service->fd >= 0 && FD_ISSET(service->fd, &readable)) answer(service);
    if (reload_requested && !stop_requested) {
      reload_requested = 0;
      reload(service);
    }
    if (half > 0 && now_usec() >= next_ping) {
      tell_manager(QVD_WATCHDOG);
      next_ping = now_usec() + half;
    }
  }
  tell_manager(QVD_STOPPING);
  syslog(LOG_INFO, "%s stops on SIGTERM", service->name);
  if (service->fd >= 0) close(service->fd);
  return 0;
}

static int start(const char *argv0, int argc, char **argv) {
  const char *name = base_name(argv0);
  const char *user = NULL, *group = NULL;
  const char *text = NULL;
  /* The command waits (QVD_WAIT_READY) until this program says it is ready
   * (QVD_READY_LATER, then QVD_READY below): a start that fails in the
   * daemon, in the library or in the set-up here, fails on the terminal.
   * QVD_HOLD_LOCK: the lock on the PID file tells a live daemon from a
   * number that the kernel has given to another process since. */
  int flags = QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_WAIT_READY | QVD_READY_LATER |
              QVD_HOLD_LOCK | QVD_CLEAN_START;
  const mode_t mask = 022;
  /* The greeting's path made absolute: the daemon works from /. */
  static char greeting_path[PATH_MAX];
  static struct service service;
  int i, result, port = 0;
  sigset_t waiting;
  service.name = name;
  service.fd = -1;
  for (i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
      user = argv[++i];
    } else if (strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
      group = argv[++i];
    } else if (strcmp(argv[i], "--foreground") == 0) {
      flags |= QVD_NO_DETACH;
    } else if (strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc) {
      /* The number the supervisor gave on the command line: the library
       * reads it from READY_FD. */
      setenv("READY_FD", argv[++i], 1);
    } else if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc &&
               (port = parse_port(argv[i + 1])) > 0) {
      ++i;
    } else if (strcmp(argv[i], "--greeting") == 0 && i + 1 < argc) {
      if (realpath(argv[++i], greeting_path) == NULL) {
        fprintf(stderr, "%s: cannot read the greeting from %s: %s\n", name, argv[i],
                strerror(errno));
        return 1;
      }
      service.greeting_path = greeting_path;
    } else {
      return usage(name);
    }
  }
  /* Opened first so that the library's own messages carry this identity. */
  openlog(name, LOG_PID, LOG_DAEMON);
  /* A privileged port only root can bind: bound here, before the start
   * drops to the user, and kept by the daemon. A socket of the service
   * manager's comes first all the same. Any other port is bound by the
   * daemon, after the start's check that no other copy runs. */
  if (port > 0 && port < 1024 && !manager_passes_sockets() &&
      (service.fd = listen_on(name, port)) < 0) {
    return 1;
  }
  result = qvd_daemon(argv0, &mask, user, group, flags, &text);
  if (result != QVD_OK) {
    /* Printed by this process: the daemon's failures come back to it. */
    fprintf(stderr, "%s: cannot start: %s\n", name, text);
    return 1;
  }
  /* In the daemon from here on, with the caller still waiting. */
  waiting = catch_signals();
  if (service.fd < 0) service.fd = passed_socket(name);
  if (service.fd == -2) return 1;
  if (service.fd < 0 && port > 0 && (service.fd = listen_on(name, port)) < 0) return 1;
  if (service.greeting_path != NULL && read_greeting(&service) != 0) {
    fprintf(stderr, "%s: cannot read the greeting from %s: %s\n", name, service.greeting_path,
            strerror(errno));
    return 1;
  }
  /* The manager's interval, by the rule by which the library sends the
   * ping: 0 when it asked this process for none. */
  service.watchdog_usec = (long long)qvd_watchdog_usec();
  if (qvd_daemon(NULL, NULL, NULL, NULL, QVD_READY, &text) != QVD_OK) {
    fprintf(stderr, "%s: cannot report readiness: %s\n", name, text);
    return 1;
  }
  return serve(&service, &waiting);
}

static int stop(const char *argv0, int at_once) {
  const char *text = NULL;
  const int flags = QVD_KILL | QVD_HOLD_LOCK | (at_once ? 0 : QVD_TERM_FIRST);
  int result = qvd_daemon(argv0, NULL, NULL, NULL, flags, &text);
  if (result != QVD_OK) {
    fprintf(stderr, "%s: cannot stop: %s\n", base_name(argv0), text);
    return 1;
  }
  printf("%s stopped\n", base_name(argv0));
  return 0;
}

static int reload_daemon(const char *argv0) {
  const char *text = NULL;
  if (qvd_signal(argv0, SIGHUP, &text) != QVD_OK) {
    fprintf(stderr, "%s: cannot reload: %s\n", base_name(argv0), text);
    return 1;
  }
  printf("%s told to reload\n", base_name(argv0));
  return 0;
}

/* Running means what the library's judgement means, the lock included;
 * the PID is the library's answer, logging nothing and writing nothing. */
static int status(const char *argv0, int debug) {
  const char *name = base_name(argv0);
  const char *text = NULL;
  int code;
  const int result = qvd_running_pid(argv0, &text);
  if (result > 0) {
    printf("%s is running as PID %d\n", name, result);
    code = 0;
  } else if (result == 0) {
    printf("%s is not running\n", name);
    code = 3;
  } else {
    /* LSB's "status unknown". */
    fprintf(stderr, "%s: cannot tell whether it runs: %s\n", name, text);
    code = 4;
  }
  if (debug) dbg_daemon_status();
  return code;
}

int main(int argc, char **argv) {
  const char *name = base_name(argv[0]);
  if (argc < 2) return usage(name);
  if (strcmp(argv[1], "start") == 0) return start(argv[0], argc - 2, argv + 2);
  if (strcmp(argv[1], "stop") == 0 && argc <= 3) {
    if (argc == 3 && strcmp(argv[2], "--kill") != 0) return usage(name);
    return stop(argv[0], argc == 3);
  }
  if (strcmp(argv[1], "reload") == 0 && argc == 2) return reload_daemon(argv[0]);
  if (strcmp(argv[1], "status") == 0 && argc <= 3) {
    if (argc == 3 && strcmp(argv[2], "--debug") != 0) return usage(name);
    return status(argv[0], argc == 3);
  }
  return usage(name);
}
