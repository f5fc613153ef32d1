/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * The two daemon helpers from Debian that the bench measures beside the
 * library, each used through its documented interface only: libdaemon's
 * PID-file functions and libbsd's pidfile(3). Each one's start is in
 * service.c; here are the PID file of a daemon, the "is it running" query
 * and the stop.
 */
#ifndef QVD_BENCH_PEERS_H
#define QVD_BENCH_PEERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* libdaemon names its PID file through a function: from now on, PATH. */
void libdaemon_use(const char *path);
/* daemon_pid_file_create(): 0 on success. */
int libdaemon_create(void);
/* daemon_pid_file_is_running(): the PID it finds running, or negative. */
int libdaemon_running(void);
/* daemon_pid_file_kill_wait(SIGKILL, 5): 0 once the daemon is gone. */
int libdaemon_stop(void);
/* daemon_pid_file_kill_wait(SIGTERM, 5), for a daemon that ends on SIGTERM. */
int libdaemon_stop_term(void);
/* daemon_pid_file_kill(signal_number): 0 once sent. */
int libdaemon_signal(int signal_number);

/* pidfile_open() and pidfile_write() by the calling process, which keeps
 * the lock until it exits: 0 on success. */
int libbsd_create(const char *path);
/* 1 when pidfile_open() finds the file locked (EEXIST), 0 when it could
 * open it (and closes it again), -1 with errno on any other failure. */
int libbsd_running(const char *path);
/* libbsd has no stop: pidfile_open() tells the PID of the daemon holding
 * the lock, which gets SIGKILL; then pidfile_open() is tried every
 * `interval_us` until the lock is free, and pidfile_remove() removes the
 * file. 0 on success. */
int libbsd_stop(const char *path, unsigned interval_us);
/* The bench's interval for it: the library's own. */
#define LIBBSD_STOP_INTERVAL_US 1000u

#ifdef __cplusplus
}
#endif

#endif
