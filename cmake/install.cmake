# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the libqv_daemon authors
# Installs what a user of the library builds against: the shared object and
# the static archive (those built), the header, a pkg-config file, a CMake
# package (find_package(qv_daemon) gives qv_daemon::qv_daemon, and
# qv_daemon::qv_daemon_static where the archive is installed) and the manual
# pages, under any prefix.
include(CMakePackageConfigHelpers)

set(QVD_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qv_daemon)

if(QVD_BUILD_SHARED)
  install(TARGETS qv_daemon EXPORT qv_daemon-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
endif()
if(QVD_BUILD_STATIC)
  install(TARGETS qv_daemon_static EXPORT qv_daemon-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/qv_daemon.h ${QVD_GENERATED_INCLUDE_DIR}/qv_daemon_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT qv_daemon-targets NAMESPACE qv_daemon::
  DESTINATION ${QVD_CMAKE_PACKAGE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qv_daemon-config.cmake.in
  ${PROJECT_BINARY_DIR}/qv_daemon-config.cmake
  INSTALL_DESTINATION ${QVD_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qv_daemon-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qv_daemon-config.cmake
  ${PROJECT_BINARY_DIR}/qv_daemon-config-version.cmake
  DESTINATION ${QVD_CMAKE_PACKAGE_DIR} COMPONENT development)

# The pkg-config file names absolute directories, so it is written when it is
# installed: `cmake --install --prefix` may name another prefix than the one
# configured.
string(CONFIGURE [[
  set(QVD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QVD_PC_LIBDIR "@CMAKE_INSTALL_LIBDIR@")
  set(QVD_PC_INCLUDEDIR "@CMAKE_INSTALL_INCLUDEDIR@")
  set(QVD_PC_VERSION "@PROJECT_VERSION@")
  set(QVD_PC_DESCRIPTION "@PROJECT_DESCRIPTION@")
  set(pc_dir "${QVD_PC_LIBDIR}/pkgconfig")
  if(NOT IS_ABSOLUTE "${pc_dir}")
    set(pc_dir "${CMAKE_INSTALL_PREFIX}/${pc_dir}")
  endif()
  foreach(var QVD_PC_LIBDIR QVD_PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE "${${var}}")
      set(${var} "\${prefix}/${${var}}")
    endif()
  endforeach()
  set(pc "$ENV{DESTDIR}${pc_dir}/qv_daemon.pc")
  message(STATUS "Installing: ${pc}")
  configure_file("@CMAKE_CURRENT_LIST_DIR@/qv_daemon.pc.in" "${pc}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc}")
]] QVD_PC_INSTALL_CODE @ONLY)
install(CODE "${QVD_PC_INSTALL_CODE}" COMPONENT development)

foreach(section 3 7)
  file(GLOB QVD_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.${section})
  install(FILES ${QVD_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT development)
endforeach()
