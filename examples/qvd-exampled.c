/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * qvd-exampled: a small service that becomes a daemon through libqv_daemon.
 *
 *   qvd-exampled start [--user U --group G] [--foreground] [--listen PORT]
 *   qvd-exampled stop [--kill]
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
 * cannot be had, start fails at once with the daemon's message. Without
 * --listen it serves nothing and is ready once started. --foreground
 * stays in the foreground and, with $NOTIFY_SOCKET set (systemd's
 * Type=notify, start-stop-daemon --notify-await), sends READY=1 there.
 *
 * stop sends SIGTERM, so that the daemon ends through its own exit and
 * removes its file, and SIGKILL only when it is still there about 5
 * seconds later; stop --kill sends SIGKILL at once.
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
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
#include <unistd.h>

static volatile sig_atomic_t stop_requested;

static void request_stop(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

static int usage(const char *name) {
  fprintf(stderr,
          "usage: %s start [--user USER --group GROUP] [--foreground] [--listen PORT]\n"
          "       %s stop [--kill]\n"
          "       %s status [--debug]\n",
          name, name, name);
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

/* Handles SIGTERM from here on; returns the mask to wait with, the one in
 * which SIGTERM is let through. It stays blocked otherwise, so that a stop
 * that comes before the wait is not lost. */
static sigset_t catch_term(void) {
  struct sigaction action;
  sigset_t blocked, waiting;
  memset(&action, 0, sizeof action);
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, NULL);
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  sigdelset(&waiting, SIGTERM);
  return waiting;
}

/* Accepts and closes connections until SIGTERM, then returns so that
 * exit(3) removes the PID file. Without a socket it only waits. */
static int serve(const char *name, int fd, const sigset_t *waiting) {
  syslog(LOG_INFO, "%s is running", name);
  while (!stop_requested) {
    fd_set readable;
    FD_ZERO(&readable);
    if (fd >= 0) FD_SET(fd, &readable);
    if (pselect(fd + 1, &readable, NULL, NULL, NULL, waiting) > 0 && FD_ISSET(fd, &readable)) {
      const int client = accept(fd, NULL, NULL);
      if (client >= 0) close(client);
    }
  }
  syslog(LOG_INFO, "%s stops on SIGTERM", name);
  if (fd >= 0) close(fd);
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
  int i, result, port = 0, fd = -1;
  sigset_t waiting;
  for (i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
      user = argv[++i];
    } else if (strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
      group = argv[++i];
    } else if (strcmp(argv[i], "--foreground") == 0) {
      flags |= QVD_NO_DETACH;
    } else if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc &&
               (port = parse_port(argv[i + 1])) > 0) {
      ++i;
    } else {
      return usage(name);
    }
  }
  /* Opened first so that the library's own messages carry this identity. */
  openlog(name, LOG_PID, LOG_DAEMON);
  result = qvd_daemon(argv0, &mask, user, group, flags, &text);
  if (result != QVD_OK) {
    /* Printed by this process: the daemon's failures come back to it. */
    fprintf(stderr, "%s: cannot start: %s\n", name, text);
    return 1;
  }
  /* In the daemon from here on, with the caller still waiting. */
  waiting = catch_term();
  if (port > 0 && (fd = listen_on(name, port)) < 0) return 1;
  if (qvd_daemon(NULL, NULL, NULL, NULL, QVD_READY, &text) != QVD_OK) {
    fprintf(stderr, "%s: cannot report readiness: %s\n", name, text);
    return 1;
  }
  return serve(name, fd, &waiting);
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

/* Running means what the library's check means, the lock included: the
 * same call as the start's check, in the foreground, writing nothing. */
static int status(const char *argv0, int debug) {
  const char *name = base_name(argv0);
  const char *text = NULL;
  char path[1024];
  FILE *file;
  int pid = -1, code;
  const int result =
      qvd_daemon(argv0, NULL, NULL, NULL,
                 QVD_CHECK_RUNNING | QVD_HOLD_LOCK | QVD_NO_DETACH | QVD_NO_SYSLOG, &text);
  if (result == QVD_ERR_ALREADY_RUNNING) {
    snprintf(path, sizeof path, "/var/run/%s/%s.pid", name, name);
    file = fopen(path, "r");
    if (file != NULL) {
      if (fscanf(file, "%d", &pid) != 1) pid = -1;
      fclose(file);
    }
    printf("%s is running as PID %d\n", name, pid);
    code = 0;
  } else if (result == QVD_OK) {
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
  if (strcmp(argv[1], "status") == 0 && argc <= 3) {
    if (argc == 3 && strcmp(argv[2], "--debug") != 0) return usage(name);
    return status(argv[0], argc == 3);
  }
  return usage(name);
}
