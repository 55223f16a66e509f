// The Linux side of the file-sharing interface: path mapping, letter-case
// lookup, share-mode emulation, byte-range locks and the small whole-file
// operations. Nothing outside this file calls POSIX for files.
#include "common/FileShare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>

namespace kestrel {

uint8_t OpenMode = kModeReadWriteExclusive;
uint16_t RetryCount = 20;
uint16_t LastIoError = 0;

namespace {

// Results beyond the ones the header names, for the rarer failures.
constexpr uint16_t kErrTooManyOpenFiles = 4;
constexpr uint16_t kErrInvalidHandle = 6;
constexpr uint16_t kErrInvalidAccess = 12;
constexpr uint16_t kErrNotSameDevice = 17;
constexpr uint16_t kErrGeneralFailure = 31;
constexpr uint16_t kErrSharingBufferExceeded = 36;
constexpr uint16_t kErrInvalidParameter = 87;
constexpr uint16_t kErrDiskFull = 112;
constexpr uint16_t kErrFilenameTooLong = 206;

constexpr unsigned kRetryPauseMs = 55;
constexpr std::size_t kZeroChunk = 8000;
constexpr std::size_t kTextBufferSize = 16384;
constexpr std::size_t kMaxTextLine = 255;
constexpr int kTempNameAttempts = 1000;

char FoldChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Fold(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = FoldChar(c);
    return out;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool HasDriveLetter(const std::string& path) {
    if (path.size() < 2 || path[1] != ':') return false;
    const char c = path[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool LStatOk(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Joins a Linux directory path and a name; "" stands for the current directory.
std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// ---------------------------------------------------------------------------
// Letter case. Linux file systems tell 3.MSG from 3.msg, the node's programs
// do not. A name that is not found as typed is looked up in a cached listing
// of its directory, so a walk over a large directory costs one listing, not
// one per file.

class DirectoryCache {
  public:
    // The spelling of name in dir when it exists there in some letter case,
    // otherwise empty.
    // dir_found tells whether dir is a directory at all.
    std::string FindIgnoringCase(const std::string& dir, const std::string& name,
                                 bool* dir_found = nullptr) {
        const std::string key = KeyOf(dir);
        struct stat st;
        if (::stat(key.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            listings_.erase(key);
            return {};
        }
        if (dir_found) *dir_found = true;
        auto it = listings_.find(key);
        if (it == listings_.end() || !it->second.Usable(st)) {
            if (!Relist(key)) return {};
            it = listings_.find(key);
            if (it == listings_.end()) return {};
        }
        const auto hit = it->second.by_folded.find(Fold(name));
        return hit == it->second.by_folded.end() ? std::string() : hit->second;
    }

    // Records a listing read by someone else (ListDirectory); st is the
    // directory's state before the reading started.
    void Store(const std::string& dir, const struct stat& st, const timespec& started,
               const std::vector<std::string>& names) {
        if (listings_.size() >= kMaxListings) listings_.clear();
        Listing& l = listings_[KeyOf(dir)];
        l.dev = st.st_dev;
        l.ino = st.st_ino;
        l.mtime = st.st_mtim;
        l.trusted = TakenClearlyAfter(started, st.st_mtim);
        l.own_changes = 0;
        l.has_two_spellings = false;
        l.by_folded.clear();
        for (const std::string& n : names) {
            auto [slot, fresh] = l.by_folded.emplace(Fold(n), n);
            if (fresh) continue;
            // Two spellings of one name: pick one the same way every time.
            l.has_two_spellings = true;
            if (n < slot->second) slot->second = n;
        }
    }

    // Brings the listing of dir up to date with a change this process made
    // in it. before is the directory as it was just before the change; a
    // listing that did not match it is dropped, to be read again.
    void NoteOwnChange(const std::string& dir, const struct stat& before,
                       const std::vector<std::string>& removed,
                       const std::vector<std::string>& added) {
        auto it = listings_.find(KeyOf(dir));
        if (it == listings_.end()) return;
        Listing& l = it->second;
        struct stat after;
        if (!l.SameState(before) || ::stat(KeyOf(dir).c_str(), &after) != 0 ||
            (l.has_two_spellings && !removed.empty())) {
            listings_.erase(it);
            return;
        }
        if (SameTime(after.st_mtim, before.st_mtim)) return;  // nothing was added or removed
        for (const std::string& n : removed) {
            const auto hit = l.by_folded.find(Fold(n));
            if (hit != l.by_folded.end() && hit->second == n) l.by_folded.erase(hit);
        }
        for (const std::string& n : added) l.by_folded.emplace(Fold(n), n);
        l.mtime = after.st_mtim;
        l.trusted = false;
        ++l.own_changes;
    }

  private:
    struct Listing {
        dev_t dev = 0;
        ino_t ino = 0;
        timespec mtime{};
        bool trusted = false;
        bool has_two_spellings = false;
        unsigned own_changes = 0;  // applied to the listing since it was read
        std::unordered_map<std::string, std::string> by_folded;

        bool SameState(const struct stat& st) const {
            return dev == st.st_dev && ino == st.st_ino && SameTime(mtime, st.st_mtim);
        }

        // A listing kept up to date with this process's own changes may miss
        // a name another program added within the same timestamp tick as one
        // of them. It serves a run of writes (each of which would otherwise
        // read the whole directory again), but is read afresh once the
        // directory has been quiet for the trust margin, and after a number of
        // own changes in proportion to its size, so reading stays linear in
        // the number of writes and a missed name is found soon.
        bool Usable(const struct stat& st) const {
            if (!SameState(st)) return false;
            if (trusted) return true;
            if (own_changes == 0) return false;
            timespec now;
            ::clock_gettime(CLOCK_REALTIME, &now);
            if (TakenClearlyAfter(now, mtime)) return false;
            return own_changes <= 16 + by_folded.size() / 16;
        }
    };

    static std::string KeyOf(const std::string& dir) { return dir.empty() ? "." : dir; }

    // A directory's mtime moves in clock ticks: a name added in the same tick
    // as the listing leaves the mtime unchanged. A listing is trusted only when
    // it was started clearly after the last change. File systems that keep
    // whole seconds (FAT keeps even ones) get a wider margin.
    static bool TakenClearlyAfter(const timespec& started, const timespec& mtime) {
        const int64_t margin = mtime.tv_nsec == 0 ? 2050000000LL : 50000000LL;
        return Nanoseconds(started) - Nanoseconds(mtime) >= margin;
    }

    bool Relist(const std::string& dir) {
        struct stat st;
        timespec started;
        ::clock_gettime(CLOCK_REALTIME, &started);
        if (::stat(dir.c_str(), &st) != 0) return false;
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return false;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        ::closedir(d);
        Store(dir, st, started, names);
        return true;
    }

    static constexpr std::size_t kMaxListings = 64;
    std::unordered_map<std::string, Listing> listings_;
};

DirectoryCache& Cache() {
    static DirectoryCache cache;
    return cache;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A change this process is about to make to the entries of one or two
// directories (a create, an erase, a rename), reported to the cache once made.
class DirectoryChange {
  public:
    DirectoryChange(const std::string& removed, const std::string& added) {
        if (!removed.empty()) Watch(removed, false);
        if (!added.empty()) Watch(added, true);
    }
    static DirectoryChange Adding(const std::string& path) { return DirectoryChange("", path); }
    static DirectoryChange Removing(const std::string& path) { return DirectoryChange(path, ""); }

    void Made() {
        for (const Dir& d : dirs_) {
            if (d.known) Cache().NoteOwnChange(d.path, d.before, d.removed, d.added);
        }
    }

  private:
    struct Dir {
        std::string path;
        struct stat before {};
        bool known = false;
        std::vector<std::string> removed, added;
    };

    void Watch(const std::string& path, bool adding) {
        const std::string dir = ParentOf(path);
        auto it =
            std::find_if(dirs_.begin(), dirs_.end(), [&](const Dir& d) { return d.path == dir; });
        if (it == dirs_.end()) {
            Dir d;
            d.path = dir;
            d.known = ::stat(dir.c_str(), &d.before) == 0;
            it = dirs_.insert(dirs_.end(), d);
        }
        (adding ? it->added : it->removed).push_back(BaseName(path));
    }

    std::vector<Dir> dirs_;
};

// ---------------------------------------------------------------------------
// Program paths: "C:\MSG\NET\3.MSG", "msg\net", "/var/spool/fido/net".

struct SplitPath {
    std::string base;  // mapped drive, "/" or "" (the current directory)
    std::vector<std::string> parts;
};

// Splits a program path at both separators; false for an unmapped drive.
bool Split(const std::string& path, SplitPath& out) {
    out = SplitPath();
    std::size_t i = 0;
    if (HasDriveLetter(path)) {
        const char letter = static_cast<char>(path[0] & ~0x20);
        const std::string var = std::string("KESTREL_DRIVE_") + letter;
        const char* dir = std::getenv(var.c_str());
        if (dir == nullptr || *dir == '\0') return false;
        out.base = dir;
        while (out.base.size() > 1 && out.base.back() == '/') out.base.pop_back();
        i = 2;
    } else if (!path.empty() && IsSeparator(path[0])) {
        out.base = "/";
    }
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        std::size_t j = i;
        while (j < path.size() && !IsSeparator(path[j])) ++j;
        if (j > i) out.parts.push_back(path.substr(i, j - i));
        i = j;
    }
    return true;
}

std::string Join(const std::string& base, const std::vector<std::string>& parts, std::size_t n) {
    std::string out = base;
    for (std::size_t k = 0; k < n; ++k) out = JoinPath(out, parts[k]);
    return out.empty() ? "." : out;
}

std::string MatchCase(const std::string& dir, const std::string& name) {
    if (name == "." || name == "..") return name;
    const std::string found = Cache().FindIgnoringCase(dir, name);
    return found.empty() ? name : found;
}

std::string ResolveSplit(const SplitPath& sp) {
    const std::size_t n = sp.parts.size();
    const std::string typed = Join(sp.base, sp.parts, n);
    if (n == 0 || LStatOk(typed)) return typed;  // the common case: one stat
    const std::string parent = Join(sp.base, sp.parts, n - 1);
    const std::string& last = sp.parts[n - 1];
    bool parent_is_dir = false;
    if (last != "." && last != "..") {
        const std::string found = Cache().FindIgnoringCase(parent, last, &parent_is_dir);
        if (parent_is_dir) return JoinPath(parent, found.empty() ? last : found);
    }
    std::string cur = sp.base;
    bool exists = true;
    for (const std::string& part : sp.parts) {
        const std::string as_typed = JoinPath(cur, part);
        if (exists && !LStatOk(as_typed)) {
            const std::string found = Cache().FindIgnoringCase(cur, part);
            if (found.empty()) {
                exists = false;
            } else {
                cur = JoinPath(cur, found);
                continue;
            }
        }
        cur = as_typed;
    }
    return cur;
}

// ---------------------------------------------------------------------------
// Results

uint16_t MissingResult(const std::string& resolved) {
    return IsDirectory(ParentOf(resolved)) ? kErrFileNotFound : kErrPathNotFound;
}

uint16_t ResultOf(int err, const std::string& resolved) {
    switch (err) {
        case 0:
            return 0;
        case ENOENT:
            return MissingResult(resolved);
        case ENOTDIR:
            return kErrPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
        case ENOTEMPTY:
            return kErrAccessDenied;
        case EEXIST:
            return kErrFileExists;
        case EWOULDBLOCK:
            return kErrSharingViolation;
        case EMFILE:
        case ENFILE:
            return kErrTooManyOpenFiles;
        case ENAMETOOLONG:
            return kErrFilenameTooLong;
        case ENOSPC:
        case EDQUOT:
            return kErrDiskFull;
        case EXDEV:
            return kErrNotSameDevice;
        case EBADF:
            return kErrInvalidHandle;
        case EINVAL:
            return kErrInvalidParameter;
        default:
            return kErrGeneralFailure;
    }
}

// ---------------------------------------------------------------------------
// Share modes. Linux has no mandatory sharing modes, so they are emulated with
// a non-blocking flock on the open file description: the modes that deny
// reading take it exclusive, the others shared. This keeps two instances of
// this program (or any program that flocks the same way) from working on a
// file one of them holds exclusively. It does not stop a program that opens
// the file without flock; the byte-range locks are what serialise writers of
// a message base with the node's other programs.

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

int FlockFor(uint8_t mode) {
    const uint8_t sharing = mode & 0x70;
    return (sharing == 0x10 || sharing == 0x30) ? LOCK_EX : LOCK_SH;
}

int OpenRetryingIntr(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool TakeShareLock(int fd, uint8_t mode) {
    int rc;
    do {
        rc = ::flock(fd, FlockFor(mode) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// One attempt to open path with mode; extra adds O_CREAT and the like.
uint16_t TryOpen(const std::string& path, uint8_t mode, int extra, int& fd) {
    fd = -1;
    const int access = AccessFlags(mode);
    if (access < 0) return kErrInvalidAccess;
    const int f = OpenRetryingIntr(path, access | extra);
    if (f < 0) return ResultOf(errno, path);
    // Only a read-only open succeeds on a directory; the others fail with EISDIR.
    struct stat st;
    if (access == O_RDONLY && (::fstat(f, &st) != 0 || S_ISDIR(st.st_mode))) {
        ::close(f);
        return kErrAccessDenied;
    }
    if (!TakeShareLock(f, mode)) {
        const int err = errno;
        ::close(f);
        return ResultOf(err, path);
    }
    fd = f;
    return 0;
}

// The retry loop every open and create shares: sharing conflicts are retried
// RetryCount times with a pause after each, everything else ends the loop.
template <typename Attempt>
uint16_t WithRetries(Attempt attempt) {
    uint16_t e = kErrSharingViolation;
    for (unsigned i = 0; i < RetryCount; ++i) {
        e = attempt();
        if (e != kErrSharingViolation) break;
        RetryPause();
    }
    return e;
}

bool Finish(File& f, const std::string& name, uint16_t result, int fd) {
    LastIoError = result;
    if (result != 0) return false;
    f.Adopt(fd, name);
    return true;
}

// Opens name with mode, creating it (never truncating) when create is set.
bool OpenWithMode(File& f, const std::string& name, uint8_t mode, bool create) {
    f.Close();
    SplitPath sp;
    if (!Split(name, sp)) return Finish(f, name, kErrInvalidDrive, -1);
    int fd = -1;
    if (create) {
        const std::string path = ResolveSplit(sp);
        DirectoryChange change = DirectoryChange::Adding(path);
        const uint16_t e = WithRetries([&] { return TryOpen(path, mode, O_CREAT, fd); });
        if (e == 0) change.Made();
        return Finish(f, name, e, fd);
    }
    // The name as typed is tried first; the letter-case lookup is needed only
    // when that is not found.
    std::string path = Join(sp.base, sp.parts, sp.parts.size());
    bool looked_up = false;
    const uint16_t e = WithRetries([&] {
        uint16_t r = TryOpen(path, mode, 0, fd);
        if ((r == kErrFileNotFound || r == kErrPathNotFound) && !looked_up) {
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

// Write access with the sharing bits of OpenMode, for the operations that
// write to a named file whatever mode the caller left set.
uint8_t WritableOpenMode() {
    return static_cast<uint8_t>((OpenMode & 0xF8) | 0x02);
}

// ---------------------------------------------------------------------------
// Temporary names. Each process draws from its own generator, seeded from the
// system's entropy, the clock and the process id, and seeded again after a
// fork, so neither two calls nor two processes repeat each other's names.

class TempNameSource {
  public:
    char NextChar() {
        if (seeded_pid_ != ::getpid()) Seed();
        return kAlphabet[pick_(engine_)];
    }

  private:
    void Seed() {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::random_device device;
        std::seed_seq seq{device(), device(), static_cast<unsigned>(now.tv_nsec),
                          static_cast<unsigned>(now.tv_sec), static_cast<unsigned>(::getpid())};
        engine_.seed(seq);
        seeded_pid_ = ::getpid();
    }

    static constexpr char kAlphabet[] = "0123456789ABCDE";
    std::mt19937_64 engine_;
    std::uniform_int_distribution<int> pick_{0, 14};
    pid_t seeded_pid_ = 0;
};

TempNameSource& TempNames() {
    static TempNameSource source;
    return source;
}

}  // namespace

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
        ssize_t put = ::pwrite(fd_, p + done, n - done, pos_);
        if (put < 0 && errno == ESPIPE) put = ::write(fd_, p + done, n - done);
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
    int rc;
    do {
        rc = ::ftruncate(fd_, size);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) FatalIoError("truncate", name_);
}

void File::Sync() {
    if (fd_ < 0) FatalIoError("sync", name_);
    // Pipes and some special files cannot be synced; there is nothing to lose.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) FatalIoError("sync", name_);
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

bool OpenExisting(File& f, const std::string& name) {
    return OpenWithMode(f, name, OpenMode, false);
}

bool CreateNew(File& f, const std::string& name) {
    f.Close();
    std::string path;
    if (!ResolvePath(name, path)) return Finish(f, name, kErrInvalidDrive, -1);
    int fd = -1;
    DirectoryChange change = DirectoryChange::Adding(path);
    // Opened without O_TRUNC: the file is emptied only once its share lock is
    // held, so a create never wipes a file another instance holds exclusively.
    uint16_t e = WithRetries([&] { return TryOpen(path, kModeReadWriteDenyNone, O_CREAT, fd); });
    if (e == 0 && ::ftruncate(fd, 0) != 0) {
        e = ResultOf(errno, path);
        ::close(fd);
    }
    if (e == 0) change.Made();
    return Finish(f, name, e, fd);
}

// Creates the Linux file path, which must not exist; name is the program's name for it.
static bool CreateExclusiveAt(File& f, const std::string& name, const std::string& path) {
    DirectoryChange change = DirectoryChange::Adding(path);
    int fd = OpenRetryingIntr(path, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) return Finish(f, name, ResultOf(errno, path), -1);
    change.Made();
    // The file is ours from here on; only the share lock may have to wait for
    // someone who opened the new name in between.
    uint16_t e = 0;
    for (unsigned i = 0; !TakeShareLock(fd, kModeReadWriteDenyNone); ++i) {
        if (i + 1 >= RetryCount) {
            e = kErrSharingViolation;
            break;
        }
        RetryPause();
    }
    if (e != 0) {
        ::close(fd);
        fd = -1;
    }
    return Finish(f, name, e, fd);
}

bool CreateExclusive(File& f, const std::string& name) {
    f.Close();
    std::string path;
    if (!ResolvePath(name, path)) return Finish(f, name, kErrInvalidDrive, -1);
    return CreateExclusiveAt(f, name, path);
}

// ---------------------------------------------------------------------------
// Byte-range locks. These are open-file-description locks: they belong to
// the File that took them, conflict with the classic fcntl locks other Linux
// FidoNet programs put on the same bytes, and also conflict with a second
// File of this process on the same file. Classic F_SETLK locks would not do:
// they belong to the process, never conflict within it, and all of them on a
// file vanish as soon as any of the process's descriptors for it is closed
// (closing a second handle on MSGINFO.BBS would silently unlock the base).

namespace {

uint16_t SetRegionLock(File& f, short type, uint32_t offset, uint32_t length) {
    if (!f.IsOpen()) return kErrInvalidHandle;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;
    int rc;
    do {
        rc = ::fcntl(f.Descriptor(), F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    switch (errno) {
        case EACCES:
        case EAGAIN:
            return kErrLockViolation;
        case ENOLCK:
            return kErrSharingBufferExceeded;
        default:
            return ResultOf(errno, f.Name());
    }
}

}  // namespace

uint16_t LockRegion(File& f, uint32_t offset, uint32_t length) {
    // A length of 0 would lock the whole file and everything beyond it.
    if (length == 0) return 0;
    uint16_t e = SetRegionLock(f, F_WRLCK, offset, length);
    for (unsigned i = 0; i < RetryCount && e == kErrLockViolation; ++i) {
        RetryPause();
        e = SetRegionLock(f, F_WRLCK, offset, length);
    }
    return e;
}

uint16_t UnlockRegion(File& f, uint32_t offset, uint32_t length) {
    if (length == 0) return 0;
    return SetRegionLock(f, F_UNLCK, offset, length);
}

// ---------------------------------------------------------------------------
// Names

bool ResolvePath(const std::string& path, std::string& resolved) {
    SplitPath sp;
    if (!Split(path, sp)) {
        resolved.clear();
        return false;
    }
    resolved = ResolveSplit(sp);
    return true;
}

std::string CanonicalPath(const std::string& path) {
    std::string resolved;
    if (!ResolvePath(path, resolved)) return {};
    char* real = ::realpath(resolved.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out = real;
    std::free(real);
    return out;
}

// Stats name as typed and, only when that is not found, under the spelling the
// letter-case lookup finds: the common case costs one system call.
namespace {
bool StatName(const std::string& name, struct stat& st) {
    SplitPath sp;
    if (!Split(name, sp)) return false;
    const std::string typed = Join(sp.base, sp.parts, sp.parts.size());
    if (::stat(typed.c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) return false;
    const std::string found = ResolveSplit(sp);
    return found != typed && ::stat(found.c_str(), &st) == 0;
}
}  // namespace

bool FileExists(const std::string& name) {
    struct stat st;
    return StatName(name, st) && S_ISREG(st.st_mode);
}

bool DirExists(const std::string& name) {
    std::string path;
    return ResolvePath(name, path) && IsDirectory(path);
}

int32_t FileSizeByName(const std::string& name) {
    struct stat st;
    if (!StatName(name, st)) return -1;
    if (S_ISDIR(st.st_mode)) return 0;  // a directory entry records no size
    // A file beyond 2 GB must not read as "not found".
    return static_cast<int32_t>(std::min<int64_t>(st.st_size, INT32_MAX));
}

bool EraseFile(const std::string& name) {
    SplitPath sp;
    if (!Split(name, sp)) return false;
    // The name as typed first; the letter-case lookup only when it is not there.
    std::string path = Join(sp.base, sp.parts, sp.parts.size());
    {
        DirectoryChange change = DirectoryChange::Removing(path);
        if (::unlink(path.c_str()) == 0) {
            change.Made();
            return true;
        }
        if (errno != ENOENT) return false;
    }
    const std::string found = ResolveSplit(sp);
    if (found == path) return false;
    DirectoryChange change = DirectoryChange::Removing(found);
    if (::unlink(found.c_str()) != 0) return false;
    change.Made();
    return true;
}

bool MakeDirPath(const std::string& path) {
    SplitPath sp;
    if (!Split(path, sp) || sp.parts.empty()) return false;
    std::string cur = sp.base;
    for (const std::string& part : sp.parts) {
        const std::string dir = JoinPath(cur, MatchCase(cur.empty() ? "." : cur, part));
        if (!IsDirectory(dir)) {
            DirectoryChange change = DirectoryChange::Adding(dir);
            if (::mkdir(dir.c_str(), 0777) == 0) {
                change.Made();
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (!IsDirectory(dir)) return false;
        cur = dir;
    }
    return true;
}

uint16_t RenameNoReplace(const std::string& from, const std::string& to) {
    std::string src, dst;
    SplitPath target;
    if (!ResolvePath(from, src) || !Split(to, target)) return kErrInvalidDrive;
    // The lookup maps to onto any existing spelling of the name, so a 5.MSG is
    // found when 5.msg is asked for: that is taken already. A name found as
    // typed is left to the rename itself, which never replaces.
    dst = ResolveSplit(target);
    if (!target.parts.empty() && BaseName(dst) != target.parts.back()) return kErrAccessDenied;
    DirectoryChange change(src, dst);
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
        change.Made();
        return 0;
    }
    if (errno == EEXIST) return kErrAccessDenied;
    if (errno == ENOENT && !LStatOk(src)) return MissingResult(src);
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return ResultOf(errno, dst);
    // File systems without RENAME_NOREPLACE: a hard link fails the same way
    // when the target exists.
    if (::link(src.c_str(), dst.c_str()) != 0) {
        return errno == EEXIST ? kErrAccessDenied : ResultOf(errno, dst);
    }
    if (::unlink(src.c_str()) != 0) {
        const int err = errno;
        ::unlink(dst.c_str());
        return ResultOf(err, src);
    }
    change.Made();
    return 0;
}

uint16_t RenameReplace(const std::string& from, const std::string& to) {
    std::string src, dst;
    if (!ResolvePath(from, src) || !ResolvePath(to, dst)) return kErrInvalidDrive;
    if (!LStatOk(src)) return MissingResult(src);
    DirectoryChange change(src, dst);
    if (::rename(src.c_str(), dst.c_str()) != 0) return ResultOf(errno, dst);
    change.Made();
    return 0;
}

bool ListDirectory(const std::string& dir, std::vector<DirEntry>& entries) {
    entries.clear();
    std::string path;
    if (!ResolvePath(dir, path)) return false;
    struct stat dir_st;
    timespec started;
    ::clock_gettime(CLOCK_REALTIME, &started);
    if (::stat(path.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return false;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return false;
    const int dfd = ::dirfd(d);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;  // gone meanwhile
        DirEntry entry;
        entry.name = e->d_name;
        entry.is_file = S_ISREG(st.st_mode);
        entry.size = entry.is_file ? st.st_size : 0;
        entries.push_back(std::move(entry));
    }
    ::closedir(d);
    Cache().Store(path, dir_st, started, names);
    return true;
}

// ---------------------------------------------------------------------------
// Whole-file operations

uint16_t ReadBlockAt(const std::string& name, void* buf, uint16_t count, int32_t pos) {
    File f;
    if (!OpenExisting(f, name)) return LastIoError;
    f.ReadAt(pos, buf, count);
    f.Close();
    return 0;
}

// Opens name for writing, creating it when it is missing. The file is never
// truncated here: it was missing a moment ago, or another program has it
// open, and either way emptying it could destroy what someone just wrote.
static bool OpenForUpdate(File& f, const std::string& name, bool create_unless_denied) {
    if (OpenWithMode(f, name, WritableOpenMode(), false)) return true;
    const bool create =
        create_unless_denied ? LastIoError != kErrAccessDenied : LastIoError == kErrFileNotFound;
    return create && OpenWithMode(f, name, kModeReadWriteDenyNone, true);
}

uint16_t WriteBlockAt(const std::string& name, const void* buf, uint16_t count, int32_t pos) {
    File f;
    if (!OpenForUpdate(f, name, false)) return LastIoError;
    if (count > 0) f.WriteAt(pos, buf, count);
    f.Close();
    return 0;
}

uint16_t ZeroExtendFile(const std::string& name, int32_t size) {
    File f;
    if (!OpenForUpdate(f, name, true)) return LastIoError;
    static const char zeros[kZeroChunk] = {};
    int64_t have = f.Size();
    while (have < size) {
        const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(size - have, kZeroChunk));
        f.WriteAt(have, zeros, n);
        have += static_cast<int64_t>(n);
    }
    f.Close();
    return 0;
}

std::string RandomFileName(const std::string& dir) {
    std::string name = dir;
    if (!name.empty() && !IsSeparator(name.back())) name += '\\';
    for (int i = 0; i < 8; ++i) name += TempNames().NextChar();
    return name;
}

bool CreateTempFile(File& f, const std::string& dir, std::string& name) {
    f.Close();
    std::string resolved_dir;
    if (!ResolvePath(dir, resolved_dir)) return Finish(f, dir, kErrInvalidDrive, -1);
    for (int i = 0; i < kTempNameAttempts; ++i) {
        name = RandomFileName(dir);
        // The new name is created exactly as drawn, without a letter-case
        // lookup: O_EXCL already refuses a name that is taken.
        const std::string path = JoinPath(resolved_dir, name.substr(name.size() - 8));
        if (CreateExclusiveAt(f, name, path)) return true;
        if (LastIoError != kErrFileExists) return false;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Text files

bool TextFile::Open(const std::string& name) {
    Close();
    if (!OpenWithMode(file_, name, kModeReadDenyNone, false)) return false;
    buf_.resize(kTextBufferSize);
    start_ = end_ = 0;
    eof_ = false;
    return true;
}

bool TextFile::Fill() {
    if (eof_) return false;
    start_ = 0;
    end_ = file_.Read(buf_.data(), buf_.size());
    if (end_ == 0) eof_ = true;
    return end_ > 0;
}

bool TextFile::ReadLine(std::string& line) {
    line.clear();
    if (!file_.IsOpen()) return false;
    std::size_t total = 0;  // length of the whole line, cut or not
    char last = 0;
    bool any = false;
    for (;;) {
        if (start_ == end_ && !Fill()) break;
        any = true;
        const char* begin = buf_.data() + start_;
        const std::size_t avail = end_ - start_;
        const void* lf = std::memchr(begin, '\n', avail);
        const std::size_t n =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : avail;
        // One character past the cut is kept so that a CR before the LF is seen.
        const std::size_t room =
            kMaxTextLine + 1 > line.size() ? kMaxTextLine + 1 - line.size() : 0;
        line.append(begin, std::min(n, room));
        if (n > 0) last = begin[n - 1];
        total += n;
        start_ += n;
        if (lf) {
            ++start_;
            break;
        }
    }
    if (!any) return false;
    if (last == '\r') --total;
    line.resize(std::min({line.size(), total, kMaxTextLine}));
    return true;
}

void TextFile::Close() {
    file_.Close();
    start_ = end_ = 0;
    eof_ = false;
}

bool OpenTextShared(TextFile& f, const std::string& name) {
    return f.Open(name);
}

// ---------------------------------------------------------------------------
// The program itself

std::string ProgramDirectory() {
    const char* home = std::getenv("KESTREL_HOME");
    std::string dir;
    if (home != nullptr && *home != '\0') {
        dir = home;
    } else {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return "./";
        dir = ParentOf(std::string(buf, static_cast<std::size_t>(n)));
    }
    if (!IsSeparator(dir.back())) dir += '/';
    return dir;
}

void FatalIoError(const std::string& operation, const std::string& file) {
    const int err = errno;
    std::fflush(stdout);
    if (err != 0) {
        std::fprintf(stderr, "Fatal I/O error: %s failed on %s: %s\n", operation.c_str(),
                     file.c_str(), std::strerror(err));
    } else {
        std::fprintf(stderr, "Fatal I/O error: %s failed on %s\n", operation.c_str(), file.c_str());
    }
    std::exit(kFatalIoExitCode);
}

}  // namespace kestrel
