// Wrappers of the file calls. Each counts the call, fails it when armed,
// else forwards to libc.
#include <sys/file.h>

#include <cerrno>

#include "fault.h"

extern "C" int flock(int fd, int operation) {
  if (int error = qvd_fault_check("flock")) {
    errno = error;
    return -1;
  }
  static auto *real = qvd_fault_next<int(int, int)>("flock");
  return real(fd, operation);
}
