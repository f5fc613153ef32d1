// Exit handlers that the library registers also run when it is unloaded.
// This binary does not link the library, so dlclose(3) really unloads it.
#include <dlfcn.h>

#include "bench.h"
#include "qv_daemon.h"

namespace {

TEST(Unload, RemovesThePidFileItCreated) {
  REQUIRE_SANDBOX();
  bench::make_dir("/var/run/unloaded");
  const std::string path = "/var/run/unloaded/unloaded.pid";
  bench::SyslogCapture log;
  pid_t child = bench::fork_child([&] {
    void *library = dlopen(QVD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 2;
    auto *start = reinterpret_cast<decltype(&qvd_daemon)>(dlsym(library, "qvd_daemon"));
    int started =
        start("unloaded", nullptr, nullptr, nullptr, QVD_NO_DETACH | QVD_CREATE_PID_FILE, nullptr);
    bool before = bench::read_file(path) == std::to_string(getpid()) + "\n";
    dlclose(library);
    bool after = bench::path_exists(path);
    return started == QVD_OK && before && !after ? 0 : 1;
  });
  EXPECT_EQ(bench::exit_code_of(bench::wait_for(child)), 0);
  EXPECT_FALSE(bench::path_exists(path));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Sucessfully started"});
}

}  // namespace
