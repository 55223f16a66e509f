// Temporary files: random eight-character names, created exclusively, and
// locked while their writer has them open.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <set>

#include "common/platform/DirectoryHandle.h"
#include "common/platform/Internal.h"

namespace kestrel {

using namespace platform;

namespace {

constexpr int kTempNameAttempts = 1000;

// Temporary names. Each process draws from its own generator, seeded from the
// system's entropy, the clock and the process id, and seeded again after a
// fork, so neither two calls nor two processes repeat each other's names.

class TempNameSource {
  public:
    // The characters of one name: the process is asked who it is once per
    // name, not once per character.
    std::string NextName(std::size_t length) {
        if (seeded_pid_ != ::getpid()) Seed();
        std::string name(length, ' ');
        for (char& c : name) c = kAlphabet[pick_(engine_)];
        return name;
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

// The temporary files this process made and has neither renamed into place
// nor erased. A run that ends, by itself or on a fatal error (which exits
// through exit()), takes them away as the static objects are destroyed; a
// forked child never takes its parent's.
class LiveTempFiles {
  public:
    void Add(const std::string& path) {
        if (owner_ != ::getpid()) {
            paths_.clear();
            owner_ = ::getpid();
        }
        paths_.insert(path);
    }
    void Forget(const std::string& path) {
        if (owner_ == ::getpid()) paths_.erase(path);
    }
    ~LiveTempFiles() {
        if (owner_ != ::getpid()) return;
        // Not a fault point: this runs as the process ends, after any count
        // a test could take.
        for (const std::string& path : paths_) ::unlink(path.c_str());
    }

  private:
    std::set<std::string> paths_;
    pid_t owner_ = 0;
};

LiveTempFiles& Live() {
    static LiveTempFiles live;
    return live;
}

// Whether path still names the file open on fd.
bool StillNamed(int fd, const std::string& path) {
    struct stat open_st, named_st;
    return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &named_st) == 0 &&
           open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

}  // namespace

namespace platform {
void ForgetTempFile(const std::string& path) {
    Live().Forget(path);
}
void RememberTempFile(const std::string& path) {
    Live().Add(path);
}
// An open-file-description lock on byte 0: it belongs to the open file, so
// it lasts exactly as long as the writer has the file open, and dies with a
// killed writer.
bool LockByteZero(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace platform

bool IsTempFileName(const std::string& name) {
    if (name.size() != 8) return false;
    // The alphabet TempNameSource draws from.
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'E'))) return false;
    return true;
}

std::string RandomFileName(const std::string& dir) {
    std::string name = dir;
    if (!name.empty() && !IsSeparator(name.back())) name += '\\';
    name += TempNames().NextName(8);
    return name;
}

IoResult CreateTempFile(File& f, const std::string& dir, std::string& name, uint16_t retries) {
    f.Close();
    std::string resolved_dir;
    if (!ResolvePath(dir, resolved_dir)) return IoResult{kErrInvalidDrive, ENOENT};
    IoResult r;
    for (int i = 0; i < kTempNameAttempts; ++i) {
        name = RandomFileName(dir);
        // The new name is created exactly as drawn, without a letter-case
        // lookup: O_EXCL already refuses a name that is taken.
        const std::string path = JoinPath(resolved_dir, name.substr(name.size() - 8));
        r = CreateExclusiveAt(f, name, path, retries);
        if (r) {
            // Until the lock is on, a cleaner may take the new file for an
            // abandoned one and erase it; then another name is drawn.
            if (LockByteZero(f.Descriptor()) && StillNamed(f.Descriptor(), path)) {
                Live().Add(path);
                return r;
            }
            f.Close();
            continue;
        }
        if (r.code != kErrFileExists) return r;
    }
    return r;
}

int RemoveAbandonedTempFiles(const std::string& dir) {
    std::string resolved_dir;
    std::vector<DirEntry> entries;
    if (!ResolvePath(dir, resolved_dir) || !ListDirectory(dir, entries)) return 0;
    int removed = 0;
    for (const DirEntry& e : entries) {
        if (!e.is_file || !IsTempFileName(e.name)) continue;
        const std::string path = JoinPath(resolved_dir, e.name);
        const int fd = OpenRetryingIntr(path, O_RDWR | O_NOFOLLOW);
        if (fd < 0) continue;
        // A writer that is alive holds the lock; one renamed or erased the
        // file meanwhile if the name no longer leads to it.
        if (LockByteZero(fd) && StillNamed(fd, path)) {
            DirectoryChange change = DirectoryChange::Removing(path);
            if (SysUnlink(path) == 0) {
                change.Made();
                ++removed;
            }
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace kestrel
