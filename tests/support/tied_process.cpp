#include "tied_process.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport {

void end_with_test(QProcess &p, const std::function<void()> &in_child)
{
    const pid_t test = ::getpid();
    p.setChildProcessModifier([test, in_child] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have ended between the fork and the line above; then nobody sends it.
        if (::getppid() != test)
            ::_exit(127);
        if (in_child)
            in_child();
    });
}

} // namespace testsupport
