// A conversion stopped at any moment loses no message: each is afterwards in
// the source, in the target, or in both (a duplicate is acceptable after a
// kill), every copy is whole, and the counters the bases keep match what
// they hold. A conversion asked to stop by a signal it can catch finishes
// the message in hand, keeps what it moved, and leaves no duplicate.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Interrupted.h"
#include "JobFixture.h"

namespace kestrel {
namespace {

using testing::Census;
using testing::ExpectStopsLoseNothing;
using testing::InterruptedJob;
using testing::JobTest;
using testing::kStopSignals;
using testing::ReadMessages;
using testing::StopSignal;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

constexpr int kMessages = 300;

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

// A pair of formats a conversion runs between: the ids are made under the
// node's directory from the two formats' letters.
struct Direction {
    const char* name;
    char from;
    char to;
};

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
        source = testing::BaseIdIn(node / "src", direction.from);
        target = testing::BaseIdIn(node / "dst", direction.to);
        WriteBytes(node / "MsgCvt.Cfg", "CVT " + source + " " + target + "\n");
        // An empty Areas.Bbs: the conversion file is all there is to do.
        WriteBytes(node / "Kestrel.Cfg", "SYSOP Test Sysop\nAREASBBS Areas.Bbs\n");
        WriteBytes(node / "Areas.Bbs", "");
    }

    // How many times each message is found in the two areas; fails on a copy
    // that is not whole.
    Census CountMessages() {
        Census seen;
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

    InterruptedJob Job() {
        InterruptedJob job;
        job.node = node.path();
        job.args = {"/C"};
        job.messages = kMessages;
        job.source = source;
        job.bases = {source, target};
        if (direction.from == 'F') job.msgDirs.push_back(node / "src");
        if (direction.to == 'F') job.msgDirs.push_back(node / "dst");
        job.refill = [this] {
            std::filesystem::remove_all(node / "src");
            std::filesystem::remove_all(node / "dst");
            WriteMessages(source, testing::NumberedMessages(kMessages, TextOf));
        };
        job.census = [this] { return CountMessages(); };
        return job;
    }

    Direction direction;
    StopSignal sig{};
    std::string source, target;
};

TEST_P(StoppedConversionTest, LosesNoMessage) {
    ExpectStopsLoseNothing(
        Job(), sig, static_cast<unsigned>(direction.from * 131 + direction.to * 7 + sig.number));
}

INSTANTIATE_TEST_SUITE_P(
    EachDirectionAndSignal, StoppedConversionTest,
    ::testing::Combine(::testing::ValuesIn(kDirections), ::testing::ValuesIn(kStopSignals)),
    [](const ::testing::TestParamInfo<StoppedConversionTest::ParamType>& info) {
        return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace kestrel
