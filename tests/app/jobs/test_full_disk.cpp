// A move into a base on a file system that fills up: the run stops with the
// reason and a non-zero exit, no message is lost, and once the disk has grown
// the next run moves the rest, with the base's counters matching what it
// holds. The file system is a small tmpfs the test mounts, which needs root
// (CI runs as root); elsewhere the test is skipped.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Interrupted.h"
#include "JobFixture.h"

namespace kestrel {
namespace {

using testing::ExpectCountersMatch;
using testing::ExpectNoneLost;
using testing::JobTest;
using testing::ReadMessages;
using testing::ReadText;
using testing::StartKestrel;
using testing::TestMsg;
using testing::Wait;
using testing::WriteBytes;
using testing::WriteMessages;

constexpr int kMessages = 2000;

std::string TextOf(int n) {
    std::string text = "\x01MSGID: 2:280/1 " + std::to_string(40000000 + n) + "\r";
    for (int line = 0; line < 12; ++line)
        text += "Message " + std::to_string(n) + ", line " + std::to_string(line) +
                ", which takes its room on the disk.\r";
    return text;
}

struct Target {
    const char* name;
    char format;
};

const Target kTargets[] = {{"Msg", 'F'}, {"Hudson", 'H'}, {"Jam", 'J'}, {"Squish", 'S'}};

class FullDiskTest : public JobTest, public ::testing::WithParamInterface<Target> {
  protected:
    void SetUp() override {
        JobTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        disk = node / "disk";
        std::filesystem::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }

    void TearDown() override {
        if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
        JobTest::TearDown();
    }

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

    std::string disk;
    bool mounted = false;
};

TEST_P(FullDiskTest, AMoveThatFillsTheDiskLosesNothingAndFinishesOnceItGrew) {
    const std::string source = Fid("src");
    const std::string target = testing::BaseIdIn(disk + "/dst", GetParam().format);
    WriteMessages(source, testing::NumberedMessages(kMessages, TextOf));
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + source + " " + target + "\n");
    // An empty Areas.Bbs: the conversion file is all there is to do.
    WriteBytes(node / "Kestrel.Cfg", "SYSOP Test Sysop\nAREASBBS Areas.Bbs\n");
    WriteBytes(node / "Areas.Bbs", "");

    const std::string out = node / "out", err = node / "err";
    pid_t pid = StartKestrel(node.path(), {"/C"}, out, err);
    testing::Ending full = Wait(pid);
    const std::string said = ReadText(out) + ReadText(err);
    EXPECT_NE(full.Code(), 0) << said;
    EXPECT_NE(said.find(std::strerror(ENOSPC)), std::string::npos) << said;
    std::map<int, int> seen = Census(source, target);
    ExpectNoneLost(seen, kMessages, "on a full disk");
    EXPECT_FALSE(ReadMessages(source).empty()) << "all of it fitted: the disk did not fill";

    // The disk grows, and the next run moves the rest.
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0)
        << std::strerror(errno);
    testing::Ending grown = Wait(StartKestrel(node.path(), {"/C"}, out, err));
    EXPECT_EQ(grown.Code(), 0) << ReadText(out) << ReadText(err);
    EXPECT_TRUE(ReadMessages(source).empty());
    std::map<int, int> after = Census(source, target);
    ExpectNoneLost(after, kMessages, "after the disk grew");
    for (const auto& [n, count] : after) EXPECT_LE(count, 2) << "message " << n;
    ExpectCountersMatch({target}, "after the disk grew");
}

INSTANTIATE_TEST_SUITE_P(EachTargetFormat, FullDiskTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kestrel
