// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
#include "guard.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cstddef>

namespace bench {
namespace {

#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter compares this value before it
// looks at a number.
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__arm__)
constexpr unsigned kArch = AUDIT_ARCH_ARM;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

// A signal handler takes no argument of ours, so the descriptor reaches on_sigsys through this
// variable.
int report = -1;

// Only async-signal-safe calls in here: the number written by hand.
void put(char *&at, long value) {
  char digits[24];
  int count = 0;
  // Negating in unsigned arithmetic also holds for the smallest long, whose positive value does
  // not fit in a long.
  unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : value;
  // The digits come out last first and are copied in reverse below; the loop runs at least once,
  // so 0 gives "0".
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *at++ = '-';
  while (count > 0) *at++ = digits[--count];
}

void put(char *&at, const char *text) {
  while (*text != '\0') *at++ = *text++;
}

// The call stopped by the filter: written to the report as "name(PID, SIGNAL)"
// and answered 0.
void on_sigsys(int, siginfo_t *info, void *context) {
  auto *state = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
  greg_t *regs = state->uc_mcontext.gregs;
  long args[3] = {regs[REG_RDI], regs[REG_RSI], regs[REG_RDX]};
  // The saved registers are loaded back when the handler returns, so this 0 becomes the result of
  // the call that was stopped.
  regs[REG_RAX] = 0;
#elif defined(__arm__)
  long args[3] = {static_cast<long>(state->uc_mcontext.arm_r0),
                  static_cast<long>(state->uc_mcontext.arm_r1),
                  static_cast<long>(state->uc_mcontext.arm_r2)};
  // r0 carries both the first argument and the result, so the arguments must be read before this.
  state->uc_mcontext.arm_r0 = 0;
#else
  long args[3] = {0, 0, 0};
#endif
  char line[96];
  char *at = line;
  // Only the low 32 bits are the PID: a register holding 0xffffffff is -1 here.
  int pid = static_cast<int>(args[0]);
  if (info->si_syscall == __NR_kill) {
    put(at, "kill(");
    put(at, pid);
    put(at, ", ");
    put(at, args[1]);
  } else if (info->si_syscall == __NR_tgkill) {
    put(at, "tgkill(");
    put(at, pid);
    put(at, ", ");
    put(at, args[1]);
    put(at, ", ");
    put(at, args[2]);
  } else {
    put(at, "rt_sigqueueinfo(");
    put(at, pid);
    put(at, ", ");
    put(at, args[1]);
  }
  put(at, ")\n");
  if (write(report, line, static_cast<size_t>(at - line)) < 0) {
    // Nothing to be done in a signal handler: the answer stands.
  }
}

}  // namespace

void forbid_group_signals(int report_fd) {
#if defined(__x86_64__) || defined(__arm__)
  const bool trap = report_fd >= 0;
#else
  const bool trap = false;
#endif
  // The handler must be in place before the filter, as an unhandled SIGSYS ends the process. An
  // exec drops handlers, so a caller that execs passes -1 and gets the silent answer.
  if (trap) {
    report = report_fd;
    struct sigaction action = {};
    action.sa_sigaction = on_sigsys;
    action.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &action, nullptr) != 0) _exit(125);
  }
  // SECCOMP_RET_ERRNO with error 0 skips the call and makes it return 0.
  const unsigned answer = trap ? SECCOMP_RET_TRAP : SECCOMP_RET_ERRNO | 0;
  // The two numbers in a jump are how many instructions to skip when it matches and when it does
  // not. kill skips 3, to the load of the PID. There 0 and -1 (0xffffffff, at least 0x80000000)
  // reach the answer, while 1234 skips it and is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_tgkill, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigqueueinfo, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The PID is an int: its low word, 0 or with the sign bit set.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x80000000u, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, answer),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs, the kernel lets only a process with CAP_SYS_ADMIN install a filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

}  // namespace bench
