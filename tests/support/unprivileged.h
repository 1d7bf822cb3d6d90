// Runs part of a test as an unprivileged user: root may open anything, so
// permission checks are tried in a child process that has dropped to nobody.
#ifndef TESTS_SUPPORT_UNPRIVILEGED_H
#define TESTS_SUPPORT_UNPRIVILEGED_H

#include <functional>

namespace qxtest {

// Runs body in a child process, as user and group 65534 when this process
// is root, and returns the value body returned (its exit status, 0 to 99).
// Returns kCannotDropPrivileges when the child could not drop them (the
// test should skip) and -1 when the child did not exit normally.
constexpr int kCannotDropPrivileges = 100;
int RunUnprivileged(const std::function<int()>& body);

}  // namespace qxtest

#endif
