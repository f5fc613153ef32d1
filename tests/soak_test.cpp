// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// A thousand starts and stops of the example service, as its user would run
// them; afterwards nothing of them may be left in the sandbox.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "testbed.h"

namespace {

constexpr int kCycles = 1000;
constexpr auto kTimeBound = std::chrono::minutes(5);

const std::string kName = "qvd-exampled";
const std::string kPidFile = "/var/run/" + kName + "/" + kName + ".pid";

struct Invocation {
  int status = -1;
  std::string output;  // standard output and error together
};

Invocation example(const char *command) {
  testbed::Pipe output;
  pid_t child = testbed::fork_child([&] {
    dup2(output.write_fd, 1);
    dup2(output.write_fd, 2);
    if (strcmp(command, "start") == 0) {
      execl(QVD_EXAMPLE_PATH, QVD_EXAMPLE_PATH, "start", "--user", "qvuser", "--group", "qvgroup",
            nullptr);
    } else {
      execl(QVD_EXAMPLE_PATH, QVD_EXAMPLE_PATH, command, nullptr);
    }
    return 127;
  });
  output.close_write();
  Invocation run;
  char buffer[512];
  for (ssize_t size; (size = read(output.read_fd, buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<size_t>(size));
  }
  run.status = testbed::exit_code_of(testbed::wait_for(child));
  return run;
}

// The daemon's PID, from the tag of the message it logs once it runs.
pid_t wait_until_running(testbed::SyslogCapture &log) {
  while (auto record = log.next()) {
    if (record->text != kName + " is running") continue;
    size_t open = record->tag.find('[');
    return open == std::string::npos ? 0 : atoi(record->tag.c_str() + open + 1);
  }
  return 0;
}

// Every process of the sandbox but its init and this test, with its state.
std::vector<std::string> other_processes() {
  std::vector<std::string> found;
  DIR *proc = opendir("/proc");
  while (dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 1 || pid == getpid()) continue;
    found.push_back(entry->d_name + std::string(" state ") + testbed::proc_stat(pid).state);
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

TEST(Soak, AThousandStartsAndStopsLeaveNothingBehind) {
  REQUIRE_SANDBOX();
  REQUIRE_TARGET_EXEC();
  testbed::make_dir("/var/run/" + kName, 0755, testbed::kUserUid, testbed::kGroupGid);
  testbed::SyslogCapture log;
  const std::vector<int> descriptors = testbed::open_fds();
  // Under qemu-user every start and stop runs emulated programs: allow more.
  const auto deadline =
      std::chrono::steady_clock::now() + (testbed::emulated() ? 3 * kTimeBound : kTimeBound);

  int started = 0, stopped = 0;
  pid_t last = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "too slow: stopped after " << cycle;

    Invocation start = example("start");
    ASSERT_EQ(start.status, 0) << start.output;
    ASSERT_EQ(start.output, "");
    const pid_t daemon = wait_until_running(log);
    ASSERT_GT(daemon, 1) << "no message from the daemon";
    ASSERT_EQ(testbed::read_file(kPidFile), std::to_string(daemon) + "\n");
    ++started;

    Invocation stop = example("stop");
    ASSERT_EQ(stop.status, 0) << stop.output;
    ASSERT_EQ(stop.output, kName + " stopped\n");
    // The stop returns once the daemon has ended, through its pidfd: at
    // most a zombie is left, for the sandbox's init to reap.
    ASSERT_TRUE(testbed::wait_gone(daemon, 0));
    ASSERT_FALSE(testbed::path_exists(kPidFile));
    ++stopped;
    last = daemon;
  }
  for (int tries = 0; tries < 5000 && testbed::process_exists(last); ++tries) usleep(1000);
  EXPECT_EQ(started, kCycles);
  EXPECT_EQ(stopped, kCycles);

  EXPECT_EQ(other_processes(), std::vector<std::string>{}) << "processes or zombies left";
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child left to reap";
  EXPECT_EQ(testbed::open_fds(), descriptors);
  std::vector<std::string> left;
  for (const std::string &dir : {std::string("/var/run"), "/var/run/" + kName}) {
    DIR *listing = opendir(dir.c_str());
    while (dirent *entry = listing != nullptr ? readdir(listing) : nullptr) {
      std::string file = entry->d_name;
      if (file.size() > 4 && file.compare(file.size() - 4, 4, ".pid") == 0) left.push_back(file);
    }
    if (listing != nullptr) closedir(listing);
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "PID files left";
}

}  // namespace
