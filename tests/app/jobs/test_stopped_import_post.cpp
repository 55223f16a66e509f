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

using testing::Ending;
using testing::JobTest;
using testing::kStopSignals;
using testing::ReadMessages;
using testing::RunAndStop;
using testing::StartKestrel;
using testing::StoppedAsAsked;
using testing::StopSignal;
using testing::StoredCounts;
using testing::TestMsg;
using testing::TimeRun;
using testing::Wait;
using testing::WriteBytes;
using testing::WriteMessages;

constexpr int kRuns = 8;

// Counts every base's stored counts against the messages it holds.
void ExpectCountersMatch(const std::vector<std::string>& ids, const std::string& what) {
    for (const std::string& id : ids) {
        auto counts = StoredCounts(id);
        std::size_t there = ReadMessages(id).size();
        for (const auto& [name, count] : counts) EXPECT_EQ(count, there) << name << ", " << what;
    }
}

class StoppedImportTest : public JobTest, public ::testing::WithParamInterface<StopSignal> {
  protected:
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
        WriteBytes(node / "Areas.Bbs", "$" + node / "echo/squish" + " SQUISH\n" + "J" +
                                           node / "echo/jam" + " JAM\n" + "1 HUDSON\n" +
                                           node / "echo/msg" + " MSG\n");
        echoes = {"S" + node / "echo/squish", "J" + node / "echo/jam", "H001" + node / "hudson/",
                  Fid("echo/msg")};
    }

    static std::string Tag(int n) {
        static const char* const kTags[] = {"SQUISH", "JAM", "HUDSON", "MSG"};
        return kTags[n % 4];
    }

    static std::string Body(int n) {
        std::string text = "\x01MSGID: 2:280/1 " + std::to_string(20000000 + n) + "\r";
        for (int line = 0; line < 12; ++line)
            text += "Bad message " + std::to_string(n) + ", line " + std::to_string(line) + "\r";
        return text;
    }

    void FillBad() {
        std::filesystem::remove_all(node / "bad");
        std::filesystem::remove_all(node / "echo");
        std::filesystem::remove_all(node / "hudson");
        std::filesystem::create_directories(node / "echo");
        std::vector<TestMsg> msgs;
        for (int n = 1; n <= kMessages; ++n) {
            TestMsg m;
            m.subject = "Bad " + std::to_string(n);
            m.text = "AREA:" + Tag(n) + "\r" + Body(n);
            msgs.push_back(m);
        }
        WriteMessages(Fid("bad"), msgs, kEchomailArea);
    }

    // How many times each message is found, in the bad area or in its echo;
    // fails on a copy that is not whole or in another echo.
    std::map<int, int> Census() {
        std::map<int, int> seen;
        for (const TestMsg& m : ReadMessages(Fid("bad"), kEchomailArea)) {
            int n = std::stoi(m.subject.substr(4));
            EXPECT_EQ(m.text, "AREA:" + Tag(n) + "\r" + Body(n)) << m.subject;
            ++seen[n];
        }
        for (std::size_t e = 0; e < echoes.size(); ++e) {
            for (const TestMsg& m : ReadMessages(echoes[e], kEchomailArea)) {
                int n = std::stoi(m.subject.substr(4));
                EXPECT_EQ(m.text, Body(n)) << m.subject << " in " << echoes[e];
                EXPECT_EQ(static_cast<std::size_t>(n % 4), e) << m.subject << " in " << echoes[e];
                ++seen[n];
            }
        }
        return seen;
    }

    void ExpectNoneLost(const std::map<int, int>& seen, const std::string& what) {
        for (int n = 1; n <= kMessages; ++n)
            EXPECT_GE(seen.count(n) ? seen.at(n) : 0, 1) << "message " << n << " lost " << what;
    }

    std::vector<std::string> Bases() const {
        std::vector<std::string> ids = echoes;
        ids.push_back(Fid("bad"));
        return ids;
    }

    std::vector<std::string> echoes;
};

TEST_P(StoppedImportTest, LosesNoMessage) {
    const StopSignal sig = GetParam();
    FillBad();
    long full = TimeRun(node.path(), {"/B"});
    ExpectNoneLost(Census(), "in a run that was not stopped");
    EXPECT_TRUE(ReadMessages(Fid("bad")).empty());

    std::mt19937 random(static_cast<unsigned>(sig.number * 17));
    for (int run = 0; run < kRuns; ++run) {
        FillBad();
        long delay = std::uniform_int_distribution<long>(0, full)(random);
        Ending stopped = RunAndStop(node.path(), {"/B"}, delay, sig.number);
        std::string what = std::string(sig.name) + " at " + std::to_string(delay) + " of " +
                           std::to_string(full) + " us";
        std::map<int, int> seen = Census();
        ExpectNoneLost(seen, "after a " + what);
        if (sig.number != SIGKILL) {
            EXPECT_TRUE(StoppedAsAsked(stopped, sig.number)) << "status " << stopped.status;
            if (stopped.Exited()) {
                for (const auto& [n, count] : seen)
                    EXPECT_EQ(count, 1) << "message " << n << " after a " << what;
                ExpectCountersMatch(Bases(), "after a " + what);
            }
        }
        Ending rerun = Wait(StartKestrel(node.path(), {"/B"}));
        EXPECT_EQ(rerun.Code(), 0) << "the run after a " << what;
        EXPECT_TRUE(ReadMessages(Fid("bad")).empty()) << what;
        std::map<int, int> after = Census();
        ExpectNoneLost(after, "after the rerun, " + what);
        for (const auto& [n, count] : after) EXPECT_LE(count, 2) << "message " << n << ", " << what;
        ExpectCountersMatch(Bases(), "after the rerun, " + what);
    }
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

    static std::string Token(int k) { return "This is post number " + std::to_string(k) + "."; }

    void WriteNotice(int k) {
        std::string text;
        for (int line = 0; line < 40; ++line)
            text += Token(k) + " Line " + std::to_string(line) + "\n";
        WriteBytes(TextFile(), text);
    }

    // How many stored messages carry post k's text, whole.
    std::map<int, int> Census() {
        std::map<int, int> seen;
        for (const TestMsg& m : ReadMessages(area, kEchomailArea)) {
            std::size_t at = m.text.find("This is post number ");
            EXPECT_NE(at, std::string::npos) << m.text;
            if (at == std::string::npos) continue;
            int k = std::stoi(m.text.substr(at + 20));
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
    long full = TimeRun(node.path(), args);
    ASSERT_FALSE(std::filesystem::exists(TextFile()));
    std::mt19937 random(static_cast<unsigned>(format * 31 + sig.number));
    for (int k = 1; k <= kPosts; ++k) {
        WriteNotice(k);
        long delay = std::uniform_int_distribution<long>(0, full)(random);
        Ending stopped = RunAndStop(node.path(), args, delay, sig.number);
        std::string what = "post " + std::to_string(k) + ", " + sig.name + " at " +
                           std::to_string(delay) + " of " + std::to_string(full) + " us";
        std::map<int, int> seen = Census();
        bool kept = std::filesystem::exists(TextFile());
        if (!kept) {
            EXPECT_EQ(seen[k], 1) << "its text file is gone, " << what;
        }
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
        seen = Census();
        EXPECT_GE(seen[k], 1) << what;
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
        return std::string(std::get<0>(info.param).first) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace kestrel
