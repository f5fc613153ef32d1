// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Exit handlers that the library registers also run when it is unloaded.
// This binary does not link the library, so dlclose(3) really unloads it.
#include <dlfcn.h>

#include "qv_daemon.h"
#include "testbed.h"

namespace {

TEST(Unload, RemovesThePidFileItCreated) {
  REQUIRE_SANDBOX();
  testbed::make_dir("/var/run/unloaded");
  const std::string path = "/var/run/unloaded/unloaded.pid";
  testbed::SyslogCapture log;
  pid_t child = testbed::fork_child([&] {
    void *library = dlopen(QVD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 2;
    auto *start = reinterpret_cast<decltype(&qvd_daemon)>(dlsym(library, "qvd_daemon"));
    int started =
        start("unloaded", nullptr, nullptr, nullptr, QVD_NO_DETACH | QVD_CREATE_PID_FILE, nullptr);
    bool before = testbed::read_file(path) == std::to_string(getpid()) + "\n";
    dlclose(library);
    bool after = testbed::path_exists(path);
    return started == QVD_OK && before && !after ? 0 : 1;
  });
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  EXPECT_FALSE(testbed::path_exists(path));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Sucessfully started"});
}

}  // namespace
