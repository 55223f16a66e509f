// Directory entries: existence and size by name, erasing, renaming, creating
// directory paths and listing a directory.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/platform/Internal.h"

namespace kestrel {

using namespace platform;

bool FileExists(const std::string& name) {
    struct stat st;
    return StatName(name, st) && S_ISREG(st.st_mode);
}

bool DirExists(const std::string& name) {
    std::string path;
    return ResolvePath(name, path) && IsDirectory(path);
}

bool DirExistsAsTyped(const std::string& name) {
    return IsDirectory(name);
}

int PathProblem(const std::string& name, bool wantDir, bool forWriting) {
    std::string path;
    if (!ResolvePath(name, path)) return ENOENT;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    if (wantDir && !S_ISDIR(st.st_mode)) return ENOTDIR;
    if (!wantDir && S_ISDIR(st.st_mode)) return EISDIR;
    int mode = R_OK | (forWriting ? W_OK : 0) | (wantDir ? X_OK : 0);
    // As the program's effective user, and EROFS for a read-only mount.
    if (faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) return errno;
    return 0;
}

int32_t FileSizeByName(const std::string& name) {
    struct stat st;
    if (!StatName(name, st)) return -1;
    if (S_ISDIR(st.st_mode)) return 0;  // a directory entry records no size
    // A file beyond 2 GB must not read as "not found".
    return static_cast<int32_t>(std::min<int64_t>(st.st_size, INT32_MAX));
}

bool EraseFile(const std::string& name) {
    NoteOsError(0);
    SplitPath sp;
    if (!Split(name, sp)) return false;
    // The name as typed first; the letter-case lookup only when it is not there.
    std::string path = Join(sp.base, sp.parts, sp.parts.size());
    {
        DirectoryChange change = DirectoryChange::Removing(path);
        if (SysUnlink(path) == 0) {
            change.Made();
            return true;
        }
        if (errno != ENOENT) {
            NoteOsError(errno);
            return false;
        }
    }
    const std::string found = ResolveSplit(sp);
    if (found == path) {
        NoteOsError(ENOENT);
        return false;
    }
    DirectoryChange change = DirectoryChange::Removing(found);
    if (SysUnlink(found) != 0) {
        NoteOsError(errno);
        return false;
    }
    change.Made();
    return true;
}

bool MakeDirPath(const std::string& path) {
    NoteOsError(0);
    SplitPath sp;
    if (!Split(path, sp) || sp.parts.empty()) return false;
    std::string cur = sp.base;
    for (const std::string& part : sp.parts) {
        const std::string dir = JoinPath(cur, MatchCase(cur.empty() ? "." : cur, part));
        if (!IsDirectory(dir)) {
            DirectoryChange change = DirectoryChange::Adding(dir);
            if (SysMkdir(dir) == 0) {
                change.Made();
            } else if (errno != EEXIST) {
                NoteOsError(errno);
                return false;
            }
        }
        if (!IsDirectory(dir)) {
            NoteOsError(ENOTDIR);  // a file stands where the directory belongs
            return false;
        }
        cur = dir;
    }
    return true;
}

uint16_t RenameNoReplace(const std::string& from, const std::string& to) {
    NoteOsError(0);
    std::string src, dst;
    SplitPath target;
    if (!ResolvePath(from, src) || !Split(to, target)) return kErrInvalidDrive;
    // The lookup maps to onto any existing spelling of the name, so a 5.MSG is
    // found when 5.msg is asked for: that is taken already. A name found as
    // typed is left to the rename itself, which never replaces.
    dst = ResolveSplit(target);
    if (!target.parts.empty() && BaseName(dst) != target.parts.back()) {
        NoteOsError(EEXIST);
        return kErrAccessDenied;
    }
    DirectoryChange change(src, dst);
    if (SysRename(src, dst, true) == 0) {
        change.Made();
        return 0;
    }
    if (errno == EEXIST) {
        NoteOsError(EEXIST);
        return kErrAccessDenied;
    }
    if (errno == ENOENT && !LStatOk(src)) return MissingResult(src);
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return ResultOf(errno, dst);
    // File systems without RENAME_NOREPLACE: a hard link fails the same way
    // when the target exists.
    if (SysLink(src, dst) != 0) {
        if (errno != EEXIST) return ResultOf(errno, dst);
        NoteOsError(EEXIST);
        return kErrAccessDenied;
    }
    if (SysUnlink(src) != 0) {
        const int err = errno;
        ::unlink(dst.c_str());  // taking back the link just made
        return ResultOf(err, src);
    }
    change.Made();
    return 0;
}

uint16_t RenameReplace(const std::string& from, const std::string& to) {
    NoteOsError(0);
    std::string src, dst;
    if (!ResolvePath(from, src) || !ResolvePath(to, dst)) return kErrInvalidDrive;
    if (!LStatOk(src)) return MissingResult(src);
    DirectoryChange change(src, dst);
    if (SysRename(src, dst, false) != 0) return ResultOf(errno, dst);
    change.Made();
    return 0;
}

uint16_t SyncDirectory(const std::string& dir) {
    NoteOsError(0);
    std::string path;
    if (!ResolvePath(dir.empty() ? "." : dir, path)) return kErrInvalidDrive;
    const int fd = OpenRetryingIntr(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return ResultOf(errno, path);
    // A directory on a file system that cannot sync one (EINVAL) has nothing
    // more to force out.
    int rc = SysFsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL && err != EROFS) return ResultOf(err, path);
    return 0;
}

uint16_t SyncFileSystemOf(const std::string& dir) {
    NoteOsError(0);
    std::string path;
    if (!ResolvePath(dir.empty() ? "." : dir, path)) return kErrInvalidDrive;
    const int fd = OpenRetryingIntr(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return ResultOf(errno, path);
    const int rc = SysSyncfs(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return ResultOf(err, path);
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
    StoreListing(path, dir_st, started, names);
    return true;
}

}  // namespace kestrel
