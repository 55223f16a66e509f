// A conversion killed at any moment loses no message: each is afterwards in
// the source, in the target, or in both (a duplicate is acceptable), and
// every copy is whole.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "support/ChildProcess.h"

namespace kestrel {
namespace {

using testing::JobTest;
using testing::ReadMessages;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

constexpr int kMessages = 300;

std::string TextOf(int n) {
    std::string text = "\x01MSGID: 2:280/1 " + std::to_string(10000000 + n) + "\r";
    for (int line = 0; line < 20; ++line)
        text += "Message " + std::to_string(n) + ", line " + std::to_string(line) +
                " of the text that has to arrive whole.\r";
    return text;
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

// Starts the program converting as MsgCvt.Cfg says.
testing::Child StartConversion(const std::string& node) {
    return testing::StartProgram(KESTREL_BINARY, {"/C"}, node, {{"KESTREL_HOME", node}});
}

void SleepMicroseconds(long us) {
    timespec ts{us / 1000000, (us % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
}

class KilledConversionTest : public JobTest {
  protected:
    // How many times each message is found in the two areas; fails on a copy
    // that is not whole.
    std::map<int, int> Census(const std::string& source, const std::string& target) {
        std::map<int, int> seen;
        for (const std::string& id : {source, target}) {
            for (const TestMsg& m : ReadMessages(id)) {
                int n = std::stoi(m.subject.substr(8));
                EXPECT_EQ(m.text, TextOf(n)) << m.subject << " in " << id;
                ++seen[n];
            }
        }
        return seen;
    }

    void ExpectNoneLost(const std::map<int, int>& seen, const std::string& what) {
        for (int n = 1; n <= kMessages; ++n)
            EXPECT_GE(seen.count(n) ? seen.at(n) : 0, 1) << "message " << n << " lost " << what;
    }

    void KillAtRandomPoints(const std::string& source, const std::string& target, unsigned seed,
                            bool sourceEmptiesAgain = true) {
        WriteBytes(node / "MsgCvt.Cfg", "CVT " + source + " " + target + "\n");
        WriteBytes(node / "Kestrel.Cfg", "SYSOP Test Sysop\n");

        // One whole run, to learn how long a conversion takes here.
        WriteMessages(source, Messages());
        auto started = std::chrono::steady_clock::now();
        StartConversion(node.path()).Wait();
        long full = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
        ExpectNoneLost(Census(source, target), "in a run that was not killed");

        std::mt19937 random(seed);
        for (int run = 0; run < 8; ++run) {
            // Back to a full source and an empty target.
            std::filesystem::remove_all(node / "src");
            std::filesystem::remove_all(node / "dst");
            WriteMessages(source, Messages());

            long delay = std::uniform_int_distribution<long>(0, full)(random);
            testing::Child conversion = StartConversion(node.path());
            SleepMicroseconds(delay);
            conversion.Kill();
            std::string what =
                "after a kill at " + std::to_string(delay) + " of " + std::to_string(full) + " us";
            ExpectNoneLost(Census(source, target), what);

            // A new run moves what is left (a Squish base refuses deletions
            // once a killed deletion left its chains unsure: those messages
            // stay in the source only). A message is never in both areas
            // more than once besides, so reruns add no duplicates.
            StartConversion(node.path()).Wait();
            if (sourceEmptiesAgain) {
                EXPECT_TRUE(ReadMessages(source).empty()) << what;
            }
            std::map<int, int> after = Census(source, target);
            ExpectNoneLost(after, "after the rerun, " + what);
            for (const auto& [n, count] : after)
                EXPECT_LE(count, 2) << "message " << n << ", " << what;
            StartConversion(node.path()).Wait();
            EXPECT_EQ(Census(source, target), after) << "a third run changed something, " << what;
        }
    }
};

TEST_F(KilledConversionTest, MsgToHudson) {
    KillAtRandomPoints(Fid("src"), "H001" + node / "dst/", 1);
}

TEST_F(KilledConversionTest, HudsonToMsg) {
    KillAtRandomPoints("H001" + node / "src/", Fid("dst"), 2);
}

TEST_F(KilledConversionTest, MsgToJam) {
    KillAtRandomPoints(Fid("src"), "J" + node / "dst/base", 3);
}

TEST_F(KilledConversionTest, SquishToMsg) {
    KillAtRandomPoints("S" + node / "src/base", Fid("dst"), 4, false);
}

}  // namespace
}  // namespace kestrel
