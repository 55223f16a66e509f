// What Commit costs in each format whose base this program flushes itself:
// the same messages written into a fresh JAM base, Squish base, Hudson board
// and *.MSG directory with no Commit, a Commit after every 100 messages, and a Commit
// after every message. Prints milliseconds per 1000 messages and the ratio to
// writing without Commit. The first argument is the count (2000), the second
// the directory to work in (the system's temporary directory).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchHarness.h"
#include "formats/hudson/HudsonArea.h"
#include "formats/jam/JamArea.h"
#include "formats/msgdir/FidoArea.h"
#include "formats/squish/SquishArea.h"

using namespace kestrel;
using namespace kestrel::bench;

namespace {

std::unique_ptr<MsgArea> MakeArea(const std::string& format, const std::string& dir) {
    std::unique_ptr<MsgArea> area;
    if (format == "JAM") {
        area = std::make_unique<JamArea>();
        area->SetAreaPath(dir + "/echo");
    } else if (format == "Squish") {
        area = std::make_unique<SquishArea>();
        area->SetAreaPath(dir + "/echo");
    } else if (format == "Hudson") {
        area = std::make_unique<HudsonArea>();
        area->SetAreaPath("001" + dir + "/");
    } else {
        area = std::make_unique<FidoArea>();
        area->SetAreaPath(dir);
    }
    if (!area->CreateArea(0, 0).ok() || !area->OpenArea().ok())
        Fail(format + ": cannot create the base in " + dir);
    return area;
}

// Milliseconds to write count messages, committing after every `every`
// messages (never when every is 0).
double WriteAll(const std::string& format, const std::string& dir, int count, int every) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::unique_ptr<MsgArea> area = MakeArea(format, dir);
    area->SetAreaKind(kEchomailArea);
    const Clock::time_point start = Clock::now();
    area->LockArea();
    for (int i = 0; i < count; ++i) {
        if (!area->WriteRecord(BenchMessage(i, "All", 20)).ok())
            Fail(format + ": write failed at " + std::to_string(i));
        if (every > 0 && (i + 1) % every == 0 && !area->Commit().ok())
            Fail(format + ": commit failed at " + std::to_string(i));
    }
    if (every > 0 && !area->Commit().ok()) Fail(format + ": commit failed");
    area->UnlockArea();
    area->CloseArea().IgnoreError();  // the figures are taken
    return 1000 * Seconds(start);
}

// Milliseconds of the first write into a base of count messages that this
// object has not seen before: it checks every record and recounts first.
double FirstWrite(const std::string& format, const std::string& dir, int count) {
    WriteAll(format, dir, count, 0);
    std::unique_ptr<MsgArea> area = MakeArea(format, dir);
    const Clock::time_point start = Clock::now();
    MsgRecord one;
    one.to = "All";
    one.text = "one more\r";
    if (!area->WriteRecord(one).ok()) std::exit(1);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::string where = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    const std::string dir = where + "/kestrel-bench-commit";
    std::printf("%-7s %12s %14s %14s   (ms per 1000 messages, %d messages)\n", "format",
                "no commit", "every 100", "every message", count);
    for (const char* format : {"JAM", "Squish", "Hudson", "*.MSG"}) {
        const double none = WriteAll(format, dir, count, 0);
        const double batched = WriteAll(format, dir, count, 100);
        const double each = WriteAll(format, dir, count, 1);
        const double per = 1000.0 / count;
        std::printf("%-7s %12.1f %8.1f %5.2fx %8.1f %5.2fx\n", format, none * per, batched * per,
                    batched / none, each * per, each / none);
    }
    for (const char* format : {"JAM", "Hudson"}) {
        const double small = FirstWrite(format, dir, 10);
        const double large = FirstWrite(format, dir, count * 5);
        std::printf("%-7s first write into a base of 10: %.2f ms, of %d: %.2f ms\n", format, small,
                    count * 5, large);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
