// Test support: the locks the node's other programs take, held by a child
// process (LockHolder) until the test lets them go.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/ChildProcess.h"

namespace kestrel::testing {

// A classic fcntl write lock on length bytes at offset, the way the node's
// other Linux programs lock a base; the descriptor is left open on purpose.
inline bool TakeClassicLock(const std::string& file, off_t offset = 0, off_t length = 1) {
    int fd = ::open(file.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
}

}  // namespace kestrel::testing
