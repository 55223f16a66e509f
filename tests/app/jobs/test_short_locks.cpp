// A long conversion shares its bases with the node's other programs: a
// tosser that wants the lock of a base being moved meanwhile gets it within a
// short wait, again and again, long before it would give up (crashmail leaves
// its packet for the next run after 10 s of a held JAM lock).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Interrupted.h"
#include "JobFixture.h"
#include "support/ChildProcess.h"
#include "support/MsgFileBytes.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::JobTest;
using testing::ReadMessages;
using testing::ReadText;
using testing::StartKestrel;
using testing::Wait;
using testing::WriteBytes;

// Enough that moving them all at once would hold a base for seconds.
constexpr int kMessages = 20000;

// A conversion and the lock another program asks for meanwhile: the file and
// the bytes it locks, as the node's tosser locks that base.
struct Contended {
    const char* name;
    char from;
    char to;
    const char* file;
    off_t offset;
    off_t length;
};

const Contended kContended[] = {
    {"TargetJam", 'F', 'J', "dst/base.jhr", 0, 1},
    {"TargetHudson", 'F', 'H', "dst/msginfo.bbs", 406, 2},
};

// Lays out the *.MSG files of the source by hand, which is quicker than
// writing so many through the program's own code: a 190-byte header (names,
// subject and the date text; numbers and attributes zero) and the text with
// its closing NUL.
void WriteMsgFiles(const std::string& dir, int count) {
    std::filesystem::create_directories(dir);
    for (int n = 1; n <= count; ++n) {
        const testing::HandMsgFile file{.subject = "Message " + std::to_string(n),
                                        .dateText = "22 Dec 26  12:34:56",
                                        .text = "\x01MSGID: 2:280/1 " +
                                                std::to_string(30000000 + n) +
                                                "\rA message of a long move, one of many.\r"};
        WriteBytes(dir + "/" + std::to_string(n) + ".msg", file.Bytes());
    }
}

// Tries a classic write lock every 50 ms, as a tosser polls for a base; once
// it has it, holds it 10 ms, lets go and waits 50 ms before wanting it again.
// Runs until the file stop appears, then writes into report a line for each
// time it got the lock: when (steady clock ticks, the same in every process)
// and how many milliseconds it had waited.
int PollForLock(const std::string& file, off_t offset, off_t length, const std::string& stop,
                const std::string& report) {
    std::ofstream out(report);
    int fd = -1;
    auto waitingSince = Clock::now();
    while (!std::filesystem::exists(stop)) {
        if (fd < 0) fd = ::open(file.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = offset;
        fl.l_len = length;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) {
            // Not there yet, or held: try again shortly. The wait counts from
            // the moment the file is there to be locked.
            if (fd < 0) waitingSince = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const auto now = Clock::now();
        out << now.time_since_epoch().count() << " "
            << std::chrono::duration_cast<std::chrono::milliseconds>(now - waitingSince).count()
            << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fl.l_type = F_UNLCK;
        ::fcntl(fd, F_SETLK, &fl);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        waitingSince = Clock::now();
    }
    return 0;
}

class ShortLockTest : public JobTest, public ::testing::WithParamInterface<Contended> {};

TEST_P(ShortLockTest, AnotherProgramGetsTheLockThroughoutALongMove) {
    const Contended& c = GetParam();
    const std::string source = testing::BaseIdIn(node / "src", c.from);
    const std::string target = testing::BaseIdIn(node / "dst", c.to);
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + source + " " + target + "\n");
    // An empty Areas.Bbs: the conversion file is all there is to do.
    WriteBytes(node / "Kestrel.Cfg", "SYSOP Test Sysop\nAREASBBS Areas.Bbs\n");
    WriteBytes(node / "Areas.Bbs", "");
    WriteMsgFiles(node / "src", kMessages);

    const std::string stop = node / "stop", report = node / "report";
    Child tosser([&] { return PollForLock(node / c.file, c.offset, c.length, stop, report); });
    const auto started = Clock::now();
    testing::Ending conversion = Wait(StartKestrel(node.path(), {"/C"}));
    const auto ended = Clock::now();
    WriteBytes(stop, "");
    ASSERT_EQ(tosser.Wait(), 0);

    EXPECT_EQ(conversion.Code(), 0);
    EXPECT_TRUE(ReadMessages(source).empty());
    EXPECT_EQ(ReadMessages(target).size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(std::filesystem::exists(node / "src/1.msg"), false);
    // It had the lock again and again while the move went on, and never
    // waited anywhere near as long as a tosser waits before it gives up.
    int duringMove = 0;
    long longestMs = 0;
    std::istringstream lines(ReadText(report));
    Clock::rep at = 0;
    long waitedMs = 0;
    while (lines >> at >> waitedMs) {
        const Clock::time_point when{Clock::duration(at)};
        if (when > started && when < ended) ++duringMove;
        longestMs = std::max(longestMs, waitedMs);
    }
    const auto moveMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
    EXPECT_GE(duringMove, 3) << "in a move of " << moveMs << " ms";
    EXPECT_LT(longestMs, 2500) << "in a move of " << moveMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(EachContendedBase, ShortLockTest, ::testing::ValuesIn(kContended),
                         [](const ::testing::TestParamInfo<Contended>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kestrel
