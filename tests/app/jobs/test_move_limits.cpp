// A move into a base that keeps at most so many messages stops at that limit:
// what the base cannot take stays in the source, and a line says the limit.
// Making room by purging older messages is a packer's job; a move that did it
// would delete what it had just brought, after its originals were gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::JobTest;
using testing::ReadMessages;
using testing::ScreenLines;
using testing::Subjects;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

std::vector<TestMsg> Numbered(int count) {
    return testing::NumberedMessages(
        count, [](int n) { return "Text of message " + std::to_string(n) + "\r"; });
}

TEST_F(JobTest, AMoveIntoAFullSquishBaseLeavesTheExcessInTheSource) {
    const std::string target = "S" + node / "squish/news";
    AreaPtr base;
    ASSERT_TRUE(CreateAreaObject(target, base));
    std::filesystem::create_directories(node / "squish");
    ASSERT_OK(base->CreateArea(3, 0));
    CloseMsgArea(base);

    WriteMessages(Fid("old"), Numbered(10));
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + Fid("old") + " " + target + "\n");
    std::vector<std::string> screen = ScreenLines(RunJob(ConvertAreas));

    EXPECT_EQ(Subjects(ReadMessages(target)),
              (std::vector<std::string>{"Message 1", "Message 2", "Message 3"}));
    const std::vector<TestMsg> all = Numbered(10);
    EXPECT_EQ(Subjects(ReadMessages(Fid("old"))),
              Subjects(std::vector<TestMsg>(all.begin() + 3, all.end())));
    bool limitSaid = false;
    for (const std::string& line : screen)
        if (line.find("at most 3 messages") != std::string::npos) limitSaid = true;
    EXPECT_TRUE(limitSaid) << ::testing::PrintToString(screen);

    // Running again moves nothing more and loses nothing.
    RunJob(ConvertAreas);
    EXPECT_EQ(ReadMessages(target).size(), 3u);
    EXPECT_EQ(ReadMessages(Fid("old")).size(), 7u);
}

}  // namespace
}  // namespace kestrel
