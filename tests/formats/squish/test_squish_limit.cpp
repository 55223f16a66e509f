// The most messages a Squish area holds is 5,200 (its index): a move into a
// base that reaches it leaves the rest in the source, says the limit on its
// line, and ends the run with the code of a job that failed on some messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ExitCodes.h"
#include "formats/squish/SquishFixture.h"
#include "support/MsgFileBytes.h"
#include "support/RunProgram.h"

namespace kestrel {
namespace {

using testing::Put32;
using testing::PutText;
using testing::WriteBytes;

constexpr uint32_t kMostMessages = 5200;

// A base of count messages laid out in one go: frame headers, message
// headers and a short text back to back, the index, and a header counting
// them.
void LayOutBase(const std::string& base, uint32_t count) {
    const std::string body = "held\r";
    const uint32_t msgLength = 238 + static_cast<uint32_t>(body.size()) + 1;
    const uint32_t frame = 28 + msgLength;
    std::vector<uint8_t> sqd(256 + static_cast<std::size_t>(count) * frame, 0);
    std::vector<uint8_t> sqi(static_cast<std::size_t>(count) * 12, 0);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = 256 + i * frame;
        testing::PutFrame(sqd, at,
                          testing::FrameFields{i + 1 < count ? at + frame : 0,
                                               i > 0 ? at - frame : 0, msgLength, msgLength, 0, 0});
        PutText(sqd, at + 28 + 4, "Sysop");
        PutText(sqd, at + 28 + 40, "All");
        PutText(sqd, at + 28 + 76, "held " + std::to_string(i + 1));
        PutText(sqd, at + 28 + 238, body);
        Put32(sqi, i * 12, at);
        Put32(sqi, i * 12 + 4, i + 1);
    }
    testing::BaseFields h;
    h.numMsgs = h.highMsg = count;
    h.nextUid = count + 1;
    h.firstFrame = 256;
    h.lastFrame = 256 + (count - 1) * frame;
    h.endOfData = static_cast<uint32_t>(sqd.size());
    const std::vector<uint8_t> header = testing::BaseHeaderBytes(h);
    std::copy(header.begin(), header.end(), sqd.begin());
    WriteBytes(base + ".sqd", sqd);
    WriteBytes(base + ".sqi", sqi);
    WriteBytes(base + ".sql", std::string());
}

// A *.MSG file of message n.
void WriteMsgFile(const std::string& path, int n) {
    testing::HandMsgFile m;
    m.from = "Sender";
    m.subject = "moved " + std::to_string(n);
    m.dateText = "24 Dec 26  08:00:00";
    m.attributes = 0x0100;  // local
    m.text = "text of moved " + std::to_string(n) + "\r";
    WriteBytes(path, m.Bytes());
}

TEST(SquishLimit, AMoveIntoABaseAtTheMostAnAreaHoldsLeavesTheRestInTheSource) {
    testing::TempDir node;
    const uint32_t held = kMostMessages - 3;
    LayOutBase(node / "full", held);
    std::filesystem::create_directories(node / "in");
    for (int n = 1; n <= 5; ++n) WriteMsgFile(node / ("in/" + std::to_string(n) + ".msg"), n);
    WriteBytes(node / "Kestrel.Cfg", "ADDRESS 2:280/5555\nSYSOP John Smith\nAREASBBS Areas.Bbs\n");
    WriteBytes(node / "Areas.Bbs", std::string());
    WriteBytes(node / "MsgCvt.Cfg", "CVT F" + node / "in" + " S" + node / "full" + "\n");

    const testing::RunResult run =
        testing::RunProgram(KESTREL_BINARY, {"/C"}, node.path(), {{"KESTREL_HOME", node.path()}});
    EXPECT_EQ(run.exitCode, kExitJobFailed) << run.out << run.err;
    const std::string said = " * Moved: 3 Kept: 2: " + node / "full.sqi" + ": the index holds " +
                             std::to_string(kMostMessages) + " messages, the most an area can hold";
    EXPECT_NE(run.out.find(said + "\n"), std::string::npos) << run.out;

    // The three that fit are in the base, the two that did not in the source.
    EXPECT_EQ(testing::IndexOf(testing::ReadBytes(node / "full.sqi")).size(), kMostMessages);
    testing::ExpectBaseAgrees(node / "full", "at the limit");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(node.path() + "/in"))
        left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"4.msg", "5.msg"}));
}

}  // namespace
}  // namespace kestrel
