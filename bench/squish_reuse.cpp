// Free-frame reuse in a Squish base: a base of 5,000 messages loses every
// other message and is refilled to 5,000, the new messages going into the
// freed frames. Prints messages per second for the delete and refill pass,
// its ratio to copying the same bytes with plain file I/O, and the peak
// resident size before and after (it must not grow with the messages).
//
//   bench_squish_reuse [directory]   (default: a fresh directory under /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchHarness.h"
#include "common/FileShare.h"
#include "formats/squish/SquishArea.h"

namespace {

using namespace kestrel::bench;

constexpr int kMessages = 5000;

// Message i: a few kludges and a text of 20 to 60 lines, so that frame sizes vary.
std::string TextOf(int i) {
    std::string t;
    int lines = 20 + (i * 7) % 41;
    for (int l = 0; l < lines; ++l) t += "Line " + std::to_string(l) + " of a benchmark message.\r";
    return t;
}

bool Post(kestrel::SquishArea& a, int i, std::size_t& bytes) {
    a.NewMsg();
    a.SetFrom("Bench Sender");
    a.SetTo(i % 3 ? "All" : "Sysop");
    a.SetSubject("Message " + std::to_string(i));
    a.SetDate("12-22-26");
    a.SetTime("12:00");
    std::string msgid = "\1MSGID: 2:5/7 " + std::to_string(i);
    a.PutKludge(msgid);
    a.PutKludge("\1PID: bench");
    std::string text = TextOf(i);
    a.PutString(text);
    bytes += 238 + 28 + msgid.size() + 8 + text.size() + 2;
    return a.WriteMsg() == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (argc > 1) {
        dir = argv[1];
    } else {
        char pattern[] = "/tmp/kestrel-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 1;
        dir = pattern;
    }
    const std::string base = dir + "/reuse";
    kestrel::SquishArea area;
    area.SetAreaPath(base);
    if (!area.CreateArea(0, 0).ok() || !area.OpenArea().ok() || !area.LockArea()) {
        std::fprintf(stderr, "cannot create %s\n", base.c_str());
        return 1;
    }
    std::size_t fillBytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        if (!Post(area, i, fillBytes)) return 2;
    }
    area.UnlockArea();
    double fill = Seconds(start);
    long rssAfterFill = PeakKilobytes();

    // Delete every other message, then refill with messages of other sizes.
    std::size_t refillBytes = 0;
    start = Clock::now();
    if (!area.LockArea()) return 3;
    int n = 0;
    for (area.SeekFirst(0); area.SeekFound(); area.SeekNext()) {
        if (n++ % 2 == 0 && !area.DeleteMsg().ok()) return 4;
    }
    double deletes = Seconds(start);
    for (int i = 0; i < kMessages / 2; ++i) {
        if (!Post(area, kMessages + i, refillBytes)) return 5;
    }
    area.UnlockArea();
    double reuse = Seconds(start);
    long rssAfterReuse = PeakKilobytes();
    const int64_t sqdSize = kestrel::FileSizeByName(base + ".sqd");
    const uint32_t count = area.CountMsgs();
    area.CloseArea().IgnoreError();  // the figures are taken

    // The same bytes copied with plain file I/O: one read and one write per
    // message, from a file holding them to a new one.
    const std::size_t perMsg = refillBytes / (kMessages / 2);
    std::vector<char> block(perMsg, 'x');
    kestrel::File source, target;
    if (!kestrel::CreateNew(source, dir + "/plain.src", kestrel::kDefaultRetryCount) ||
        !kestrel::CreateNew(target, dir + "/plain.dst", kestrel::kDefaultRetryCount)) {
        return 6;
    }
    for (int i = 0; i < kMessages / 2; ++i)
        source.WriteAt(int64_t{i} * perMsg, block.data(), perMsg);
    start = Clock::now();
    for (int i = 0; i < kMessages / 2; ++i) {
        source.ReadAt(int64_t{i} * perMsg, block.data(), perMsg);
        target.WriteAt(int64_t{i} * perMsg, block.data(), perMsg);
    }
    source.Close();
    target.Close();
    double plainSecs = Seconds(start);

    const int reuseOps = kMessages / 2 * 2;  // deletes and writes
    std::printf("fill:    %d messages in %.3f s, %.0f msg/s\n", kMessages, fill, kMessages / fill);
    std::printf("reuse:   %d deletes + %d writes in %.3f s, %.0f msg/s (deletes %.3f s)\n",
                kMessages / 2, kMessages / 2, reuse, reuseOps / reuse, deletes);
    std::printf("plain:   copying the refill's %zu bytes took %.3f s; reuse/plain ratio %.1f\n",
                refillBytes, plainSecs, reuse / plainSecs);
    std::printf("base:    %u messages, data file %lld bytes (fill wrote %zu)\n", count,
                static_cast<long long>(sqdSize), fillBytes);
    std::printf("peak rss: %ld KB after fill, %ld KB after reuse\n", rssAfterFill, rssAfterReuse);
    if (argc <= 1) std::filesystem::remove_all(dir);
    return count == kMessages ? 0 : 7;
}
