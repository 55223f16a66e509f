// What the parts of the platform layer share among themselves. Nothing outside
// common/platform/ includes this header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/FileShare.h"
#include "common/platform/FaultInjection.h"

namespace kestrel::platform {

// Results beyond the ones the public header names, for the rarer failures.
constexpr uint16_t kErrTooManyOpenFiles = 4;
constexpr uint16_t kErrInvalidHandle = 6;
constexpr uint16_t kErrInvalidAccess = 12;
constexpr uint16_t kErrNotSameDevice = 17;
constexpr uint16_t kErrGeneralFailure = 31;
constexpr uint16_t kErrSharingBufferExceeded = 36;
constexpr uint16_t kErrInvalidParameter = 87;
constexpr uint16_t kErrDiskFull = 112;
constexpr uint16_t kErrFilenameTooLong = 206;

// --- Paths (Paths.cpp) -----------------------------------------------------

std::string Fold(const std::string& s);  // ASCII letters to lower case
bool IsSeparator(char c);
bool LStatOk(const std::string& path);
bool IsDirectory(const std::string& path);
// Joins a Linux directory path and a name; "" stands for the current directory.
std::string JoinPath(const std::string& dir, const std::string& name);
std::string ParentOf(const std::string& path);
std::string BaseName(const std::string& path);

// A program path taken apart: "C:\MSG\NET\3.MSG", "msg\net", "/var/spool/fido".
struct SplitPath {
    std::string base;  // mapped drive, "/" or "" (the current directory)
    std::vector<std::string> parts;
};
// Splits a program path at both separators; false for an unmapped drive.
bool Split(const std::string& path, SplitPath& out);
// base joined with the first n parts, as typed.
std::string Join(const std::string& base, const std::vector<std::string>& parts, std::size_t n);
// The spelling of name in dir, when it exists there in another letter case.
std::string MatchCase(const std::string& dir, const std::string& name);
// The Linux path of sp with each missing component looked up ignoring case.
std::string ResolveSplit(const SplitPath& sp);
// Stats name as typed and, only when that is not found, under the spelling the
// letter-case lookup finds: the common case costs one system call.
bool StatName(const std::string& name, struct stat& st);

// --- Name cache (NameCache.cpp) --------------------------------------------

// The spelling of name in dir when it exists there in some letter case,
// otherwise empty. dir_found tells whether dir is a directory at all.
std::string FindIgnoringCase(const std::string& dir, const std::string& name,
                             bool* dir_found = nullptr);
// Records a listing read by ListDirectory; st is the directory's state before
// the reading started.
void StoreListing(const std::string& dir, const struct stat& st, const timespec& started,
                  const std::vector<std::string>& names);
// Brings the cached listing of dir up to date with a change this process made.
void NoteOwnChange(const std::string& dir, const struct stat& before,
                   const std::vector<std::string>& removed, const std::vector<std::string>& added);

// --- Temporary files (TempFiles.cpp) ---------------------------------------

// The temporary file at path was renamed into place or erased: it is no longer
// one for the process to take away when it ends.
void ForgetTempFile(const std::string& path);
// A temporary file the process made at path: taken away when the process
// ends unless it is renamed into place or erased first.
void RememberTempFile(const std::string& path);
// The lock on byte 0 that tells a temporary file being written from one its
// writer left behind.
bool LockByteZero(int fd);

// A change this process is about to make to the entries of one or two
// directories (a create, an erase, a rename), reported to the cache once made.
class DirectoryChange {
  public:
    DirectoryChange(const std::string& removed, const std::string& added) {
        if (!removed.empty()) Watch(removed, false);
        if (!added.empty()) Watch(added, true);
        removed_ = removed;
    }
    static DirectoryChange Adding(const std::string& path) { return DirectoryChange("", path); }
    static DirectoryChange Removing(const std::string& path) { return DirectoryChange(path, ""); }

    void Made() {
        for (const Dir& d : dirs_) {
            if (d.known) NoteOwnChange(d.path, d.before, d.removed, d.added);
        }
        if (!removed_.empty()) ForgetTempFile(removed_);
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
    std::string removed_;
};

// --- Results (Results.cpp) -------------------------------------------------

// kErrFileNotFound when the file's directory exists, kErrPathNotFound otherwise.
uint16_t MissingResult(const std::string& resolved);
// The result for errno err of an operation on the Linux path resolved (noted
// as the LastOsError).
uint16_t ResultOf(int err, const std::string& resolved);
// Keeps err as the LastOsError of the operation failing now; 0 at the start
// of one, so that no earlier failure's errno is taken for its own.
void NoteOsError(int err);

// --- System calls that change files (FaultInjection.cpp) -------------------
//
// Every open, write, sync, truncate, rename, unlink and mkdir of the layer is
// made through these, and every byte-range lock passes FaultPoint: the one
// place a test's failure plan acts (FaultInjection.h). Each returns what the
// system call returns, with errno set; EINTR is retried inside.

struct FaultState {
    uint64_t counts[fault::kOpCount] = {};
    bool armed = false;    // planned, or a hook is set: the slow path is taken
    bool planned = false;  // a plan is set and has not fired yet
    bool fired = false;
    int pendingWriteError = 0;  // the failure due after a short write
    fault::Plan plan;
    fault::Hook hooks[fault::kOpCount] = {};
};
extern FaultState g_faults;
int FaultSlowPath(fault::Op op);

// Counts one operation of kind op: the errno it must fail with, or 0.
inline int FaultPoint(fault::Op op) {
    ++g_faults.counts[static_cast<std::size_t>(op)];
    return g_faults.armed ? FaultSlowPath(op) : 0;
}

int SysOpen(const std::string& path, int flags);  // O_CLOEXEC added, mode 0666
ssize_t SysWrite(int fd, const void* buf, std::size_t n, int64_t pos);
int SysFsync(int fd);
int SysFdatasync(int fd);
int SysSyncfs(int fd);
int SysFtruncate(int fd, int64_t size);
int SysRename(const std::string& from, const std::string& to, bool noReplace);
int SysLink(const std::string& from, const std::string& to);  // counted as a rename
int SysUnlink(const std::string& path);
int SysMkdir(const std::string& path);
// The same relative to an open directory.
int SysOpenAt(int dirFd, const std::string& name, int flags);  // O_CLOEXEC added, mode 0666
int SysRenameAt(int dirFd, const std::string& from, const std::string& to, bool noReplace);
// Counted as a rename; flags as linkat takes them.
int SysLinkAt(int fromDir, const std::string& from, int toDir, const std::string& to, int flags);
int SysUnlinkAt(int dirFd, const std::string& name);

// --- Opens (OpenFile.cpp) --------------------------------------------------

int OpenRetryingIntr(const std::string& path, int flags);
// O_RDONLY, O_WRONLY or O_RDWR for the access bits of mode; -1 for none of them.
int AccessFlags(uint8_t mode);
// The share lock that emulates mode's sharing bits; false when it conflicts.
bool TakeShareLock(int fd, uint8_t mode);
// The result for a failed system call on the Linux path resolved.
IoResult Failure(int err, const std::string& resolved);
// Hands fd to f when result is a success; returns result.
IoResult Finish(File& f, const std::string& name, IoResult result, int fd);
// Opens name with options, creating it (never truncating) when create is set.
IoResult OpenWithMode(File& f, const std::string& name, const OpenOptions& options, bool create);
// Write access with the sharing bits of mode.
uint8_t WritableMode(uint8_t mode);
// Creates the Linux file path, which must not exist; name is the program's name for it.
IoResult CreateExclusiveAt(File& f, const std::string& name, const std::string& path,
                           uint16_t retries);

}  // namespace kestrel::platform
