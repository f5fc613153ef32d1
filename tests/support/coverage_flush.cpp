// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Built into the shared object of a coverage build only: libgcov is linked
// into the object privately, so a test's child that ends with _exit(2)
// reaches the object's counters through this one extra entry point.
extern "C" void __gcov_dump();

extern "C" __attribute__((visibility("default"))) void qvd_coverage_flush() {
  __gcov_dump();
}
