// Test support: runs a function in a child process and kills it with SIGKILL
// right after its n-th change to a file (a write or a truncation) has
// returned, so that a test can stop a writer between any two of its writes
// without a hook in the program. The parent follows the child's system calls
// (ptrace); writes to one chosen descriptor (a pipe the child reports its
// progress on) are not counted but handed back as markers, in order.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kestrel::testing {

struct TracedRun {
    bool traced = false;  // the system can follow a child's calls
    bool killed = false;  // killed after the n-th write; false: it ended first
    int writes = 0;       // file writes seen
    int exitCode = -1;    // when it ended by itself
    std::string markers;  // bytes written to the marker descriptor
};

#if defined(__x86_64__)
inline bool ChangesAFile(long call) {
    return call == SYS_write || call == SYS_pwrite64 || call == SYS_writev || call == SYS_pwritev ||
           call == SYS_ftruncate;
}
#endif

// Runs fn in a child; kills it after its killAfter-th file write (0: never).
// markerFd is a descriptor the child writes single marker bytes to.
inline TracedRun RunKilledAfterWrite(const std::function<int()>& fn, int killAfter, int markerFd) {
    TracedRun run;
#if defined(__x86_64__)
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(100);
        ::raise(SIGSTOP);
        ::_exit(fn());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return run;
    if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                 reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return run;
    }
    run.traced = true;
    bool inCall = false;
    long call = -1;
    int fd = -1;
    unsigned long buf = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) break;
        if (::waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
            return run;
        }
        if (WIFSIGNALED(status)) return run;
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal for the child: hand it on.
            if (::ptrace(PTRACE_SYSCALL, pid, nullptr,
                         reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status)))) != 0) {
                break;
            }
            if (::waitpid(pid, &status, 0) != pid) break;
            if (WIFEXITED(status)) {
                run.exitCode = WEXITSTATUS(status);
                return run;
            }
            continue;
        }
        user_regs_struct regs{};
        if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) break;
        if (!inCall) {
            inCall = true;
            call = static_cast<long>(regs.orig_rax);
            fd = static_cast<int>(regs.rdi);
            buf = regs.rsi;
            continue;
        }
        inCall = false;
        if (!ChangesAFile(call) || static_cast<long>(regs.rax) < 0) continue;
        if (fd == markerFd && call == SYS_write) {
            errno = 0;
            long word = ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(buf), nullptr);
            if (errno == 0) run.markers.push_back(static_cast<char>(word & 0xFF));
            continue;
        }
        if (fd <= 2) continue;  // diagnostics on the standard streams
        ++run.writes;
        if (killAfter > 0 && run.writes == killAfter) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            run.killed = true;
            return run;
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
#else
    (void)fn;
    (void)killAfter;
    (void)markerFd;
#endif
    return run;
}

}  // namespace kestrel::testing
