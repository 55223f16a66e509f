// A directory held open, and the operations on the files in it by name.
#include "common/platform/DirectoryHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/Internal.h"

namespace kestrel {

using namespace platform;

namespace {

constexpr int kTempNameAttempts = 1000;
constexpr std::size_t kFirstRead = 16384;

// The changes of entries a listing depends on, and the end of the directory
// itself (the kernel adds an overflow of its queue and the end of the watch).
constexpr uint32_t kEntryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWatched = kEntryChanges | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// More changes of our own than the kernel queues by default between two
// looks: it would have overflowed by then, and the listing is read again.
constexpr std::size_t kMostExpected = 16384;

// FNV-1a of a file name.
uint64_t NameHash(const char* name) {
    uint64_t h = 14695981039346656037ULL;
    for (; *name != '\0'; ++name) h = (h ^ static_cast<uint8_t>(*name)) * 1099511628211ULL;
    return h;
}

// Whether the file system fs keeps its files on this machine: a network
// one's client answers a look at a file from what it cached, for seconds,
// while another machine may have changed the file.
bool OnLocalFileSystem(const struct statfs& fs) {
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x517BUL:      // SMB
        case 0x564CUL:      // NCP
        case 0x65735546UL:  // FUSE, which may be any of them
        case 0x00C36400UL:  // Ceph
        case 0x01021997UL:  // 9P
        case 0x5346414FUL:  // AFS
        case 0x6B414653UL:  // kAFS
        case 0x73757245UL:  // Coda
        case 0x47504653UL:  // GPFS
        case 0x0BD00BD0UL:  // Lustre
            return false;
        default:
            return true;
    }
}

// A union file system's directory hears only of the changes made through it,
// not of those made in the layers beneath.
bool HearsEveryChange(const struct statfs& fs) {
    return OnLocalFileSystem(fs) && static_cast<unsigned long>(fs.f_type) != 0x794C7630UL;
}

// Errors that say the file system or the kernel cannot make or name a file
// without a name, rather than that this one failed.
bool Unsupported(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

}  // namespace

EntryWatch::~EntryWatch() {
    Stop();
}

bool EntryWatch::Start(int dirFd) {
    Stop();
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    // Through the descriptor's entry in /proc: the very directory held open,
    // whatever its path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
    if (::inotify_add_watch(fd, self.c_str(), kWatched) < 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void EntryWatch::Stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ClearExpected();
    disturbed_ = false;
}

void EntryWatch::ClearExpected() {
    expected_.clear();
    told_ = 0;
}

void EntryWatch::Forget() {
    if (fd_ < 0) return;
    disturbed_ = true;  // nothing read now is held against anything
    const bool alive = ReadEvents();
    ClearExpected();
    disturbed_ = false;
    if (!alive) Stop();
}

void EntryWatch::Expect(uint32_t mask, const std::string& name) {
    if (fd_ < 0 || disturbed_) return;
    if (expected_.size() >= kMostExpected) {
        ClearExpected();
        disturbed_ = true;
        return;
    }
    expected_.push_back(Expected{mask, NameHash(name.c_str())});
}

void EntryWatch::ExpectCreated(const std::string& name) {
    Expect(IN_CREATE, name);
}

void EntryWatch::ExpectErased(const std::string& name) {
    Expect(IN_DELETE, name);
}

void EntryWatch::ExpectRenamed(const std::string& from, const std::string& to) {
    Expect(IN_MOVED_FROM, from);
    Expect(IN_MOVED_TO, to);
}

bool EntryWatch::OnlyExpected() {
    if (fd_ < 0) return false;
    if (!ReadEvents()) {
        // The directory is gone or the watch ended: listed as before.
        Stop();
        return false;
    }
    // The kernel queues each change before the call that made it returns:
    // one of ours not told of was lost.
    if (told_ != expected_.size()) disturbed_ = true;
    ClearExpected();
    return !disturbed_;
}

// Every event queued is read, so the next look starts from now. Each is
// ours when it is the next one expected, by its kind and name; anything
// else (another program's change, an overflow of the queue) disturbs the
// listing.
bool EntryWatch::ReadEvents() {
    alignas(struct inotify_event) char buffer[8192];
    bool alive = true;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return alive && got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & IN_IGNORED) != 0) alive = false;
            if (disturbed_) continue;
            if (told_ < expected_.size() && e->len > 0 && e->mask == expected_[told_].mask &&
                expected_[told_].name == NameHash(e->name)) {
                ++told_;
            } else {
                disturbed_ = true;
            }
        }
    }
}

DirectoryHandle::~DirectoryHandle() {
    Close();
}

IoResult DirectoryHandle::Open(const std::string& dir) {
    Close();
    std::string resolved;
    if (!ResolvePath(dir.empty() ? "." : dir, resolved)) return IoResult{kErrInvalidDrive, ENOENT};
    const int fd = SysOpen(resolved, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return Failure(errno, resolved);
    fd_ = fd;
    path_ = dir;
    if (!path_.empty() && !IsSeparator(path_.back())) path_ += '/';
    shown_ = path_.size() > 1 ? path_.substr(0, path_.size() - 1) : path_;
    resolved_ = resolved;
    unnamedWorks_ = true;
    linkWay_ = LinkWay::kDescriptor;
    struct statfs fs;
    const bool known = ::fstatfs(fd, &fs) == 0;
    local_ = known && OnLocalFileSystem(fs);
    watchable_ = known && HearsEveryChange(fs);
    return {};
}

void DirectoryHandle::Close() {
    watch_.Stop();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool DirectoryHandle::WatchEntries() {
    if (fd_ < 0 || !watchable_) return false;
    if (watch_.Active()) {
        watch_.Forget();
        if (watch_.Active()) return true;
        // The watch ended (the directory was removed): no new one is taken
        // of a directory that may be gone.
        watchable_ = false;
        return false;
    }
    return watch_.Start(fd_);
}

bool DirectoryHandle::OnlyOwnChanges() {
    const bool own = watch_.OnlyExpected();
    // Likewise when the watch ended with a look at it.
    if (!watch_.Active()) watchable_ = false;
    return own;
}

bool DirectoryHandle::EachEntry(const std::function<void(int fd, const struct dirent&)>& each) {
    if (fd_ < 0) return false;
    // A stream of its own: the open directory's read position is shared by
    // every descriptor of it.
    const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return false;
    }
    while (const dirent* e = ::readdir(d)) {
        if (e->d_type != DT_DIR) each(fd, *e);
    }
    ::closedir(d);
    return true;
}

bool DirectoryHandle::ListFiles(const std::function<void(const std::string&)>& each) {
    std::string name;
    return EachEntry([&](int fd, const dirent& e) {
        if (e.d_type != DT_REG) {
            // A link, or a file system that does not tell the kind.
            struct stat st;
            if (::fstatat(fd, e.d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
        }
        name.assign(e.d_name);
        each(name);
    });
}

bool DirectoryHandle::CountFiles(std::size_t& count) {
    count = 0;
    return EachEntry([&](int, const dirent&) { ++count; });
}

namespace {

int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// How long after a change a time stamp tells it from the next one: the
// tick of the file system's clock, with room to spare. File systems that
// keep whole seconds (FAT keeps even ones) get a wider margin.
int64_t TrustMargin(bool wholeSeconds) {
    return wholeSeconds ? 2050000000LL : 50000000LL;
}

bool NowNs(int64_t& now) {
    timespec t;
    if (::clock_gettime(CLOCK_REALTIME, &t) != 0) return false;
    now = Nanoseconds(t);
    return true;
}

FileStamp StampOf(const struct stat& st) {
    FileStamp s;
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.modifiedNs = Nanoseconds(st.st_mtim);
    s.changedNs = Nanoseconds(st.st_ctim);
    return s;
}

}  // namespace

IoResult TakeFileStamp(File& f, FileStamp& stamp) {
    stamp = FileStamp{};
    if (!f.IsOpen()) return IoResult{kErrInvalidHandle, EBADF};
    // The clock is read before the file: a change after this moment gets a
    // time at least this one less a tick.
    int64_t now = 0;
    const bool clock = NowNs(now);
    struct stat st;
    if (::fstat(f.Descriptor(), &st) != 0) return Failure(errno, f.Name());
    stamp = StampOf(st);
    const bool wholeSeconds = st.st_mtim.tv_nsec == 0 || st.st_ctim.tv_nsec == 0;
    stamp.trusted = clock && S_ISREG(st.st_mode) &&
                    now - std::max(stamp.modifiedNs, stamp.changedNs) >= TrustMargin(wholeSeconds);
    return {};
}

namespace {

// A lease this program holds is broken by the kernel with a signal, SIGIO
// unless told otherwise, whose default action ends the program. The leases
// here last two system calls, but a program opening the file in between
// must not kill this one.
void IgnoreLeaseBreaks() {
    static const bool ignored = [] {
        struct sigaction old {};
        if (::sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
            (old.sa_flags & SA_SIGINFO) == 0) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGIO, &ignore, nullptr);
        }
        return true;
    }();
    static_cast<void>(ignored);
}

enum class OpenElsewhere { kNo, kYes, kUnknown };

OpenElsewhere AskOpenElsewhere(int fd) {
    IgnoreLeaseBreaks();
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return OpenElsewhere::kNo;
    }
    return errno == EAGAIN || errno == EBUSY ? OpenElsewhere::kYes : OpenElsewhere::kUnknown;
}

// A writer that stalls for longer than this between two of its writes is
// not told from one that has finished, where leases cannot be had.
constexpr int64_t kStillWritingNs = 2050000000LL;

}  // namespace

bool MayStillBeWritten(File& f, const FileStamp& stamp, bool local) {
    if (!f.IsOpen()) return false;
    if (local) {
        const OpenElsewhere open = AskOpenElsewhere(f.Descriptor());
        if (open != OpenElsewhere::kUnknown) return open == OpenElsewhere::kYes;
    }
    int64_t now = 0;
    if (!NowNs(now)) return true;
    return now - stamp.modifiedNs < kStillWritingNs;
}

DirectoryHandle::Stamp DirectoryHandle::TakeStamp() {
    Stamp stamp;
    struct stat st;
    int64_t now = 0;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !NowNs(now)) return stamp;
    stamp.changedNs = Nanoseconds(st.st_mtim);
    stamp.trusted = now - stamp.changedNs >= TrustMargin(st.st_mtim.tv_nsec == 0);
    return stamp;
}

bool DirectoryHandle::Unchanged(const Stamp& stamp) {
    struct stat st;
    return stamp.trusted && fd_ >= 0 && ::fstat(fd_, &st) == 0 &&
           Nanoseconds(st.st_mtim) == stamp.changedNs;
}

bool DirectoryHandle::HasFile(const std::string& name) {
    struct stat st;
    return fd_ >= 0 && ::fstatat(fd_, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryHandle::FileUnchanged(const std::string& name, const FileStamp& stamp) {
    struct stat st;
    return stamp.trusted && local_ && fd_ >= 0 && ::fstatat(fd_, name.c_str(), &st, 0) == 0 &&
           S_ISREG(st.st_mode) && StampOf(st).SameFile(stamp);
}

IoResult DirectoryHandle::OpenFile(File& f, const std::string& name, const OpenOptions& options) {
    f.Close();
    if (fd_ < 0) return IoResult{kErrInvalidHandle, EBADF};
    const int access = AccessFlags(options.mode);
    if (access < 0) return IoResult{kErrInvalidAccess, EINVAL};
    IoResult e{kErrSharingViolation, 0};
    for (unsigned i = 0; i < options.retries; ++i) {
        const int fd = SysOpenAt(fd_, name, access);
        if (fd < 0) {
            const int err = errno;
            return Failure(err, JoinPath(resolved_, name));
        }
        if (TakeShareLock(fd, options.mode)) {
            f.Adopt(fd, path_, name);
            return {};
        }
        const int err = errno;
        e = Failure(err, JoinPath(resolved_, name));
        ::close(fd);
        if (e.code != kErrSharingViolation) break;
        RetryPause();
    }
    return e;
}

IoResult DirectoryHandle::CreateUnnamed(File& f) {
    f.Close();
    if (fd_ < 0) return IoResult{kErrInvalidHandle, EBADF};
    if (!unnamedWorks_) return IoResult{kErrNotSupported, EOPNOTSUPP};
    const int fd = SysOpenAt(fd_, ".", O_TMPFILE | O_RDWR);
    if (fd < 0) {
        const int err = errno;
        if (Unsupported(err)) {
            unnamedWorks_ = false;
            return IoResult{kErrNotSupported, err};
        }
        return Failure(err, resolved_);
    }
    // Named as its directory in messages until it has a name of its own.
    f.Adopt(fd, shown_);
    return {};
}

IoResult DirectoryHandle::Publish(File& f, const std::string& name) {
    if (fd_ < 0 || !f.IsOpen()) return IoResult{kErrInvalidHandle, EBADF};
    // The file is named through its own descriptor where the kernel lets any
    // process do so with a file it opened itself, which costs less than a
    // path through /proc; a kernel that keeps it to privileged processes says
    // so (ENOENT, EPERM) and the /proc path is the way from then on.
    if (linkWay_ == LinkWay::kDescriptor) {
        if (SysLinkAt(f.Descriptor(), "", fd_, name, AT_EMPTY_PATH) == 0) {
            watch_.ExpectCreated(name);
            return {};
        }
        const int err = errno;
        if (err == EEXIST) return IoResult{kErrAccessDenied, err};
        if (err != ENOENT && err != EPERM && !Unsupported(err))
            return Failure(err, JoinPath(resolved_, name));
        linkWay_ = LinkWay::kProcEntry;
    }
    // Through the descriptor's entry in /proc, which any process may link
    // with a file it opened itself.
    selfLink_.assign("/proc/self/fd/").append(std::to_string(f.Descriptor()));
    if (SysLinkAt(AT_FDCWD, selfLink_, fd_, name, AT_SYMLINK_FOLLOW) == 0) {
        watch_.ExpectCreated(name);
        return {};
    }
    const int err = errno;
    if (err == EEXIST) return IoResult{kErrAccessDenied, err};
    // No /proc, or a file system that cannot link such a file: the next
    // files go the way of a temporary name.
    if ((err == ENOENT && !IsDirectory("/proc/self/fd")) || Unsupported(err) || err == EXDEV ||
        err == EPERM) {
        unnamedWorks_ = false;
        return IoResult{kErrNotSupported, err};
    }
    return Failure(err, JoinPath(resolved_, name));
}

IoResult DirectoryHandle::CreateTemp(File& f, std::string& name, uint16_t retries) {
    f.Close();
    if (fd_ < 0) return IoResult{kErrInvalidHandle, EBADF};
    IoResult r;
    for (int i = 0; i < kTempNameAttempts; ++i) {
        const std::string drawn = RandomFileName("");
        name = drawn.substr(drawn.size() - 8);
        const std::string path = JoinPath(resolved_, name);
        const int fd = SysOpenAt(fd_, name, O_RDWR | O_CREAT | O_EXCL);
        if (fd < 0) {
            r = Failure(errno, path);
            if (r.code == kErrFileExists) continue;
            return r;
        }
        // Until the lock is on, a cleaner may take the new file for an
        // abandoned one and erase it: the rename then finds no such file.
        bool locked = TakeShareLock(fd, kModeReadWriteDenyNone);
        for (unsigned k = 1; !locked && k < retries; ++k) {
            RetryPause();
            locked = TakeShareLock(fd, kModeReadWriteDenyNone);
        }
        if (!locked || !LockByteZero(fd)) {
            ::close(fd);
            r = IoResult{kErrSharingViolation, EWOULDBLOCK};
            continue;
        }
        RememberTempFile(path);
        watch_.ExpectCreated(name);
        f.Adopt(fd, path_, name);
        return {};
    }
    return r;
}

IoResult DirectoryHandle::RenameNoReplace(const std::string& from, const std::string& to) {
    if (fd_ < 0) return IoResult{kErrInvalidHandle, EBADF};
    const std::string src = JoinPath(resolved_, from), dst = JoinPath(resolved_, to);
    if (SysRenameAt(fd_, from, to, true) == 0) {
        watch_.ExpectRenamed(from, to);
        ForgetTempFile(src);
        return {};
    }
    int err = errno;
    if (err == EEXIST) return IoResult{kErrAccessDenied, err};
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return Failure(err, dst);
    // File systems without a rename that never replaces: a hard link fails
    // the same way when the target exists.
    if (SysLinkAt(fd_, from, fd_, to, 0) != 0) {
        err = errno;
        return err == EEXIST ? IoResult{kErrAccessDenied, err} : Failure(err, dst);
    }
    if (SysUnlinkAt(fd_, from) != 0) {
        err = errno;
        ::unlinkat(fd_, to.c_str(), 0);  // taking back the link just made
        watch_.Disturbed();
        return Failure(err, src);
    }
    watch_.ExpectCreated(to);
    watch_.ExpectErased(from);
    ForgetTempFile(src);
    return {};
}

IoResult DirectoryHandle::Erase(const std::string& name) {
    if (fd_ < 0) return IoResult{kErrInvalidHandle, EBADF};
    if (SysUnlinkAt(fd_, name) != 0) {
        const int err = errno;
        return Failure(err, JoinPath(resolved_, name));
    }
    watch_.ExpectErased(name);
    if (IsTempFileName(name)) ForgetTempFile(JoinPath(resolved_, name));
    return {};
}

IoResult DirectoryHandle::Sync() {
    if (fd_ < 0) return IoResult{kErrInvalidHandle, EBADF};
    // A file system that cannot sync a directory (EINVAL) has nothing more
    // to force out.
    if (SysFsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return Failure(errno, resolved_);
    return {};
}

IoResult DirectoryHandle::SyncFileSystem() {
    if (fd_ < 0) return IoResult{kErrInvalidHandle, EBADF};
    if (SysSyncfs(fd_) != 0) return Failure(errno, resolved_);
    return {};
}

IoResult ReadToEnd(File& f, std::vector<uint8_t>& buffer, std::size_t& size, std::size_t expected) {
    size = 0;
    if (!f.IsOpen()) return IoResult{kErrInvalidHandle, EBADF};
    // One byte beyond the expected size: a read that fills the buffer is no
    // proof of the end.
    const std::size_t wanted = std::max(kFirstRead, expected + 1);
    if (buffer.size() < wanted) buffer.resize(std::max(buffer.capacity(), wanted));
    for (;;) {
        if (size == buffer.size()) buffer.resize(buffer.size() * 2);
        const std::size_t asked = buffer.size() - size;
        const ssize_t got =
            ::pread(f.Descriptor(), buffer.data() + size, asked, static_cast<off_t>(size));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Failure(errno, f.Name());
        size += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < asked) return {};
    }
}

}  // namespace kestrel
