// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The library stays loaded once loaded: dlclose(3) runs none of its exit
// handlers, so a process that goes on keeps its PID file, and the file goes
// once, at the process's exit; the environment it rewrote still reads.
// This binary does not link the library, so dlclose(3) would really unload it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// What the daemon read of the service manager's variables.
struct ManagerVariables {
  pid_t pid = 0;
  char listen_pid[2][16] = {}, watchdog_pid[2][16] = {};  // before and after the unload
  size_t environment_bytes = 0;                           // every entry read whole afterwards
};

void copy_variable(const char *name, char (&into)[16]) {
  const char *value = getenv(name);
  snprintf(into, sizeof into, "%s", value != nullptr ? value : "(unset)");
}

// A detach rewrites LISTEN_PID and WATCHDOG_PID, which named the starter,
// through entries of the library's own. A daemon that unloads the library
// then still reads both, with its own number, and every other entry of its
// environment too, whether the unload unmapped the library or not.
TEST(Unload, TheManagersVariablesOutliveTheLibrary) {
  REQUIRE_SANDBOX();
  testbed::Pipe seen;
  const pid_t caller = testbed::fork_child([&] {
    seen.close_read();
    void *library = dlopen(QVD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 2;
    auto *start = reinterpret_cast<decltype(&qvd_daemon)>(dlsym(library, "qvd_daemon"));
    const std::string starter = std::to_string(getpid());
    setenv("LISTEN_PID", starter.c_str(), 1);
    setenv("WATCHDOG_PID", starter.c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    // The starter ends inside daemon(3); only the daemon returns.
    if (start(nullptr, nullptr, nullptr, nullptr, QVD_NO_SYSLOG, nullptr) != QVD_OK) return 3;
    ManagerVariables view;
    view.pid = getpid();
    copy_variable("LISTEN_PID", view.listen_pid[0]);
    copy_variable("WATCHDOG_PID", view.watchdog_pid[0]);
    dlclose(library);
    copy_variable("LISTEN_PID", view.listen_pid[1]);
    copy_variable("WATCHDOG_PID", view.watchdog_pid[1]);
    for (char **entry = environ; *entry != nullptr; ++entry)
      view.environment_bytes += strlen(*entry);
    testbed::write_value(seen.write_fd, view);
    return 0;
  });
  seen.close_write();
  const ManagerVariables view = testbed::read_value<ManagerVariables>(seen.read_fd);
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(caller)), 0);
  ASSERT_NE(view.pid, caller) << "detached";
  for (int unloaded = 0; unloaded < 2; ++unloaded) {
    SCOPED_TRACE(unloaded != 0 ? "after the unload" : "before the unload");
    EXPECT_EQ(view.listen_pid[unloaded], std::to_string(view.pid));
    EXPECT_EQ(view.watchdog_pid[unloaded], std::to_string(view.pid));
  }
  EXPECT_GT(view.environment_bytes, 0u);
  if (view.pid > 0) (void)testbed::wait_gone(view.pid);
}

}  // namespace
