################################################################################
#
# libqv-daemon
#
################################################################################
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the libqv_daemon authors

# scripts/release writes the version and libqv-daemon.hash.
LIBQV_DAEMON_VERSION = 1.4.0
LIBQV_DAEMON_SOURCE = qv_daemon-$(LIBQV_DAEMON_VERSION).tar.gz
# The project publishes its release at no fixed address: put the tarball
# that scripts/release makes beside this file, or name your own mirror.
LIBQV_DAEMON_SITE = file://$(LIBQV_DAEMON_PKGDIR)
LIBQV_DAEMON_LICENSE = MIT
LIBQV_DAEMON_LICENSE_FILES = LICENSE
LIBQV_DAEMON_INSTALL_STAGING = YES
# pkg-cmake.mk's own line (BUILD_TESTING=OFF, BUILD_SHARED_LIBS) is all the
# library needs: no GoogleTest, no -Werror.

ifeq ($(BR2_PACKAGE_LIBQV_DAEMON_EXAMPLE),y)
LIBQV_DAEMON_CONF_OPTS += -DQVD_BUILD_EXAMPLES=ON -DQVD_INSTALL_EXAMPLES=ON

define LIBQV_DAEMON_USERS
	qvd-exampled -1 qvd-exampled -1 * - - - libqv_daemon's example service
endef

define LIBQV_DAEMON_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(@D)/examples/init/qvd-exampled.init \
		$(TARGET_DIR)/etc/init.d/S50qvd-exampled
endef
else
LIBQV_DAEMON_CONF_OPTS += -DQVD_BUILD_EXAMPLES=OFF
endif

$(eval $(cmake-package))
