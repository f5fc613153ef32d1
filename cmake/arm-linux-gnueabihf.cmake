# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the libqv_daemon authors
# Cross build for 32-bit ARM Linux with glibc, hard-float (Debian's armhf,
# ARMv7), using Debian's cross compiler and its sysroot; see
# debian-arm-cross.cmake.
set(QVD_TARGET_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-arm-cross.cmake)
