// Converts an area of *.MSG messages to a Hudson board and back with the /C
// job, and compares each direction with copying the same bytes by plain file
// I/O (the message files read and one file written, and the reverse). Each
// measurement runs in a child process, so its peak memory is its own: run at
// two sizes, the figures show whether memory grows with the message count.
//
//   bench_convert [messages]   (default 10000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "area/AreaFactory.h"

using namespace kestrel;
using Clock = std::chrono::steady_clock;

namespace {

struct Measure {
    double seconds = 0;
    long peakKilobytes = 0;
};

// Runs fn in a child process; its wall time and peak resident memory.
Measure InChild(const std::function<void()>& fn) {
    auto started = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        fn();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Measure m;
    m.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    m.peakKilobytes = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed\n");
        std::exit(1);
    }
    return m;
}

void Fill(const std::string& id, int count) {
    AreaPtr area;
    if (!OpenOrCreateMsgArea(id, area)) {
        std::fprintf(stderr, "cannot create %s\n", id.c_str());
        std::exit(1);
    }
    area->LockArea();
    area->SetAreaKind(kEchomailArea);
    for (int i = 0; i < count; ++i) {
        area->NewMsg();
        area->SetFrom("Sender " + std::to_string(i));
        area->SetTo("All");
        area->SetSubject("Message " + std::to_string(i));
        area->SetDate("12-22-26");
        area->SetTime("12:00");
        area->PutKludge("\x01MSGID: 2:280/1 " + std::to_string(10000000 + i));
        for (int line = 0; line < 14; ++line)
            area->PutLine("This is line " + std::to_string(line) +
                          " of a message of a usual size.");
        area->PutLine("SEEN-BY: 280/1 2 3 5555");
        area->PutLine("\x01PATH: 280/1");
        if (area->WriteMsg() != 0) {
            std::fprintf(stderr, "write failed at %d\n", i);
            std::exit(1);
        }
    }
    area->UnlockArea();
    CloseMsgArea(area);
}

void Convert(const std::string& programDir, const std::string& from, const std::string& to) {
    std::ofstream(programDir + "MsgCvt.Cfg") << "CVT " << from << " " << to << "\n";
    Settings& s = TheSettings();
    s = Settings();
    s.ProgramDir = programDir;
    ConvertAreas();
}

std::vector<std::string> FilesOf(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path().string());
    return files;
}

// The baseline of *.MSG to Hudson: every message file read, its bytes
// appended to one file.
void PlainGather(const std::string& dir, const std::string& out) {
    std::vector<char> buf(1 << 16);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const std::string& f : FilesOf(dir)) {
        int i = ::open(f.c_str(), O_RDONLY);
        ssize_t n;
        while ((n = ::read(i, buf.data(), buf.size())) > 0)
            if (::write(o, buf.data(), static_cast<size_t>(n)) != n) std::exit(1);
        ::close(i);
    }
    ::close(o);
}

// The baseline of Hudson to *.MSG: one file read, its bytes written out
// again as as many files as there are messages.
void PlainScatter(const std::string& in, const std::string& dir, int count) {
    std::filesystem::create_directories(dir);
    std::vector<char> all;
    {
        std::ifstream f(in, std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::size_t each = all.size() / static_cast<std::size_t>(count);
    for (int k = 0; k < count; ++k) {
        std::string name = dir + "/" + std::to_string(k + 2) + ".msg";
        int o = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::write(o, all.data() + k * each, each) != static_cast<ssize_t>(each)) std::exit(1);
        ::close(o);
    }
}

int64_t BytesIn(const std::string& dir) {
    int64_t total = 0;
    for (const std::string& f : FilesOf(dir))
        total += static_cast<int64_t>(std::filesystem::file_size(f));
    return total;
}

void RunAt(int count) {
    std::string root = (std::filesystem::temp_directory_path() /
                        ("kestrel-bench-convert-" + std::to_string(::getpid())))
                           .string();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string programDir = root + "/";
    const std::string msgId = "F" + root + "/msg";
    const std::string hudsonId = "H001" + root + "/hudson/";
    const std::string backId = "F" + root + "/back";

    // Filled by a child too, so that no process inherits the memory it took.
    InChild([&] { Fill(msgId, count); });

    Measure plainIn = InChild([&] { PlainGather(root + "/msg", root + "/gathered"); });
    Measure toHudson = InChild([&] { Convert(programDir, msgId, hudsonId); });
    Measure plainOut =
        InChild([&] { PlainScatter(root + "/gathered", root + "/scattered", count); });
    Measure toMsg = InChild([&] { Convert(programDir, hudsonId, backId); });

    // Counted only now: a parent that had listed the directories would hand
    // the memory of the lists to every child.
    const int64_t bytes = BytesIn(root + "/scattered");
    std::size_t back = FilesOf(root + "/back").size();
    std::printf("%d messages, %.1f MB of *.MSG files (%zu arrived back)\n", count,
                static_cast<double>(bytes) / 1e6, back);
    std::printf(
        "  *.MSG -> Hudson: %8.0f msg/s  %.3f s  plain copy %.3f s  ratio %.2f  peak %ld KB\n",
        count / toHudson.seconds, toHudson.seconds, plainIn.seconds,
        toHudson.seconds / plainIn.seconds, toHudson.peakKilobytes);
    std::printf(
        "  Hudson -> *.MSG: %8.0f msg/s  %.3f s  plain copy %.3f s  ratio %.2f  peak %ld KB\n",
        count / toMsg.seconds, toMsg.seconds, plainOut.seconds, toMsg.seconds / plainOut.seconds,
        toMsg.peakKilobytes);
    std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    // A tenth of the messages first: the same peak at both sizes is flat memory.
    RunAt(count / 10);
    RunAt(count);
    return 0;
}
