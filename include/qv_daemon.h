/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/*
 * libqv_daemon: turn a Linux service into a background daemon, or stop the
 * copy of it that is already running.
 *
 * Every operation that can fail returns an int result code: QVD_OK (0) or one
 * of the negative QVD_ERR_* codes below. qvd_translated_error() turns a code
 * into a constant English sentence.
 *
 * One thread: the library takes no lock, so its calls must not overlap, and
 * none may come from a signal handler (qvd_translated_error() excepted). A
 * start forks, and its children call vsyslog(), getpwnam(), getgrnam() and
 * initgroups(), which take locks of glibc's: a process with other threads
 * must not start a daemon, as a lock held by another thread at the fork is
 * never released in the child.
 */
#ifndef QV_DAEMON_H
#define QV_DAEMON_H

#include <limits.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include "qv_daemon_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* None of the functions throws; C++ callers and the definitions see the same
 * declaration. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define QVD_NOEXCEPT noexcept
#else
#define QVD_NOEXCEPT
#endif

/* Flag bits for the flags argument of qvd_daemon(). */
enum qvd_flag {
  QVD_CHECK_RUNNING = 0x002,   /* refuse to start while the PID file names a live process */
  QVD_CREATE_PID_FILE = 0x004, /* write /var/run/NAME/NAME.pid as the last step of the start */
  QVD_NO_DETACH = 0x008,       /* stay in the foreground */
  QVD_KILL = 0x080,            /* stop the running daemon instead of starting; with it every
                                  other bit is ignored but QVD_TERM_FIRST, QVD_HOLD_LOCK,
                                  QVD_SIGNAL, QVD_TERM_ONLY and the number field */
  QVD_NO_CHDIR = 0x100,        /* keep the working directory when detaching */
  QVD_NO_CLOSE = 0x200,        /* keep standard input, output and error when detaching */
  QVD_NO_SYSLOG = 0x400,       /* log nothing until the next qvd_daemon() call */
  QVD_WAIT_READY = 0x800,      /* when detaching, the caller waits for the daemon's result,
                                  60 seconds at most or the number field's */
  QVD_TERM_FIRST = 0x1000,     /* with QVD_KILL: SIGTERM first, SIGKILL only after about
                                  5 seconds or the number field's; ignored without QVD_KILL */
  QVD_READY_LATER = 0x2000,    /* with QVD_WAIT_READY: the start returns in the daemon while
                                  the caller still waits, until the service calls QVD_READY */
  QVD_READY = 0x4000,          /* report that the service is ready: to a waiting caller, to
                                  $NOTIFY_SOCKET and on $READY_FD; every other bit is ignored
                                  but QVD_NO_SYSLOG and the words below */
  QVD_HOLD_LOCK = 0x8000,      /* the daemon holds a lock on its PID file for its whole life;
                                  the check and the stop count the file only while it is held */
  /* Words to the service manager at $NOTIFY_SOCKET, each used with QVD_READY:
     the call then sends only its word (several go in one datagram), never
     READY=1, and ends no waiting caller. Only the daemon's own process speaks. */
  QVD_WATCHDOG = 0x20000,     /* WATCHDOG=1, when $WATCHDOG_USEC asks this process for it */
  QVD_RELOADING = 0x40000,    /* RELOADING=1 and MONOTONIC_USEC=; the next QVD_READY alone
                                 sends READY=1 again */
  QVD_STOPPING = 0x80000,     /* STOPPING=1 */
  QVD_CLEAN_START = 0x100000, /* when detaching: the daemon does not lead its session, has
                                 every signal action at its default and an empty mask, and
                                 keeps none of the descriptors above 2 that the program
                                 inherited through exec but the service manager's (see below);
                                 ignored with QVD_NO_DETACH */
  QVD_SIGNAL = 0x200000,      /* with QVD_KILL: instead of the stop, the signal in the number
                                 field goes to the running daemon, judged as the stop judges
                                 it; no wait, nothing removed. With no number, nothing is sent
                                 and the result is the daemon's PID, 0 when none runs */
  QVD_TERM_ONLY = 0x400000    /* with QVD_KILL: SIGTERM and the wait of QVD_TERM_FIRST, never
                                 SIGKILL; a daemon still there after it is left alone, with
                                 its file, and the call fails */
};

/* The number field, bits 23 to 30 of the flags, as mmap(2) carries a page
 * size in its flags: QVD_NUMBER(n) puts n there, for n from 1 to 254; any
 * other n gives 255, which every call refuses with QVD_ERR_BAD_INPUT. A
 * field of 0 is no number: the call's default. It is the signal (1 to 64)
 * with QVD_KILL | QVD_SIGNAL, the grace in seconds with QVD_KILL and
 * QVD_TERM_FIRST or QVD_TERM_ONLY (default 5), and the bound in seconds of a
 * detaching start with QVD_WAIT_READY (default 60); it is ignored with
 * every other call. */
#define QVD_NUMBER_SHIFT 23
#define QVD_NUMBER_MASK (0xFF << QVD_NUMBER_SHIFT)
#define QVD_NUMBER(n) (((n) >= 1 && (n) <= 254 ? (n) : 255) << QVD_NUMBER_SHIFT)

/*
 * QVD_CLEAN_START and descriptors: the library records, when it is loaded
 * (before main), which descriptors above 2 the program has, and what they
 * are; the clean start closes those that are still the same files. What the
 * program opens itself stays open, whatever its number or flags: a socket
 * bound as root to a port below 1024 before the start, its log, its
 * configuration, syslog(3)'s connection. So a service with a privileged
 * port and a user binds the port as root, then starts with the user, then
 * reports ready once its own set-up is done:
 *
 *   int fd = bind_and_listen(81);  (before the start, as root)
 *   qvd_start(argv[0], "user", "group", &why);
 *   ... (the daemon, as the user: fd still listens) ...
 *   qvd_ready(&why);
 *
 * Open before the start what needs root; install signal handlers after it,
 * since the start puts every action back to its default. Where the record
 * could not be made (/proc not mounted when the program started, or more
 * than 128 descriptors inherited), a clean start fails with QVD_ERR_FORK and
 * says why, before anything is forked. Loaded later by dlopen(3), the
 * library records then: what the program had open by that moment counts as
 * inherited. Descriptors 0 to 2 are the standard ones: the detach points
 * them at /dev/null unless QVD_NO_CLOSE, whatever the program put there.
 */

/* Result codes. The failure codes run without a gap from -999 to -975. */
enum qvd_result {
  QVD_OK = 0,
  QVD_ERR_OTHER = -999,
  QVD_ERR_NO_RESULT = -998,
  QVD_ERR_UNEXPECTED = -997,
  QVD_ERR_FATAL = -996,
  QVD_ERR_NOT_INITIALIZED = -995,
  QVD_ERR_BAD_INPUT = -994,
  QVD_ERR_ALREADY_RUNNING = -993,
  QVD_ERR_PID_FILE_CREATE = -992,
  QVD_ERR_PID_FILE_LOCK = -991,
  QVD_ERR_PID_FILE_UNLOCK = -990,
  QVD_ERR_PID_FILE_CLOSE = -989,
  QVD_ERR_PID_FILE_WRITE = -988,
  QVD_ERR_PID_FILE_NAME = -987,
  QVD_ERR_FORK = -986,
  QVD_ERR_CHILD_RESULT = -985,
  QVD_ERR_KILL = -984,
  QVD_ERR_SET_IDS = -983,
  QVD_ERR_GET_UID = -982,
  QVD_ERR_GET_GID = -981,
  QVD_ERR_SET_GID = -980,
  QVD_ERR_INITGROUPS = -979,
  QVD_ERR_SET_UID = -978,
  QVD_ERR_SET_EUID = -977,
  QVD_ERR_SET_RUID = -976,
  QVD_ERR_USER_GROUP_PAIR = -975
};

/*
 * Start the calling service as a daemon, or with QVD_KILL stop the running one.
 * name: the daemon's name or a path to it; its base name names the PID file.
 * Null or empty keeps the name recorded by an earlier call.
 * umask_value: file-creation mask to apply after detaching, or null.
 * user, group: identity to switch to, both or neither.
 * error_text: receives the sentence of the result when not null: the code's
 * own constant sentence, or, where the call says why it failed, that
 * sentence with its reason ("Failed to kill running daemon: no daemon is
 * running."), which lives until the next call of the library.
 * With QVD_WAIT_READY, a detaching start returns in the calling process only
 * on failure, with the daemon's result, errno and sentence; on success the
 * caller ends with status 0 once the daemon has written its PID file.
 * With QVD_READY_LATER as well, that end waits for a later call with
 * QVD_READY, which the service makes once its own set-up is done. The
 * caller waits 60 seconds at most, or the number field's: then it stops the
 * daemon (SIGTERM, SIGKILL 5 seconds later), removes its PID file and fails
 * with QVD_ERR_CHILD_RESULT and errno ETIMEDOUT.
 * Bits 0x001, 0x010, 0x020, 0x040, 0x10000 and bit 31 are ignored, and so
 * is the number field where no call takes it; QVD_TERM_FIRST,
 * QVD_TERM_ONLY and QVD_SIGNAL are ignored without QVD_KILL,
 * QVD_READY_LATER without QVD_WAIT_READY, and QVD_WATCHDOG, QVD_RELOADING
 * and QVD_STOPPING without QVD_READY.
 */
int qvd_daemon(const char *name, const mode_t *umask_value, const char *user, const char *group,
               int flags, const char **error_text) QVD_NOEXCEPT;

/* Write the process ID into /var/run/NAME/NAME.pid for the recorded name. */
int qvd_create_pid_file(void) QVD_NOEXCEPT;

/* Switch the process to the named user and group; does nothing unless both are given. */
int qvd_set_uid_gid(const char *user, const char *group) QVD_NOEXCEPT;

/* The constant sentence for a result code; never null. Safe from any thread or signal handler. */
const char *qvd_translated_error(int result) QVD_NOEXCEPT;

/* Print PID, PPID, SID, PGID and the controlling terminal to standard error.
 * Returns the result of the fprintf(3) that writes the report. */
int dbg_daemon_status(void) QVD_NOEXCEPT;

/* The start of a service: refuse while another copy runs, write the PID file
 * and hold its lock for life, keep the starting command waiting until the
 * service reports itself ready (qvd_ready()), and start the daemon clean:
 * leading no session, every signal action at its default and the mask empty,
 * none of the descriptors above 2 that the program inherited open but the
 * service manager's; what the program opened itself stays open. */
#define QVD_SERVICE_START                                                                       \
  (QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_HOLD_LOCK | QVD_WAIT_READY | QVD_READY_LATER | \
   QVD_CLEAN_START)

/*
 * One-line calls for the common uses. Each is one call of qvd_daemon(), with
 * its name and error_text, and its result; defined here, they add nothing to
 * what the library exports.
 */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define QVD_NULL nullptr
#elif defined(__cplusplus)
#define QVD_NULL 0
#else
#define QVD_NULL ((void *)0)
#endif

/* Start as a service (QVD_SERVICE_START), with the file-creation mask 022
 * (a detached daemon otherwise has 0777), as user and group when both are
 * given. Returns in the daemon, or in the calling process on failure. */
static inline int qvd_start(const char *name, const char *user, const char *group,
                            const char **error_text) QVD_NOEXCEPT {
  const mode_t mask = 022;
  return qvd_daemon(name, &mask, user, group, QVD_SERVICE_START, error_text);
}

/* Report the service ready, once its own set-up is done (QVD_READY). */
static inline int qvd_ready(const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(QVD_NULL, QVD_NULL, QVD_NULL, QVD_NULL, QVD_READY, error_text);
}

/* The words to the service manager at $NOTIFY_SOCKET, each a report with its
 * word: the watchdog's ping, a reload begun (qvd_ready() again once it is
 * done), the stop begun. Without a manager they do nothing. */
static inline int qvd_watchdog(const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(QVD_NULL, QVD_NULL, QVD_NULL, QVD_NULL, QVD_READY | QVD_WATCHDOG, error_text);
}
static inline int qvd_reloading(const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(QVD_NULL, QVD_NULL, QVD_NULL, QVD_NULL, QVD_READY | QVD_RELOADING, error_text);
}
static inline int qvd_stopping(const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(QVD_NULL, QVD_NULL, QVD_NULL, QVD_NULL, QVD_READY | QVD_STOPPING, error_text);
}

/* Stop the running daemon: SIGTERM, and SIGKILL only when it is still there
 * about 5 seconds later (QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK). */
static inline int qvd_stop(const char *name, const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(name, QVD_NULL, QVD_NULL, QVD_NULL, QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK,
                    error_text);
}

/* qvd_stop() with a grace of seconds (1 to 254) before the SIGKILL. */
static inline int qvd_stop_within(const char *name, int seconds,
                                  const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(name, QVD_NULL, QVD_NULL, QVD_NULL,
                    QVD_KILL | QVD_TERM_FIRST | QVD_HOLD_LOCK | QVD_NUMBER(seconds), error_text);
}

/* SIGTERM and a wait of seconds (1 to 254) for the daemon's end, never
 * SIGKILL (QVD_TERM_ONLY): a daemon still there after it is left alone, with
 * its file, and the call fails with QVD_ERR_KILL, "still running after N s". */
static inline int qvd_term_within(const char *name, int seconds,
                                  const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(name, QVD_NULL, QVD_NULL, QVD_NULL,
                    QVD_KILL | QVD_TERM_ONLY | QVD_HOLD_LOCK | QVD_NUMBER(seconds), error_text);
}

/* One signal (1 to 64) to the running daemon, judged as qvd_stop() judges
 * it, through its pidfd (QVD_SIGNAL): QVD_OK once sent, QVD_ERR_KILL, "not
 * running", when none runs. It waits for nothing and removes nothing. */
static inline int qvd_signal(const char *name, int signal_number,
                             const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(name, QVD_NULL, QVD_NULL, QVD_NULL,
                    QVD_KILL | QVD_SIGNAL | QVD_HOLD_LOCK | QVD_NUMBER(signal_number), error_text);
}

/* The running daemon's PID, 0 while none runs, or a negative code when that
 * cannot be told (QVD_SIGNAL with no number). Logs nothing, sends nothing. */
static inline int qvd_running_pid(const char *name, const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(name, QVD_NULL, QVD_NULL, QVD_NULL, QVD_KILL | QVD_SIGNAL | QVD_HOLD_LOCK,
                    error_text);
}

/* qvd_start() whose caller waits seconds (1 to 254) for the service's
 * report, not 60. */
static inline int qvd_start_within(const char *name, const char *user, const char *group,
                                   int seconds, const char **error_text) QVD_NOEXCEPT {
  const mode_t mask = 022;
  return qvd_daemon(name, &mask, user, group, QVD_SERVICE_START | QVD_NUMBER(seconds), error_text);
}

/* The interval in microseconds at which this process must call
 * qvd_watchdog(), by the rule of that word: $WATCHDOG_USEC when it is a
 * positive decimal number and $WATCHDOG_PID is unset or names this process;
 * else 0, the manager did not ask this process. */
/* NOLINTNEXTLINE(modernize-redundant-void-arg): a definition in C as well */
static inline unsigned long long qvd_watchdog_usec(void) QVD_NOEXCEPT {
  const char *texts[2];
  unsigned long values[2] = {0, 0};
  int i;
  texts[0] = getenv("WATCHDOG_USEC");
  texts[1] = getenv("WATCHDOG_PID");
  if (texts[0] == QVD_NULL) return 0;
  for (i = 0; i < 2 && texts[i] != QVD_NULL; ++i) {
    const char *digit = texts[i];
    if (*digit == '\0') return 0;
    for (; *digit != '\0'; ++digit) {
      const int value = *digit - '0';
      if (value < 0 || value > 9 || values[i] > (ULONG_MAX - value) / 10) return 0;
      values[i] = (values[i] * 10) + value;
    }
  }
  if (texts[1] != QVD_NULL && values[1] != (unsigned long)getpid()) return 0;
  return values[0];
}

/* Whether the daemon runs, by the start's own check, logging nothing:
 * QVD_ERR_ALREADY_RUNNING while it runs, QVD_OK while it does not, another
 * code when that cannot be told (QVD_ERR_UNEXPECTED for an unlocked file
 * naming a process that may be a daemon; error_text says why). Neither
 * detaches nor writes. */
static inline int qvd_status(const char *name, const char **error_text) QVD_NOEXCEPT {
  return qvd_daemon(name, QVD_NULL, QVD_NULL, QVD_NULL,
                    QVD_CHECK_RUNNING | QVD_HOLD_LOCK | QVD_NO_DETACH | QVD_NO_SYSLOG, error_text);
}

#undef QVD_NULL

#ifdef __cplusplus
}
#endif

#endif /* QV_DAEMON_H */
