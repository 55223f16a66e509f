// Walks a *.MSG directory of many messages the way the jobs do (seek, header,
// whole text) and compares it with reading the same files in a plain loop.
// Prints messages per second, the ratio, and the peak memory after each half
// of the walk (flat memory: the second figure does not grow with the count).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchHarness.h"
#include "formats/msgdir/FidoArea.h"

using namespace kestrel;
using namespace kestrel::bench;

namespace {

void Fill(const std::string& dir, int count) {
    FidoArea area;
    area.SetAreaPath(dir);
    if (!area.CreateArea(0, 0).ok() || !area.OpenArea().ok()) Fail("cannot create " + dir);
    for (int i = 0; i < count; ++i) {
        if (!area.WriteRecord(BenchMessage(i, "Sysop", 20)).ok())
            Fail("write failed at " + std::to_string(i));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    std::string dir = (std::filesystem::temp_directory_path() / "kestrel-bench-walk").string();
    std::filesystem::remove_all(dir);
    Fill(dir, count);

    // The program's walk: every message sought, its header read, its text read.
    Clock::time_point start = Clock::now();
    FidoArea area;
    area.SetAreaPath(dir);
    if (!area.OpenArea().ok()) Fail("cannot open " + dir);
    long seen = 0, bytes = 0, peakHalf = 0;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        area.ReadHeader();
        area.RewindText();
        for (uint8_t c = area.GetChar(); c != 0; c = area.GetChar()) ++bytes;
        if (++seen == count / 2) peakHalf = PeakKilobytes();
    }
    double walk = Seconds(start);
    long peakEnd = PeakKilobytes();

    // The plain loop: open, read and close the same files by number.
    start = Clock::now();
    std::vector<char> buf(1 << 16);
    long plainBytes = 0;
    for (int n = 1; n <= count; ++n) {
        std::string name = dir + "/" + std::to_string(n) + ".msg";
        int fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0) continue;
        for (ssize_t got; (got = ::read(fd, buf.data(), buf.size())) > 0;) plainBytes += got;
        ::close(fd);
    }
    double plain = Seconds(start);

    std::printf("messages: %ld (text bytes %ld, file bytes %ld)\n", seen, bytes, plainBytes);
    std::printf("area walk:  %.0f messages/s\n", seen / walk);
    std::printf("plain read: %.0f messages/s\n", count / plain);
    std::printf("ratio: %.2fx the plain loop's time\n", walk / plain);
    std::printf("peak memory: %ld KiB at half the walk, %ld KiB at its end\n", peakHalf, peakEnd);
    std::filesystem::remove_all(dir);
    return 0;
}
