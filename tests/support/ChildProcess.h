// Test support: the node's other programs, played by forked children. A test
// starts a child that runs a function or a program, holds something until it
// is told to let go, or is killed at a moment the test picks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrel::testing {

// A pipe between a test and its children: one side sends a few bytes
// ("ready", "go"), the other waits for them. Closing the sending side
// releases every waiter at once.
class Pipe {
  public:
    Pipe() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool Send(const std::string& bytes = "x") {
        return fds_[1] >= 0 &&
               ::write(fds_[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Waits for count bytes; fewer when the sending side closed first.
    std::string Receive(std::size_t count = 1) {
        std::string got;
        char c;
        while (fds_[0] >= 0 && got.size() < count) {
            ssize_t n = ::read(fds_[0], &c, 1);
            if (n == 1)
                got.push_back(c);
            else if (n == 0 || errno != EINTR)
                break;
        }
        return got;
    }
    void CloseRead() { Close(fds_[0]); }
    void CloseWrite() { Close(fds_[1]); }
    int WriteFd() const { return fds_[1]; }

  private:
    static void Close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2];
};

// A forked child running fn; it exits with fn's answer (an int, or 0 when fn
// answers nothing). One that is still running when the Child goes is killed.
class Child {
  public:
    Child() = default;
    template <typename Fn>
    explicit Child(Fn fn) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                ::_exit(0);
            } else {
                ::_exit(fn());
            }
        }
    }
    ~Child() { Kill(); }
    Child(Child&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), exitCode_(other.exitCode_) {}
    Child& operator=(Child&& other) noexcept {
        Kill();
        pid_ = std::exchange(other.pid_, -1);
        exitCode_ = other.exitCode_;
        return *this;
    }

    // Waits for the child to end; its exit code, -1 when a signal ended it.
    int Wait() {
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) Reaped(status);
            pid_ = -1;
        }
        return exitCode_;
    }
    // Whether it is still running, without waiting.
    bool Running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
        Reaped(status);
        pid_ = -1;
        return false;
    }
    // Ends it at once with SIGKILL, whatever it was doing, and reaps it.
    void Kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        Wait();
    }

  private:
    void Reaped(int status) { exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

// Runs fn in a forked child and returns its exit code (-1 if it died).
template <typename Fn>
int RunInChild(Fn fn) {
    return Child(std::move(fn)).Wait();
}

// Where a started program's output goes: into the named files, or where the
// test's own goes when a name is empty.
struct ProgramOutput {
    std::string out;
    std::string err;
};

// In a forked child: becomes program with args in directory cwd (the test's
// own when empty), with extra environment variables. Exits 126 when it
// cannot change to cwd, 127 when the program does not start.
[[noreturn]] inline void ExecProgram(const std::string& program,
                                     const std::vector<std::string>& args, const std::string& cwd,
                                     const std::map<std::string, std::string>& env,
                                     const ProgramOutput& output) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const std::pair<const std::string*, int> redirects[] = {{&output.out, 1}, {&output.err, 2}};
    for (const auto& [file, fd] : redirects) {
        if (file->empty()) continue;
        int opened = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(opened, fd);
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// Starts program in a child, as ExecProgram runs it.
inline Child StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd,
                          const std::map<std::string, std::string>& env = {},
                          const ProgramOutput& output = {"/dev/null", ""}) {
    return Child([&] { ExecProgram(program, args, cwd, env, output); });
}

// A child that takes something (a lock, a share mode, an open base) and holds
// it until told to let go, standing in for another program of the node that
// holds a base.
class LockHolder {
  public:
    // takeLock runs in the child and answers whether it was taken; what it
    // opened must stay open (the child keeps it until it exits).
    explicit LockHolder(const std::function<bool()>& takeLock)
        : child_([&] {
              ready_.CloseRead();
              release_.CloseWrite();
              if (!ready_.Send(takeLock() ? "y" : "n")) return 2;
              release_.Receive();
              return 0;  // leaving releases everything the child held
          }) {
        ready_.CloseWrite();
        release_.CloseRead();
        locked_ = ready_.Receive() == "y";
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Locked() const { return locked_; }
    // Tells the child to let go, and waits until it has.
    void Release() {
        // A child that is gone already has nobody to read the word (a write
        // would raise SIGPIPE here).
        if (child_.Running() && !release_.Send()) child_.Kill();
        release_.CloseWrite();
        child_.Wait();
    }
    // Kills the child while it holds what it took, as a crash would.
    void Kill() {
        child_.Kill();
        release_.CloseWrite();
    }

  private:
    Pipe ready_;
    Pipe release_;
    Child child_;
    bool locked_ = false;
};

}  // namespace kestrel::testing
