// Wrappers of the file calls. Each counts the call, fails it when armed,
// else forwards to libc.
#include <sys/file.h>

#include <cerrno>
#include <cstdio>

#include "fault.h"

extern "C" int flock(int fd, int operation) {
  if (int error = qvd_fault_check("flock")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(int, int)>("flock");
  return real(fd, operation);
}

// Fails like an allocation failure: the descriptor stays open and unused.
extern "C" FILE *fdopen(int fd, const char *mode) {
  if (int error = qvd_fault_check("fdopen")) {
    errno = error;
    return nullptr;
  }
  static auto *real = qvd_fault_next<FILE *(int, const char *)>("fdopen");
  return real(fd, mode);
}

// As the kernel does for close(2), an armed failure still releases the
// stream and its descriptor: the caller must not close it again.
extern "C" int fclose(FILE *stream) {
  int error = qvd_fault_check("fclose");
  static auto *real = qvd_fault_next<int(FILE *)>("fclose");
  int result = real(stream);
  if (error == 0) return result;
  errno = error;
  return EOF;
}
