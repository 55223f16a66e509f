// Converts *.MSG messages to a Hudson board, a JAM base and Squish bases and
// back with the /C job, and compares each direction with copying the same
// bytes by plain file I/O (the message files read and one file written, and
// the reverse), and with the floor of a move: each source message read, its
// bytes appended to the target's files, and the message deleted, with
// nothing committed or checked. A move that commits before it deletes is
// measured against that floor. Each measurement runs in a child process, so its peak memory
// is its own: run at two sizes, the figures show whether memory grows with
// the message count. A Squish base holds at most 5,200 messages, so Squish
// gets the messages split over areas of 5,000.
//
//   bench_convert [messages] [hudson|jam|squish]   (default 10000, all three)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchHarness.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"

using namespace kestrel;
using namespace kestrel::bench;

namespace {

void Fill(const std::string& id, int count) {
    AreaPtr area;
    if (!OpenOrCreateMsgArea(id, area)) Fail("cannot create " + id);
    area->LockArea();
    area->SetAreaKind(kEchomailArea);
    for (int i = 0; i < count; ++i) {
        MsgRecord m = BenchMessage(i, "All", 14, "2:280/1");
        m.seenBy = {"SEEN-BY: 280/1 2 3 5555"};
        m.path = {"\x01PATH: 280/1"};
        if (!area->WriteRecord(m).ok()) Fail("write failed at " + std::to_string(i));
    }
    area->UnlockArea();
    CloseMsgArea(area);
}

// Runs the /C job over pairs of area ids.
void Convert(const std::string& programDir, const std::vector<std::string>& from,
             const std::vector<std::string>& to) {
    {
        std::ofstream cfg(programDir + "MsgCvt.Cfg");
        for (std::size_t i = 0; i < from.size(); ++i)
            cfg << "CVT " << from[i] << " " << to[i] << "\n";
    }
    Settings s;
    s.ProgramDir = programDir;
    StdoutConsole console;
    // Only the time counts here; the job prints its own failures.
    ConvertAreas(s, console).IgnoreError();
    console.Flush();
}

std::vector<std::string> FilesOf(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path().string());
    return files;
}

// The baseline of *.MSG to a base: every message file read, its bytes
// appended to one file.
void PlainGather(const std::vector<std::string>& dirs, const std::string& out) {
    std::vector<char> buf(1 << 16);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> files;
    for (const std::string& dir : dirs)
        for (const std::string& f : FilesOf(dir)) files.push_back(f);
    for (const std::string& f : files) {
        int i = ::open(f.c_str(), O_RDONLY);
        ssize_t n;
        while ((n = ::read(i, buf.data(), buf.size())) > 0)
            if (::write(o, buf.data(), static_cast<size_t>(n)) != n) std::exit(1);
        ::close(i);
    }
    ::close(o);
}

// The baseline of a base to *.MSG: one file read, its bytes written out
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

// The move floor of *.MSG to a base: each message file read, its header
// appended to one file, its text to another and an index record to a third,
// and the file deleted.
void FloorGather(const std::vector<std::string>& dirs, const std::string& out) {
    constexpr std::size_t kHeader = 190;
    std::vector<char> buf(1 << 16);
    int header = ::open((out + ".hdr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int text = ::open((out + ".txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int index = ::open((out + ".idx").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    std::vector<std::string> files;
    for (const std::string& dir : dirs)
        for (const std::string& f : FilesOf(dir)) files.push_back(f);
    uint32_t record[2] = {0, 0};
    for (const std::string& f : files) {
        if (f.size() < 4 || f.compare(f.size() - 4, 4, ".msg") != 0) continue;
        int i = ::open(f.c_str(), O_RDONLY);
        ssize_t n = ::read(i, buf.data(), buf.size());
        ::close(i);
        if (n < static_cast<ssize_t>(kHeader)) std::exit(1);
        if (::write(header, buf.data(), kHeader) != static_cast<ssize_t>(kHeader) ||
            ::write(text, buf.data() + kHeader, static_cast<size_t>(n) - kHeader) !=
                n - static_cast<ssize_t>(kHeader) ||
            ::write(index, record, sizeof record) != static_cast<ssize_t>(sizeof record))
            std::exit(1);
        ++record[1];
        if (::unlink(f.c_str()) != 0) std::exit(1);
    }
    ::close(header);
    ::close(text);
    ::close(index);
}

// The move floor of a base to *.MSG: each message read from one file and
// written out as a new file, and marked deleted in place.
void FloorScatter(const std::string& in, const std::string& dir, int count) {
    std::filesystem::create_directories(dir);
    int base = ::open(in.c_str(), O_RDWR);
    const std::size_t each =
        static_cast<std::size_t>(std::filesystem::file_size(in)) / static_cast<std::size_t>(count);
    std::vector<char> buf(each);
    const char mark[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    for (int k = 0; k < count; ++k) {
        const off_t at = static_cast<off_t>(k) * static_cast<off_t>(each);
        if (::pread(base, buf.data(), each, at) != static_cast<ssize_t>(each)) std::exit(1);
        std::string name = dir + "/" + std::to_string(k + 2) + ".msg";
        int o = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (::write(o, buf.data(), each) != static_cast<ssize_t>(each)) std::exit(1);
        ::close(o);
        if (::pwrite(base, mark, sizeof mark, at) != static_cast<ssize_t>(sizeof mark))
            std::exit(1);
    }
    ::close(base);
}

int64_t BytesIn(const std::string& dir) {
    int64_t total = 0;
    for (const std::string& f : FilesOf(dir))
        total += static_cast<int64_t>(std::filesystem::file_size(f));
    return total;
}

struct Format {
    std::string name;
    int perArea;  // messages one area may hold
    std::string (*id)(const std::string& root, int area);
};

const Format kFormats[] = {
    {"hudson", 1 << 30,
     [](const std::string& root, int area) {
         return "H" + std::string(area < 9 ? "00" : "0") + std::to_string(area + 1) + root +
                "/hudson/";
     }},
    {"jam", 1 << 30,
     [](const std::string& root, int area) {
         return "J" + root + "/jam/area" + std::to_string(area);
     }},
    {"squish", 5000,
     [](const std::string& root, int area) {
         return "S" + root + "/squish/area" + std::to_string(area);
     }},
};

void RunAt(int count, const Format& format) {
    std::string root = (std::filesystem::temp_directory_path() /
                        ("kestrel-bench-convert-" + std::to_string(::getpid())))
                           .string();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string programDir = root + "/";
    const int areas = (count + format.perArea - 1) / format.perArea;
    std::vector<std::string> msgIds, baseIds, backIds, msgDirs;
    for (int a = 0; a < areas; ++a) {
        msgDirs.push_back(root + "/msg" + std::to_string(a));
        msgIds.push_back("F" + msgDirs.back());
        baseIds.push_back(format.id(root, a));
        backIds.push_back("F" + root + "/back" + std::to_string(a));
    }

    // Filled by a child too, so that no process inherits the memory it took.
    InChild([&] {
        for (int a = 0; a < areas; ++a)
            Fill(msgIds[a], std::min(format.perArea, count - a * format.perArea));
    });

    // The floors delete what they move, so they work on copies.
    std::vector<std::string> floorDirs;
    for (int a = 0; a < areas; ++a) {
        floorDirs.push_back(root + "/floor" + std::to_string(a));
        std::filesystem::copy(msgDirs[a], floorDirs.back());
    }

    Measure plainIn = InChild([&] { PlainGather(msgDirs, root + "/gathered"); });
    Measure floorIn = InChild([&] { FloorGather(floorDirs, root + "/floor"); });
    Measure toBase = InChild([&] { Convert(programDir, msgIds, baseIds); });
    std::filesystem::copy_file(root + "/gathered", root + "/floor.base");
    Measure plainOut =
        InChild([&] { PlainScatter(root + "/gathered", root + "/scattered", count); });
    Measure floorOut =
        InChild([&] { FloorScatter(root + "/floor.base", root + "/floor.out", count); });
    Measure toMsg = InChild([&] { Convert(programDir, baseIds, backIds); });

    // Counted only now: a parent that had listed the directories would hand
    // the memory of the lists to every child.
    const int64_t bytes = BytesIn(root + "/scattered");
    std::size_t back = 0;
    for (int a = 0; a < areas; ++a) back += FilesOf(root + "/back" + std::to_string(a)).size();
    std::printf("%s: %d messages in %d area(s), %.1f MB of *.MSG files (%zu arrived back)\n",
                format.name.c_str(), count, areas, static_cast<double>(bytes) / 1e6, back);
    std::printf(
        "  *.MSG -> %-6s %8.0f msg/s  %.3f s  plain copy %.3f s  ratio %.2f  move floor %.3f s  "
        "ratio %.2f  peak %ld KB\n",
        format.name.c_str(), count / toBase.seconds, toBase.seconds, plainIn.seconds,
        toBase.seconds / plainIn.seconds, floorIn.seconds, toBase.seconds / floorIn.seconds,
        toBase.peakKilobytes);
    std::printf(
        "  %-6s -> *.MSG %8.0f msg/s  %.3f s  plain copy %.3f s  ratio %.2f  move floor %.3f s  "
        "ratio %.2f  peak %ld KB\n",
        format.name.c_str(), count / toMsg.seconds, toMsg.seconds, plainOut.seconds,
        toMsg.seconds / plainOut.seconds, floorOut.seconds, toMsg.seconds / floorOut.seconds,
        toMsg.peakKilobytes);
    std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::string only = argc > 2 ? argv[2] : "";
    for (const Format& format : kFormats) {
        if (!only.empty() && only != format.name) continue;
        // A tenth of the messages first: the same peak at both sizes is flat memory.
        RunAt(count / 10, format);
        RunAt(count, format);
    }
    return 0;
}
