# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the libqv_daemon authors
SUMMARY = "Become a daemon, or stop the running one"
DESCRIPTION = "A small shared library for Linux services: called once, early in a \
service's start-up, it makes the service a background daemon (already-running \
check, detach, file-creation mask, privilege drop, PID file), or stops the \
copy that already runs. qvd-exampled is its example service."
SECTION = "libs"
LICENSE = "MIT"
# scripts/release writes the version (this file's name), the checksums and
# the tarball's SHA-256.
LIC_FILES_CHKSUM = "file://LICENSE;md5=d61cca2f4f74f3dc69f600e2bb47b952"

# The project publishes its release at no fixed address: put the tarball
# that scripts/release makes into files/ beside this recipe, or set
# QVD_RELEASE_SITE to your own mirror.
QVD_RELEASE_SITE ??= "file://${THISDIR}/files"
SRC_URI = "${QVD_RELEASE_SITE}/qv_daemon-${PV}.tar.gz"
SRC_URI[sha256sum] = "8eb58ed2baa7c6ffbd5786c0aab83010c3ddf08870db0f36d78e38c20dc636d6"
S = "${WORKDIR}/qv_daemon-${PV}"

inherit cmake pkgconfig update-rc.d useradd

# cmake.bbclass passes no build type: Release keeps the flags to the
# distribution's own, with -DNDEBUG. The tests are the project's own.
EXTRA_OECMAKE = "-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
                 -DQVD_BUILD_SHARED=ON -DQVD_BUILD_STATIC=ON \
                 -DQVD_BUILD_EXAMPLES=ON -DQVD_INSTALL_EXAMPLES=ON"

do_install:append() {
	install -D -m 0755 ${S}/examples/init/qvd-exampled.init ${D}${sysconfdir}/init.d/qvd-exampled
}

PACKAGE_BEFORE_PN = "qvd-exampled"
# The SONAME is libqv_daemon.so, unversioned: the main package ships it.
FILES_SOLIBSDEV = ""
FILES:${PN} = "${libdir}/libqv_daemon.so"
INSANE_SKIP:${PN} += "dev-so"
FILES:${PN}-dev = "${includedir}/qv_daemon.h ${includedir}/qv_daemon_version.h \
                   ${libdir}/pkgconfig/qv_daemon.pc ${libdir}/cmake/qv_daemon"
FILES:${PN}-staticdev = "${libdir}/libqv_daemon.a"
FILES:${PN}-doc = "${mandir}"
FILES:qvd-exampled = "${sbindir}/qvd-exampled ${sysconfdir}/init.d/qvd-exampled"

INITSCRIPT_PACKAGES = "qvd-exampled"
INITSCRIPT_NAME:qvd-exampled = "qvd-exampled"
INITSCRIPT_PARAMS:qvd-exampled = "defaults 50"

USERADD_PACKAGES = "qvd-exampled"
USERADD_PARAM:qvd-exampled = "--system --no-create-home --home-dir /nonexistent \
                              --shell /bin/false --user-group qvd-exampled"
