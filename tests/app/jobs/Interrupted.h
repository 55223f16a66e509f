// Test support for jobs interrupted from outside: the real program started in
// a child process and stopped by a signal after a chosen delay, the counters
// each base keeps in its own files, read as bytes, and the loop that stops a
// job again and again and judges what each stop left.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "support/ChildProcess.h"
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

// The id of a base of format (its letter) kept in dir: the directory itself
// for *.MSG, board 1 of a Hudson base there, and a base named "base" in it
// for the others.
inline std::string BaseIdIn(const std::string& dir, char format) {
    if (format == 'F') return "F" + dir;
    if (format == 'H') return "H001" + dir + "/";
    return std::string(1, format) + dir + "/base";
}

// The format of a letter, as a test's name shows it.
inline std::string FormatName(char format) {
    switch (format) {
        case 'F':
            return "Msg";
        case 'J':
            return "Jam";
        case 'S':
            return "Squish";
        default:
            return "Hudson";
    }
}

// Starts the program in node with args (its home is node, its output goes
// into the files named, or is thrown away); its process id.
inline pid_t StartKestrel(const std::string& node, const std::vector<std::string>& args,
                          const std::string& out = "/dev/null",
                          const std::string& err = "/dev/null") {
    pid_t pid = ::fork();
    if (pid == 0) ExecProgram(KESTREL_BINARY, args, node, {{"KESTREL_HOME", node}}, {out, err});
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

// Each base's stored counts against the messages it holds.
inline void ExpectCountersMatch(const std::vector<std::string>& ids, const std::string& what) {
    for (const std::string& id : ids) {
        // Read before the messages: opening a base may put its counts right.
        auto counts = StoredCounts(id);
        std::size_t there = ReadMessages(id).size();
        for (const auto& [name, count] : counts) EXPECT_EQ(count, there) << name << ", " << what;
    }
}

// A census: how many times each numbered message was found.
using Census = std::map<int, int>;

inline void ExpectNoneLost(const Census& seen, int messages, const std::string& what) {
    for (int n = 1; n <= messages; ++n)
        EXPECT_GE(seen.count(n) ? seen.at(n) : 0, 1) << "message " << n << " lost " << what;
}

// A job that moves the messages numbered 1 to messages out of its source
// area into others, as a test lays it out to stop it.
struct InterruptedJob {
    std::string node;               // the node directory the program runs in
    std::vector<std::string> args;  // the job's command line
    int messages = 0;
    std::string source;                // the area a whole run empties
    std::vector<std::string> bases;    // every area it touches, its source among them
    std::vector<std::string> msgDirs;  // the *.MSG directories among them
    std::function<void()> refill;      // the source as at the start, the other areas gone
    // How many times each message is found in all the areas; fails on a copy
    // that is not whole or not where it belongs.
    std::function<Census()> census;
};

inline void ExpectNoStrayFiles(const InterruptedJob& job, const std::string& what) {
    for (const std::string& dir : job.msgDirs)
        EXPECT_EQ(StrayFiles(dir), std::vector<std::string>()) << "in " << dir << ", " << what;
}

// Runs the job whole once, to learn how long it takes here, and then runs
// times stopped by sig at a random moment of that time. A stopped run loses
// no message (each is in its source, where it goes, or in both); one that
// caught the signal and ended by itself finished the message in hand, so
// nothing is in two places, the counters match and no temporary file is
// left. A rerun after each stop moves the rest, adding no second duplicate,
// and a third run changes nothing.
inline void ExpectStopsLoseNothing(const InterruptedJob& job, const StopSignal& sig, unsigned seed,
                                   int runs = 8) {
    job.refill();
    long full = TimeRun(job.node, job.args);
    Census whole = job.census();
    ExpectNoneLost(whole, job.messages, "in a run that was not stopped");
    for (const auto& [n, count] : whole) EXPECT_EQ(count, 1) << "message " << n;
    EXPECT_TRUE(ReadMessages(job.source).empty()) << "after a run that was not stopped";
    ExpectCountersMatch(job.bases, "after a run that was not stopped");

    std::mt19937 random(seed);
    for (int run = 0; run < runs; ++run) {
        job.refill();
        long delay = std::uniform_int_distribution<long>(0, full)(random);
        Ending stopped = RunAndStop(job.node, job.args, delay, sig.number);
        std::string what = std::string(sig.name) + " at " + std::to_string(delay) + " of " +
                           std::to_string(full) + " us";
        Census seen = job.census();
        ExpectNoneLost(seen, job.messages, "after a " + what);
        if (sig.number != SIGKILL) {
            EXPECT_TRUE(StoppedAsAsked(stopped, sig.number)) << "status " << stopped.status;
            if (stopped.Exited()) {
                // It stopped between two messages and kept its word: what it
                // copied it deleted, and what it made it cleaned up.
                for (const auto& [n, count] : seen)
                    EXPECT_EQ(count, 1) << "message " << n << " after a " << what;
                ExpectCountersMatch(job.bases, "after a " + what);
                ExpectNoStrayFiles(job, "after a " + what);
            }
        }

        // A new run moves what is left, and a message is never in both places
        // more than once besides, so reruns add no duplicates.
        Ending rerun = Wait(StartKestrel(job.node, job.args));
        EXPECT_EQ(rerun.Code(), 0) << "the run after a " << what;
        // A deletion a kill cut short was completed or undone by the rerun.
        EXPECT_TRUE(ReadMessages(job.source).empty()) << what;
        Census after = job.census();
        ExpectNoneLost(after, job.messages, "after the rerun, " + what);
        for (const auto& [n, count] : after) EXPECT_LE(count, 2) << "message " << n << ", " << what;
        ExpectCountersMatch(job.bases, "after the rerun, " + what);
        if (sig.number != SIGKILL) ExpectNoStrayFiles(job, "after the rerun, " + what);
        Wait(StartKestrel(job.node, job.args));
        EXPECT_EQ(job.census(), after) << "a third run changed something, " << what;
    }
}

}  // namespace kestrel::testing
