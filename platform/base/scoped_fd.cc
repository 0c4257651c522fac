/*
 * Closes the old descriptor unless it is negative or passed in again.
 */
#include "platform/base/scoped_fd.h"

#include <unistd.h>

namespace base {

void ScopedFD::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace base
