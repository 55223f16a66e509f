// Test support for jobs interrupted from outside: the real program started in
// a child process and stopped by a signal after a chosen delay, and the
// counters each base keeps in its own files, read as bytes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace kestrel::testing {

// How a signal is named in a test's name and its messages.
struct StopSignal {
    int number;
    const char* name;
};

inline const StopSignal kStopSignals[] = {
    {SIGKILL, "Kill"},
    {SIGTERM, "Term"},
    {SIGINT, "Int"},
};

// Starts the program in node with args (its home is node, its output goes
// into the files named, or is thrown away); its process id.
inline pid_t StartKestrel(const std::string& node, const std::vector<std::string>& args,
                          const std::string& out = "/dev/null",
                          const std::string& err = "/dev/null") {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(node.c_str()) != 0) ::_exit(126);
        ::setenv("KESTREL_HOME", node.c_str(), 1);
        ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KESTREL_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(KESTREL_BINARY, argv.data());
        ::_exit(127);
    }
    return pid;
}

inline void SleepMicroseconds(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

// How a run of the program ended.
struct Ending {
    int status = 0;
    bool Exited() const { return WIFEXITED(status); }
    int Code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    bool KilledBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

inline Ending Wait(pid_t pid) {
    Ending e;
    ::waitpid(pid, &e.status, 0);
    return e;
}

// Runs the program to its end; how long it took in microseconds.
inline long TimeRun(const std::string& node, const std::vector<std::string>& args) {
    auto started = std::chrono::steady_clock::now();
    Wait(StartKestrel(node, args));
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count());
}

// Starts the program, sends sig after delay microseconds and waits for it.
inline Ending RunAndStop(const std::string& node, const std::vector<std::string>& args, long delay,
                         int sig) {
    pid_t pid = StartKestrel(node, args);
    SleepMicroseconds(delay);
    ::kill(pid, sig);
    return Wait(pid);
}

// A program asked to stop by a catchable signal either ended by itself
// before it came, or stopped with 128 + its number; one that got it before
// it could catch it (just after it started) died of it.
inline bool StoppedAsAsked(const Ending& e, int sig) {
    return (e.Exited() && (e.Code() == 0 || e.Code() == 128 + sig)) || e.KilledBy(sig);
}

inline uint32_t LittleEndianAt(const std::vector<uint8_t>& b, std::size_t at, std::size_t size) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < size && at + i < b.size(); ++i)
        v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

// The message counts a base keeps about itself, read from its files as bytes
// (nothing opened through the program's own code, which may repair them):
// each must equal the messages really there. Empty for *.MSG, which keeps
// no count.
inline std::vector<std::pair<std::string, uint32_t>> StoredCounts(const std::string& id) {
    std::vector<std::pair<std::string, uint32_t>> counts;
    const std::string path = id.substr(1);
    switch (id[0]) {
        case 'J':
            counts.emplace_back("ActiveMsgs of " + path + ".jhr",
                                LittleEndianAt(ReadBytes(path + ".jhr"), 12, 4));
            counts.emplace_back("entries of " + path + ".jdx", [&] {
                // Every index entry whose header is not marked deleted.
                std::vector<uint8_t> jdx = ReadBytes(path + ".jdx");
                std::vector<uint8_t> jhr = ReadBytes(path + ".jhr");
                uint32_t live = 0;
                for (std::size_t at = 0; at + 8 <= jdx.size(); at += 8) {
                    uint32_t offset = LittleEndianAt(jdx, at + 4, 4);
                    if (offset == 0xFFFFFFFFu || offset + 76 > jhr.size()) continue;
                    uint32_t attribute = LittleEndianAt(jhr, offset + 52, 4);
                    if ((attribute & 0x80000000u) == 0) ++live;
                }
                return live;
            }());
            break;
        case 'S': {
            std::vector<uint8_t> sqd = ReadBytes(path + ".sqd");
            counts.emplace_back("num_msg of " + path + ".sqd", LittleEndianAt(sqd, 4, 4));
            counts.emplace_back("high_msg of " + path + ".sqd", LittleEndianAt(sqd, 8, 4));
            counts.emplace_back("entries of " + path + ".sqi",
                                static_cast<uint32_t>(ReadBytes(path + ".sqi").size() / 12));
            break;
        }
        case 'H': {
            // "H" board digits, then the base directory.
            std::size_t digits = 1;
            while (digits < id.size() && std::isdigit(static_cast<unsigned char>(id[digits])))
                ++digits;
            uint32_t board = static_cast<uint32_t>(std::stoul(id.substr(1, digits - 1)));
            std::string dir = id.substr(digits);
            std::vector<uint8_t> info = ReadBytes(dir + "msginfo.bbs");
            counts.emplace_back(
                "ActiveMsgs of board " + std::to_string(board) + " in " + dir + "msginfo.bbs",
                LittleEndianAt(info, 4 + 2 * board, 2));
            counts.emplace_back("TotalMsgs of " + dir + "msginfo.bbs", LittleEndianAt(info, 4, 2));
            break;
        }
        default:
            break;
    }
    return counts;
}

// Names left in a *.MSG directory that are no message file: a temporary
// file a run left behind.
inline std::vector<std::string> StrayFiles(const std::string& dir) {
    std::vector<std::string> stray;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        std::size_t dot = name.find('.');
        bool message = dot != std::string::npos && dot > 0 &&
                       name.find_first_not_of("0123456789") == dot &&
                       (name.substr(dot) == ".msg" || name.substr(dot) == ".MSG");
        if (!message && name != "lastread" && name != "lastread.") stray.push_back(name);
    }
    return stray;
}

}  // namespace kestrel::testing
