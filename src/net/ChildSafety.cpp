/*
 * Adds close-on-exec to a descriptor's flags; if reading them fails, nothing changes.
 */
#include "net/ChildSafety.h"

#include <fcntl.h>

namespace Zembrix::Kzp::Net {

void KeepFromChildren(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace Zembrix::Kzp::Net
