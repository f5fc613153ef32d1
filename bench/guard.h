// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// A seccomp filter for the behaviour probes, so that a peer that takes 0 or
// a negative number from a PID file for a PID signals nothing.
#pragma once

namespace bench {

// From here on, in the calling process and whatever it execs, kill(2),
// tgkill(2) and rt_sigqueueinfo(2) naming PID 0 or below (a process group,
// or every process) are not carried out but answered 0, as the kernel
// answers root. With `report_fd` >= 0 (and before any exec), each such call
// is also written there, a line like "kill(0, 0)". Ends the process if the
// filter cannot be installed.
void forbid_group_signals(int report_fd);

}  // namespace bench
