// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The library stays loaded once loaded: dlclose(3) runs none of its exit
// handlers, so a process that goes on keeps its PID file, and the file goes
// once, at the process's exit. This binary does not link the library, so
// dlclose(3) would really unload it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include "qv_daemon.h"
#include "testbed.h"

namespace {

using Start = decltype(&qvd_daemon);

Start start_of(void *library) {
  return library != nullptr ? reinterpret_cast<Start>(dlsym(library, "qvd_daemon")) : nullptr;
}

constexpr int kPidFile = QVD_CHECK_RUNNING | QVD_CREATE_PID_FILE | QVD_NO_DETACH;

// After the unload the process runs on with its file, and a second start
// beside it is refused; the file goes at the process's exit.
TEST(Unload, KeepsThePidFileOfAProcessThatRunsOn) {
  REQUIRE_SANDBOX();
  testbed::make_dir("/var/run/unloaded");
  const std::string path = "/var/run/unloaded/unloaded.pid";
  testbed::SyslogCapture log;
  testbed::Pipe unloaded;
  testbed::Pipe go_on;
  const pid_t child = testbed::fork_child([&] {
    unloaded.close_read();
    go_on.close_write();
    void *library = dlopen(QVD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    const Start start = start_of(library);
    if (start == nullptr) return 2;
    const int started = start("unloaded", nullptr, nullptr, nullptr, kPidFile, nullptr);
    dlclose(library);
    testbed::write_value(unloaded.write_fd, started);
    (void)testbed::read_value<char>(go_on.read_fd);
    // Still mapped: the entry point taken before the unload works on. The
    // exit handlers run at the exit.
    exit(start("unloaded", nullptr, nullptr, nullptr, kPidFile, nullptr) == QVD_OK ? 0 : 3);
  });
  unloaded.close_write();
  go_on.close_read();
  ASSERT_EQ(testbed::read_value<int>(unloaded.read_fd), QVD_OK);
  EXPECT_EQ(testbed::read_file(path), std::to_string(child) + "\n");
  const pid_t second = testbed::fork_child([] {
    const Start start = start_of(dlopen(QVD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    if (start == nullptr) return 2;
    return start("unloaded", nullptr, nullptr, nullptr, kPidFile | QVD_NO_SYSLOG, nullptr) ==
                   QVD_ERR_ALREADY_RUNNING
               ? 0
               : 1;
  });
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(second)), 0)
      << "a second start beside the running process was not refused";
  testbed::write_value(go_on.write_fd, 'x');
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  EXPECT_FALSE(testbed::path_exists(path));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"Sucessfully started", "Sucessfully started"}));
}

}  // namespace
