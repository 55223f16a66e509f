// Test support for areas opened for reading only: a directory made read-only
// with every file in it, its bytes taken before and compared after, and a
// child process for which the permission bits really hold (root drops to an
// unprivileged user first, since permission bits do not stop root).
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace kestrel::testing {

// Every file under dir, by path, with its bytes.
inline std::map<std::string, std::vector<uint8_t>> SnapshotTree(const std::string& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().string()] = ReadBytes(e.path().string());
    return files;
}

// Files 0444, directories 0555 (dir itself included); or back to 0644/0755.
inline void SetTreeWritable(const std::string& dir, bool writable) {
    using std::filesystem::perms;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const bool isDir = e.is_directory();
        std::filesystem::permissions(e.path(), writable ? (isDir ? perms(0755) : perms(0644))
                                                        : (isDir ? perms(0555) : perms(0444)));
    }
    std::filesystem::permissions(dir, writable ? perms(0755) : perms(0555));
}

// The exit code of a child that could not give up root's privileges.
constexpr int kCannotDropPrivileges = 77;

// Runs fn in a child process without the privileges that pass permission
// bits, and answers its exit code (-1 when it died). The directories above
// the test's files must be searchable by others: TempDir makes them 0700,
// so the caller opens them up (SetTreeWritable does it for dir itself).
template <typename Fn>
int RunUnprivileged(Fn fn) {
    return RunInChild([&] {
        if (::geteuid() == 0) {
            const gid_t nogroup = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(65534) != 0)
                return kCannotDropPrivileges;
        }
        return fn();
    });
}

}  // namespace kestrel::testing
