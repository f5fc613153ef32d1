// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2027 the libqv_daemon authors
// One watchdog word: what a service's WATCHDOG=1 to its service manager
// costs through the library, through libsystemd's sd_notify() and by a
// hand-written sendmsg(2), to a socket that asks for the sender's
// credentials as systemd's does.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "qv_daemon.h"

namespace bench {
namespace {

const std::string kSocket = "/run/qvd-bench-notify.sock";
// Fewer than a datagram socket's queue holds by default
// (net.unix.max_dgram_qlen, 10 in a new network namespace): a sender that
// finds it full would wait.
constexpr int kWordsPerSample = 8;

// The service manager's end: bound at the path, credentials on, a large
// receive buffer; emptied between samples, so that no sender ever waits.
class Manager {
 public:
  Manager() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(kSocket.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", kSocket.c_str());
    const int on = 1;
    const int size = 1 << 20;
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
      die("notify socket");
    }
  }
  ~Manager() {
    close(fd_);
    unlink(kSocket.c_str());
  }
  Manager(const Manager &) = delete;
  Manager &operator=(const Manager &) = delete;

  // The datagrams received, each checked for the word.
  int drain() {
    int words = 0;
    char text[64];
    while (true) {
      const ssize_t size = recv(fd_, text, sizeof text, MSG_DONTWAIT);
      if (size < 0) return words;
      // libsystemd sends the text as given, without the final newline.
      const bool word =
          (size == 10 || (size == 11 && text[10] == '\n')) && memcmp(text, "WATCHDOG=1", 10) == 0;
      if (word) ++words;
    }
  }

 private:
  int fd_ = -1;
};

// The least a word costs: a datagram socket, one sendmsg(2) to the
// manager's address, the socket closed, as each call of a library must.
void floor_word() {
  static const char kWord[] = "WATCHDOG=1\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kSocket.data(), kSocket.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  iovec part{const_cast<char *>(kWord), sizeof kWord - 1};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + kSocket.size());
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (sendmsg(fd, &message, MSG_NOSIGNAL) < 0) die("sendmsg");
  close(fd);
}

void library_word() {
  if (qvd_daemon(nullptr, nullptr, nullptr, nullptr, QVD_READY | QVD_WATCHDOG, nullptr) != QVD_OK) {
    die("qvd_daemon QVD_WATCHDOG");
  }
}

void libsystemd_word() {
  if (sd_notify(0, "WATCHDOG=1") <= 0) die("sd_notify");
}

// The time of one word, from a sample of them.
double time_word(void (*word)(), Manager &manager) {
  const double start = now_us();
  for (int index = 0; index < kWordsPerSample; ++index) word();
  const double us = (now_us() - start) / kWordsPerSample;
  if (manager.drain() != kWordsPerSample) die("a word went missing");
  return us;
}

}  // namespace

void bench_words(int runs) {
  Manager manager;
  setenv("NOTIFY_SOCKET", kSocket.c_str(), 1);
  setenv("WATCHDOG_USEC", "2000000", 1);
  unsetenv("WATCHDOG_PID");
  void (*const words[])() = {floor_word, library_word, libsystemd_word};
  std::vector<Series> series = {{"floor (socket + sendmsg + close)", {}, {}},
                                {"qvd_daemon, QVD_READY \\| QVD_WATCHDOG", {}, {}},
                                {"libsystemd: sd_notify(0, \"WATCHDOG=1\")", {}, {}}};
  for (int run = 0; run < runs; ++run) {
    for (size_t turn = 0; turn < series.size(); ++turn) {
      const size_t method = (turn + run) % series.size();
      series[method].us.push_back(time_word(words[method], manager));
    }
  }
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  printf(
      "## One watchdog word\n\n"
      "One `WATCHDOG=1` to a datagram socket that asks for the sender's credentials "
      "(`SO_PASSCRED`), as systemd's does; each figure the mean of %d words in a row, %d "
      "runs of each, the methods taking turns.\n\n",
      kWordsPerSample, runs);
  print_table(series, false);
}

}  // namespace bench
