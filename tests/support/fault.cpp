// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The bookkeeping of libqvd_fault.so; the wrappers live in fault_*.cpp.
#include "fault.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every name that a wrapper counts its calls under, with the libc functions
// whose calls it counts (by their plain names: tests/fault_names_check
// finds the names glibc binds them to among the library's imports and
// holds the wrappers to those). A name not here is a test's mistake, and
// stops the program rather than count 0.
struct Counted {
  const char *name;
  const char *functions;
};
constexpr Counted kCounted[] = {
    // clang-format off
    {"close", "close"},
    {"close_range", "syscall"},
    {"fclose", "fclose"},
    {"fdopen", "fdopen"},
    {"flock", "flock"},
    {"fork", "fork"},
    {"fscanf", "fscanf"},
    {"fstat", "fstat"},
    {"ftruncate", "ftruncate"},
    {"getdents64", "getdents"},
    {"getgrnam", "getgrnam"},
    {"getgrnam.crashes", "getgrnam"},
    {"getgrnam.leaves_errno", "getgrnam"},
    {"getpwnam", "getpwnam"},
    {"getpwnam.crashes", "getpwnam"},
    {"getpwnam.leaves_errno", "getpwnam"},
    {"initgroups", "initgroups"},
    {"kill", "kill"},
    {"link", "link linkat"},
    {"lstat", "lstat"},
    {"nanosleep", "nanosleep"},
    {"open", "open"},
    {"open_tmpfile", "open"},
    {"poll", "poll"},
    {"prctl", "prctl"},
    {"send.crashes", "send"},
    {"setgid", "setgid"},
    {"setreuid", "setreuid"},
    {"setuid", "setuid"},
    {"sigaction", "sigaction"},
    {"sigaddset", "sigaddset"},
    {"sigemptyset", "sigemptyset"},
    {"signal", "signal"},
    {"sigprocmask", "sigprocmask"},
    {"unlink", "unlink"},
    {"write", "write"},
    {"write.nothing", "write"},
    // clang-format on
};

void require_counted(const char *function) {
  for (const Counted &counted : kCounted) {
    if (strcmp(counted.name, function) == 0) return;
  }
  fprintf(stderr, "libqvd_fault: no wrapper counts calls of \"%s\"\n", function);
  abort();
}

struct Fault {
  char function[32];
  int seen;
  int first, last;  // 1-based call numbers that fail; last 0: no end
  int error;
};

Fault faults[32];

Fault *find(const char *function, bool create) {
  for (Fault &fault : faults) {
    if (strcmp(fault.function, function) == 0) return &fault;
  }
  if (!create) return nullptr;
  for (Fault &fault : faults) {
    if (fault.function[0] == '\0') {
      strncpy(fault.function, function, sizeof fault.function - 1);
      return &fault;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" void qvd_fault_arm(const char *function, int nth, int error, int times) {
  require_counted(function);
  Fault *fault = find(function, true);
  if (fault == nullptr) return;
  fault->seen = 0;
  fault->first = nth;
  fault->last = times == 0 ? 0 : nth + times - 1;
  fault->error = error;
}

extern "C" void qvd_fault_watch(const char *function) {
  qvd_fault_arm(function, 0, 0, 1);
}

extern "C" void qvd_fault_clear(void) {
  memset(faults, 0, sizeof faults);
}

extern "C" int qvd_fault_calls(const char *function) {
  require_counted(function);
  Fault *fault = find(function, false);
  return fault == nullptr ? 0 : fault->seen;
}

extern "C" int qvd_fault_check(const char *function) {
  require_counted(function);
  Fault *fault = find(function, false);
  if (fault == nullptr) return 0;
  int call = ++fault->seen;
  if (fault->first <= 0 || fault->error == 0 || call < fault->first) return 0;
  if (fault->last != 0 && call > fault->last) return 0;
  return fault->error;
}
