// The four jobs in one run of the program on a small node, as a batch file
// starts it: conversion, personal scan, bad import and AreaFix, in that
// order, with the console output a log file receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "support/RunProgram.h"

namespace kestrel {
namespace {

using testing::Addr;
using testing::Lines;
using testing::ReadMessages;
using testing::RunProgram;
using testing::RunResult;
using testing::ScreenLines;
using testing::TempDir;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

TestMsg Msg(const std::string& to, const std::string& subject, const std::string& text) {
    TestMsg m;
    m.from = "Ann Writer";
    m.to = to;
    m.subject = subject;
    m.orig = Addr(2, 280, 1);
    m.text = text;
    return m;
}

TEST(NodeRun, AllJobsRunInOrderAndTheLogReadsCleanly) {
    TempDir node;
    WriteBytes(node / "Kestrel.Cfg",
               "ADDRESS 2:280/5555\n"
               "SYSOP John Smith\n"
               "SYSTEM Test Node\n"
               "AREASBBS Areas.Bbs\n"
               "HUDSON hudson\n"
               "NETMAIL Fnetmail\n"
               "PERSONALAREAID Fpersonal\n"
               "BADAREAID Fbad\n"
               "NEWAREATXT areas.new\n"
               "UPLINK 2:280/1 uplinkpassword\n");
    WriteBytes(node / "Areas.Bbs", "1 NEWS\nechoes/chat CHAT\n");
    // NEWS moved from a *.MSG directory to board 1 since the last run.
    WriteBytes(node / "OldAreas.Bbs", "echoes/news NEWS\nechoes/chat CHAT\n");
    std::filesystem::create_directories(node / "netmail");
    std::filesystem::create_directories(node / "echoes/chat");
    std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(node.path());
    WriteMessages("Fechoes/news",
                  {Msg("John Smith", "Moved and personal", "Hello John\r"),
                   Msg("All", "Moved", "Hello all\r")},
                  kEchomailArea);
    WriteMessages("Fbad", {Msg("All", "Was bad", "AREA:CHAT\rNow at home\r")}, kEchomailArea);
    std::filesystem::current_path(cwd);
    WriteBytes(node / "areas.new", "2:280/7 +CHAT\n");

    RunResult r = RunProgram(KESTREL_BINARY, {"/C", "/M", "/B", "/U"}, node.path(),
                             {{"KESTREL_HOME", node.path()}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // Standard output is a file here: a log, with no carriage return, no
    // backspace and no other control byte, read line by line as it stands.
    for (char c : r.out)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20)
            << "control byte " << static_cast<int>(c) << " in the log";
    std::vector<std::string> screen = Lines(r.out);
    EXPECT_EQ(ScreenLines(r.out), screen);
    std::vector<std::string> jobs(screen.begin() + 4, screen.end());
    std::vector<std::string> expected = {
        " * Convert MSG areas",
        testing::Entry(true, 1, "NEWS"),
        " * Fechoes/news *--=> H001hudson",
        " * Created new area H001hudson",
        // The area's one line of totals, in place of the progress.
        " * Moved: 2 Kept: 0",
        testing::Entry(true, 2, "CHAT"),
        " * Total of 1 converted MSG areas",
        " * Update OldAreas.Bbs",
        " * Search personal MSG",
        testing::Entry(false, 0, "Netmail"),
        testing::Entry(true, 1, "NEWS"),
        " * Created new area Fpersonal",
        " * Found MSG   1 \"Moved and personal\"",
        "   From: Ann Writer",
        "     To: John Smith",
        testing::Entry(true, 2, "CHAT"),
        " * Total of 1 personal MSG found",
        " * Import BAD msg",
        " * Found MSG   1 \"Was bad\"",
        "   From: Ann Writer",
        "     To: All",
        " * Total of 1 bad MSG imported",
    };
    EXPECT_EQ(jobs, expected) << r.out;

    std::filesystem::current_path(node.path());
    SetHudsonBasePath("hudson");
    EXPECT_EQ(ReadMessages("H001hudson").size(), 2u);
    EXPECT_EQ(ReadMessages("Fpersonal").size(), 1u);
    EXPECT_EQ(ReadMessages("Fechoes/chat").size(), 1u);
    EXPECT_TRUE(ReadMessages("Fbad").empty());
    EXPECT_EQ(ReadMessages("Fnetmail", kNetmailArea).size(), 2u);
    SetHudsonBasePath("");
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(std::filesystem::exists(node / "areas.new"));
    EXPECT_EQ(testing::ReadText(node / "OldAreas.Bbs"), testing::ReadText(node / "Areas.Bbs"));
}

}  // namespace
}  // namespace kestrel
