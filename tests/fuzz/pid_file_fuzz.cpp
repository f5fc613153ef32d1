// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The PID file as the reader finds it: the first input byte chooses what
// stands at /var/run/fuzz/fuzz.pid (a regular file, an empty one, a huge one,
// a FIFO with or without a writer, a directory, a symlink, nothing), the rest
// is the content. Runs only in the test sandbox: /var/run is its own, and
// the reader probes the PID it finds with kill(2).
//
// Property: the reader returns -1 or a PID from 1 to INT_MAX, and when it
// returns a PID, that is the number at the start of the content, the way
// fscanf's "%lld" reads it, of a live process (1 always counts). For a
// regular file that number must be found whenever it names such a process
// other than the caller.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "sandbox_only.h"

namespace {

constexpr const char kDir[] = "/var/run/fuzz";
constexpr const char kPath[] = "/var/run/fuzz/fuzz.pid";
constexpr const char kTarget[] = "/var/run/fuzz/target";

enum Kind : uint8_t {
  kRegular,
  kEmpty,
  kHuge,
  kFifoWriter,
  kFifoAlone,
  kDirectory,
  kSymlink,
  kNone
};
constexpr int kKinds = kNone + 1;

[[noreturn]] void fail(const char *what, int got, const std::string &content) {
  fprintf(stderr, "property violated: %s (reader gave %d for %zu bytes of content)\n", what, got,
          content.size());
  abort();
}

// The number that "%lld" reads at the start of the content, if any, and
// whether it lies in 1..INT_MAX. Leading white space is skipped, one sign
// is allowed, then decimal digits; an overlong number is out of range.
bool leading_pid(const std::string &content, int &pid) {
  size_t at = 0;
  while (at < content.size() && isspace(static_cast<unsigned char>(content[at]))) ++at;
  bool negative = false;
  if (at < content.size() && (content[at] == '+' || content[at] == '-')) {
    negative = content[at] == '-';
    ++at;
  }
  if (at >= content.size() || !isdigit(static_cast<unsigned char>(content[at]))) return false;
  long long value = 0;
  bool overlong = false;
  for (; at < content.size() && isdigit(static_cast<unsigned char>(content[at])); ++at) {
    value = value * 10 + (content[at] - '0');
    if (value > INT_MAX) overlong = true;
    if (overlong) value = INT_MAX + 1LL;  // stays large, no overflow
  }
  if (negative || overlong || value < 1) return false;
  pid = static_cast<int>(value);
  return true;
}

bool alive(int pid) {
  return pid == 1 || kill(pid, 0) == 0;
}

void clear_path() {
  (void)unlink(kPath);
  (void)rmdir(kPath);
  (void)unlink(kTarget);
}

bool write_all(int fd, const std::string &content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void write_file(const char *path, const std::string &content) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || !write_all(fd, content)) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  require_sandbox("this fuzzer probes PIDs with kill(2)");
  (void)mkdir(kDir, 0755);
  daemon_state.name = strdup("fuzz");
  daemon_state.no_syslog = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const Kind kind = static_cast<Kind>(data[0] % kKinds);
  std::string content(reinterpret_cast<const char *>(data + 1), size - 1);
  clear_path();

  int writer = -1;
  switch (kind) {
    case kRegular:
      write_file(kPath, content);
      break;
    case kEmpty:
      write_file(kPath, "");
      content.clear();
      break;
    case kHuge:
      // 128 KiB of blanks before the content, far beyond any stdio buffer:
      // the number comes after many refills. (The hostile-input table has
      // the 1 MiB case; here the size would only slow the search.)
      content.insert(0, std::string((128 << 10) + 7, ' '));
      write_file(kPath, content);
      break;
    case kFifoWriter:
      if (mkfifo(kPath, 0644) != 0) abort();
      // A writer that stays: what it wrote is there, more may never come.
      writer = open(kPath, O_RDWR | O_NONBLOCK);
      if (writer < 0) abort();
      if (content.size() > 4096) content.resize(4096);
      if (!write_all(writer, content)) abort();
      break;
    case kFifoAlone:
      if (mkfifo(kPath, 0644) != 0) abort();
      content.clear();
      break;
    case kDirectory:
      if (mkdir(kPath, 0755) != 0) abort();
      content.clear();
      break;
    case kSymlink:
      write_file(kTarget, content);
      if (symlink(kTarget, kPath) != 0) abort();
      break;
    case kNone:
      content.clear();
      break;
  }

  const int got = read_running_pid();
  if (writer >= 0) close(writer);
  clear_path();

  int expected = -1;
  const bool named = leading_pid(content, expected) && alive(expected);
  if (got != -1 && (got < 1 || got > INT_MAX)) fail("a PID outside 1..INT_MAX", got, content);
  if (got != -1 && (!named || got != expected))
    fail("a PID that the content does not name", got, content);
  // Whatever a regular file names is found, unless it names the caller
  // itself, which a reader may take for no daemon; through a FIFO or a
  // symlink (which a reader may refuse) the reader may see less, never
  // something else.
  if ((kind == kRegular || kind == kHuge) && named && expected != getpid() && got != expected)
    fail("the PID of a regular file not found", got, content);
  return 0;
}
