// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// clean_starter INBOX FLAGS STEP...: a service that the clean start's tests
// exec, so that what it has at its start is inherited through exec, and
// what its steps open is its own. The steps before "start" run in the
// program before its qvd_daemon() call with FLAGS (decimal), those after it
// in the daemon. Each descriptor a step opens has a name, which the report
// gives with its number:
//   listen:PORT     "listen", a TCP socket on 127.0.0.1:PORT, listening
//   append:PATH     "log", PATH opened for appending
//   cloexec:PATH    "config", PATH opened close-on-exec
//   at:N:PATH       "at", PATH opened at N after N is closed
//   close:N         N closed
//   openlog         syslog's connection, opened now (LOG_NDELAY)
//   user:USER:GROUP the start's user and group
//   signals         every signal that can be ignored is, and all are blocked
//   atexit:PATH     an exit handler that appends "atexit PID" to PATH
//   print:TEXT      TEXT and a line feed into stdout's buffer, not flushed
//   start           the qvd_daemon() call; the caller that it returns in
//                   reports and exits 0
//   db:PATH         "db", PATH created and truncated
//   log:TEXT        TEXT and a line feed written through "log"
//   syslog:TEXT     TEXT logged through syslog(3)
//   report          the report ("starter" before the start, "daemon"
//                   after it): result, errno, sentence, PID, uid, session,
//                   ignored, caught and blocked signals, and each open
//                   descriptor with its target and the name of the step
//                   that opened it, one line each, in one datagram to INBOX
//   ready           qvd_ready()
//   serve           answers each client of "listen" with "served by uid U"
//   exit            exit(0)
// After the last step the program waits for a signal. It reports over a
// socket it connects to INBOX at its own start, before every step, and
// again at a report where a start has closed that one.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "qv_daemon.h"

namespace {

int report_fd = -1;
// What each step opened, and the file it was then.
struct Opened {
  std::string name;
  dev_t device;
  ino_t inode;
};
std::map<int, Opened> names;
int result = 1, error = 0;
const char *text = nullptr;
std::string user, group, atexit_path;

int named(const char *name, int fd) {
  struct stat status {};
  if (fd >= 0 && fstat(fd, &status) == 0) names[fd] = Opened{name, status.st_dev, status.st_ino};
  return fd;
}

// Whether fd is still what the step named opened.
bool still(int fd, const Opened &opened) {
  struct stat status {};
  return fstat(fd, &status) == 0 && status.st_dev == opened.device && status.st_ino == opened.inode;
}

int listen_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    perror("listen");
    exit(3);
  }
  return fd;
}

std::string target_of(int fd) {
  char path[64];
  char target[256] = {};
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(path, target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
}

uint64_t bit(int signal_number) {
  return uint64_t{1} << (signal_number - 1);
}

// The socket to INBOX: the one connected at the program's start, or, where
// a start has closed it, a new one.
const char *inbox = nullptr;
ino_t report_inode = 0;

int report_socket() {
  struct stat status {};
  if (fstat(report_fd, &status) == 0 && status.st_ino == report_inode) return report_fd;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", inbox);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return -1;
  report_fd = fcntl(fd, F_DUPFD_CLOEXEC, 60);
  close(fd);
  report_inode = fstat(report_fd, &status) == 0 ? status.st_ino : 0;
  return report_fd;
}

void report(const char *kind) {
  std::string lines = std::string("kind ") + kind + "\nresult " + std::to_string(result) +
                      "\nerror " + std::to_string(error) + "\ntext " +
                      (text != nullptr ? text : "(null)") + "\npid " + std::to_string(getpid()) +
                      "\nuid " + std::to_string(getuid()) + "\nsession " +
                      std::to_string(getsid(0)) + "\n";
  uint64_t ignored = 0, caught = 0, blocked = 0;
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction action {};
    if (sigismember(&mask, signal_number) == 1) blocked |= bit(signal_number);
    if (sigaction(signal_number, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN) ignored |= bit(signal_number);
    if (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) caught |= bit(signal_number);
  }
  lines += "ignored " + std::to_string(ignored) + "\ncaught " + std::to_string(caught) +
           "\nblocked " + std::to_string(blocked) + "\n";
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *entry = dir != nullptr ? readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    const auto name = names.find(fd);
    const bool same = name != names.end() && still(fd, name->second);
    lines += "fd " + std::to_string(fd) + " " + target_of(fd) +
             (fd == report_fd ? " report"
              : same          ? " " + name->second.name
                              : "") +
             "\n";
  }
  if (dir != nullptr) closedir(dir);
  (void)send(report_socket(), lines.data(), lines.size(), MSG_NOSIGNAL);
}

void note_exit() {
  const int fd = open(atexit_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const std::string line = "atexit " + std::to_string(getpid()) + "\n";
  (void)write(fd, line.data(), line.size());
  close(fd);
}

void serve(int fd) {
  for (;;) {
    const int client = accept(fd, nullptr, nullptr);
    if (client < 0) continue;
    const std::string line = "served by uid " + std::to_string(getuid()) + "\n";
    (void)send(client, line.data(), line.size(), MSG_NOSIGNAL);
    close(client);
  }
}

int fd_named(const char *name) {
  for (const auto &entry : names) {
    if (entry.second.name == name) return entry.first;
  }
  return -1;
}

void step(const std::string &what, int flags, pid_t caller) {
  const size_t colon = what.find(':');
  const std::string verb = what.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : what.substr(colon + 1);
  if (verb == "listen") {
    named("listen", listen_on(atoi(arg.c_str())));
  } else if (verb == "append") {
    named("log", open(arg.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644));
  } else if (verb == "cloexec") {
    named("config", open(arg.c_str(), O_RDONLY | O_CLOEXEC));
  } else if (verb == "at") {
    const int number = atoi(arg.c_str());
    const std::string path = arg.substr(arg.find(':') + 1);
    close(number);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd != number) {
      dup2(fd, number);
      close(fd);
    }
    named("at", number);
  } else if (verb == "close") {
    close(atoi(arg.c_str()));
  } else if (verb == "openlog") {
    openlog("starter", LOG_NDELAY, LOG_USER);
  } else if (verb == "user") {
    user = arg.substr(0, arg.find(':'));
    group = arg.substr(arg.find(':') + 1);
  } else if (verb == "signals") {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      (void)signal(signal_number, SIG_IGN);
    }
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
  } else if (verb == "atexit") {
    atexit_path = arg;
    atexit(note_exit);
  } else if (verb == "print") {
    printf("%s\n", arg.c_str());
  } else if (verb == "start") {
    errno = 0;
    const mode_t mask = 022;
    result = qvd_daemon("clean", &mask, user.empty() ? nullptr : user.c_str(),
                        group.empty() ? nullptr : group.c_str(), flags, &text);
    error = errno;
    if (getpid() == caller) {
      report("caller");
      _exit(result == QVD_OK ? 0 : 1);
    }
  } else if (verb == "db") {
    named("db", open(arg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  } else if (verb == "log") {
    const std::string line = arg + "\n";
    (void)write(fd_named("log"), line.data(), line.size());
  } else if (verb == "syslog") {
    syslog(LOG_INFO, "%s", arg.c_str());
  } else if (verb == "report") {
    report(getpid() == caller ? "starter" : "daemon");
  } else if (verb == "ready") {
    result = qvd_ready(&text);
    error = errno;
  } else if (verb == "serve") {
    serve(fd_named("listen"));
  } else if (verb == "exit") {
    exit(0);
  } else {
    fprintf(stderr, "clean_starter: unknown step %s\n", what.c_str());
    _exit(2);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: clean_starter INBOX FLAGS STEP...\n");
    return 2;
  }
  // Out of the way of the numbers that the tests look at.
  inbox = argv[1];
  if (report_socket() < 0) return 2;
  const int flags = atoi(argv[2]);
  const pid_t caller = getpid();
  for (int i = 3; i < argc; ++i) step(argv[i], flags, caller);
  for (;;) pause();
}
