// What every benchmark measures with: wall time, peak resident memory, bytes
// written, and a child process per measurement so that its peak memory is its
// own; the messages the bases are filled with. A benchmark that cannot set up
// its base stops with a message.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "area/MsgArea.h"

namespace kestrel::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// This process's peak resident size so far.
inline long PeakKilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Ends the benchmark: its figures would mean nothing.
[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

struct Measure {
    double seconds = 0;
    long peakKilobytes = 0;
    long long bytesWritten = 0;  // by write calls of any kind, console output included
};

inline long long WrittenBytesOfThisProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return -1;
}

// Runs fn in a child process with its standard output going nowhere: its
// wall time, peak resident memory and the bytes it wrote. A child that fails
// ends the benchmark.
inline Measure InChild(const std::function<void()>& fn) {
    int report[2];
    if (::pipe(report) != 0) Fail("no pipe");
    auto started = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        long long before = WrittenBytesOfThisProcess();
        fn();
        std::fflush(stdout);
        long long written = WrittenBytesOfThisProcess() - before;
        if (::write(report[1], &written, sizeof written) != sizeof written) ::_exit(1);
        ::_exit(0);
    }
    ::close(report[1]);
    Measure m;
    if (::read(report[0], &m.bytesWritten, sizeof m.bytesWritten) != sizeof m.bytesWritten)
        m.bytesWritten = -1;
    ::close(report[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    m.seconds = Seconds(started);
    m.peakKilobytes = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("child failed");
    return m;
}

// Message i of a benchmark base: a sender and subject of its own, a MSGID
// from origin, and lines of ordinary text.
inline MsgRecord BenchMessage(int i, const std::string& to, int lines,
                              const std::string& origin = "2:280/5555") {
    MsgRecord r;
    r.from = "Sender " + std::to_string(i);
    r.to = to;
    r.subject = "Message " + std::to_string(i);
    r.written = DateTimeOfTexts("12-22-26", "12:00");
    r.kludges = {"\x01MSGID: " + origin + " " + std::to_string(10000000 + i)};
    for (int line = 0; line < lines; ++line)
        r.text += "This is line " + std::to_string(line) + " of a message of a typical size.\r";
    return r;
}

}  // namespace kestrel::bench
