// A tosser writes new mail into the source of a long conversion while it
// runs, one message under each lock it gets, as the node's tosser does
// between the turns the move takes with the locks: a child process writing
// through the base's own locking into each format, and crashmail (run as a
// black box) tossing packets into a JAM or *.MSG source. Afterwards every
// message, the tossed ones among them, is once in the target or left in the
// source (never lost, never in both), the counts each base keeps match what
// it holds, both bases check sound and the independent reader lists them as
// we do; a second run moves what was left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Interrupted.h"
#include "JobFixture.h"
#include "support/ChildProcess.h"
#include "support/FtnPacket.h"
#include "support/MsgFileBytes.h"
#include "support/PeerMsgIds.h"

namespace kestrel {
namespace {

using testing::Child;
using testing::JobTest;
using testing::MsgIdCount;
using testing::PackedMessage;
using testing::PacketWriter;
using testing::ReadMessages;
using testing::ReadText;
using testing::StartKestrel;
using testing::TestMsg;
using testing::WriteBytes;

// A tosser that has tossed this many stops, however long the move runs.
constexpr int kMostTossed = 300;
// Between two tosses a tosser leaves the base free for longer than the pause
// between two of the move's tries for a lock (55 ms): one that took it back
// at once, time after time, would be a program holding the base, which the
// move gives up on after its tries and says so.
constexpr auto kTossPause = std::chrono::milliseconds(60);
// The originals a move starts with, in the first try; a try in which no
// toss landed while the move ran is made again with twice as many, up to
// kChildTries times with a tosser of our own (a fast move can end within
// its first turn with the locks, before the tosser gets one) and
// kCrashmailTries times with crashmail. What a Squish target holds (5,200)
// bounds the originals and the tosses together.
constexpr int kChildFirstMessages = 2000;
constexpr int kChildTries = 5;
constexpr int kCrashmailTries = 2;
constexpr int kMostInSquish = 5200 - kMostTossed;

const std::string kOriginalFrom = "2:280/1";
const std::string kTosserFrom = "2:280/9";

std::string MsgId(const std::string& from, int n) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08x", static_cast<unsigned>(n));
    return from + " " + serial;
}

// A message with bulkLines lines of text after its first.
TestMsg Message(const std::string& from, int n, const std::string& what, int bulkLines = 0) {
    TestMsg m;
    m.subject = what + " " + std::to_string(n);
    m.kludges = {"\x01MSGID: " + MsgId(from, n)};
    m.text = "A message " + what + ", one of many.\r";
    for (int i = 0; i < bulkLines; ++i)
        m.text += "A line of text that makes the message longer and the move slower.\r";
    return m;
}

struct Direction {
    const char* name;
    char from;
    char to;
};

const Direction kDirections[] = {
    {"JamToSquish", 'J', 'S'},
    {"SquishToJam", 'S', 'J'},
    {"HudsonToJam", 'H', 'J'},
    {"MsgToJam", 'F', 'J'},
};

// A file the move makes in its target once it has begun.
std::string TargetMark(const std::string& dir, char format) {
    switch (format) {
        case 'J':
            return dir + "/base.jdx";
        case 'S':
            return dir + "/base.sqi";
        case 'H':
            return dir + "/msghdr.bbs";
        default:
            return dir + "/2.msg";
    }
}

// Tosses messages into source, each under a lock of its own, until stop
// appears or it has tossed kMostTossed; writes the number of each into
// report once it is in, with a mark when stop was not there yet after it
// (tossed while the move ran). A lock it cannot get is asked for again: a
// tosser keeps its mail until it is in.
int TossUntil(const std::string& source, const std::string& stop, const std::string& report) {
    std::ofstream out(report);
    for (int n = 1; n <= kMostTossed && !std::filesystem::exists(stop); ++n) {
        const TestMsg m = Message(kTosserFrom, n, "tossed");
        for (;;) {
            AreaPtr area;
            if (!OpenOrCreateMsgArea(source, area)) return 2;
            bool in = false;
            if (area->LockArea()) {
                MsgRecord r;
                SplitMessageText(m.kludges[0] + kLineEnd + m.text, r);
                r.from = "Tosser";
                r.to = m.to;
                r.subject = m.subject;
                r.orig = m.orig;
                r.dest = m.dest;
                r.written = DateTimeOfTexts(m.date, m.time);
                in = area->WriteRecord(r).ok();
                area->UnlockArea();
            }
            if (!CloseMsgArea(area)) in = false;
            if (in) break;
            std::this_thread::sleep_for(kTossPause);
        }
        out << n << (std::filesystem::exists(stop) ? " after\n" : " during\n") << std::flush;
        std::this_thread::sleep_for(kTossPause);
    }
    return 0;
}

// A node whose conversion file moves source into target; the checks of
// what a move that a tosser contended left.
class TossedSourceTest : public JobTest {
  protected:
    void Prepare(const Direction& d) {
        source = testing::BaseIdIn(node / "src", d.from);
        target = testing::BaseIdIn(node / "dst", d.to);
        if (d.from == 'H') {
            // The check reads the Hudson base of the settings.
            settings.HudsonPath = node / "src/";
            SetHudsonBasePath(settings.HudsonPath);
        }
        WriteBytes(node / "MsgCvt.Cfg", "CVT " + source + " " + target + "\n");
        // An empty Areas.Bbs: the conversion file is all there is to do.
        WriteBytes(node / "Kestrel.Cfg", "SYSOP Test Sysop\nAREASBBS Areas.Bbs\n");
        WriteBytes(node / "Areas.Bbs", "");
    }

    void Refill(int messages) {
        std::filesystem::remove_all(node / "src");
        std::filesystem::remove_all(node / "dst");
        std::filesystem::create_directories(node / "src");
        std::filesystem::create_directories(node / "dst");
        if (source[0] == 'F') {
            // *.MSG laid out by hand: quicker than so many writes of ours.
            for (int n = 1; n <= messages; ++n) {
                const TestMsg m = Message(kOriginalFrom, n, "original", bulkLines);
                const testing::HandMsgFile file{.subject = m.subject,
                                                .dateText = "22 Dec 26  12:34:56",
                                                .text = m.kludges[0] + "\r" + m.text};
                WriteBytes(node / ("src/" + std::to_string(n) + ".msg"), file.Bytes());
            }
            return;
        }
        std::vector<TestMsg> originals;
        for (int n = 1; n <= messages; ++n)
            originals.push_back(Message(kOriginalFrom, n, "original", bulkLines));
        testing::WriteMessages(source, originals);
    }

    // Runs /C over a source of messages originals while toss(stop, report)
    // tosses into it, from the moment the target is there until stop
    // appears; stop is made once the move has ended. The tosser is started
    // first and waits for the target, so that the time it takes to start
    // is not taken from a short move. Tries again with twice as many
    // originals while no toss landed during the move. The tosses as report
    // holds them: their numbers, and how many landed during the move.
    template <typename Toss>
    void MoveWhileTossing(int firstMessages, int tries, Toss toss) {
        const std::string stop = node / "stop", report = node / "report";
        const std::string out = node / "move.out", err = node / "move.err";
        const std::string mark = TargetMark(node / "dst", target[0]);
        for (int attempt = 0; attempt < tries; ++attempt) {
            messages = firstMessages << attempt;
            // Where a Squish base bounds the count, longer texts make the
            // move last.
            if (source[0] == 'S' || target[0] == 'S') {
                if (messages > kMostInSquish) bulkLines = 64 * (messages / kMostInSquish);
                messages = std::min(messages, kMostInSquish);
            }
            Refill(messages);
            std::filesystem::remove(stop);
            std::filesystem::remove(report);
            Child tosser([&] {
                while (!std::filesystem::exists(mark) && !std::filesystem::exists(stop))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return toss(stop, report);
            });
            const pid_t conversion = StartKestrel(node.path(), {"/C"}, out, err);
            int status = 0;
            ::waitpid(conversion, &status, 0);
            WriteBytes(stop, "");
            ASSERT_EQ(tosser.Wait(), 0) << ReadText(node / "crashmail.log");
            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 0) << ReadText(out) << ReadText(err);

            tossed.clear();
            during = 0;
            std::istringstream lines(ReadText(report));
            int n = 0;
            std::string when;
            while (lines >> n >> when) {
                tossed.push_back(n);
                during += when == "during";
            }
            if (during > 0) break;
        }
        ASSERT_GT(during, 0) << "no toss landed while a move of " << messages << " messages ran";
    }

    // The MSGIDs of a base as we read it, each as often as it is there.
    static MsgIdCount OurMsgIds(const std::string& id) {
        MsgIdCount ids;
        for (const TestMsg& m : ReadMessages(id)) ++ids[testing::MsgIdInText(m.text)];
        return ids;
    }

    // Both bases check sound with our own check.
    void ExpectBothCheckSound(const std::string& what) {
        std::string areas;
        for (const auto& [id, tag] : {std::pair{source, "SOURCE"}, std::pair{target, "TARGET"}}) {
            const std::string path = id.substr(1);
            areas += (id[0] == 'S'   ? "$" + path
                      : id[0] == 'J' ? id
                      : id[0] == 'H' ? path.substr(0, 3)
                                     : path) +
                     " " + tag + "\n";
        }
        WriteBytes(node / "Areas.Bbs", areas);
        const std::string checked = RunJob(VerifyBases);
        WriteBytes(node / "Areas.Bbs", "");
        EXPECT_TRUE(lastResult.ok()) << what << "\n" << checked;
        EXPECT_NE(checked.find(" bases checked, 0 damaged"), std::string::npos) << checked;
    }

    // Each original and each tossed message once, in one of the two bases;
    // the counts match, both check sound and read alike with the
    // independent reader; a second run moves what is left. A tosser that
    // leaves a stale count (staleCount) has it put right by that run.
    void ExpectEveryMessageOnce(bool staleCount) {
        std::map<std::string, int> expected;
        for (int n = 1; n <= messages; ++n) expected[MsgId(kOriginalFrom, n)] = 1;
        for (int n : tossed) expected[MsgId(kTosserFrom, n)] = 1;
        const MsgIdCount inSource = OurMsgIds(source), inTarget = OurMsgIds(target);
        MsgIdCount both = inSource;
        for (const auto& [id, n] : inTarget) both[id] += n;
        const std::string what = std::to_string(messages) + " moved, " +
                                 std::to_string(tossed.size()) + " tossed, " +
                                 std::to_string(during) + " of them while the move ran";
        EXPECT_EQ(testing::MoreOftenIn(expected, both), "") << "lost, " << what;
        EXPECT_EQ(testing::MoreOftenIn(both, expected), "")
            << "more than once or unknown, " << what;
        if (staleCount) {
            testing::ExpectCountersMatch({target}, what);
        } else {
            testing::ExpectCountersMatch({source, target}, what);
            ExpectBothCheckSound(what);
        }
        for (const auto& [id, dir] : {std::pair{source, "src"}, std::pair{target, "dst"}})
            if (id[0] == 'F') {
                EXPECT_EQ(testing::StrayFiles(node / dir), std::vector<std::string>()) << dir;
            }
        for (const auto& [id, ours] : {std::pair{source, inSource}, std::pair{target, inTarget}}) {
            if (id[0] == 'H') continue;  // the reader does not read Hudson
            if (!testing::SqDumpReader::Available()) break;
            const testing::PeerReading peer = testing::SqDumpReader::Read(id[0] == 'F'   ? "msg"
                                                                          : id[0] == 'J' ? "jam"
                                                                                         : "squish",
                                                                          id.substr(1));
            ASSERT_TRUE(peer.read) << id << ": " << peer.error;
            EXPECT_EQ(testing::MoreOftenIn(ours, peer.msgIds), "")
                << "the reader misses in " << id << ", " << what;
            EXPECT_EQ(testing::MoreOftenIn(peer.msgIds, ours), "")
                << "the reader sees more in " << id << ", " << what;
        }

        EXPECT_EQ(testing::Wait(StartKestrel(node.path(), {"/C"})).Code(), 0);
        EXPECT_TRUE(ReadMessages(source).empty());
        const MsgIdCount atLast = OurMsgIds(target);
        EXPECT_EQ(testing::MoreOftenIn(expected, atLast), "") << "lost in the second run, " << what;
        EXPECT_EQ(testing::MoreOftenIn(atLast, expected), "")
            << "twice after the second run, " << what;
        testing::ExpectCountersMatch({source, target}, "after the second run, " + what);
        ExpectBothCheckSound("after the second run, " + what);
    }

    std::string source, target;
    int messages = 0, during = 0;
    // Lines of text each original has after its first.
    int bulkLines = 0;
    std::vector<int> tossed;
};

class ChildTossesTest : public TossedSourceTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(ChildTossesTest, EveryMessageTossedIntoTheSourceMidMoveEndsUpOnceSomewhere) {
    Prepare(GetParam());
    MoveWhileTossing(kChildFirstMessages, kChildTries,
                     [this](const std::string& stop, const std::string& report) {
                         return TossUntil(source, stop, report);
                     });
    if (HasFatalFailure()) return;
    ExpectEveryMessageOnce(false);
}

INSTANTIATE_TEST_SUITE_P(EachSourceFormat, ChildTossesTest, ::testing::ValuesIn(kDirections),
                         [](const ::testing::TestParamInfo<Direction>& info) {
                             return std::string(info.param.name);
                         });

// A tosser that is still writing a *.MSG file when the move reaches it (a
// long text goes out in more than one write): the move must not take the
// part that is there and delete the file, whose rest the tosser then
// writes into a file nobody can find. Every message must arrive whole, or
// stay in the source until it is whole: the first run, which finds the
// tosser still holding the file open, leaves it.
TEST_F(TossedSourceTest, AMsgFileStillBeingWrittenIsNeverMovedInPart) {
    Prepare({"MsgToJam", 'F', 'J'});
    Refill(5);
    const TestMsg m = Message(kTosserFrom, 1, "tossed");
    std::string text = m.kludges[0] + "\r";
    for (int line = 0; line < 200; ++line)
        text += "Line " + std::to_string(line) + " of a long text a tosser writes in parts.\r";
    const testing::HandMsgFile file{.subject = m.subject, .text = text};
    const std::vector<uint8_t> bytes = file.Bytes();
    const std::size_t firstPart = 190 + text.size() / 2;
    testing::Pipe written, go;
    Child tosser([&] {
        std::FILE* f = std::fopen((node / "src/6.msg").c_str(), "wb");
        if (f == nullptr) return 2;
        std::fwrite(bytes.data(), 1, firstPart, f);
        std::fflush(f);
        written.Send();
        go.Receive();
        std::fwrite(bytes.data() + firstPart, 1, bytes.size() - firstPart, f);
        return std::fclose(f) == 0 ? 0 : 3;
    });
    ASSERT_EQ(written.Receive(), "x");
    testing::Wait(StartKestrel(node.path(), {"/C"}));
    go.Send();
    ASSERT_EQ(tosser.Wait(), 0);
    // The second run finds the file whole, if the first left it.
    testing::Wait(StartKestrel(node.path(), {"/C"}));

    int whole = 0, cut = 0;
    for (const std::string& id : {source, target}) {
        for (const TestMsg& got : ReadMessages(id)) {
            if (testing::MsgIdInText(got.text) != MsgId(kTosserFrom, 1)) continue;
            (got.text == text ? whole : cut) += 1;
        }
    }
    EXPECT_EQ(whole, 1);
    EXPECT_EQ(cut, 0);
}

// crashmail tosses one packet after the other into the source, each holding
// one echomail message, until the move has ended.
// crashmail takes a second or so a toss, and waits for a held JAM lock a
// second at a time: the move of a JAM source must run many seconds for it
// to get in; into a *.MSG source it writes without a lock.
struct TossedByCrashmail {
    Direction direction;
    int firstMessages;
};

class CrashmailTossesTest : public TossedSourceTest,
                            public ::testing::WithParamInterface<TossedByCrashmail> {
  protected:
    void SetUp() override {
        TossedSourceTest::SetUp();
        if (!testing::HaveCrashmail()) GTEST_SKIP() << "crashmail is not installed";
        Prepare(GetParam().direction);
        for (const char* d : {"inb", "outb", "tmp", "cmnet", "cmbad"})
            std::filesystem::create_directories(node / d);
        const std::string d = node.path();
        std::string cfg = testing::CrashmailPrefs(d, d + "/cmnet", "");
        cfg += "AREA \"BAD\" 2:280/5555 MSG \"" + d + "/cmbad\"\n";
        cfg += std::string("AREA \"MOVED.ECHO\" 2:280/5555 ") +
               (source[0] == 'J' ? "JAM \"" + d + "/src/base" : "MSG \"" + d + "/src") + "\"\n";
        cfg += "EXPORT %2:280/1\n";
        WriteBytes(node / "crashmail.prefs", cfg);
    }

    // Tosses packets until stop appears or kMostTossed are in; reports as
    // TossUntil does. A packet left in the inbound (the tosser gave up on
    // a lock) is tossed again by the next run.
    int TossPackets(const std::string& stop, const std::string& report) {
        std::ofstream out(report);
        for (int n = 1; n <= kMostTossed && !std::filesystem::exists(stop); ++n) {
            PackedMessage m;
            m.orig = {2, 280, 1, 0};
            m.dest = {2, 280, 5555, 0};
            m.from = "Tosser";
            m.to = "All";
            m.subject = "tossed " + std::to_string(n);
            m.text = "AREA:MOVED.ECHO\r\x01MSGID: " + MsgId(kTosserFrom, n) +
                     "\rTossed into the area being moved out of.\rSEEN-BY: 280/1 5555\r";
            PacketWriter p(m.orig, m.dest);
            p.Add(m);
            char name[16];
            std::snprintf(name, sizeof name, "%08x.pkt", 0x10000 + n);
            WriteBytes(node / ("inb/" + std::string(name)), p.Finish());
            for (;;) {
                const std::string cmd = "crashmail SETTINGS '" + node / "crashmail.prefs" +
                                        "' TOSS >>'" + node / "crashmail.out" + "' 2>&1";
                if (std::system(cmd.c_str()) != 0) return 2;
                if (std::filesystem::is_empty(node / "inb")) break;
            }
            out << n << (std::filesystem::exists(stop) ? " after\n" : " during\n") << std::flush;
        }
        return 0;
    }
};

TEST_P(CrashmailTossesTest, EveryMessageTossedIntoTheSourceMidMoveEndsUpOnceSomewhere) {
    MoveWhileTossing(GetParam().firstMessages, kCrashmailTries,
                     [this](const std::string& stop, const std::string& report) {
                         return TossPackets(stop, report);
                     });
    if (HasFatalFailure()) return;
    // Nothing went to the bad area.
    EXPECT_TRUE(std::filesystem::is_empty(node / "cmbad")) << ReadText(node / "crashmail.log");
    // crashmail reads a JAM base's count before it waits for the lock and
    // writes it back one higher: a toss that waited while the move deleted
    // leaves it too high (and its index entry's recipient CRC is not the one
    // of the name in the header, which our check names).
    ExpectEveryMessageOnce(source[0] == 'J');
}

const TossedByCrashmail kTossedByCrashmail[] = {
    {{"JamToMsg", 'J', 'F'}, 20000},
    {{"MsgToJam", 'F', 'J'}, 4000},
};

INSTANTIATE_TEST_SUITE_P(EachSourceFormat, CrashmailTossesTest,
                         ::testing::ValuesIn(kTossedByCrashmail),
                         [](const ::testing::TestParamInfo<TossedByCrashmail>& info) {
                             return std::string(info.param.direction.name);
                         });

}  // namespace
}  // namespace kestrel
