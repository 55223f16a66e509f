// Test support: a child process that takes a lock and holds it until told to
// let go, standing in for another program of the node that holds a base.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kestrel::testing {

class LockHolder {
  public:
    // takeLock runs in the child and answers whether the lock was taken; what
    // it opened must stay open (the child keeps it until it exits).
    explicit LockHolder(const std::function<bool()>& takeLock) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char ok = takeLock() ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
            char c;
            while (::read(release[0], &c, 1) < 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        releaseFd_ = release[1];
        char ok = 'n';
        locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Locked() const { return locked_; }
    void Release() {
        if (pid_ <= 0) return;
        char c = 'x';
        if (::write(releaseFd_, &c, 1) != 1) ::kill(pid_, SIGKILL);
        ::close(releaseFd_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool locked_ = false;
};

// A classic fcntl write lock on length bytes at offset, the way the node's
// other Linux programs lock a base; the descriptor is left open on purpose.
inline bool TakeClassicLock(const std::string& file, off_t offset = 0, off_t length = 1) {
    int fd = ::open(file.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    return fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
}

}  // namespace kestrel::testing
