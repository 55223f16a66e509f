// The bad-message import and a post that erases its text file, stopped at any
// moment by a kill or a signal: no message is lost (each is in the bad area,
// in its echo, or in both; a post is in its area or still in its text file),
// a signal leaves no duplicate, and the next run completes with the counters
// of every base matching what it holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Interrupted.h"
#include "JobFixture.h"

namespace kestrel {
namespace {

using testing::Census;
using testing::Ending;
using testing::ExpectCountersMatch;
using testing::ExpectStopsLoseNothing;
using testing::InterruptedJob;
using testing::JobTest;
using testing::kStopSignals;
using testing::ReadMessages;
using testing::RunAndStop;
using testing::StartKestrel;
using testing::StoppedAsAsked;
using testing::StopSignal;
using testing::TestMsg;
using testing::TimeRun;
using testing::Wait;
using testing::WriteBytes;
using testing::WriteMessages;

// Runs the program against freshly written mail, stops it with a kill or signal, and then counts
// the copies of each numbered message that are left. Both fixtures derive every text from its
// number, so a copy read back can be compared with what was written. The import fixture passes its
// refill and census to a shared stop loop, which calls them back through the job. The post fixture
// drives its own loop: a timed full run first, then stopped runs, each followed by a second run if
// the text file is still there.
class StoppedImportTest : public JobTest, public ::testing::WithParamInterface<StopSignal> {
  protected:
    // Numbers 1 to 120 spread evenly over the four echoes, 30 to each.
    static constexpr int kMessages = 120;

    void SetUp() override {
        JobTest::SetUp();
        WriteBytes(node / "Kestrel.Cfg",
                   "SYSOP Test Sysop\n"
                   "AREASBBS Areas.Bbs\n"
                   "HUDSON " +
                       node / "hudson/" +
                       "\n"
                       "BADAREAID " +
                       Fid("bad") + "\n");
        // Each area is written in the form its format takes here: $ before a Squish path, J before
        // a JAM path, a bare board number for Hudson and a bare path for *.MSG.
        WriteBytes(node / "Areas.Bbs", "$" + node / "echo/squish" + " SQUISH\n" + "J" +
                                           node / "echo/jam" + " JAM\n" + "1 HUDSON\n" +
                                           node / "echo/msg" + " MSG\n");
        // The order must match the table in Tag, because CountMessages takes the index in this
        // list as the remainder of the message number divided by 4. Board 1 above is H001 here.
        echoes = {"S" + node / "echo/squish", "J" + node / "echo/jam", "H001" + node / "hudson/",
                  Fid("echo/msg")};
    }

    // Picks the echo by remainder: message 5 gives 1 and so JAM, message 120 gives 0 and so
    // SQUISH.
    static std::string Tag(int n) {
        static const char* const kTags[] = {"SQUISH", "JAM", "HUDSON", "MSG"};
        return kTags[n % 4];
    }

    // Depends on nothing but n, so CountMessages can rebuild the expected text. The MSGID serial
    // differs for each message.
    static std::string Body(int n) {
        std::string text = "\x01MSGID: 2:280/1 " + std::to_string(20000000 + n) + "\r";
        for (int line = 0; line < 12; ++line)
            text += "Bad message " + std::to_string(n) + ", line " + std::to_string(line) + "\r";
        return text;
    }

    void FillBad() {
        // Copies left from an earlier round would be counted again by the census, so all the bases
        // go before the bad area is written anew.
        std::filesystem::remove_all(node / "bad");
        std::filesystem::remove_all(node / "echo");
        std::filesystem::remove_all(node / "hudson");
        std::filesystem::create_directories(node / "echo");
        std::vector<TestMsg> msgs;
        for (int n = 1; n <= kMessages; ++n) {
            TestMsg m;
            m.subject = "Bad " + std::to_string(n);
            // The AREA line names the echo the message belongs to. CountMessages expects it in the
            // bad area and expects it gone from the copy in the echo.
            m.text = "AREA:" + Tag(n) + "\r" + Body(n);
            msgs.push_back(m);
        }
        WriteMessages(Fid("bad"), msgs, kEchomailArea);
    }

    // How many times each message is found, in the bad area or in its echo;
    // fails on a copy that is not whole or in another echo.
    Census CountMessages() {
        Census seen;
        for (const TestMsg& m : ReadMessages(Fid("bad"), kEchomailArea)) {
            // Skips the four characters of "Bad ", so "Bad 17" yields 17.
            int n = std::stoi(m.subject.substr(4));
            EXPECT_EQ(m.text, "AREA:" + Tag(n) + "\r" + Body(n)) << m.subject;
            ++seen[n];
        }
        for (std::size_t e = 0; e < echoes.size(); ++e) {
            for (const TestMsg& m : ReadMessages(echoes[e], kEchomailArea)) {
                int n = std::stoi(m.subject.substr(4));
                EXPECT_EQ(m.text, Body(n)) << m.subject << " in " << echoes[e];
                EXPECT_EQ(static_cast<std::size_t>(n % 4), e) << m.subject << " in " << echoes[e];
                // The same counter serves the bad area and the echoes, so a message found in both
                // counts 2 and one that is lost has no entry.
                ++seen[n];
            }
        }
        return seen;
    }

    // The callbacks capture this fixture, so the job must not be used after the fixture is gone.
    InterruptedJob Job() {
        InterruptedJob job;
        job.node = node.path();
        job.args = {"/B"};
        job.messages = kMessages;
        job.source = Fid("bad");
        job.bases = echoes;
        // The bad area is a base too, beside the four echoes.
        job.bases.push_back(Fid("bad"));
        job.msgDirs = {node / "bad", node / "echo/msg"};
        job.refill = [this] { FillBad(); };
        job.census = [this] { return CountMessages(); };
        return job;
    }

    std::vector<std::string> echoes;
};

TEST_P(StoppedImportTest, LosesNoMessage) {
    // The last argument depends on the signal alone, so it is the same in every run: SIGKILL,
    // number 9, gives 153.
    ExpectStopsLoseNothing(Job(), GetParam(), static_cast<unsigned>(GetParam().number * 17));
}

INSTANTIATE_TEST_SUITE_P(EachSignal, StoppedImportTest, ::testing::ValuesIn(kStopSignals),
                         [](const ::testing::TestParamInfo<StopSignal>& info) {
                             return std::string(info.param.name);
                         });

// A post with /E into each format: the text file is erased only once its
// message is stored for good.
class StoppedPostTest
    : public JobTest,
      public ::testing::WithParamInterface<std::tuple<std::pair<const char*, char>, StopSignal>> {
  protected:
    static constexpr int kPosts = 12;

    void SetUp() override {
        JobTest::SetUp();
        // The format decides two spellings of one area: location is its entry in Areas.Bbs, area
        // the id the test reads it by.
        format = std::get<0>(GetParam()).second;
        sig = std::get<1>(GetParam());
        std::string location;
        switch (format) {
            case 'S':
                location = "$" + node / "echo/news";
                area = "S" + node / "echo/news";
                break;
            case 'J':
                location = "J" + node / "echo/news";
                area = "J" + node / "echo/news";
                break;
            case 'H':
                location = "1";
                area = "H001" + node / "hudson/";
                break;
            default:
                location = node / "echo/news";
                area = Fid("echo/news");
                break;
        }
        std::filesystem::create_directories(node / "echo");
        WriteBytes(node / "Kestrel.Cfg",
                   "ADDRESS 2:280/5555\nSYSOP Test Sysop\nSYSTEM Test\n"
                   "AREASBBS Areas.Bbs\nHUDSON " +
                       node / "hudson/" + "\n");
        WriteBytes(node / "Areas.Bbs", location + " NEWS\n");
    }

    std::string TextFile() const { return node / "notice.txt"; }

    // The full stop closes the number, so the token of post 1 is not found inside that of post 12.
    static std::string Token(int k) { return "This is post number " + std::to_string(k) + "."; }

    // Lines run from 0 to 39, and CountPosts looks for the last one to tell that the text was
    // stored to its end.
    void WriteNotice(int k) {
        std::string text;
        for (int line = 0; line < 40; ++line)
            text += Token(k) + " Line " + std::to_string(line) + "\n";
        WriteBytes(TextFile(), text);
    }

    // How many stored messages carry post k's text, whole.
    Census CountPosts() {
        Census seen;
        for (const TestMsg& m : ReadMessages(area, kEchomailArea)) {
            std::size_t at = m.text.find("This is post number ");
            EXPECT_NE(at, std::string::npos) << m.text;
            // EXPECT_NE does not leave the loop, so this must, or the number below would be read
            // from a meaningless position.
            if (at == std::string::npos) continue;
            // The phrase searched for is 20 characters long, and stoi stops at the full stop after
            // the number.
            int k = std::stoi(m.text.substr(at + 20));
            // The file's line ends are newlines, but the stored text is expected to have carriage
            // returns.
            EXPECT_NE(m.text.find(Token(k) + " Line 39\r"), std::string::npos) << m.text;
            ++seen[k];
        }
        return seen;
    }

    char format = 'F';
    StopSignal sig{};
    std::string area;
};

TEST_P(StoppedPostTest, KeepsTheTextFileUntilItsMessageIsStored) {
    const std::vector<std::string> args = {"notice.txt", "/E", "/ANEWS"};
    WriteNotice(0);
    // An undisturbed run with post 0 gives the time span for the stops. Its message stays in the
    // area but is counted under 0, apart from the posts checked below.
    long full = TimeRun(node.path(), args);
    ASSERT_FALSE(std::filesystem::exists(TextFile()));
    // Seeded from format and signal, so each pair repeats its own series of delays: 'F' (70) with
    // signal 9 gives 2179.
    std::mt19937 random(static_cast<unsigned>(format * 31 + sig.number));
    for (int k = 1; k <= kPosts; ++k) {
        WriteNotice(k);
        long delay = std::uniform_int_distribution<long>(0, full)(random);
        Ending stopped = RunAndStop(node.path(), args, delay, sig.number);
        std::string what = "post " + std::to_string(k) + ", " + sig.name + " at " +
                           std::to_string(delay) + " of " + std::to_string(full) + " us";
        Census seen = CountPosts();
        bool kept = std::filesystem::exists(TextFile());
        // With the file gone, the message must be stored exactly once. With the file kept, either
        // outcome is still allowed here.
        if (!kept) {
            EXPECT_EQ(seen[k], 1) << "its text file is gone, " << what;
        }
        // SIGKILL cannot be caught, so a kill may fall between storing the message and erasing the
        // file. Only the other signals are held to leaving no such pair.
        if (sig.number != SIGKILL) {
            EXPECT_TRUE(StoppedAsAsked(stopped, sig.number)) << "status " << stopped.status;
            if (stopped.Exited() && seen[k] == 1) {
                EXPECT_FALSE(kept) << "the message is stored and its text file kept, " << what;
            }
        }
        // The sysop's batch posts again what is still there.
        if (kept) {
            EXPECT_EQ(Wait(StartKestrel(node.path(), args)).Code(), 0) << what;
        }
        EXPECT_FALSE(std::filesystem::exists(TextFile())) << what;
        seen = CountPosts();
        EXPECT_GE(seen[k], 1) << what;
        // Two copies are allowed for a kill after the message was stored but before the file was
        // erased: one from the stopped run and one from the repeat.
        EXPECT_LE(seen[k], 2) << what;
        ExpectCountersMatch({area}, what);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachFormatAndSignal, StoppedPostTest,
    ::testing::Combine(::testing::Values(std::make_pair("Msg", 'F'), std::make_pair("Hudson", 'H'),
                                         std::make_pair("Jam", 'J'), std::make_pair("Squish", 'S')),
                       ::testing::ValuesIn(kStopSignals)),
    [](const ::testing::TestParamInfo<StoppedPostTest::ParamType>& info) {
        // Joins the format's name and the signal's, as each combination needs a test name of its
        // own.
        return std::string(std::get<0>(info.param).first) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace kestrel
