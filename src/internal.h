// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Shared state and the rules every operation of the library follows.
#ifndef QVD_SRC_INTERNAL_H
#define QVD_SRC_INTERNAL_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "qv_daemon.h"

#define QVD_EXPORT extern "C" __attribute__((visibility("default")))

// Process-wide record. Zero at load: no constructor may run.
struct DaemonState {
  bool no_syslog;
  char *name;  // heap copy of the base name, never empty
  char pid_file_path[1024];
  // With QVD_READY_LATER, the sending end of the channel to the waiting
  // caller, kept for the service's report; only ready_owner may use it (0:
  // no caller waits), so that a child forked by the daemon never reports.
  pid_t ready_owner;
  int ready_fd;
  bool ready_keeps_stdio;  // QVD_NO_CLOSE: the report leaves 1 and 2 alone
  bool ready_logs_start;   // the start's success is logged after the report's word
  // Why this call failed, beyond its code's sentence (note_reason); empty
  // when the call gave no reason. Cleared at the start of every call.
  char reason[192];
  // The caller's error_text when a reason was given: the code's sentence and
  // the reason. Lives until the next call of the library.
  char sentence[256];
  // The service manager's side. Only speaker, the process that made the
  // start (or, without one, the first to report), speaks to the manager, so
  // that the daemon's children never speak for it.
  pid_t speaker;
  bool reported;         // the start's first READY=1 is done
  bool reloading;        // since QVD_RELOADING: the next report sends READY=1 again
  bool manager_reached;  // a datagram has reached $NOTIFY_SOCKET
  bool manager_failing;  // the last send failed, and its failure is logged
  // The supervisor's descriptor that READY_FD named at the start, checked
  // then (-1: none usable), so that a descriptor opened later at that
  // number never gets the line; unchecked, the report checks it itself.
  int readiness_fd;
  bool readiness_checked;
};

// NOLINTNEXTLINE(bugprone-dynamic-static-initializers): a plain struct, zero-initialized at load
extern DaemonState daemon_state;

// Puts errno back on scope exit: to the failure's errno when one was kept and
// is non-zero, else to the value errno had at construction.
class ErrnoKeeper {
 public:
  ErrnoKeeper() noexcept : entry_(errno) {}
  ~ErrnoKeeper() { errno = outcome(); }
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

  void fail(int error) noexcept { kept_ = error; }
  [[nodiscard]] int entry() const noexcept { return entry_; }
  [[nodiscard]] int kept() const noexcept { return kept_; }
  // The errno that the operation leaves: the kept failure's when non-zero,
  // else the entry value.
  [[nodiscard]] int outcome() const noexcept { return kept_ != 0 ? kept_ : entry_; }

 private:
  int entry_;
  int kept_ = 0;
};

// Repeats an interrupted call: open(2), flock(2), read(2), pread(2),
// write(2), sendto(2), waitpid(2) and waitid(2). close and fclose are never
// retried, since Linux releases the descriptor regardless. A failed call
// comes back as -1, and callers test for exactly that: GCC's analyzer
// follows that test out of the template, not a test for < 0.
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

// Records why the current call fails, for the caller's sentence: "the
// code's sentence: reason." Logs nothing; the last reason noted stands.
void note_reason(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// A refusal's reason, logged and noted alike.
void log_reason(int priority, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// The sentence for the caller: the code's own, or with the reason noted.
const char *sentence_of(int result) noexcept;

// Detach.
void noop_signal_handler(int signal_number);

// The start's result as the daemon sends it to a caller that waits for it:
// one small record, sent in one call over a stream socket.
struct StartWord {
  int result;
  int error;
  char reason[sizeof DaemonState::reason];  // as noted in the daemon, or empty
};

class ProcessHandle;

// The channel between a caller that waits for the daemon's word and the
// daemon. fork_and_detach() gives 0 in the daemon, which then holds the
// sending end; -1 with errno in the process that failed (the caller when
// nothing was forked, else a process that holds the sending end and must
// report); 1 in the caller once the word (or its absence) is known. The
// process that holds the sending end first sends its PID, then the word:
// the caller, a child subreaper for the wait, reaps exactly that process
// when it ends without a word, and learns how it ended.
class ReadyChannel {
 public:
  ReadyChannel() = default;
  ReadyChannel(const ReadyChannel &) = delete;
  ReadyChannel &operator=(const ReadyChannel &) = delete;
  ~ReadyChannel();

  // With later, the daemon keeps the caller's standard output and error
  // (daemon(3) closes nothing); standard input goes to /dev/null unless
  // no_close. With clean, the caller's child starts the session and forks
  // the daemon, which so does not lead it; -2 for a failure already logged.
  int fork_and_detach(int no_chdir, int no_close, bool later, bool clean = false) noexcept;
  // Whether this process holds the sending end: someone waits for its word.
  [[nodiscard]] bool awaited() const noexcept { return fd_ >= 0; }
  // The sending end, or -1.
  [[nodiscard]] int end() const noexcept { return fd_; }
  // Sends the word once and closes the end. A caller that is gone costs
  // nothing: no SIGPIPE, and the result stands.
  void send(int result, int error) noexcept;
  // Leaves the sending end to the service's report (QVD_READY).
  void hand_over(bool keeps_stdio) noexcept;
  [[nodiscard]] bool handed_over() const noexcept { return handed_over_; }
  // In the caller: whether a whole word came, and the word.
  [[nodiscard]] bool heard() const noexcept { return heard_; }
  [[nodiscard]] const StartWord &word() const noexcept { return word_; }
  [[nodiscard]] int read_error() const noexcept { return read_error_; }
  // In the caller, for a daemon that ended without its word: whether its
  // end was seen, and its wait status.
  [[nodiscard]] bool end_known() const noexcept { return end_known_; }
  [[nodiscard]] int end_status() const noexcept { return end_status_; }
  // The caller waits ms milliseconds at most for the word; then it stops
  // the daemon, and timed_out() tells it.
  void bound(int ms) noexcept { bound_ms_ = ms; }
  [[nodiscard]] bool timed_out() const noexcept { return timed_out_; }
  // The process that held the sending end, 0 when it is not known.
  [[nodiscard]] pid_t sender() const noexcept { return sender_; }

 private:
  void wait_for_word(pid_t intermediate, int fd, bool reaps) noexcept;
  void stop_sender(const ProcessHandle *daemon, bool reaps) const noexcept;
  void reap_sender(pid_t intermediate) noexcept;
  void reap_unnamed_sender(pid_t intermediate) noexcept;
  void send_own_pid() const noexcept;

  int fd_ = -1;
  bool heard_ = false;
  int read_error_ = 0;
  StartWord word_{};
  pid_t sender_ = 0;
  bool handed_over_ = false;
  bool end_known_ = false;
  int end_status_ = 0;
  int bound_ms_ = 60000;
  bool timed_out_ = false;
};

// The word sent to a waiting caller on the sending end fd, and the end
// closed: the daemon's report. False with errno when it could not be sent.
bool send_start_word(int fd, const StartWord &word) noexcept;

// Points the descriptors first..last at /dev/null; false with errno.
bool point_at_dev_null(int first, int last) noexcept;
// The descriptor moved to floor or above, close-on-exec, the original
// closed; -1 with errno, the original closed all the same. The close would
// drop a record lock on the file: a descriptor moves before it is locked.
int move_above(int fd, int floor) noexcept;

// With ready, daemon(3) runs in a child of the caller, which waits for the
// daemon's word through ready: 1 is then returned in the caller. With clean
// (QVD_CLEAN_START) the daemon is a child of the session leader, with every
// signal action at its default, an empty mask, and none of the descriptors
// above 2 that the program inherited through exec but the service
// manager's; what the program opened itself stays open.
int detach_from_terminal(int no_chdir, int no_close, ReadyChannel *ready = nullptr,
                         bool later = false, bool clean = false) noexcept;

// The clean start. Whether the descriptors that the program inherited were
// recorded when the library was loaded; false with errno, logged and noted
// as the call's reason, when they could not be.
bool inherited_descriptors_known() noexcept;
// In the session leader that daemon(3) made: forks the daemon, which alone
// returns true, so that it can never get a controlling terminal.
bool leave_session() noexcept;
// In the daemon: every signal action at its default, an empty mask, and the
// inherited descriptors closed but the manager's (3 to after_manager - 1)
// and ready's end. False with errno, logged.
bool clean_daemon(int after_manager, const ReadyChannel *ready) noexcept;

// Notify. The service's report (QVD_READY alone): to the waiting caller,
// then to the service manager at $NOTIFY_SOCKET. With QVD_WATCHDOG,
// QVD_RELOADING or QVD_STOPPING, only those words, to the manager.
int report_ready(int flags) noexcept;
// In the daemon after a detach: WATCHDOG_PID and LISTEN_PID that named the
// starter name this process, and LISTEN_PIDFDID, which named the starter
// too, goes with a rewritten LISTEN_PID.
void mend_environment(pid_t starter) noexcept;
// The lowest descriptor that the library's own may take while the service
// manager's passed ones (3 to 3 + LISTEN_FDS - 1, for this process) are to
// reach the daemon: 3 when none are passed.
int first_descriptor_after_manager() noexcept;
// At the start: the descriptor READY_FD names, recorded when it is usable.
void check_readiness_descriptor() noexcept;
// The recorded READY_FD descriptor, which a clean start keeps; -1 for none.
int kept_readiness_descriptor() noexcept;
// A failed start: the recorded descriptor closed with nothing written.
void close_readiness_descriptor() noexcept;
// Makes this process the one that speaks to the service manager, with its
// first report still to come: the end of a good start.
void become_speaker() noexcept;

// What the file's lock says of the process the file names.
enum class Verdict {
  kNoDaemon,   // no file, no number, or the caller's own: nothing runs, the file stays
  kRunning,    // the named process holds the lock, or, unlocked, runs another build
               // of the caller's program and started before the file's last change
  kStale,      // nothing of the named process holds the file: it may go
  kUndecided,  // unlocked, naming a live process whose program cannot be told
  kUntimed,    // unlocked, naming a live process of another build of the caller's
               // program that the clock cannot tell from one started after the
               // file's last change
  kNoHandle,   // the named process could not be opened (handle_error)
};

// PID file.
void build_pid_file_path() noexcept;
// A start by root makes the PID file's missing directory, for the user and
// group it switches to (both null: root's own).
void make_pid_file_directory(const char *user, const char *group) noexcept;
// Waits about a second at most for a lock that someone else holds.
void flock_retry(int fd, int operation) noexcept;
// qvd_create_pid_file, and with check_running the start's check made again
// under the writer's lock: QVD_ERR_ALREADY_RUNNING, with running set to the
// process the file names, leaves the file and its removal to that process.
// With hold_lock, the daemon's file is new, locked before it appears, and
// the check judges by the lock, and verdict receives its judgement.
int create_pid_file(bool check_running, int &running, bool hold_lock = false,
                    Verdict *verdict = nullptr) noexcept;
// Removes the file this process created, while it names this process: the
// exit handler, also run by a daemon whose start failed, as it ends without
// exit handlers.
void remove_created_pid_file();
// Removes the file of the name recorded now while it names stopped; with
// may_be_gone, a file that is not there is no failure.
void remove_pid_file(pid_t stopped, bool may_be_gone = false);
// The running process the file names, or -1; owner receives the owner of
// the file it was read from.
int read_running_pid(uid_t *owner = nullptr) noexcept;

// Shared by the writer, the removal and the readers.
// The file at path as a stream, or null with the errno of the open or
// fdopen that failed; in the holder, its held file through the held
// descriptor.
FILE *open_stream(const char *path, int flags, const char *mode) noexcept;
// Unlocks and closes a stream of the file; a failed close is logged and its
// errno kept.
void unlock_and_close(FILE *stream, ErrnoKeeper &keep_errno) noexcept;
// The number at the start of the file as a candidate PID, or -1; a read
// error's errno is kept.
int read_candidate(FILE *stream, ErrnoKeeper &keep_errno) noexcept;
// The PID file for a reader without stdio: the locked stop's read and every
// removal run in processes that have forked (a supervisor, a stopping
// service, a daemon at its exit), where the first writes to a stream's
// blocks of the heap are copy-on-write faults that cost more than the read.
struct RawFile {
  int fd = -1;
  bool held = false;  // the holder's own file: never closed
};
// The file opened and locked as the stream reader opens it; fd -1 with the
// open's errno. In the holder, the held file is its descriptor.
RawFile open_locked_raw(const char *path) noexcept;
// Unlocks and closes what open_locked_raw gave, as unlock_and_close does.
void unlock_and_release(const RawFile &file, ErrnoKeeper &keep_errno) noexcept;
// The number at the start of the file, as read_candidate reads it.
int read_candidate_raw(const RawFile &file, ErrnoKeeper &keep_errno) noexcept;

// With QVD_HOLD_LOCK: the daemon holds a write record lock on its PID file
// for life, and the file counts as running only while the process it names
// holds it.
//
// Takes the lifetime lock on the open file; false with errno.
bool take_record_lock(int fd) noexcept;
// The process holding a write lock on the open file, 0 when none does, -1
// when it cannot be told.
pid_t write_lock_holder(int fd) noexcept;
// In the holder, the file that the writer's descriptor has just locked is
// held for life through that descriptor; false with errno when it cannot be
// (the lock then goes with the descriptor's close).
[[nodiscard]] bool hold(int fd) noexcept;
// A stream borrowed over the held file, which reads the held descriptor's
// bytes without a stream on the descriptor itself, when path, or the open
// fd, is the held file (fd then stays open for life); else null. The holder
// never closes a descriptor of its file: that would drop the lock.
FILE *held_stream_at(const char *path) noexcept;
FILE *held_stream_for(int fd) noexcept;
// The same for a reader without a stream: the held descriptor when path is
// the held file, else one opened with flags, -1 with errno when it cannot
// be; held tells the holder's own, which is never closed (one opened that
// turns out to be the held file after all stays open for life as well).
int held_or_opened(const char *path, int flags, bool &held) noexcept;
// Whether stream is the borrowed one; give_back_held frees it and leaves the
// held descriptor open. descriptor_of is the descriptor that a stream's file
// is written, locked and looked at through: the held one for the borrowed
// stream, which has none of its own.
bool is_borrowed(const FILE *stream) noexcept;
int descriptor_of(FILE *stream) noexcept;
void give_back_held(FILE *stream) noexcept;
//
// A process by its pidfd, so that a number reused meanwhile is never
// signalled. Closed with the object.
// Waits at most ms milliseconds for fd to be readable or closed at its
// other end: 1 once it is, 0 when the time ran out, -1 with poll(2)'s errno.
// Signals neither shorten nor lengthen the wait.
int wait_readable(int fd, int ms) noexcept;

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(const ProcessHandle &) = delete;
  ProcessHandle &operator=(const ProcessHandle &) = delete;
  ~ProcessHandle();

  // false with errno: ESRCH when gone, ENOSYS where the kernel has no pidfd.
  // With a floor, the pidfd takes no descriptor below it.
  bool open(pid_t pid, int floor = 0) noexcept;
  // kill(2)'s result and errno, through the pidfd; signal 0 probes.
  [[nodiscard]] int send(int signal_number) const noexcept;
  // Waits at most ms milliseconds for the process to end: 1 once it has
  // (its parent may not have reaped it yet), 0 when the time ran out, -1
  // with poll(2)'s errno. Signals neither shorten nor lengthen the wait.
  [[nodiscard]] int wait_for_end(int ms) const noexcept;

 private:
  int fd_ = -1;
};

struct LockedReading {
  int named = -1;  // the number in the file
  Verdict verdict = Verdict::kNoDaemon;
  int handle_error = 0;
  int open_error = 0;  // why the file could not be opened, 0 when it was
};

// The candidate read from a file when it names a running process, else -1
// with the probe's errno kept: the judgement without the lock.
int probe_candidate(int candidate, ErrnoKeeper &keep_errno) noexcept;
// Whether pid runs the caller's own program, as /proc shows it; false when
// it cannot be told.
bool runs_own_program(pid_t pid) noexcept;
// The candidate read from the open file fd, judged by the file's lock; with
// handle, the process is opened first and judged through it.
Verdict judge_candidate(int fd, int candidate, ProcessHandle *handle,
                        ErrnoKeeper &keep_errno) noexcept;

// The file of the name recorded now, judged by its lock; with handle, the
// named process is opened first and judged through it. errno is the
// probe's when nothing runs.
void read_locked_pid(LockedReading &reading, uid_t *owner, ProcessHandle *handle) noexcept;
// Removes a stale file while it names pid and its process holds no lock on it.
void remove_stale_pid_file(pid_t pid) noexcept;

#endif  // QVD_SRC_INTERNAL_H
