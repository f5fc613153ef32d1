// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the libqv_daemon authors
// The name argument of qvd_daemon, through name capture and the PID file's
// path: the first input byte chooses the call (an already-running check in
// the foreground, or a stop; logging or not), the rest up to its first NUL is
// the name. The stop path reaches kill(2): run only in the test sandbox,
// where no PID file exists for it to find.
//
// Properties, after every call:
//  - the result is one of the library's codes, and error_text is its sentence;
//  - the recorded name is what capture must record: the text after the last
//    '/', none when that is empty, "." or "..", and the old one when the
//    argument is empty;
//  - the path ends within its buffer, starts with "/var/run/", and is
//    "/var/run/NAME/NAME.pid" (cut to the buffer) for the recorded name, or
//    "/var/run/unknown.pid" with none: it never leaves /var/run/NAME/.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "sandbox_only.h"

namespace {

// What the recorded name should be, as far as the calls so far tell.
std::string expected_name;
bool have_name = false;

[[noreturn]] void fail(const char *what, const std::string &name) {
  fprintf(stderr, "property violated: %s (name argument of %zu bytes: \"%s\")\n", what, name.size(),
          name.c_str());
  abort();
}

void capture_expected(const std::string &name) {
  if (name.empty()) return;  // the old name stays
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  have_name = !(base.empty() || base == "." || base == "..");
  expected_name = have_name ? base : "";
}

bool defined_code(int result) {
  return result == QVD_OK || (result >= QVD_ERR_OTHER && result <= QVD_ERR_USER_GROUP_PAIR);
}

// The result's sentence, or that sentence with the call's reason before
// its full stop: "Base: reason.".
bool sentence_of_result(const char *text, int result) {
  const char *base = qvd_translated_error(result);
  if (text == base) return true;
  const size_t kept = strlen(base) - (base[0] != '\0' && base[strlen(base) - 1] == '.' ? 1 : 0);
  const size_t length = text != nullptr ? strlen(text) : 0;
  return length > kept + 3 && strncmp(text, base, kept) == 0 && text[kept] == ':' &&
         text[kept + 1] == ' ' && text[length - 1] == '.';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  require_sandbox("this fuzzer can reach the stop path");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string name(reinterpret_cast<const char *>(data + 1),
                         strnlen(reinterpret_cast<const char *>(data + 1), size - 1));
  int flags = (mode & 1) ? QVD_KILL : (QVD_CHECK_RUNNING | QVD_NO_DETACH);
  if (mode & 2) flags |= QVD_NO_SYSLOG;
  const char *text = nullptr;
  const int result = qvd_daemon(name.c_str(), nullptr, nullptr, nullptr, flags, &text);
  capture_expected(name);

  if (!defined_code(result)) fail("a result that is no code of the library", name);
  if (!sentence_of_result(text, result)) fail("error_text is not the result's sentence", name);

  const char *recorded = daemon_state.name;
  if (have_name != (recorded != nullptr && recorded[0] != '\0'))
    fail(have_name ? "no name recorded" : "a name recorded that capture must refuse", name);
  if (have_name && expected_name != recorded) fail("another name recorded", name);

  // A start with the check and no name stops before the path is built.
  if (!have_name && !(flags & QVD_KILL)) {
    if (result != QVD_ERR_PID_FILE_NAME) fail("a check without a name went on", name);
    return 0;
  }
  const char *path = daemon_state.pid_file_path;
  const size_t room = sizeof daemon_state.pid_file_path;
  const size_t length = strnlen(path, room);
  if (length == room) fail("the path overruns its buffer", name);
  const std::string want = have_name ? "/var/run/" + expected_name + "/" + expected_name + ".pid"
                                     : std::string("/var/run/unknown.pid");
  if (std::string(path, length) != want.substr(0, room - 1))
    fail("the path is not /var/run/NAME/NAME.pid", name);
  if (strncmp(path, "/var/run/", 9) != 0) fail("the path leaves /var/run/", name);
  return 0;
}
