/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * qvd-exampled: a small service that becomes a daemon through libqv_daemon.
 *
 *   qvd-exampled start [--user U --group G] [--foreground]
 *   qvd-exampled stop [--kill]
 *   qvd-exampled status [--debug]
 *
 * Its PID file is /var/run/qvd-exampled/qvd-exampled.pid; that directory
 * must exist and be writable by the user it runs as. stop sends SIGTERM, so
 * that the daemon ends through its own exit and removes its file, and
 * SIGKILL only when it is still there about 5 seconds later; stop --kill
 * sends SIGKILL at once.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <qv_daemon.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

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
          "usage: %s start [--user USER --group GROUP] [--foreground]\n"
          "       %s stop [--kill]\n"
          "       %s status [--debug]\n",
          name, name, name);
  return 2;
}

/* Runs until SIGTERM, then returns so that exit(3) removes the PID file. */
static int serve(const char *name) {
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
  syslog(LOG_INFO, "%s is running", name);
  while (!stop_requested) sigsuspend(&waiting);
  syslog(LOG_INFO, "%s stops on SIGTERM", name);
  return 0;
}

static int start(const char *argv0, int argc, char **argv) {
  const char *user = NULL, *group = NULL;
  const char *text = NULL;
  /* QVD_WAIT_READY: this command ends only once the daemon has written its
   * PID file, and a start that fails in the daemon fails here, on the
   * terminal, with the daemon's reason. */
  int flags = QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_WAIT_READY;
  const mode_t mask = 022;
  int i, result;
  for (i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
      user = argv[++i];
    } else if (strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
      group = argv[++i];
    } else if (strcmp(argv[i], "--foreground") == 0) {
      flags |= QVD_NO_DETACH;
    } else {
      return usage(base_name(argv0));
    }
  }
  /* Opened first so that the library's own messages carry this identity. */
  openlog(base_name(argv0), LOG_PID, LOG_DAEMON);
  result = qvd_daemon(argv0, &mask, user, group, flags, &text);
  if (result != QVD_OK) {
    /* Printed by this process: the daemon's failures come back to it. */
    fprintf(stderr, "%s: cannot start: %s\n", base_name(argv0), text);
    return 1;
  }
  return serve(base_name(argv0));
}

static int stop(const char *argv0, int at_once) {
  const char *text = NULL;
  int result =
      qvd_daemon(argv0, NULL, NULL, NULL, at_once ? QVD_KILL : QVD_KILL | QVD_TERM_FIRST, &text);
  if (result != QVD_OK) {
    fprintf(stderr, "%s: cannot stop: %s\n", base_name(argv0), text);
    return 1;
  }
  printf("%s stopped\n", base_name(argv0));
  return 0;
}

/* Running means what the library's check means: the PID file names a
 * process that exists and that we may signal (PID 1 is taken as is). */
static int status(const char *argv0, int debug) {
  const char *name = base_name(argv0);
  char path[1024];
  FILE *file;
  int pid = -1, running;
  snprintf(path, sizeof path, "/var/run/%s/%s.pid", name, name);
  file = fopen(path, "r");
  if (file != NULL) {
    if (fscanf(file, "%d", &pid) != 1 || pid <= 0) pid = -1;
    fclose(file);
  }
  running = pid == 1 || (pid > 1 && kill(pid, 0) == 0);
  if (running) {
    printf("%s is running as PID %d\n", name, pid);
  } else {
    printf("%s is not running\n", name);
  }
  if (debug) dbg_daemon_status();
  return running ? 0 : 3;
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
