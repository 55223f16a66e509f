// A conversion stopped at any moment loses no message: each is afterwards in
// the source, in the target, or in both (a duplicate is acceptable after a
// kill), every copy is whole, and the counters the bases keep match what
// they hold. A conversion asked to stop by a signal it can catch finishes
// the message in hand, keeps what it moved, and leaves no duplicate.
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
using testing::StoppedAsAsked;
using testing::StopSignal;
using testing::StoredCounts;
using testing::StrayFiles;
using testing::TestMsg;
using testing::TimeRun;
using testing::Wait;
using testing::WriteBytes;
using testing::WriteMessages;

constexpr int kMessages = 300;
constexpr int kRuns = 8;

std::string MsgIdOf(int n) {
    return "\x01MSGID: 2:280/1 " + std::to_string(10000000 + n);
}

std::string TextOf(int n) {
    std::string text = MsgIdOf(n) + "\r";
    for (int line = 0; line < 20; ++line)
        text += "Message " + std::to_string(n) + ", line " + std::to_string(line) +
                " of the text that has to arrive whole.\r";
    return text;
}

// The message a text belongs to, by its MSGID; 0 when it has none of ours.
int NumberOf(const std::string& text) {
    const std::string prefix = "\x01MSGID: 2:280/1 ";
    if (text.rfind(prefix, 0) != 0) return 0;
    return std::stoi(text.substr(prefix.size(), 8)) - 10000000;
}

std::vector<TestMsg> Messages() {
    std::vector<TestMsg> msgs;
    for (int n = 1; n <= kMessages; ++n) {
        TestMsg m;
        m.subject = "Message " + std::to_string(n);
        m.text = TextOf(n);
        msgs.push_back(m);
    }
    return msgs;
}

// A pair of formats a conversion runs between: the ids are made under the
// node's directory from the two formats' letters.
struct Direction {
    const char* name;
    char from;
    char to;
};

std::string IdIn(const std::string& dir, char format) {
    switch (format) {
        case 'F':
            return "F" + dir;
        case 'H':
            return "H001" + dir + "/";
        default:
            return std::string(1, format) + dir + "/base";
    }
}

const Direction kDirections[] = {
    {"MsgToMsg", 'F', 'F'},    {"MsgToHudson", 'F', 'H'}, {"MsgToJam", 'F', 'J'},
    {"MsgToSquish", 'F', 'S'}, {"JamToMsg", 'J', 'F'},    {"JamToHudson", 'J', 'H'},
    {"JamToJam", 'J', 'J'},    {"JamToSquish", 'J', 'S'}, {"HudsonToMsg", 'H', 'F'},
    {"SquishToMsg", 'S', 'F'},
};

class StoppedConversionTest
    : public JobTest,
      public ::testing::WithParamInterface<std::tuple<Direction, StopSignal>> {
  protected:
    void SetUp() override {
        JobTest::SetUp();
        direction = std::get<0>(GetParam());
        sig = std::get<1>(GetParam());
        source = IdIn(node / "src", direction.from);
        target = IdIn(node / "dst", direction.to);
        WriteBytes(node / "MsgCvt.Cfg", "CVT " + source + " " + target + "\n");
        // An empty Areas.Bbs: the conversion file is all there is to do.
        WriteBytes(node / "Kestrel.Cfg", "SYSOP Test Sysop\nAREASBBS Areas.Bbs\n");
        WriteBytes(node / "Areas.Bbs", "");
    }

    // How many times each message is found in the two areas; fails on a copy
    // that is not whole.
    std::map<int, int> Census() {
        std::map<int, int> seen;
        for (const std::string& id : {source, target}) {
            for (const TestMsg& m : ReadMessages(id)) {
                int n = NumberOf(m.text);
                EXPECT_EQ(m.text, TextOf(n)) << m.subject << " in " << id;
                EXPECT_EQ(m.subject, "Message " + std::to_string(n)) << "in " << id;
                ++seen[n];
            }
        }
        return seen;
    }

    void ExpectNoneLost(const std::map<int, int>& seen, const std::string& what) {
        for (int n = 1; n <= kMessages; ++n)
            EXPECT_GE(seen.count(n) ? seen.at(n) : 0, 1) << "message " << n << " lost " << what;
    }

    void ExpectCountersMatch(const std::string& what) {
        for (const std::string& id : {source, target}) {
            // Read before the messages: opening a base may put its counts right.
            auto counts = StoredCounts(id);
            std::size_t there = ReadMessages(id).size();
            for (const auto& [name, count] : counts)
                EXPECT_EQ(count, there) << name << ", " << what;
        }
    }

    void ExpectNoStrayFiles(const std::string& what) {
        for (char format : {direction.from, direction.to}) {
            if (format != 'F') continue;
            std::string dir = format == direction.from ? node / "src" : node / "dst";
            EXPECT_EQ(StrayFiles(dir), std::vector<std::string>()) << "in " << dir << ", " << what;
        }
    }

    void Refill() {
        std::filesystem::remove_all(node / "src");
        std::filesystem::remove_all(node / "dst");
        WriteMessages(source, Messages());
    }

    Direction direction;
    StopSignal sig{};
    std::string source, target;
};

TEST_P(StoppedConversionTest, LosesNoMessage) {
    // One whole run, to learn how long a conversion takes here.
    WriteMessages(source, Messages());
    long full = TimeRun(node.path(), {"/C"});
    ExpectNoneLost(Census(), "in a run that was not stopped");
    ExpectCountersMatch("after a run that was not stopped");

    std::mt19937 random(
        static_cast<unsigned>(direction.from * 131 + direction.to * 7 + sig.number));
    for (int run = 0; run < kRuns; ++run) {
        Refill();
        long delay = std::uniform_int_distribution<long>(0, full)(random);
        Ending stopped = RunAndStop(node.path(), {"/C"}, delay, sig.number);
        std::string what = std::string(sig.name) + " at " + std::to_string(delay) + " of " +
                           std::to_string(full) + " us";
        std::map<int, int> seen = Census();
        ExpectNoneLost(seen, "after a " + what);
        if (sig.number != SIGKILL) {
            EXPECT_TRUE(StoppedAsAsked(stopped, sig.number)) << "status " << stopped.status;
            if (stopped.Exited()) {
                // It stopped between two messages and kept its word: what it
                // copied it deleted, and what it made it cleaned up.
                for (const auto& [n, count] : seen)
                    EXPECT_EQ(count, 1) << "message " << n << " after a " << what;
                ExpectCountersMatch("after a " + what);
                ExpectNoStrayFiles("after a " + what);
            }
        }

        // A new run moves what is left, and a message is never in both areas
        // more than once besides, so reruns add no duplicates.
        Ending rerun = Wait(testing::StartKestrel(node.path(), {"/C"}));
        EXPECT_EQ(rerun.Code(), 0) << "the run after a " << what;
        // A deletion a kill cut short was completed or undone by the rerun.
        EXPECT_TRUE(ReadMessages(source).empty()) << what;
        std::map<int, int> after = Census();
        ExpectNoneLost(after, "after the rerun, " + what);
        for (const auto& [n, count] : after) EXPECT_LE(count, 2) << "message " << n << ", " << what;
        ExpectCountersMatch("after the rerun, " + what);
        if (sig.number != SIGKILL) ExpectNoStrayFiles("after the rerun, " + what);
        Wait(testing::StartKestrel(node.path(), {"/C"}));
        EXPECT_EQ(Census(), after) << "a third run changed something, " << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachDirectionAndSignal, StoppedConversionTest,
    ::testing::Combine(::testing::ValuesIn(kDirections), ::testing::ValuesIn(kStopSignals)),
    [](const ::testing::TestParamInfo<StoppedConversionTest::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace kestrel
