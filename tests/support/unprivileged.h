// Runs a check as an unprivileged user, for tests of file modes (which root
// ignores).
#pragma once

#include <functional>

namespace vorn::test {

// Runs the check in a child process as user nobody when running as root, else
// in this process; answers its exit code (0 = the check held).
int runUnprivileged(const std::function<int()> &check);

} // namespace vorn::test
