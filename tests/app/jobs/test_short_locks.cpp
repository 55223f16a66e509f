// A long conversion shares its bases with the node's other programs: a
// tosser that wants the lock of a base being moved meanwhile gets it within a
// short wait, again and again, long before it would give up (crashmail tries
// a held JAM lock once a second and leaves its packet for the next run after
// ten tries).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Interrupted.h"
#include "JobFixture.h"
#include "support/ChildProcess.h"
#include "support/FtnPacket.h"
#include "support/MsgFileBytes.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::JobTest;
using testing::PackedMessage;
using testing::PacketWriter;
using testing::ReadMessages;
using testing::ReadText;
using testing::StartKestrel;
using testing::Wait;
using testing::WriteBytes;

// Enough that the move takes several turns with the locks, each of which
// holds them for about a second.
constexpr int kMessages = 60000;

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

// crashmail, run as a black box, tossing into a JAM area while a long move
// fills it: it tries the held lock only once a second, so the move must give
// the lock up, now and then, for longer than that.
class TosserDuringMoveTest : public JobTest {
  protected:
    void SetUp() override {
        JobTest::SetUp();
        if (!testing::HaveCrashmail()) GTEST_SKIP() << "crashmail is not installed";
        for (const char* d : {"inb", "outb", "tmp", "cmnet"})
            std::filesystem::create_directories(node / d);
        const std::string d = node.path();
        std::string cfg = testing::CrashmailPrefs(d, d + "/cmnet", "");
        cfg += "AREA \"BAD\" 2:280/5555 MSG \"" + d + "/cmbad\"\n";
        cfg += "AREA \"LONG.MOVE\" 2:280/5555 JAM \"" + d + "/dst/base\"\n";
        cfg += "EXPORT %2:280/1\n";
        WriteBytes(node / "crashmail.prefs", cfg);
    }

    // Drops a packet of one echomail message into the inbound and tosses it;
    // the tosser's exit code.
    int Toss(int i) {
        PackedMessage m;
        m.orig = {2, 280, 1, 0};
        m.dest = {2, 280, 5555, 0};
        m.from = "Tosser";
        m.to = "All";
        m.subject = "Tossed " + std::to_string(i);
        m.text = "AREA:LONG.MOVE\r\x01MSGID: 2:280/1 " + std::to_string(50000000 + i) +
                 "\rTossed while the area was being moved into.\rSEEN-BY: 280/1 5555\r";
        PacketWriter p(m.orig, m.dest);
        p.Add(m);
        char name[16];
        std::snprintf(name, sizeof name, "%08x.pkt", 0x10000 + i);
        WriteBytes(node / ("inb/" + std::string(name)), p.Finish());
        const std::string cmd = "crashmail SETTINGS '" + node / "crashmail.prefs" + "' TOSS >>'" +
                                node / "crashmail.out" + "' 2>&1";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(TosserDuringMoveTest, ATosserTossesIntoTheAreaBeingMovedIntoWithoutGivingUp) {
    const std::string source = testing::BaseIdIn(node / "src", 'F');
    const std::string target = testing::BaseIdIn(node / "dst", 'J');
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + source + " " + target + "\n");
    WriteBytes(node / "Kestrel.Cfg", "SYSOP Test Sysop\nAREASBBS Areas.Bbs\n");
    WriteBytes(node / "Areas.Bbs", "");
    WriteMsgFiles(node / "src", kMessages);

    const pid_t conversion = StartKestrel(node.path(), {"/C"});
    // The tosses begin once the move has made the base, and go on one after
    // the other until it ends.
    while (!std::filesystem::exists(node / "dst/base.jdx"))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int tossed = 0;
    int status = 0;
    while (::waitpid(conversion, &status, WNOHANG) == 0) {
        ASSERT_EQ(Toss(tossed), 0) << ReadText(node / "crashmail.log");
        ++tossed;
        // A tosser that gave up leaves its packet for its next run.
        for (const auto& e : std::filesystem::directory_iterator(node / "inb"))
            ADD_FAILURE() << "left inbound: " << e.path() << "\n"
                          << ReadText(node / "crashmail.log");
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GE(tossed, 1);
    EXPECT_TRUE(ReadMessages(source).empty());
    // Every moved message and every tossed one is there, each once.
    std::set<std::string> moved, tossedHere;
    for (const testing::TestMsg& m : ReadMessages(target))
        (m.subject.rfind("Tossed ", 0) == 0 ? tossedHere : moved).insert(m.subject);
    EXPECT_EQ(moved.size(), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(tossedHere.size(), static_cast<std::size_t>(tossed))
        << ReadText(node / "crashmail.log").substr(0, 3000);
}

}  // namespace
}  // namespace kestrel
