/*
 * Forks only when the effective user is root: the child drops its group before its user, because
 * setgid would fail once root is given up.
 */
#include "tests/support/unprivileged.h"

#include <sys/wait.h>
#include <unistd.h>

namespace vorn::test {

int runUnprivileged(const std::function<int()> &check)
{
    if (::geteuid() != 0)
        return check();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(90);
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

} // namespace vorn::test
