// The counting points and the failure plan (FaultInjection.h), and the system
// call wrappers the rest of the platform layer makes its changes through.
#include "common/platform/FaultInjection.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/platform/Internal.h"

namespace kestrel {

namespace platform {

// Each Sys wrapper passes FaultPoint once before its system call; a nonzero answer becomes errno
// and a return of -1, so callers meet a planned failure just as they would a real one.
// FaultSlowPath runs the hooks and decides from the plan and the counts whether to fail. Both
// halves share g_faults: the fault functions at the end set it, the wrappers read it. Install a
// plan before the work it is to fail, and ask Fired afterwards.
FaultState g_faults;

namespace {

bool AnyHook() {
    return std::any_of(std::begin(g_faults.hooks), std::end(g_faults.hooks),
                       [](fault::Hook h) { return h != nullptr; });
}

}  // namespace

// Returns 0 to let the operation go on, else the errno to fail with. counts[i] must already
// include this operation: the first one fails under occurrence 1 only if its count is 1.
// Occurrence 0 fails nothing.
int FaultSlowPath(fault::Op op) {
    FaultState& s = g_faults;
    const auto i = static_cast<std::size_t>(op);
    if (s.hooks[i] != nullptr) s.hooks[i]();
    if (!s.planned || op != s.plan.op || s.plan.occurrence == 0 || s.counts[i] < s.plan.occurrence)
        return 0;
    s.fired = true;
    // With occurrence 3 and times 2, count 3 gives 1 and the plan stays; count 4 gives 2, which
    // fails too and ends it. Only planned is cleared, since SysWrite still reads plan.shortWrite
    // after this returns.
    if (s.counts[i] - s.plan.occurrence + 1 >= std::max<uint64_t>(s.plan.times, 1)) {
        s.planned = false;
        s.armed = AnyHook();
    }
    // Zero would mean no failure, so a plan without an errno fails with EIO.
    return s.plan.error != 0 ? s.plan.error : EIO;
}

ssize_t SysWrite(int fd, const void* buf, std::size_t n, int64_t pos) {
    // The second half of a short write, taken before FaultPoint and so neither counted nor hooked.
    // It belongs to no descriptor: the next write on any file meets it.
    if (g_faults.pendingWriteError != 0) {
        errno = g_faults.pendingWriteError;
        g_faults.pendingWriteError = 0;
        return -1;
    }
    if (const int err = FaultPoint(fault::Op::kWrite)) {
        // A single byte cannot be split, so it fails outright; 5 bytes put 2 on the file.
        if (!g_faults.plan.shortWrite || n < 2) {
            errno = err;
            return -1;
        }
        // Half of it reaches the file; the rest meets the error.
        n /= 2;
        g_faults.pendingWriteError = err;
    }
    ssize_t put = ::pwrite(fd, buf, n, static_cast<off_t>(pos));
    // A pipe has no positions, so pos is ignored there.
    if (put < 0 && errno == ESPIPE) put = ::write(fd, buf, n);  // a pipe
    return put;
}

int SysOpen(const std::string& path, int flags) {
    if (const int err = FaultPoint(fault::Op::kOpen)) {
        errno = err;
        return -1;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {

// For calls that return 0 on success. The point lies outside the loop, so a call repeated after
// EINTR counts once.
template <typename Call>
int Through(fault::Op op, Call call) {
    if (const int err = FaultPoint(op)) {
        errno = err;
        return -1;
    }
    int rc;
    do {
        rc = call();
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

int SysFsync(int fd) {
    return Through(fault::Op::kSync, [&] { return ::fsync(fd); });
}
int SysFdatasync(int fd) {
    return Through(fault::Op::kSync, [&] { return ::fdatasync(fd); });
}
int SysSyncfs(int fd) {
    return Through(fault::Op::kSync, [&] { return ::syncfs(fd); });
}
int SysFtruncate(int fd, int64_t size) {
    return Through(fault::Op::kTruncate, [&] { return ::ftruncate(fd, static_cast<off_t>(size)); });
}
int SysRename(const std::string& from, const std::string& to, bool noReplace) {
    return Through(fault::Op::kRename, [&] {
        return noReplace
                   ? ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE)
                   : ::rename(from.c_str(), to.c_str());
    });
}
// Counted as a rename, so a plan with times 2 can refuse a rename and then the link tried in its
// place.
int SysLink(const std::string& from, const std::string& to) {
    return Through(fault::Op::kRename, [&] { return ::link(from.c_str(), to.c_str()); });
}
int SysUnlink(const std::string& path) {
    return Through(fault::Op::kUnlink, [&] { return ::unlink(path.c_str()); });
}
int SysMkdir(const std::string& path) {
    return Through(fault::Op::kMkdir, [&] { return ::mkdir(path.c_str(), 0777); });
}

int SysOpenAt(int dirFd, const std::string& name, int flags) {
    if (const int err = FaultPoint(fault::Op::kOpen)) {
        errno = err;
        return -1;
    }
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
int SysRenameAt(int dirFd, const std::string& from, const std::string& to, bool noReplace) {
    return Through(fault::Op::kRename, [&] {
        return ::renameat2(dirFd, from.c_str(), dirFd, to.c_str(),
                           noReplace ? RENAME_NOREPLACE : 0);
    });
}
int SysLinkAt(int fromDir, const std::string& from, int toDir, const std::string& to, int flags) {
    return Through(fault::Op::kRename,
                   [&] { return ::linkat(fromDir, from.c_str(), toDir, to.c_str(), flags); });
}
int SysUnlinkAt(int dirFd, const std::string& name) {
    return Through(fault::Op::kUnlink, [&] { return ::unlinkat(dirFd, name.c_str(), 0); });
}

}  // namespace platform

namespace fault {

using platform::g_faults;

const char* OpName(Op op) {
    // In the order of Op, whose value is the index.
    static const char* const kNames[kOpCount] = {"open",   "write",  "sync",  "truncate",
                                                 "rename", "unlink", "mkdir", "lock"};
    const auto i = static_cast<std::size_t>(op);
    return i < kOpCount ? kNames[i] : "?";
}

void Install(const Plan& plan) {
    ResetCounts();
    g_faults.plan = plan;
    g_faults.fired = false;
    g_faults.pendingWriteError = 0;
    g_faults.planned = true;
    g_faults.armed = true;
}

// Hooks stay, and so does what Fired tells; a short write's outstanding error is dropped.
void Clear() {
    g_faults.planned = false;
    g_faults.armed = platform::AnyHook();
    g_faults.pendingWriteError = 0;
    g_faults.plan = Plan{};
}

void ResetCounts() {
    std::fill(std::begin(g_faults.counts), std::end(g_faults.counts), 0);
}

uint64_t Count(Op op) {
    const auto i = static_cast<std::size_t>(op);
    return i < kOpCount ? g_faults.counts[i] : 0;
}

// Already true once a short write has put its first half, before its error is met.
bool Fired() {
    return g_faults.fired;
}

void SetHook(Op op, Hook hook) {
    const auto i = static_cast<std::size_t>(op);
    if (i >= kOpCount) return;
    g_faults.hooks[i] = hook;
    g_faults.armed = g_faults.planned || platform::AnyHook();
}

}  // namespace fault

}  // namespace kestrel
