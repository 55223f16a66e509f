// Byte-range locks between this program and the node's other programs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/Internal.h"

namespace kestrel {

using namespace platform;

// Byte-range locks. These are open-file-description locks: they belong to
// the File that took them, conflict with the classic fcntl locks other Linux
// FidoNet programs put on the same bytes, and also conflict with a second
// File of this process on the same file. Classic F_SETLK locks would not do:
// they belong to the process, never conflict within it, and all of them on a
// file vanish as soon as any of the process's descriptors for it is closed
// (closing a second handle on MSGINFO.BBS would silently unlock the base).
// Closing the File that took an OFD lock does release it, as does the death
// of the process: a killed writer never leaves a base locked.
//
// flock locks (the share-mode emulation in OpenFile.cpp) and fcntl locks do
// not see each other on Linux, so the two never stand in for one another.
// On NFS, flock is turned into a whole-file fcntl lock by the client, and a
// share mode would then conflict with every byte-range lock: bases shared
// over NFS need the node's programs to agree on fcntl locks alone.

namespace {

struct flock RegionOf(short type, uint32_t offset, uint32_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;
    return fl;
}

uint16_t SetRegionLock(File& f, short type, uint32_t offset, uint32_t length) {
    if (!f.IsOpen()) return kErrInvalidHandle;
    struct flock fl = RegionOf(type, offset, length);
    int rc;
    do {
        rc = ::fcntl(f.Descriptor(), F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    switch (errno) {
        case EACCES:
        case EAGAIN:
            NoteOsError(errno);
            return kErrLockViolation;
        case ENOLCK:
            NoteOsError(ENOLCK);
            return kErrSharingBufferExceeded;
        default:
            return ResultOf(errno, f.Name());
    }
}

}  // namespace

uint16_t LockRegion(File& f, uint32_t offset, uint32_t length, uint16_t retries) {
    // A length of 0 would lock the whole file and everything beyond it.
    if (length == 0) return 0;
    NoteOsError(0);
    if (const int err = FaultPoint(fault::Op::kLock)) {
        if (err != EAGAIN && err != EACCES) return ResultOf(err, f.Name());
        NoteOsError(err);
        return kErrLockViolation;
    }
    uint16_t e = SetRegionLock(f, F_WRLCK, offset, length);
    for (unsigned i = 0; i < retries && e == kErrLockViolation; ++i) {
        RetryPause();
        e = SetRegionLock(f, F_WRLCK, offset, length);
    }
    return e;
}

uint16_t UnlockRegion(File& f, uint32_t offset, uint32_t length) {
    if (length == 0) return 0;
    return SetRegionLock(f, F_UNLCK, offset, length);
}

bool RegionLockedElsewhere(File& f, uint32_t offset, uint32_t length) {
    if (!f.IsOpen() || length == 0) return false;
    struct flock fl = RegionOf(F_WRLCK, offset, length);
    if (::fcntl(f.Descriptor(), F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

int FileLockHolder(const std::string& name) {
    std::string path;
    if (!ResolvePath(name, path)) return 0;
    // Its own descriptor: the locks this program takes belong to their File
    // and stay when this one is closed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file
    int holder = 0;
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        holder = fl.l_pid > 0 ? fl.l_pid : -1;
    ::close(fd);
    return holder;
}

}  // namespace kestrel
