/* SPDX-License-Identifier: MIT */
/* SPDX-FileCopyrightText: 2026 the libqv_daemon authors */
/* A shared library with one function and nothing to do at load: what any
 * library costs a program's start, beside libqv_daemon's cost. */
int qvd_bench_empty(int value);

int qvd_bench_empty(int value) {
  return value + 1;
}
