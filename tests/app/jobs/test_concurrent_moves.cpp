// Two conversions into one base at once, as two nodes' runs that share a
// base can be: each holds its writes in memory between its turns with the
// lock, and the other writes into the base in those gaps. Every message of
// both arrives once, and the base's counts match what it holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Interrupted.h"
#include "JobFixture.h"
#include "support/MsgFileBytes.h"

namespace kestrel {
namespace {

using testing::JobTest;
using testing::ReadMessages;
using testing::StartKestrel;
using testing::Wait;
using testing::WriteBytes;

// Both runs together stay below the most messages a Squish base holds
// (5,200); each takes turns with the lock against the other.
constexpr int kMessages = 2500;

void WriteMsgFiles(const std::string& dir, const std::string& tag, int count) {
    std::filesystem::create_directories(dir);
    for (int n = 1; n <= count; ++n) {
        const testing::HandMsgFile file{.subject = tag + " " + std::to_string(n),
                                        .text = "A message of run " + tag + ".\r"};
        WriteBytes(dir + "/" + std::to_string(n) + ".msg", file.Bytes());
    }
}

class ConcurrentMovesTest : public JobTest, public ::testing::WithParamInterface<char> {};

TEST_P(ConcurrentMovesTest, TwoRunsIntoOneBaseAtOnceLoseNothingAndCountRight) {
    const std::string target = testing::BaseIdIn(node / "shared", GetParam());
    std::filesystem::create_directories(node / "shared");
    const std::vector<std::string> tags = {"A", "B"};
    std::vector<pid_t> runs;
    for (const std::string& tag : tags) {
        const std::string home = node / ("node" + tag);
        const std::string source = testing::BaseIdIn(home + "/src", 'F');
        std::filesystem::create_directories(home);
        WriteBytes(home + "/MsgCvt.Cfg", "CVT " + source + " " + target + "\n");
        WriteBytes(home + "/Kestrel.Cfg", "SYSOP Test Sysop\nAREASBBS Areas.Bbs\n");
        WriteBytes(home + "/Areas.Bbs", "");
        WriteMsgFiles(home + "/src", tag, kMessages);
    }
    for (const std::string& tag : tags) runs.push_back(StartKestrel(node / ("node" + tag), {"/C"}));
    for (pid_t pid : runs) EXPECT_EQ(Wait(pid).Code(), 0);

    std::map<std::string, int> seen;
    for (const testing::TestMsg& m : ReadMessages(target)) ++seen[m.subject];
    for (const std::string& tag : tags) {
        EXPECT_TRUE(ReadMessages(testing::BaseIdIn(node / ("node" + tag) + "/src", 'F')).empty());
        for (int n = 1; n <= kMessages; ++n) {
            const std::string subject = tag + " " + std::to_string(n);
            EXPECT_EQ(seen[subject], 1) << subject;
        }
    }
    EXPECT_EQ(seen.size(), tags.size() * kMessages);
    testing::ExpectCountersMatch({target}, "after two runs at once");
}

INSTANTIATE_TEST_SUITE_P(EachTargetFormat, ConcurrentMovesTest, ::testing::Values('J', 'S', 'H'),
                         [](const ::testing::TestParamInfo<char>& info) {
                             return std::string(1, info.param);
                         });

}  // namespace
}  // namespace kestrel
