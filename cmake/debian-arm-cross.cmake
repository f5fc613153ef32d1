# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the libqv_daemon authors
# What the 32-bit ARM toolchain files share: Debian's cross compiler for
# QVD_TARGET_TRIPLET, which they set before including this file, and its
# sysroot. The target's programs run through qemu-user, which finds the
# target's loader and libraries in the sysroot. With QVD_RUN_ON_TARGET=ON the
# tests are built to run on an ARM machine instead (scripts/armhf-system
# boots one): no emulator is named, so the CTest files call the target's
# programs directly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER ${QVD_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QVD_TARGET_TRIPLET}-g++)

set(QVD_TARGET_SYSROOT /usr/${QVD_TARGET_TRIPLET} CACHE PATH "Target's libraries, as Debian's cross packages install them")
list(APPEND CMAKE_FIND_ROOT_PATH ${QVD_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QVD_RUN_ON_TARGET OFF CACHE BOOL "Run the tests on an ARM machine, not under qemu-user")
if(NOT QVD_RUN_ON_TARGET)
  find_program(QVD_QEMU_ARM NAMES qemu-arm qemu-arm-static)
  if(QVD_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QVD_QEMU_ARM} -L ${QVD_TARGET_SYSROOT})
  endif()
endif()
