// Open files: the share-mode emulation, the open and create calls with their
// retries, and the transfers on an open file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/Internal.h"

namespace kestrel {

namespace platform {

constexpr unsigned kRetryPauseMs = 55;

// ---------------------------------------------------------------------------
// Share modes. Linux has no mandatory sharing modes, so they are emulated with
// a non-blocking flock on the open file description: the modes that deny
// reading take it exclusive, the others shared. This keeps two instances of
// this program (or any program that flocks the same way) from working on a
// file one of them holds exclusively. It does not stop a program that opens
// the file without flock; the byte-range locks are what serialise writers of
// a message base with the node's other programs. A flock belongs to the open
// file description: a forked child's copy of the descriptor holds it too, and
// it goes only when the last descriptor of that description is closed.

int AccessFlags(uint8_t mode) {
    switch (mode & 0x07) {
        case 0:
            return O_RDONLY;
        case 1:
            return O_WRONLY;
        case 2:
            return O_RDWR;
        default:
            return -1;
    }
}

namespace {

int FlockFor(uint8_t mode) {
    const uint8_t sharing = mode & 0x70;
    return (sharing == 0x10 || sharing == 0x30) ? LOCK_EX : LOCK_SH;
}

}  // namespace

int OpenRetryingIntr(const std::string& path, int flags) {
    return SysOpen(path, flags);
}

bool TakeShareLock(int fd, uint8_t mode) {
    int rc;
    do {
        rc = ::flock(fd, FlockFor(mode) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

namespace {

// One attempt to open path with mode; extra adds O_CREAT and the like.
IoResult TryOpen(const std::string& path, uint8_t mode, int extra, int& fd) {
    fd = -1;
    const int access = AccessFlags(mode);
    if (access < 0) return IoResult{kErrInvalidAccess, EINVAL};
    const int f = OpenRetryingIntr(path, access | extra);
    if (f < 0) return Failure(errno, path);
    // Only a read-only open succeeds on a directory; the others fail with EISDIR.
    struct stat st;
    if (access == O_RDONLY && (::fstat(f, &st) != 0 || S_ISDIR(st.st_mode))) {
        ::close(f);
        return IoResult{kErrAccessDenied, EISDIR};
    }
    if (!TakeShareLock(f, mode)) {
        const int err = errno;
        ::close(f);
        return Failure(err, path);
    }
    fd = f;
    return {};
}

// The retry loop every open and create shares: sharing conflicts are retried
// up to retries times with a pause after each, everything else ends the loop.
template <typename Attempt>
IoResult WithRetries(uint16_t retries, Attempt attempt) {
    IoResult e{kErrSharingViolation, 0};
    for (unsigned i = 0; i < retries; ++i) {
        e = attempt();
        if (e.code != kErrSharingViolation) break;
        RetryPause();
    }
    return e;
}

}  // namespace

IoResult Failure(int err, const std::string& resolved) {
    return IoResult{ResultOf(err, resolved), err};
}

IoResult Finish(File& f, const std::string& name, IoResult result, int fd) {
    if (result.ok()) f.Adopt(fd, name);
    return result;
}

IoResult OpenWithMode(File& f, const std::string& name, const OpenOptions& options, bool create) {
    f.Close();
    const uint8_t mode = options.mode;
    SplitPath sp;
    if (!Split(name, sp)) return Finish(f, name, IoResult{kErrInvalidDrive, ENOENT}, -1);
    int fd = -1;
    if (create) {
        const std::string path = ResolveSplit(sp);
        DirectoryChange change = DirectoryChange::Adding(path);
        const IoResult e =
            WithRetries(options.retries, [&] { return TryOpen(path, mode, O_CREAT, fd); });
        if (e.ok()) change.Made();
        return Finish(f, name, e, fd);
    }
    // The name as typed is tried first; the letter-case lookup is needed only
    // when that is not found.
    std::string path = Join(sp.base, sp.parts, sp.parts.size());
    bool looked_up = false;
    const IoResult e = WithRetries(options.retries, [&] {
        IoResult r = TryOpen(path, mode, 0, fd);
        if ((r.code == kErrFileNotFound || r.code == kErrPathNotFound) && !looked_up) {
            looked_up = true;
            const std::string found = ResolveSplit(sp);
            if (found != path) {
                path = found;
                r = TryOpen(path, mode, 0, fd);
            }
        }
        return r;
    });
    return Finish(f, name, e, fd);
}

uint8_t WritableMode(uint8_t mode) {
    return static_cast<uint8_t>((mode & 0xF8) | 0x02);
}

}  // namespace platform

using namespace platform;

// ---------------------------------------------------------------------------
// File

File::~File() {
    if (IsOpen()) Close();
}

File::File(File&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), pos_(other.pos_) {
    other.fd_ = -1;
    other.pos_ = 0;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (IsOpen()) Close();
        fd_ = other.fd_;
        name_ = std::move(other.name_);
        pos_ = other.pos_;
        other.fd_ = -1;
        other.pos_ = 0;
    }
    return *this;
}

void File::Adopt(int fd, const std::string& name) {
    if (IsOpen()) Close();
    fd_ = fd;
    name_ = name;
    pos_ = 0;
}

void File::Adopt(int fd, const std::string& dir, const std::string& name) {
    if (IsOpen()) Close();
    fd_ = fd;
    name_.assign(dir).append(name);
    pos_ = 0;
}

int64_t File::Size() {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) FatalIoError("size", name_);
    return st.st_size;
}

void File::Seek(int64_t pos) {
    if (fd_ < 0 || pos < 0) FatalIoError("seek", name_);
    pos_ = pos;
}

std::size_t File::Read(void* buf, std::size_t n) {
    if (fd_ < 0) FatalIoError("read", name_);
    char* p = static_cast<char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd_, p + done, n - done, pos_);
        if (got < 0 && errno == ESPIPE) got = ::read(fd_, p + done, n - done);  // a pipe
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) FatalIoError("read", name_);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
        pos_ += got;
    }
    return done;
}

std::size_t File::ReadAt(int64_t pos, void* buf, std::size_t n) {
    Seek(pos);
    return Read(buf, n);
}

void File::Write(const void* buf, std::size_t n) {
    if (fd_ < 0) FatalIoError("write", name_);
    const char* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t put = SysWrite(fd_, p + done, n - done, pos_);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) FatalIoError("write", name_);
        done += static_cast<std::size_t>(put);
        pos_ += put;
    }
}

void File::WriteAt(int64_t pos, const void* buf, std::size_t n) {
    Seek(pos);
    Write(buf, n);
}

void File::Truncate(int64_t size) {
    if (fd_ < 0 || size < 0) FatalIoError("truncate", name_);
    if (SysFtruncate(fd_, size) != 0) FatalIoError("truncate", name_);
}

void File::Sync() {
    if (fd_ < 0) FatalIoError("sync", name_);
    // Pipes and some special files cannot be synced; there is nothing to lose.
    if (SysFsync(fd_) != 0 && errno != EINVAL && errno != EROFS) FatalIoError("sync", name_);
}

void File::SyncData() {
    if (fd_ < 0) FatalIoError("sync", name_);
    if (SysFdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS) FatalIoError("sync", name_);
}

void File::Close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    pos_ = 0;
    // Linux releases the descriptor even when close is interrupted.
    if (::close(fd) != 0 && errno != EINTR) FatalIoError("close", name_);
}

// ---------------------------------------------------------------------------
// Waits and opens

void SleepMilliseconds(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void RetryPause() {
    SleepMilliseconds(kRetryPauseMs);
}

IoResult OpenExisting(File& f, const std::string& name, const OpenOptions& options) {
    return OpenWithMode(f, name, options, false);
}

IoResult CreateNew(File& f, const std::string& name, uint16_t retries) {
    f.Close();
    std::string path;
    if (!ResolvePath(name, path)) return Finish(f, name, IoResult{kErrInvalidDrive, ENOENT}, -1);
    int fd = -1;
    DirectoryChange change = DirectoryChange::Adding(path);
    // Opened without O_TRUNC: the file is emptied only once its share lock is
    // held, so a create never wipes a file another instance holds exclusively.
    IoResult e =
        WithRetries(retries, [&] { return TryOpen(path, kModeReadWriteDenyNone, O_CREAT, fd); });
    if (e.ok() && SysFtruncate(fd, 0) != 0) {
        e = Failure(errno, path);
        ::close(fd);
    }
    if (e.ok()) change.Made();
    return Finish(f, name, e, fd);
}

IoResult platform::CreateExclusiveAt(File& f, const std::string& name, const std::string& path,
                                     uint16_t retries) {
    DirectoryChange change = DirectoryChange::Adding(path);
    int fd = OpenRetryingIntr(path, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) return Finish(f, name, Failure(errno, path), -1);
    change.Made();
    // The file is ours from here on; only the share lock may have to wait for
    // someone who opened the new name in between.
    IoResult e;
    for (unsigned i = 0; !TakeShareLock(fd, kModeReadWriteDenyNone); ++i) {
        if (i + 1 >= retries) {
            e = IoResult{kErrSharingViolation, EWOULDBLOCK};
            break;
        }
        RetryPause();
    }
    if (!e.ok()) {
        ::close(fd);
        fd = -1;
    }
    return Finish(f, name, e, fd);
}

IoResult CreateExclusive(File& f, const std::string& name, uint16_t retries) {
    f.Close();
    std::string path;
    if (!ResolvePath(name, path)) return Finish(f, name, IoResult{kErrInvalidDrive, ENOENT}, -1);
    return CreateExclusiveAt(f, name, path, retries);
}

}  // namespace kestrel
