/*
 * Opens a pseudo-terminal master and records the slave's path only when granting, unlocking and
 * naming all succeed; only the master is closed.
 */
#include "PseudoTerminalPair.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace testing_support {

PseudoTerminalPair::PseudoTerminalPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
        ::ptsname_r(master_, name, sizeof name) == 0)
        slave_ = name;
}

PseudoTerminalPair::~PseudoTerminalPair() {
    if (master_ >= 0)
        ::close(master_);
}

} // namespace testing_support
