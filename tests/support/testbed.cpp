// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
#include "testbed.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testbed {

// Needs all of this: the flag exactly "1", an effective UID of root, and a PID 1 named as the last
// line asks. If /proc/1/comm cannot be read, the name stays empty and the answer is false.
bool in_sandbox() {
  const char *flag = getenv("QVD_SANDBOX");
  if (flag == nullptr || strcmp(flag, "1") != 0 || geteuid() != 0) return false;
  // Belt and braces: PID 1 of our namespace must be the sandbox's own init,
  // never the machine's.
  std::ifstream comm("/proc/1/comm");
  std::string init;
  std::getline(comm, init);
  return init == "bwrap";
}

bool emulated() {
  const char *flag = getenv("QVD_EMULATED");
  return flag != nullptr && strcmp(flag, "1") == 0;
}

// The second flag counts only under emulation: a native run answers true whatever it holds, an
// emulated one only when it is exactly "1".
bool can_exec_target() {
  const char *flag = getenv("QVD_EMULATED_EXEC");
  return !emulated() || (flag != nullptr && strcmp(flag, "1") == 0);
}

// ---- syslog ----------------------------------------------------------------

SyslogCapture::SyslogCapture(const char *path) : path_(path) {
  // A socket file left at this path would make bind fail with EADDRINUSE.
  unlink(path);
  // Datagrams keep message boundaries, so one recv in next() yields one whole log record.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << strerror(errno);
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "bind " << path << ": " << strerror(errno);
  }
  chmod(path, 0666);  // so that a process that dropped root can log too
}

SyslogCapture::~SyslogCapture() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

// Gives nothing when the timeout passes or poll or recv fails. A signal restarts the wait with the
// full timeout.
std::optional<LogRecord> SyslogCapture::next(int timeout_ms) {
  pollfd waiter{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&waiter, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  char buffer[8192];
  ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
  if (size < 0) return std::nullopt;
  return parse_syslog(std::string(buffer, static_cast<size_t>(size)));
}

// Drains what is already queued without waiting: a message sent later turns up in the next call,
// and one returned here is gone from the socket.
std::vector<LogRecord> SyslogCapture::take() {
  std::vector<LogRecord> records;
  while (auto record = next(0)) records.push_back(*record);
  return records;
}

// Consumes the records through take(), so their tags and priorities cannot be asked for
// afterwards.
std::vector<std::string> SyslogCapture::texts() {
  std::vector<std::string> result;
  for (const LogRecord &record : take()) result.push_back(record.text);
  return result;
}

// glibc sends "<PRI>Mmm dd hh:mm:ss TAG: text" (TAG may carry "[pid]").
LogRecord parse_syslog(const std::string &datagram) {
  LogRecord record;
  // Kept before any parsing, so that a datagram that breaks off at one of the early returns can
  // still be shown whole.
  record.raw = datagram;
  size_t close = datagram.find('>');
  if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) return record;
  // For "<30>" the '>' is at index 3, so two characters from index 1 are read: 30.
  record.priority = atoi(datagram.substr(1, close - 1).c_str());
  constexpr size_t kTimestamp = 15;  // "Dec 23 04:13:45"
  // With "<30>Dec 23 04:13:45 demo: hi" this is 3 + 1 + 15 + 1 = 20, the index of the 'd' of
  // "demo".
  size_t tag_start = close + 1 + kTimestamp + 1;
  if (tag_start > datagram.size()) return record;
  // The search starts at the tag, past the colons of the time. The first ": " ends the tag, so
  // "demo[7]: a: b" gives the tag "demo[7]" and the text "a: b".
  size_t colon = datagram.find(": ", tag_start);
  if (colon == std::string::npos) return record;
  record.tag = datagram.substr(tag_start, colon - tag_start);
  record.text = datagram.substr(colon + 2);
  return record;
}

// ---- files -----------------------------------------------------------------

bool path_exists(const std::string &path) {
  struct stat info;
  // lstat does not follow a symbolic link, so a dangling one exists too. Any error, not just a
  // missing file, reads as false.
  return lstat(path.c_str(), &info) == 0;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream bytes;
  // Copies the stream's buffer as it is, without needing the size beforehand, which /proc files
  // report as 0. An empty file gives an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // ASSERT_GE returns from the function on failure, which works only because the function returns
  // void.
  ASSERT_GE(fd, 0) << "open " << path << ": " << strerror(errno);
  EXPECT_TRUE(write_all(fd, bytes.data(), bytes.size()));
  // open applies the umask to the mode and ignores it for a file that already exists. Asked for
  // 0666 under umask 022, it creates 0644; this makes it 0666.
  EXPECT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

static struct stat lstat_of(const std::string &path) {
  // Zeroed, so that after a failed lstat, which is recorded as a test failure, the callers return
  // 0 and not garbage. A symbolic link is described itself, not its target.
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path << ": " << strerror(errno);
  return info;
}

mode_t file_mode(const std::string &path) {
  // Drops the file type and keeps the permission, set-ID and sticky bits: 0100644 becomes 0644.
  return lstat_of(path).st_mode & 07777;
}
uid_t file_uid(const std::string &path) {
  return lstat_of(path).st_uid;
}
gid_t file_gid(const std::string &path) {
  return lstat_of(path).st_gid;
}

// Gives the PID of a process holding a write lock, 0 when there is none or only a read lock is in
// the way, and -1 when the file cannot be opened. F_GETLK never reports the caller's own locks,
// and closing the descriptor drops any such lock the caller has on the file, so this is for asking
// about other processes.
pid_t write_lock_holder(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Start and length stay 0, which means the whole file however long it grows. F_GETLK overwrites
  // the structure with a conflicting lock, or sets the type to F_UNLCK if there is none.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int result = fcntl(fd, F_GETLK, &probe);
  close(fd);
  return result == 0 && probe.l_type == F_WRLCK ? probe.l_pid : 0;
}

void make_dir(const std::string &path, mode_t mode, uid_t uid, gid_t gid) {
  // Starts at index 1 to pass over the leading slash: "/a/b/c" makes "/a" and "/a/b" here and
  // "/a/b/c" below. Errors are ignored, since parents mostly exist already; a real one shows when
  // the last mkdir fails.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    ADD_FAILURE() << "mkdir " << path << ": " << strerror(errno);
    return;
  }
  // Needed although mkdir was given the mode: the umask cut that one, and a directory that was
  // already there kept its old mode.
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
}

// The names include "." and "..", so an empty directory gives two entries, while one that cannot
// be opened gives none.
std::set<std::string> dir_entries(const std::string &path) {
  std::set<std::string> names;
  if (DIR *stream = opendir(path.c_str())) {
    while (dirent *entry = readdir(stream)) names.insert(entry->d_name);
    closedir(stream);
  }
  return names;
}

std::string scratch_dir() {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/qvd.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator. The directory gets mode 0700, and removing it is left to the caller.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  return name.data();
}

// ---- processes -------------------------------------------------------------

static std::string proc_path(pid_t pid, const char *what) {
  // PID 0 stands for the calling process: proc_path(0, "fd/") is "/proc/self/fd/".
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + what;
}

ProcStatus proc_status(pid_t pid) {
  ProcStatus status;
  std::ifstream in(proc_path(pid, "status"));
  EXPECT_TRUE(in) << "no /proc entry for " << pid;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line.substr(line.find(':') + 1));
    std::string key = line.substr(0, line.find(':'));
    if (key == "Uid") {
      // The kernel lists the real, effective, saved and file-system IDs in that order; the Gid
      // line does the same.
      for (uid_t &id : status.uid) fields >> id;
    } else if (key == "Gid") {
      for (gid_t &id : status.gid) fields >> id;
    } else if (key == "Groups") {
      for (gid_t id; fields >> id;) status.groups.push_back(id);
      // Sorted so that a comparison does not depend on the kernel's order.
      std::sort(status.groups.begin(), status.groups.end());
    } else if (key == "Umask") {
      unsigned value;
      fields >> std::oct >> value;
      status.umask = value;
    } else if (key == "SigBlk") {
      // The signal masks are hexadecimal, with signal N at bit N - 1: SIGTERM, 15, is 0x4000.
      fields >> std::hex >> status.sig_blocked;
    } else if (key == "SigIgn") {
      fields >> std::hex >> status.sig_ignored;
    } else if (key == "SigCgt") {
      fields >> std::hex >> status.sig_caught;
    }
  }
  return status;
}

// qemu-user answers an open of /proc/self/stat, or of /proc/PID/stat for its
// own PID, with a made-up text of its own (no session, no terminal); opened
// relative to the process's directory, the kernel's text comes back.
static std::string read_proc_stat(pid_t pid) {
  std::string line;
  int dir = open(proc_path(pid, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed first open carries on as -1, so one check reports both failures; the function then
  // returns an empty string.
  int fd = dir < 0 ? -1 : openat(dir, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) ADD_FAILURE() << "no /proc entry for " << pid;
  char buffer[1024];
  for (ssize_t size; fd >= 0 && (size = read(fd, buffer, sizeof buffer)) > 0;) {
    line.append(buffer, static_cast<size_t>(size));
  }
  if (fd >= 0) close(fd);
  if (dir >= 0) close(dir);
  return line;
}

ProcStat proc_stat(pid_t pid) {
  ProcStat stat;
  std::string line = read_proc_stat(pid);
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  size_t end = line.rfind(')');
  // An empty text, as from a process that is gone, returns the structure with its initial values.
  if (end == std::string::npos) return stat;
  // Skips the parenthesis and the space after it. In "42 (a) b) S 1 42 42 0" the last ')' leads to
  // state S, parent 1, group 42, session 42 and terminal 0.
  std::istringstream fields(line.substr(end + 2));
  fields >> stat.state >> stat.ppid >> stat.pgrp >> stat.session >> stat.tty_nr;
  return stat;
}

static std::string read_link(const std::string &path) {
  char target[4096];
  ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
  if (size < 0) return {};
  // readlink does not terminate the text, so the length it returned is what bounds the string.
  return std::string(target, static_cast<size_t>(size));
}

// A closed descriptor gives an empty string; one without a path gives the kernel's description,
// such as "pipe:[123]".
std::string fd_target(pid_t pid, int fd) {
  return read_link(proc_path(pid, "fd/") + std::to_string(fd));
}

std::string proc_cwd(pid_t pid) {
  return read_link(proc_path(pid, "cwd"));
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    // Reading the directory takes a descriptor of its own, which would otherwise turn up in every
    // list.
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

Pipe::Pipe() {
  int ends[2];
  // Close-on-exec: a forked child shares both ends, but a program it executes does not inherit
  // them.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  read_fd = ends[0];
  write_fd = ends[1];
}

Pipe::~Pipe() {
  close_read();
  close_write();
}

void Pipe::close_read() {
  if (read_fd >= 0) close(read_fd);
  // Makes a second call, or the destructor after an explicit close, do nothing; the number may by
  // then belong to another open file.
  read_fd = -1;
}

void Pipe::close_write() {
  if (write_fd >= 0) close(write_fd);
  write_fd = -1;
}

#ifdef QVD_COVERAGE
extern "C" void __gcov_dump();  // libgcov's, for this program's own objects

// The shared object's counters go through its own entry point, when the
// program uses it.
void flush_coverage() {
  using Flush = void (*)();
  if (auto library = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "qvd_coverage_flush"))) library();
  __gcov_dump();
}
#else
void flush_coverage() {}
#endif

pid_t fork_child(const std::function<int()> &body) {
  // Empties the stdio buffers first; otherwise the child would inherit pending output and print it
  // a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int code = body();
    fflush(nullptr);
    flush_coverage();
    // _exit runs no exit handlers or static destructors, so the child does not go through the
    // parent's clean-up. That is also why output and coverage are flushed by hand above.
    _exit(code);
  }
  EXPECT_GT(pid, 0) << "fork: " << strerror(errno);
  return pid;
}

// Returns the raw wait status, for exit_code_of() or the W* macros to take apart.
int wait_for(pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  EXPECT_EQ(done, pid) << "waitpid: " << strerror(errno);
  return status;
}

// A child that called _exit(3) gives 3. Death by a signal gives -1 and also a test failure, so a
// test that expects the signal must look at the raw status itself.
int exit_code_of(int raw_status) {
  if (WIFEXITED(raw_status)) return WEXITSTATUS(raw_status);
  if (WIFSIGNALED(raw_status)) {
    ADD_FAILURE() << "child killed by signal " << WTERMSIG(raw_status);
  }
  return -1;
}

// Goes on after short writes and signals until everything is written; false means that an unknown
// part may already be out.
bool write_all(int fd, const void *data, size_t size) {
  const char *bytes = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t done = write(fd, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

bool read_all(int fd, void *data, size_t size) {
  char *bytes = static_cast<char *>(data);
  while (size > 0) {
    ssize_t done = read(fd, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    // End of file before size bytes is a failure too, and the buffer may then be partly filled.
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// For runs under a tool that does not know pidfd_open (valgrind 3.19): the
// process's state in /proc, polled each millisecond, until it has ended.
static bool wait_gone_by_proc(pid_t pid, int timeout_ms) {
  for (int waited = 0;; ++waited) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t end = line.rfind(')');
    char state = end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
    // A zombie counts as ended, which agrees with the pidfd way: that descriptor also becomes
    // readable at exit, before the parent reaps.
    if (state == 'Z' || state == 'X') return true;
    // Checked after the state, so a timeout of 0 still looks once.
    if (waited >= timeout_ms) return false;
    usleep(1000);
  }
}

bool wait_gone(pid_t pid, int timeout_ms) {
  // A pidfd polls readable when its process ends, whether or not it is a child of the caller,
  // which waitpid would require.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ENOSYS) return wait_gone_by_proc(pid, timeout_ms);
  // EINVAL (with a PID above 0 and no flags): the PID is still known but no
  // longer names a process, as while its parent reaps it. A loaded ARM
  // kernel shows that window.
  if (fd < 0) return errno == ESRCH || errno == EINVAL;
  pollfd waiter{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&waiter, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  close(fd);
  return ready > 0;
}

// A zombie still has its /proc entry, so this stays true until it is reaped, while wait_gone()
// already reports it as ended.
bool process_exists(pid_t pid) {
  return path_exists("/proc/" + std::to_string(pid));
}

bool wait_asleep(pid_t pid, int timeout_ms) {
  for (int waited = 0;; ++waited) {
    const char state = proc_stat(pid).state;
    // 'S' tells that the process sleeps, not in which call. Other live states, such as 'R', are
    // polled again each millisecond.
    if (state == 'S') return true;
    if (state == 'Z' || state == 'X' || state == '?' || waited >= timeout_ms) return false;
    usleep(1000);
  }
}

// Forks twice, so that the sleeper is orphaned when the middle process exits. Its new parent is
// init or the nearest subreaper, and this process need not reap it unless it is that subreaper.
Sleeper::Sleeper(uid_t real, uid_t effective, uid_t saved) {
  Pipe born;
  // The first ID that is not root's: (0, 1000, 0) gives 1000. With all three 0 the sleeper stays
  // root and changes nothing.
  const uid_t group = real != 0 ? real : effective != 0 ? effective : saved;
  pid_t middle = fork_child([&] {
    pid_t sleeper = fork();
    if (sleeper == 0) {
      // Told only once it runs as those users.
      if (group != 0 && (setgid(group) != 0 || setresuid(real, effective, saved) != 0)) _exit(1);
      write_value(born.write_fd, getpid());
      for (;;) pause();
    }
    return sleeper > 0 ? 0 : 1;
  });
  // Reaps the middle process, whose copy of the pipe's write end is then closed as well.
  wait_for(middle);
  born.close_write();  // a sleeper that failed to drop ends the read
  pid = read_value<pid_t>(born.read_fd);
  // It tells its PID before it reaches pause().
  if (pid > 0) wait_asleep(pid);
}

Sleeper::~Sleeper() {
  // The test for a PID above 0 matters: kill(0) would signal the caller's whole group, and
  // kill(-1) every process it may signal.
  if (pid > 0 && process_exists(pid)) kill(pid, SIGKILL);
  wait_gone(pid);
}

bool hide_proc() {
  // The new mount namespace and the recursive switch to private keep the mount from spreading to
  // the rest of the system. An empty tmpfs then covers /proc for this process and its later
  // children, and the last test confirms it. Nothing undoes this, so it belongs in a child made
  // for it; it needs the right to mount.
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, "mode=0555") == 0 &&
         access("/proc/self/status", F_OK) != 0;
}

// Returns null on success, else the name of the step that failed. As in hide_proc(), the change
// lasts for the life of the calling process.
const char *replace_dev_null() {
  if (unshare(CLONE_NEWNS) != 0) return "unshare";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private";
  // Only the mount is private: the file itself lies in the ordinary scratch directory and remains
  // there.
  const std::string impostor = scratch_dir() + "/null";
  const int fd = open(impostor.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return "create the impostor";
  close(fd);
  // From here on, opening /dev/null in this namespace gives a regular file, not the character
  // device.
  if (mount(impostor.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) return "bind mount";
  return nullptr;
}

void become_subreaper() {
  // Orphaned descendants now become this process's children, and it has to reap them. The setting
  // is not inherited by children made with fork.
  EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno);
}

// As the library's own wait does: read the setting, set it and read it back
// as set; then the setting as it was.
bool can_be_subreaper() {
  // Probed once per process, then remembered; a child forked afterwards inherits the answer.
  static const bool can = [] {
    int before = -1, after = -1;
    if (prctl(PR_GET_CHILD_SUBREAPER, &before, 0, 0, 0) != 0) return false;
    const bool works = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 &&
                       prctl(PR_GET_CHILD_SUBREAPER, &after, 0, 0, 0) == 0 && after == 1;
    (void)prctl(PR_SET_CHILD_SUBREAPER, before, 0, 0, 0);
    return works;
  }();
  return can;
}

Pty::Pty() {
  // O_NOCTTY here and for the slave keeps the terminal from becoming the test process's own
  // controlling terminal.
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "pseudo-terminal: " << strerror(errno);
    return;
  }
  // The slave can be opened only after grantpt and unlockpt have succeeded.
  slave_path = ptsname(master);
  slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

Pty::~Pty() {
  release_slave();
  if (master >= 0) close(master);
}

// The master sees the hang-up only when every slave descriptor is closed, so a parent must give up
// its own before it waits for that of its children.
void Pty::release_slave() {
  if (slave >= 0) close(slave);
  slave = -1;
}

void take_controlling_terminal(const std::string &slave_path) {
  // setsid fails for a process group leader, so this is to be called in a freshly forked child.
  setsid();
  int fd = open(slave_path.c_str(), O_RDWR);  // a session leader's first tty becomes its own
  if (fd < 0) _exit(121);
  ioctl(fd, TIOCSCTTY, 0);
  for (int target = 0; target < 3; ++target) dup2(fd, target);
  // The new descriptor may itself be 0, 1 or 2 if one of those was closed, and must then stay
  // open.
  if (fd > 2) close(fd);
  // Drop every other descriptor of the terminal, so that its hang-up shows
  // when this process and its descendants are done with it.
  for (int other = 3; other < 1024; ++other) {
    // The rfind from position 0 tests for the prefix alone. A closed number has an empty target
    // and is passed over.
    if (other != fd && fd_target(0, other).rfind("/dev/pts/", 0) == 0) close(other);
  }
}

std::string read_pty(int master, int timeout_ms) {
  std::string output;
  pollfd waiter{master, POLLIN, 0};
  // Each round takes 50 from the budget, whether it waited or read at once: a timeout of 200
  // allows four rounds, so at most four reads.
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (poll(&waiter, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t size = read(master, buffer, sizeof buffer);
    if (size <= 0) {
      if (size < 0 && errno == EINTR) continue;
      break;  // EIO: the last slave descriptor is closed
    }
    output.append(buffer, static_cast<size_t>(size));
  }
  return output;
}

// The kernel gives the next process of this PID namespace the first free PID after the number
// written: after 499 it is 500 if that is free. Another fork in the namespace may take it first.
// Writing here needs privilege.
bool next_pid_after(pid_t last) {
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string number = std::to_string(last);
  const bool written =
      write(fd, number.data(), number.size()) == static_cast<ssize_t>(number.size());
  close(fd);
  return written;
}

// Makes one system call fail with the given errno for the calling process. The filter cannot be
// taken off and passes on to children and across exec, so it should be installed in a child.
bool refuse_syscall(long number, int error) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
  constexpr unsigned kArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
  constexpr unsigned kArch = AUDIT_ARCH_I386;
#else
  (void)number;
  (void)error;
  errno = ENOSYS;
  return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__) || defined(__arm__) || defined(__i386__)
  // Jump offsets count the instructions to skip. A matching architecture skips the first ALLOW;
  // any other is let through, as its call numbers mean other calls. Then a matching number falls
  // through to the ERRNO result, and a different one skips it to the final ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs the kernel accepts a filter only from a process with CAP_SYS_ADMIN.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#endif
}

// ---- the service manager ---------------------------------------------------

NotifyListener::NotifyListener(const std::string &where) : where_(where) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, where.data(), std::min(where.size(), sizeof address.sun_path));
  // The length decides what the name is. "@demo" is abstract: 2 + 5 bytes, no terminator, since
  // every byte counts there. "/run/n" is a path: 2 + 6, plus 1 for its terminator.
  socklen_t length = offsetof(sockaddr_un, sun_path) + where.size();
  if (where[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    (void)unlink(where.c_str());
    ++length;
  }
  const int on = 1;
  // Asks the kernel to attach the sender's PID, UID and GID to each message. Set before bind, so
  // that no message can arrive without them.
  EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0) << strerror(errno);
  EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr *>(&address), length), 0)
      << where << ": " << strerror(errno);
  if (where[0] == '/') chmod(where.c_str(), 0666);
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) close(fd_);
}

// Without unlinking, the path stays with nobody behind it and senders get ECONNREFUSED; with it
// they get ENOENT. The destructor never removes the path.
void NotifyListener::close_socket(bool unlink_path) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (unlink_path && where_[0] == '/') (void)unlink(where_.c_str());
}

std::optional<NotifyListener::Message> NotifyListener::next(int timeout_ms) {
  pollfd waiter{fd_, POLLIN, 0};
  // Unlike SyslogCapture::next(), a signal ends this wait with no message. After close_socket()
  // the descriptor is -1, which poll ignores, so the call just times out.
  if (poll(&waiter, 1, timeout_ms) != 1) return std::nullopt;
  char text[256];
  // CMSG_FIRSTHDR reads the buffer as cmsghdr structures, so it must be aligned like one.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec part{text, sizeof text};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t size = recvmsg(fd_, &message, MSG_DONTWAIT);
  if (size < 0) return std::nullopt;
  Message got;
  got.text.assign(text, static_cast<size_t>(size));
  for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
      // Copied bytewise, since CMSG_DATA need not be aligned for a ucred.
      memcpy(&got.credentials, CMSG_DATA(header), sizeof got.credentials);
      got.has_credentials = true;
    }
  }
  return got;
}

}  // namespace testbed
