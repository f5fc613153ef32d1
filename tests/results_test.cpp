// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// Result sentences, through the shared object.
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "qv_daemon.h"
#include "testbed.h"

namespace {

// One row of the table that the tests below share: a code and the exact text it must translate to.
// Rows are immutable, so the threads and the errno loop can read them without locking.
struct Case {
  int code;
  const char *sentence;
};

// Compared by content, so it must match the library's fallback character for character.
constexpr const char kMissing[] = "<missing explanatory text for this error>";

constexpr Case kCases[] = {
    {QVD_OK, "No error."},
    {QVD_ERR_OTHER, "Other error."},
    {QVD_ERR_NO_RESULT, "Internal error: return value missing."},
    {QVD_ERR_UNEXPECTED, "Unexpected error."},
    {QVD_ERR_FATAL, "Fatal error."},
    {QVD_ERR_NOT_INITIALIZED, "Not initialized."},
    {QVD_ERR_BAD_INPUT, "Bad input."},
    {QVD_ERR_ALREADY_RUNNING, "Can't start daemon. Already running."},
    {QVD_ERR_PID_FILE_CREATE, "Can't create pid-file."},
    {QVD_ERR_PID_FILE_LOCK, "Failed to lock pid-file."},
    {QVD_ERR_PID_FILE_UNLOCK, "Failed to unlock pid-file."},
    {QVD_ERR_PID_FILE_CLOSE, "Failed to close pid-file."},
    {QVD_ERR_PID_FILE_WRITE, "Cannot write to pid-file."},
    {QVD_ERR_PID_FILE_NAME, "Missing name for pid-file."},
    {QVD_ERR_FORK, "The fork operation failed."},
    {QVD_ERR_CHILD_RESULT, "Could not receive return value from daemon process."},
    {QVD_ERR_KILL, "Failed to kill running daemon."},
    {QVD_ERR_SET_IDS, "Failed to set uid and gid."},
    {QVD_ERR_GET_UID, "Failed to get uid."},
    {QVD_ERR_GET_GID, "Failed to get gid."},
    {QVD_ERR_SET_GID, "Failed to set gid."},
    {QVD_ERR_INITGROUPS, "Failed to run initgroups()."},
    {QVD_ERR_SET_UID, "Failed to set uid."},
    {QVD_ERR_SET_EUID, "Failed to set effective uid."},
    {QVD_ERR_SET_RUID, "Failed to set real uid."},
    {QVD_ERR_USER_GROUP_PAIR, "User group and user ID were not both specified."},
    // Outside the table, on both sides of it and at the ends of int.
    {-974, kMissing},
    {-1000, kMissing},
    {-1, kMissing},
    {1, kMissing},
    {975, kMissing},
    {INT_MAX, kMissing},
    {INT_MIN, kMissing},
};

TEST(TranslatedError, EveryCodeHasItsSentence) {
  for (const Case &c : kCases) {
    EXPECT_STREQ(qvd_translated_error(c.code), c.sentence) << "code " << c.code;
  }
}

TEST(TranslatedError, CodesHaveTheirFixedValues) {
  // The header's values are part of the ABI: spelled out here once more.
  static_assert(QVD_OK == 0 && QVD_ERR_OTHER == -999 && QVD_ERR_USER_GROUP_PAIR == -975);
  static_assert(QVD_ERR_PID_FILE_NAME == -987 && QVD_ERR_FORK == -986 && QVD_ERR_KILL == -984);
  static_assert(QVD_CHECK_RUNNING == 0x002 && QVD_CREATE_PID_FILE == 0x004 &&
                QVD_NO_DETACH == 0x008 && QVD_KILL == 0x080 && QVD_NO_CHDIR == 0x100 &&
                QVD_NO_CLOSE == 0x200 && QVD_NO_SYSLOG == 0x400);
  // 26 codes, one sentence each, none of them the fallback, all distinct.
  std::vector<const char *> seen;
  // Both ends are included: -999 to -975 gives 25 codes, and QVD_OK, which lies apart at 0, makes
  // 26.
  for (int code = -999; code <= -975; ++code) seen.push_back(qvd_translated_error(code));
  seen.push_back(qvd_translated_error(0));
  EXPECT_EQ(seen.size(), 26u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_STRNE(seen[i], kMissing);
    // Starting at i + 1 compares each pair once and never a sentence with itself.
    for (size_t j = i + 1; j < seen.size(); ++j) EXPECT_STRNE(seen[i], seen[j]);
  }
}

TEST(TranslatedError, SameConstantPointerEveryTime) {
  for (const Case &c : kCases) {
    // EXPECT_EQ on char pointers compares addresses, not text, so a sentence copied to a new place
    // on each call would fail here.
    EXPECT_EQ(qvd_translated_error(c.code), qvd_translated_error(c.code)) << c.code;
  }
  // Two different unknown codes must share one fallback pointer.
  EXPECT_EQ(qvd_translated_error(-1), qvd_translated_error(INT_MIN));
}

TEST(TranslatedError, LeavesErrnoAlone) {
  // Starting from 0 shows a call that sets errno; starting from a nonzero value shows one that
  // clears it.
  for (int value : {0, EINTR, ENOENT}) {
    for (const Case &c : kCases) {
      errno = value;
      qvd_translated_error(c.code);
      EXPECT_EQ(errno, value) << "code " << c.code;
    }
  }
}

TEST(TranslatedError, FromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Threads only count mismatches here; the one expectation runs after the join.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&wrong] {
      for (int round = 0; round < 2000; ++round) {
        for (const Case &c : kCases) {
          if (strcmp(qvd_translated_error(c.code), c.sentence) != 0) ++wrong;
        }
      }
    });
  }
  // Joining comes first because the threads hold a reference to the local counter, and destroying
  // a joinable std::thread ends the process.
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// 0 means the handler has not run, 1 that the text matched, 2 that it differed.
volatile sig_atomic_t handler_result = 0;

// Only async-signal-safe work in here: compare by hand.
void translate_in_handler(int) {
  const char *text = qvd_translated_error(QVD_ERR_KILL);
  const char expected[] = "Failed to kill running daemon.";
  // The loop stops at the first difference, so a shorter text ends it at its own terminator and is
  // not read beyond it.
  size_t i = 0;
  while (expected[i] != '\0' && text[i] == expected[i]) ++i;
  // Both strings must end together: a longer text that merely begins with the expected one gives
  // 2.
  handler_result = expected[i] == '\0' && text[i] == '\0' ? 1 : 2;
}

TEST(TranslatedError, FromASignalHandler) {
  struct sigaction action {};
  action.sa_handler = translate_in_handler;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  // An assertion, because without the handler SIGUSR1's default action would end the test process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // Set after sigaction, so that call cannot disturb the value checked below.
  errno = EAGAIN;
  // raise returns only once the handler has finished, so its result can be read straight away.
  raise(SIGUSR1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(handler_result, 1);
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
