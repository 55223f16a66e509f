// A job waits for the disk with no base locked: the node's tosser must not
// wait for a lock while the disk flushes what the job wrote. Every flush of
// the job is slowed through the platform layer's seam: before it goes to the
// disk it waits until another process, taking the lock of each base the job
// works on again and again, has had every one of them since the flush began.
// A flush made with a base locked would wait for that in vain; then the flush
// goes on after a bound, and is counted as one that kept a base locked. The
// job must still do all its work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Interrupted.h"
#include "JobFixture.h"
#include "common/platform/FaultInjection.h"
#include "support/ChildProcess.h"

namespace kestrel {
namespace {

using testing::FormatName;
using testing::ReadMessages;
using testing::TestMsg;
using testing::WriteBytes;

// The most bases a job of the table works on, and the most flushes looked at.
constexpr int kMostBases = 3;
constexpr int kMostFlushes = 512;

// What the job's process and the other program's process share: how often
// the other one took each base's lock, and for each flush of the job what
// those counts were when it began and when it went on to the disk.
struct Race {
    std::atomic<int> taken[kMostBases];
    std::atomic<bool> stop;
    std::atomic<int> flushes;
    std::atomic<bool> waitedInVain;
    int before[kMostFlushes][kMostBases];
    int after[kMostFlushes][kMostBases];
    int bases;
};
Race* g_race = nullptr;

// How long a flush waits for the other program at most: far beyond the few
// milliseconds it needs while the locks are free, so that only a lock kept
// through the flush ends the wait this way.
constexpr std::chrono::seconds kWaitBound{20};

// The seam's hook before each flush of the job.
void FlushOnceEveryLockWasTaken() {
    Race& r = *g_race;
    const int i = r.flushes.fetch_add(1);
    if (i >= kMostFlushes) return;
    for (int b = 0; b < r.bases; ++b) r.before[i][b] = r.taken[b].load();
    const auto bound = std::chrono::steady_clock::now() + kWaitBound;
    auto allTaken = [&] {
        for (int b = 0; b < r.bases; ++b)
            if (r.taken[b].load() == r.before[i][b]) return false;
        return true;
    };
    // After one flush that waited in vain the rest do not wait: the test has
    // failed already, and must not take minutes to say so.
    while (!r.waitedInVain && !allTaken() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!allTaken()) r.waitedInVain = true;
    for (int b = 0; b < r.bases; ++b) r.after[i][b] = r.taken[b].load();
}

// The other program: takes the lock of each base in turn, as a tosser does,
// until told to stop; each lock is given up at once.
int TakeEachLockInALoop(const std::vector<std::string>& ids) {
    std::vector<AreaPtr> areas(ids.size());
    for (std::size_t b = 0; b < ids.size(); ++b)
        if (!OpenMsgArea(ids[b], areas[b])) return 3;
    while (!g_race->stop.load()) {
        for (std::size_t b = 0; b < areas.size(); ++b) {
            if (areas[b]->LockArea()) g_race->taken[b].fetch_add(1);
            areas[b]->UnlockArea();
            // Room between two tries for the job's own locks.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (AreaPtr& a : areas) CloseMsgArea(a);
    return 0;
}

std::vector<TestMsg> Numbered(const std::string& what, int count) {
    return testing::NumberedMessages(count, [&](int n) {
        return "\x01MSGID: 2:280/1 " + std::to_string(0x1000 + n) + "\r" + what + " " +
               std::to_string(n) + ".\r";
    });
}

// A job of the table: its command line, how its node is laid out, the bases
// whose locks the other program takes, and what it must have done.
struct FlushCase {
    std::string name;
    std::vector<std::string> args;
    std::function<void(const testing::TempDir&)> prepare;
    std::function<std::vector<std::string>(const testing::TempDir&)> bases;
    std::function<void(const testing::TempDir&)> done;
};

// Shown by its name in the test's output.
void PrintTo(const FlushCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kMoved = 40;  // a few batches of a move

std::string Config(const testing::TempDir& node, const std::string& netmail) {
    return "ADDRESS 2:280/5555\nSYSOP John Smith\nAREASBBS " + node / "Areas.Bbs" + "\nHUDSON " +
           node / "echo" + "/\nNETMAIL " + netmail + "\nBADAREAID " +
           testing::BaseIdIn(node / "bad", 'J') + "\n";
}

// The line of Areas.Bbs that names the echo of a format in the directory
// echo, and the id of that echo.
std::string AreasBbsLine(const testing::TempDir& node, char format, const std::string& tag) {
    switch (format) {
        case 'F':
            return node / "echo" + " " + tag + "\n";
        case 'J':
            return "J" + node / "echo/base" + " " + tag + "\n";
        case 'S':
            return "$" + node / "echo/base" + " " + tag + "\n";
        default:
            return "1 " + tag + "\n";  // board 1 of the base HUDSON names
    }
}

FlushCase Conversion(char from, char to) {
    FlushCase c;
    c.name = "Convert" + FormatName(from) + "To" + FormatName(to);
    c.args = {"/C"};
    auto source = [from](const testing::TempDir& node) {
        return testing::BaseIdIn(node / "src", from);
    };
    auto target = [to](const testing::TempDir& node) {
        return testing::BaseIdIn(node / "dst", to);
    };
    c.prepare = [=](const testing::TempDir& node) {
        WriteBytes(node / "Kestrel.Cfg", Config(node, "F" + node / "netmail"));
        WriteBytes(node / "Areas.Bbs", "");
        WriteBytes(node / "MsgCvt.Cfg", "CVT " + source(node) + " " + target(node) + "\n");
        testing::WriteMessages(source(node), Numbered("Moved", kMoved), kEchomailArea);
        // The target exists already, for the other program to lock from the start.
        testing::WriteMessages(target(node), {}, kEchomailArea);
    };
    c.bases = [=](const testing::TempDir& node) {
        return std::vector<std::string>{source(node), target(node)};
    };
    c.done = [=](const testing::TempDir& node) {
        EXPECT_TRUE(ReadMessages(source(node)).empty());
        EXPECT_EQ(ReadMessages(target(node)).size(), static_cast<std::size_t>(kMoved));
    };
    return c;
}

FlushCase Post(char format) {
    FlushCase c;
    c.name = "PostAndEraseInto" + FormatName(format);
    auto area = [format](const testing::TempDir& node) {
        return testing::BaseIdIn(node / "net", format);
    };
    c.args = {"@NODE/notice.txt", "/E", "/SPosted notice", "/TAll"};
    c.prepare = [=](const testing::TempDir& node) {
        WriteBytes(node / "Kestrel.Cfg", Config(node, area(node)));
        WriteBytes(node / "Areas.Bbs", "");
        testing::WriteMessages(area(node), Numbered("Old", 3), kNetmailArea);
        WriteBytes(node / "notice.txt", "Line one of the notice.\nLine two.\n");
    };
    c.bases = [=](const testing::TempDir& node) { return std::vector<std::string>{area(node)}; };
    c.done = [=](const testing::TempDir& node) {
        EXPECT_FALSE(std::filesystem::exists(node / "notice.txt"));
        EXPECT_EQ(ReadMessages(area(node)).size(), 4u);
    };
    return c;
}

// /B: the bad area (JAM) into an echo of each format by the AREA line.
FlushCase BadImport(char format) {
    FlushCase c;
    c.name = "ImportBadInto" + FormatName(format);
    c.args = {"/B"};
    auto bad = [](const testing::TempDir& node) { return testing::BaseIdIn(node / "bad", 'J'); };
    auto echo = [format](const testing::TempDir& node) {
        return testing::BaseIdIn(node / "echo", format);
    };
    c.prepare = [=](const testing::TempDir& node) {
        WriteBytes(node / "Kestrel.Cfg", Config(node, "F" + node / "netmail"));
        WriteBytes(node / "Areas.Bbs", AreasBbsLine(node, format, "ECHO"));
        std::vector<TestMsg> msgs = Numbered("Bad", 5);
        for (TestMsg& m : msgs) m.text = "AREA:ECHO\r" + m.text;
        testing::WriteMessages(bad(node), msgs, kEchomailArea);
        testing::WriteMessages(echo(node), {}, kEchomailArea);
    };
    c.bases = [=](const testing::TempDir& node) {
        return std::vector<std::string>{bad(node), echo(node)};
    };
    c.done = [=](const testing::TempDir& node) {
        EXPECT_TRUE(ReadMessages(bad(node)).empty());
        EXPECT_EQ(ReadMessages(echo(node)).size(), 5u);
    };
    return c;
}

std::vector<FlushCase> Cases() {
    // Each format as a source and as a target.
    std::vector<FlushCase> cases = {Conversion('F', 'J'), Conversion('J', 'S'),
                                    Conversion('S', 'H'), Conversion('H', 'F')};
    for (char format : {'F', 'J', 'S', 'H'}) cases.push_back(Post(format));
    for (char format : {'F', 'J', 'S', 'H'}) cases.push_back(BadImport(format));
    return cases;
}

class UnlockedFlushTest : public testing::JobTest, public ::testing::WithParamInterface<FlushCase> {
  protected:
    void SetUp() override {
        JobTest::SetUp();
        void* shared = ::mmap(nullptr, sizeof(Race), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        g_race = new (shared) Race{};
    }
    void TearDown() override {
        if (g_race != nullptr) ::munmap(g_race, sizeof(Race));
        g_race = nullptr;
        JobTest::TearDown();
    }

    // Runs the case's command line as the program does, in a forked child
    // whose flushes wait for the other program; its exit code.
    int RunJob(const FlushCase& c) {
        const std::string out = node / "out";
        return testing::RunInChild([&] {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
            fault::SetHook(fault::Op::kSync, FlushOnceEveryLockWasTaken);
            return testing::RunKestrelInProcess(node.path(), c.args);
        });
    }
};

TEST_P(UnlockedFlushTest, AnotherProgramTakesEveryLockWhileEachFlushWaitsForTheDisk) {
    const FlushCase& c = GetParam();
    c.prepare(node);
    const std::vector<std::string> bases = c.bases(node);
    ASSERT_LE(bases.size(), static_cast<std::size_t>(kMostBases));
    g_race->bases = static_cast<int>(bases.size());

    testing::Child other([&] { return TakeEachLockInALoop(bases); });
    // The other program has had every lock once before the job starts.
    for (std::size_t b = 0; b < bases.size(); ++b)
        while (g_race->taken[b].load() == 0 && other.Running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int exit = RunJob(c);
    g_race->stop = true;
    EXPECT_EQ(other.Wait(), 0);

    EXPECT_EQ(exit, 0) << testing::ReadText(node / "out");
    c.done(node);
    const int flushes = g_race->flushes.load();
    EXPECT_GT(flushes, 0) << "the job flushed nothing";
    for (int i = 0; i < flushes && i < kMostFlushes; ++i)
        for (std::size_t b = 0; b < bases.size(); ++b)
            EXPECT_GT(g_race->after[i][b], g_race->before[i][b])
                << "flush " << i + 1 << " of " << flushes << " kept " << bases[b] << " locked";
}

INSTANTIATE_TEST_SUITE_P(EachJobThatFlushes, UnlockedFlushTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FlushCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace kestrel
