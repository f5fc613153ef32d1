// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The privilege drop with real credentials: each case starts a child with the
// credentials of the case, as root sets them up, makes the call there, and the
// test reads what the child is left with from /proc. Built twice: through the
// shared object, and from the library's objects with no_syslog set, which
// only they can reach.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fault.h"
#include "qv_daemon.h"
#include "testbed.h"

#ifdef QVD_TEST_NO_SYSLOG
#include "internal.h"
#endif

// In support/fault_identity.cpp: the errno the look-up's last call found.
extern "C" int qvd_fault_errno_on_entry(const char *function);

namespace {

#ifdef QVD_TEST_NO_SYSLOG
constexpr bool kQuiet = true;
void set_quiet() {
  daemon_state.no_syslog = true;
}
#else
constexpr bool kQuiet = false;
void set_quiet() {}
#endif

constexpr uid_t kUser = testbed::kUserUid;
constexpr uid_t kOther = testbed::kOtherUid;
constexpr gid_t kGroup = testbed::kGroupGid;
constexpr gid_t kDaemonGid = 1;

struct Credentials {
  uid_t real_uid, effective_uid, saved_uid;
  gid_t gid;
  std::vector<gid_t> groups;  // sorted
};

// Starting points. Each differs in its supplementary groups from what a
// drop would set, so that a change shows.
const Credentials kRoot{0, 0, 0, 0, {kDaemonGid}};
// Running as the user already, started by another.
const Credentials kAsUser{kOther, kUser, kUser, kOther, {testbed::kSharedGid}};
// Real root that took the user's effective uid.
const Credentials kRootAsUser{0, kUser, 0, 0, {kDaemonGid}};
// An ordinary user other than the one named.
const Credentials kOtherUser{kOther, kOther, kOther, kOther, {testbed::kSharedGid}};
// The same, already in the named group: setgid succeeds, initgroups cannot.
const Credentials kOtherUserInGroup{kOther, kOther, kOther, kGroup, {testbed::kSharedGid}};

const std::vector<gid_t> kDroppedGroups{kGroup, testbed::kSuppGid, testbed::kSharedGid};

struct After {
  uid_t real_uid, effective_uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

After unchanged(const Credentials &start) {
  return {start.real_uid, start.effective_uid, start.gid, start.groups};
}

struct Fault {
  const char *function;
  int error;
};

struct Case {
  const char *name;
  Credentials start;
  const char *user, *group;
  Fault fault;  // function null: none
  int result;
  const char *message;  // null: nothing logged
  int error;            // errno on return
  bool looks_up_group;
  After after;
};

constexpr int kEntryErrno = EILSEQ;

const Case kCases[] = {
    {"full_drop",
     kRoot,
     "qvuser",
     "qvgroup",
     {},
     QVD_OK,
     nullptr,
     kEntryErrno,
     true,
     {kUser, kUser, kGroup, kDroppedGroups}},
    // Digits are looked up as a name: "4001" is the user with uid 4003, and
    // a member of no group.
    {"digits_are_a_user_name",
     kRoot,
     "4001",
     "qvgroup",
     {},
     QVD_OK,
     nullptr,
     kEntryErrno,
     true,
     {testbed::kDigitsUid, testbed::kDigitsUid, kGroup, {kGroup}}},
    // The group is not even looked up: one that does not exist does no harm.
    {"already_the_user_sets_only_the_real_uid",
     kAsUser,
     "qvuser",
     "nosuchgroup",
     {},
     QVD_OK,
     nullptr,
     kEntryErrno,
     false,
     {kUser, kUser, kOther, {testbed::kSharedGid}}},
    {"root_underneath_becomes_root_again_first",
     kRootAsUser,
     "qvuser",
     "qvgroup",
     {},
     QVD_OK,
     nullptr,
     kEntryErrno,
     true,
     {kUser, kUser, kGroup, kDroppedGroups}},
    {"null_user",
     kRoot,
     nullptr,
     "qvgroup",
     {},
     QVD_OK,
     nullptr,
     kEntryErrno,
     false,
     unchanged(kRoot)},
    {"null_group",
     kRoot,
     "qvuser",
     nullptr,
     {},
     QVD_OK,
     nullptr,
     kEntryErrno,
     false,
     unchanged(kRoot)},
    {"both_null",
     kRoot,
     nullptr,
     nullptr,
     {},
     QVD_OK,
     nullptr,
     kEntryErrno,
     false,
     unchanged(kRoot)},
    {"unknown_user",
     kRoot,
     "nosuchuser",
     "qvgroup",
     {},
     QVD_ERR_GET_UID,
     "Couldn't get uid for user \"nosuchuser\".",
     kEntryErrno,
     false,
     unchanged(kRoot)},
    {"empty_user",
     kRoot,
     "",
     "qvgroup",
     {},
     QVD_ERR_GET_UID,
     "Couldn't get uid for user \"\".",
     kEntryErrno,
     false,
     unchanged(kRoot)},
    {"user_look_up_error",
     kRoot,
     "qvuser",
     "qvgroup",
     {"getpwnam", EIO},
     QVD_ERR_GET_UID,
     "Couldn't get uid for user \"qvuser\".",
     EIO,
     false,
     unchanged(kRoot)},
    // The two setreuid failures give up their errno.
    {"real_uid_refused",
     kAsUser,
     "qvuser",
     "qvgroup",
     {"setreuid", EPERM},
     QVD_ERR_SET_RUID,
     "Failed setting real uid to 4001.\n",
     kEntryErrno,
     false,
     unchanged(kAsUser)},
    {"effective_uid_refused",
     kRootAsUser,
     "qvuser",
     "qvgroup",
     {"setreuid", EPERM},
     QVD_ERR_SET_EUID,
     "Failed setting effective uid to 0.\n",
     kEntryErrno,
     false,
     unchanged(kRootAsUser)},
    {"unknown_group",
     kRoot,
     "qvuser",
     "nosuchgroup",
     {},
     QVD_ERR_GET_GID,
     "Couldn't get gid for group \"nosuchgroup\".",
     kEntryErrno,
     true,
     unchanged(kRoot)},
    {"digits_are_a_group_name",
     kRoot,
     "qvuser",
     "4010",
     {},
     QVD_ERR_GET_GID,
     "Couldn't get gid for group \"4010\".",
     kEntryErrno,
     true,
     unchanged(kRoot)},
    // errno is not cleared again before the group look-up, which finds what
    // the user look-up left; glibc's own look-up clears it on not finding.
    {"group_look_up_starts_from_what_the_user_look_up_left",
     kRoot,
     "qvuser",
     "nosuchgroup",
     {"getpwnam.leaves_errno", ENOENT},
     QVD_ERR_GET_GID,
     "Couldn't get gid for group \"nosuchgroup\".",
     kEntryErrno,
     true,
     unchanged(kRoot)},
    {"unknown_group_after_becoming_root_again",
     kRootAsUser,
     "qvuser",
     "nosuchgroup",
     {},
     QVD_ERR_GET_GID,
     "Couldn't get gid for group \"nosuchgroup\".",
     kEntryErrno,
     true,
     {0, 0, 0, {kDaemonGid}}},
    {"group_look_up_error",
     kRoot,
     "qvuser",
     "qvgroup",
     {"getgrnam", EIO},
     QVD_ERR_GET_GID,
     "Couldn't get gid for group \"qvgroup\".",
     EIO,
     true,
     unchanged(kRoot)},
    {"setgid_not_permitted",
     kOtherUser,
     "qvuser",
     "qvgroup",
     {},
     QVD_ERR_SET_GID,
     "Failed setting gid to 4010: Operation not permitted",
     EPERM,
     true,
     unchanged(kOtherUser)},
    {"initgroups_not_permitted",
     kOtherUserInGroup,
     "qvuser",
     "qvgroup",
     {},
     QVD_ERR_INITGROUPS,
     "Unable to run initgroups() with username: qvuser, gid: 4010: Operation not permitted",
     EPERM,
     true,
     unchanged(kOtherUserInGroup)},
    {"initgroups_fails_after_setgid",
     kRoot,
     "qvuser",
     "qvgroup",
     {"initgroups", ENOMEM},
     QVD_ERR_INITGROUPS,
     "Unable to run initgroups() with username: qvuser, gid: 4010: Cannot allocate memory",
     ENOMEM,
     true,
     {0, 0, kGroup, {kDaemonGid}}},
    {"setuid_fails_after_the_groups",
     kRoot,
     "qvuser",
     "qvgroup",
     {"setuid", EAGAIN},
     QVD_ERR_SET_UID,
     "Failed setting uid to 4001: Resource temporarily unavailable",
     EAGAIN,
     true,
     {0, 0, kGroup, kDroppedGroups}},
    // A uid beyond INT_MAX is told as the number it is.
    {"setuid_fails_for_a_wide_uid",
     kRoot,
     "qvwide",
     "qvgroup",
     {"setuid", EAGAIN},
     QVD_ERR_SET_UID,
     "Failed setting uid to 3000000000: Resource temporarily unavailable",
     EAGAIN,
     true,
     {0, 0, kGroup, {kGroup}}},
    {"setuid_fails_after_becoming_root_again",
     kRootAsUser,
     "qvuser",
     "qvgroup",
     {"setuid", EAGAIN},
     QVD_ERR_SET_UID,
     "Failed setting uid to 4001: Resource temporarily unavailable",
     EAGAIN,
     true,
     {0, 0, kGroup, kDroppedGroups}},
};

void PrintTo(const Case &test_case, std::ostream *out) {
  *out << test_case.name;
}

struct Report {
  char setup_error[64];
  int result, error;
  int user_look_ups, group_look_ups;
  int errno_at_user_look_up, errno_at_group_look_up;
};

// As root: supplementary groups, then gid, then uids, the only order in which
// each step is still permitted.
const char *take_credentials(const Credentials &start) {
  if (setgroups(start.groups.size(), start.groups.data()) != 0) return "setgroups";
  if (setresgid(start.gid, start.gid, start.gid) != 0) return "setresgid";
  if (setresuid(start.real_uid, start.effective_uid, start.saved_uid) != 0) return "setresuid";
  return nullptr;
}

class Identity : public testing::TestWithParam<Case> {};

TEST_P(Identity, SwitchesOrFailsLeavingTheCredentialsOfItsStep) {
  REQUIRE_SANDBOX();
  const Case &test_case = GetParam();
  testbed::SyslogCapture log;
  testbed::Pipe report, release;
  pid_t child = testbed::fork_child([&] {
    report.close_read();
    release.close_write();
    Report result{};
    if (const char *failed = take_credentials(test_case.start)) {
      snprintf(result.setup_error, sizeof result.setup_error, "%s: %s", failed, strerror(errno));
    } else {
      set_quiet();
      qvd_fault_watch("getpwnam");
      qvd_fault_watch("getgrnam");
      if (test_case.fault.function != nullptr)
        qvd_fault_arm(test_case.fault.function, 1, test_case.fault.error, 1);
      errno = kEntryErrno;
      result.result = qvd_set_uid_gid(test_case.user, test_case.group);
      result.error = errno;
      result.user_look_ups = qvd_fault_calls("getpwnam");
      result.group_look_ups = qvd_fault_calls("getgrnam");
      result.errno_at_user_look_up = qvd_fault_errno_on_entry("getpwnam");
      result.errno_at_group_look_up = qvd_fault_errno_on_entry("getgrnam");
    }
    testbed::write_value(report.write_fd, result);
    char byte;
    return read(release.read_fd, &byte, 1) == 0 ? 0 : 1;
  });
  report.close_write();
  release.close_read();
  Report result = testbed::read_value<Report>(report.read_fd);
  testbed::ProcStatus status = testbed::proc_status(child);
  release.close_write();
  EXPECT_EQ(testbed::exit_code_of(testbed::wait_for(child)), 0);
  ASSERT_STREQ(result.setup_error, "");

  EXPECT_EQ(result.result, test_case.result);
  EXPECT_EQ(result.error, test_case.error) << strerror(result.error);

  EXPECT_EQ(status.uid[0], test_case.after.real_uid);
  EXPECT_EQ(status.uid[1], test_case.after.effective_uid);
  EXPECT_EQ(status.gid[0], test_case.after.gid);
  EXPECT_EQ(status.gid[1], test_case.after.gid);
  EXPECT_EQ(status.groups, test_case.after.groups);

  // Nothing is looked up without both names; the user look-up starts from a
  // cleared errno, the group look-up from whatever the steps before left.
  bool both = test_case.user != nullptr && test_case.group != nullptr;
  EXPECT_EQ(result.user_look_ups, both ? 1 : 0);
  if (both) {
    EXPECT_EQ(result.errno_at_user_look_up, 0);
  }
  EXPECT_EQ(result.group_look_ups, test_case.looks_up_group ? 1 : 0);
  if (test_case.looks_up_group) {
    bool left = test_case.fault.function != nullptr &&
                strcmp(test_case.fault.function, "getpwnam.leaves_errno") == 0;
    EXPECT_EQ(result.errno_at_group_look_up, left ? test_case.fault.error : 0);
  }

  std::vector<testbed::LogRecord> records = log.take();
  if (kQuiet || test_case.message == nullptr) {
    EXPECT_TRUE(records.empty());
  } else {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, 11);
    EXPECT_EQ(records[0].text, test_case.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Identity, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name) + (kQuiet ? "_quiet" : "_logged");
                         });

}  // namespace
