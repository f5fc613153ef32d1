/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * A C program linked with the static archive by cc alone. It has a global
 * daemon_state and a function log_message of its own, names that the
 * library uses inside: were they global in the archive, the link would fail.
 * It starts a daemon that writes its PID file, stops it by a second call,
 * then starts one that exits normally, whose exit handler must remove the
 * file. The stop sends SIGKILL, so it runs only in the test sandbox.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <qv_daemon.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define NAME "qvd-archive"
#define PID_FILE "/var/run/" NAME "/" NAME ".pid"

int daemon_state = 7;
static int failures;

void log_message(const char *format, const char *detail);
void log_message(const char *format, const char *detail) {
  printf(format, detail);
  putchar('\n');
  fflush(stdout);
}

static void check(int ok, const char *what) {
  if (!ok) {
    log_message("FAIL: %s", what);
    ++failures;
  }
}

/* The PID that the file names, -1 when it is missing or unreadable. */
static long pid_in_file(void) {
  long pid = -1;
  FILE *file = fopen(PID_FILE, "r");
  if (file == NULL) return -1;
  if (fscanf(file, "%ld", &pid) != 1) pid = -1;
  fclose(file);
  return pid;
}

/*
 * Starts a daemon: the child calls qvd_daemon, ends inside daemon(3), and
 * the daemon tells its PID through report, then waits for a byte on hold and
 * returns (or, with hold at -1, waits for its end). Returns the daemon's PID.
 */
static long start_daemon(int report[2], int hold) {
  long pid = -1;
  int status = -1;
  pid_t child = fork();
  if (child == 0) {
    const char *text = NULL;
    char go;
    close(report[0]);
    if (qvd_daemon(NAME, NULL, NULL, NULL, QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE, &text) !=
        QVD_OK) {
      _exit(1);
    }
    pid = (long)getpid();
    if (write(report[1], &pid, sizeof pid) != (ssize_t)sizeof pid) _exit(2);
    if (hold < 0) {
      for (;;) pause();
    }
    /* exit(3), so the library's exit handler runs. */
    exit(read(hold, &go, 1) == 1 ? 0 : 3);
  }
  close(report[1]);
  check(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0,
        "the caller did not end inside daemon(3) with status 0");
  if (read(report[0], &pid, sizeof pid) != (ssize_t)sizeof pid) pid = -1;
  check(pid > 0, "the daemon did not report its PID");
  check(pid_in_file() == pid, "the PID file does not name the daemon");
  return pid;
}

int main(void) {
  int report[2], hold[2];
  long pid;
  char byte;
  const char *text = NULL;
  if (getenv("QVD_SANDBOX") == NULL) {
    log_message("skip: %s", "the stop sends SIGKILL; run only in the test sandbox");
    return 77;
  }
  if (mkdir("/var/run/" NAME, 0755) != 0 && errno != EEXIST) {
    log_message("FAIL: mkdir /var/run/" NAME ": %s", strerror(errno));
    return 1;
  }

  if (pipe(report) != 0) return 1;
  pid = start_daemon(report, -1);
  printf("started: daemon %ld, " PID_FILE " names it\n", pid);
  check(qvd_daemon(NAME, NULL, NULL, NULL, QVD_KILL, &text) == QVD_OK, "the stop failed");
  check(kill((pid_t)pid, 0) == -1 && errno == ESRCH, "the daemon is still there after the stop");
  check(access(PID_FILE, F_OK) == -1 && errno == ENOENT, "the stop left the PID file");
  /* The daemon held the pipe's only writing end left: it is gone. */
  check(read(report[0], &byte, 1) == 0, "the report pipe is still open");
  close(report[0]);
  log_message("stopped by a second call: %s", text);

  if (pipe(report) != 0 || pipe(hold) != 0) return 1;
  pid = start_daemon(report, hold[0]);
  close(hold[0]);
  printf("started: daemon %ld, " PID_FILE " names it\n", pid);
  check(write(hold[1], "x", 1) == 1, "could not tell the daemon to exit");
  /* End of file once the daemon has closed its descriptors, which exit(3)
   * does after the exit handlers. */
  check(read(report[0], &byte, 1) == 0, "the daemon did not exit");
  check(access(PID_FILE, F_OK) == -1 && errno == ENOENT,
        "the PID file is still there after the daemon's normal exit");
  log_message("exited normally: %s", "its exit handler removed " PID_FILE);

  check(daemon_state == 7, "the program's own daemon_state changed");
  if (failures != 0) return 1;
  log_message("ok: %s", "the program's own daemon_state and log_message stayed its own");
  return 0;
}
