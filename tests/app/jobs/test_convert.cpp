/*
 * Runs the ConvertAreas job on real message bases below the node directory and judges it by what
 * it leaves behind: the screen text, lastResult, and the messages read back from source and
 * target. The job gets its work in two ways: MsgCvt.Cfg names a source and a target outright, and
 * a tag whose location in Areas.Bbs differs from the one in OldAreas.Bbs is a move to carry out.
 * OldAreas.Bbs is thus state passed from one run to the next, so tests that run the job repeatedly
 * depend on the order of their runs. A message whose move fails must still be in the source.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "common/FileShare.h"
#include "formats/msgdir/FidoArea.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::Entry;
using testing::JobTest;
using testing::ReadMessages;
using testing::ReadText;
using testing::ScreenLines;
using testing::SetLastReadOf;
using testing::Subjects;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

// Adds a MSGID to the messages of the shared helper, so that they carry a kludge as well. The
// testing:: qualifier is needed: the bare name would find this one-argument function itself. The
// ids stay eight digits wide up to nine messages, 00000001 to 00000009.
std::vector<TestMsg> NumberedMessages(int count) {
    std::vector<TestMsg> msgs = testing::NumberedMessages(
        count, [](int n) { return "Text of message " + std::to_string(n) + "\r"; });
    for (std::size_t i = 0; i < msgs.size(); ++i)
        msgs[i].kludges = {"\x01MSGID: 2:280/1 0000000" + std::to_string(i + 1)};
    return msgs;
}

class ConvertTest : public JobTest {
  protected:
    // Returns the raw output, with the backspaces and carriage returns of the progress still in
    // it; ScreenLines turns it into what a user ends up seeing. The job's own result is read from
    // lastResult afterwards.
    std::string Convert() { return RunJob(ConvertAreas); }
};

TEST_F(ConvertTest, ConversionLineMovesEveryMessageAndTheLastReadPointer) {
    WriteMessages(Fid("old"), NumberedMessages(3));
    SetLastReadOf(Fid("old"), 2);
    // Keyword in any case, extra spaces, and lines that are no conversion.
    WriteBytes(node / "MsgCvt.Cfg", "; moving the old echo\n\n  cvt  " + Fid("old") + "   " +
                                        Fid("new") + "  \r\nCVTX junk\n\x01\xFF binary\n");
    // The progress is checked in the raw text because it erases itself. One step such as "    2 >
    // 3" is 5 + 3 + 5 = 13 characters, hence 13 backspaces, and at the end 79 spaces between two
    // carriage returns blank the line. The screen lines expected below therefore show no progress.
    std::string out = Convert();

    // An echomail *.MSG area keeps number 1 free for the tossers' high-water mark.
    EXPECT_NE(out.find(" * Total:     3 Current:     1 >     2" + std::string(13, '\b') +
                       "    2 >     3" + std::string(13, '\b') + "    3 >     4" +
                       std::string(13, '\b') + "\r" + std::string(79, ' ') + "\r"),
              std::string::npos)
        << out;
    // The heading cuts both ids to 28 characters; the messages under it give them in full.
    std::vector<std::string> expected = {
        " * " + Fid("old").substr(0, 28) + " *--=> " + Fid("new").substr(0, 28),
        " * Created new area " + Fid("new"),
        " * Areas.Bbs not found: " + node / "Areas.Bbs" + ": No such file or directory"};
    EXPECT_EQ(ScreenLines(out), expected);
    // The conversion lines are carried out before Areas.Bbs is looked for, so a missing list fails
    // the job but does not undo or prevent the move.
    EXPECT_TRUE(lastResult.Is(ErrorCode::kNotFound)) << lastResult.ToString();
    EXPECT_EQ(lastResult.file(), node / "Areas.Bbs");

    EXPECT_TRUE(ReadMessages(Fid("old")).empty());
    std::vector<TestMsg> moved = ReadMessages(Fid("new"));
    EXPECT_EQ(Subjects(moved), Subjects(NumberedMessages(3)));
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[1].num, 3u);
    // The pointer follows the message, not the number: message 2 of the source became number 3 in
    // the target, so 2 has to be translated to 3. Copied as it was, it would point at the first
    // message.
    EXPECT_EQ(testing::LastReadOf(Fid("new")), 3u);
}

TEST_F(ConvertTest, HeaderFieldsAndAttributesTravelButLinksDoNot) {
    TestMsg m;
    m.from = "Ann Sender";
    m.to = "Bob Receiver";
    m.subject = "";
    m.date = "01-02-99";
    m.time = "23:59";
    m.orig = testing::Addr(2, 280, 1);
    m.dest = testing::Addr(2, 280, 2);
    m.local = true;
    m.received = true;
    m.isPrivate = true;
    m.text = "Body\r";
    WriteMessages(Fid("old"), {m});
    {
        // Links that must not follow the message, attributes that must.
        AreaPtr area;
        // The header is read first and then changed, so RewriteHeader puts back the other fields
        // as they were.
        ASSERT_TRUE(OpenMsgArea(Fid("old"), area));
        area->SeekFirst(1);
        area->ReadHeader();
        area->SetReplyTo(7);
        area->SetNextReply(9);
        // The cast is unchecked and holds only because Fid() names a *.MSG area; with an id of
        // another format it would be undefined behaviour.
        auto& msg = static_cast<FidoArea&>(*area);
        msg.SetCrash(true);
        msg.SetKillSent(true);
        ASSERT_OK(area->RewriteHeader());
        CloseMsgArea(area);
    }
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + Fid("old") + " " + Fid("new") + "\n");
    // Read before the job runs, since the move empties the source. The addresses are compared with
    // this reading and not with m, as the zone set in m is not stored.
    std::vector<TestMsg> before = ReadMessages(Fid("old"));
    ASSERT_EQ(before.size(), 1u);
    Convert();

    std::vector<TestMsg> moved = ReadMessages(Fid("new"));
    ASSERT_EQ(moved.size(), 1u);
    // *.MSG keeps no zone outside netmail: the area's default zone stands in.
    EXPECT_EQ(moved[0].orig, before[0].orig);
    EXPECT_EQ(moved[0].dest, before[0].dest);
    EXPECT_EQ(moved[0].from, m.from);
    EXPECT_EQ(moved[0].to, m.to);
    EXPECT_EQ(moved[0].subject, "");
    EXPECT_EQ(moved[0].date, m.date);
    EXPECT_EQ(moved[0].time.substr(0, 5), m.time);
    EXPECT_TRUE(moved[0].local);
    EXPECT_TRUE(moved[0].received);
    EXPECT_TRUE(moved[0].isPrivate);
    EXPECT_EQ(moved[0].text, "Body\r");

    AreaPtr area;
    ASSERT_TRUE(OpenMsgArea(Fid("new"), area));
    area->SeekFirst(1);
    area->ReadHeader();
    // Reply links are message numbers of the old base. The target numbers its messages anew, so 7
    // and 9 would lead to unrelated messages there.
    EXPECT_EQ(area->GetReplyTo(), 0u);
    EXPECT_EQ(area->GetNextReply(), 0u);
    MsgRecord record;
    ASSERT_TRUE(area->ReadRecord(record).ok());
    EXPECT_TRUE(record.Has(msgattr::kCrash));
    EXPECT_TRUE(record.Has(msgattr::kKillSent));
    CloseMsgArea(area);
}

TEST_F(ConvertTest, AnAreaIsNeverCopiedOntoItself) {
    WriteMessages(Fid("echo"), NumberedMessages(2));
    // The target "TEcho" is looked up by tag, so Areas.Bbs has to list this area; the tag matches
    // in any letter case.
    WriteBytes(node / "Areas.Bbs", node / "echo" + " ECHO\n");
    struct Case {
        const char* what;
        std::string target;
    } cases[] = {
        {"the same id", Fid("echo")},
        {"a trailing separator", Fid("echo") + "/"},
        {"another letter case of the format letter and path", "f" + node / "ECHO"},
        {"the echo's tag", "TEcho"},
    };
    // The cases share one area, which works because a refused conversion leaves both messages
    // where they are. Only "echo" exists on disk here, so "ECHO" means the same directory; where
    // both exist they are two areas, as a later test shows.
    for (const Case& c : cases) {
        WriteBytes(node / "MsgCvt.Cfg", "CVT " + Fid("echo") + " " + c.target + "\n");
        std::vector<std::string> screen = ScreenLines(Convert());
        ASSERT_GE(screen.size(), 2u) << c.what;
        EXPECT_EQ(screen[1], " * Input and output are the same message base, nothing copied")
            << c.what;
        EXPECT_EQ(Subjects(ReadMessages(Fid("echo"))), Subjects(NumberedMessages(2))) << c.what;
    }
}

TEST_F(ConvertTest, AMessageThatCannotBeReadStaysInTheSource) {
    WriteMessages(Fid("old"), NumberedMessages(3));
    // Message 2 damaged: a file far shorter than a message header.
    WriteBytes(node / "old/2.msg", std::string("short"));
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + Fid("old") + " " + Fid("new") + "\n");
    std::string out = Convert();

    // A target number of 0 marks a message that was not copied. The job goes on with message 3
    // instead of stopping at the damaged one.
    EXPECT_NE(out.find("    2 >     0"), std::string::npos) << out;
    EXPECT_EQ(Subjects(ReadMessages(Fid("new"))),
              (std::vector<std::string>{"Message 1", "Message 3"}));
    EXPECT_EQ(ReadText(node / "old/2.msg"), "short");
}

TEST_F(ConvertTest, AMessageWhoseCopyFailsStaysInTheSource) {
    WriteMessages(Fid("old"), NumberedMessages(2));
    // Directories stand where the target's message files would go.
    for (int n = 1; n <= 40; ++n)
        std::filesystem::create_directories(node / ("new/" + std::to_string(n) + ".msg"));
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + Fid("old") + " " + Fid("new") + "\n");
    // The retry count outlasts the job, so it is put back right after this run; the second run and
    // later tests then work with the default.
    SetRunRetries(2);
    std::string out = Convert();
    SetRunRetries(kDefaultRetryCount);
    EXPECT_NE(out.find("    1 >     0" + std::string(13, '\b') + "    2 >     0"),
              std::string::npos)
        << out;
    EXPECT_EQ(Subjects(ReadMessages(Fid("old"))), Subjects(NumberedMessages(2)));

    // With the way clear, a second run has to move both messages exactly once. That shows the
    // failed run lost nothing and left no partial copy in the target.
    for (int n = 1; n <= 40; ++n)
        std::filesystem::remove(node / ("new/" + std::to_string(n) + ".msg"));
    Convert();
    EXPECT_TRUE(ReadMessages(Fid("old")).empty());
    EXPECT_EQ(Subjects(ReadMessages(Fid("new"))), Subjects(NumberedMessages(2)));
}

// A source that takes no deletions (an append-only directory): each copy is
// taken back, so the message is in one place and reruns add no duplicates.
TEST_F(ConvertTest, ACopyWhoseOriginalCannotBeDeletedIsTakenBack) {
    WriteMessages(Fid("old"), NumberedMessages(2));
    // An append-only directory accepts new files but lets none be removed. Setting the flag takes
    // privileges and a file system that supports it, so the test is skipped where chattr fails.
    if (std::system(("chattr +a '" + node / "old" + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no append-only directories here";
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + Fid("old") + " " + Fid("new") + "\n");
    std::string first = Convert();
    // The second run meets the same two messages again; a copy left over from either run would
    // show up in the target.
    Convert();
    // Cleared before the checks, because the directory could not be deleted while the flag is set.
    std::system(("chattr -a '" + node / "old" + "'").c_str());
    EXPECT_NE(first.find("    1 >     0" + std::string(13, '\b') + "    2 >     0"),
              std::string::npos)
        << first;
    EXPECT_EQ(Subjects(ReadMessages(Fid("old"))), Subjects(NumberedMessages(2)));
    EXPECT_TRUE(ReadMessages(Fid("new")).empty());
}

TEST_F(ConvertTest, ConversionLinesKeepTheLetterCaseOfTheirPaths) {
    // Two areas whose names differ only in letter case, as Linux allows.
    std::filesystem::create_directories(node / "Echo");
    std::filesystem::create_directories(node / "echo");
    WriteMessages(Fid("Echo"), NumberedMessages(2));
    TestMsg other;
    other.subject = "In the other one";
    WriteMessages(Fid("echo"), {other});
    // Were the path folded to lower case, the job would empty "echo" instead of "Echo" and create
    // "new" instead of "New".
    WriteBytes(node / "MsgCvt.Cfg", "cvt " + Fid("Echo") + " " + Fid("New") + "\n");
    Convert();
    EXPECT_EQ(Subjects(ReadMessages(Fid("New"))), Subjects(NumberedMessages(2)));
    EXPECT_EQ(Subjects(ReadMessages(Fid("echo"))), std::vector<std::string>{"In the other one"});
    EXPECT_TRUE(std::filesystem::is_directory(node / "New"));
}

TEST_F(ConvertTest, FailuresOfTheTwoAreasAreReportedAndCopyNothing) {
    WriteMessages(Fid("old"), NumberedMessages(1));
    // Three lines that fail in different ways: a source that does not exist, a target with an
    // unknown format letter, and no target at all. A failing line does not keep the next one from
    // being tried.
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + Fid("missing") + " " + Fid("new") + "\n" + "CVT " +
                                        Fid("old") + " Qnowhere\n" + "CVT " + Fid("old") + "\n");
    std::vector<std::string> screen = ScreenLines(Convert());
    std::vector<std::string> expected = {
        " * " + Fid("missing").substr(0, 28) + " *--=> " + Fid("new").substr(0, 28),
        " * Unable to open input message base: " + node / "missing" + ": No such file or directory",
        " * " + Fid("old").substr(0, 28) + " *--=> Qnowhere",
        " * Unable to open/create output message base: Qnowhere: not an area id (F, H, J, S or "
        "T and a path)",
        " * " + Fid("old").substr(0, 28) + " *--=>",
        " * Unable to open/create output message base: no area id (a Hudson board outside 1-200 "
        "or without HUDSON, a base format this program does not read, or none set)",
        " * Areas.Bbs not found: " + node / "Areas.Bbs" + ": No such file or directory",
    };
    EXPECT_EQ(screen, expected);
    EXPECT_EQ(ReadMessages(Fid("old")).size(), 1u);
    // The source is opened before the target is created, so the first line, whose source is
    // missing, leaves no empty area behind.
    EXPECT_FALSE(std::filesystem::exists(node / "new"));
}

TEST_F(ConvertTest, AMovedAreasBbsLocationIsMovedOnceAndRemembered) {
    const std::string areas1 =
        "; the node's areas\n" + node / "news" + " NEWS 2:280/1\n" + node / "chat" + " chat\n";
    WriteBytes(node / "Areas.Bbs", areas1);
    WriteMessages(Fid("news"), NumberedMessages(2));

    // First run: nothing known yet, so nothing moves and the list is saved.
    std::vector<std::string> screen = ScreenLines(Convert());
    // Entry's first argument is true for the last entry and for one whose move prints lines below
    // it. That is why NEWS changes from false to true in the second run, where it moves.
    std::vector<std::string> expected = {
        " * Convert MSG areas", Entry(false, 1, "NEWS"), Entry(true, 2, "CHAT"),
        " * Total of 0 converted MSG areas", " * Update OldAreas.Bbs"};
    EXPECT_EQ(screen, expected);
    EXPECT_EQ(ReadText(node / "OldAreas.Bbs"), areas1);

    // The echo moved: its messages follow it.
    const std::string areas2 = "; the node's areas\n" + node / "moved/news" + " NEWS 2:280/1\n" +
                               node / "chat" + " chat\n";
    WriteBytes(node / "Areas.Bbs", areas2);
    screen = ScreenLines(Convert());
    expected = {" * Convert MSG areas",
                Entry(true, 1, "NEWS"),
                " * " + Fid("news").substr(0, 28) + " *--=> " + Fid("moved/news").substr(0, 28),
                " * Created new area " + Fid("moved/news"),
                Entry(true, 2, "CHAT"),
                " * Total of 1 converted MSG areas",
                " * Update OldAreas.Bbs"};
    EXPECT_EQ(screen, expected);
    EXPECT_TRUE(ReadMessages(Fid("news")).empty());
    EXPECT_EQ(Subjects(ReadMessages(Fid("moved/news"))), Subjects(NumberedMessages(2)));
    EXPECT_EQ(ReadText(node / "OldAreas.Bbs"), areas2);

    // Nothing changed since: nothing moves and the saved list stays as it is.
    screen = ScreenLines(Convert());
    expected = {" * Convert MSG areas", Entry(false, 1, "NEWS"), Entry(true, 2, "CHAT"),
                " * Total of 0 converted MSG areas"};
    EXPECT_EQ(screen, expected);
}

TEST_F(ConvertTest, AMoveThatDidNotFinishIsTriedAgainOnTheNextRun) {
    const std::string oldLine = node / "news" + " NEWS";
    // The junk line is no area entry: it must not disturb the lookup of NEWS, and it is gone once
    // the list is rewritten.
    WriteBytes(node / "OldAreas.Bbs",
               "\x01\xFE junk\n" + oldLine + "\n" + node / "chat" + " CHAT\n");
    WriteMessages(Fid("news"), NumberedMessages(2));
    // The new location is a base format the program cannot write.
    WriteBytes(node / "Areas.Bbs", "G" + node / "news" + " NEWS\n" + node / "chat" + " CHAT\n");
    std::vector<std::string> screen = ScreenLines(Convert());
    EXPECT_NE(
        std::find(screen.begin(), screen.end(),
                  " * Unable to open/create output message base: no area id (a Hudson board "
                  "outside 1-200 "
                  "or without HUDSON, a base format this program does not read, or none set)"),
        screen.end());
    EXPECT_EQ(ReadMessages(Fid("news")).size(), 2u);
    // The saved list keeps the old location of NEWS, so the move is not forgotten.
    EXPECT_EQ(ReadText(node / "OldAreas.Bbs"), oldLine + "\n" + node / "chat" + " CHAT\n");
    EXPECT_EQ(screen.back(), " * Update OldAreas.Bbs");

    // NEWS is compared with the old location kept in the saved list, so the messages are still
    // found there. Had the failed location been saved, this run would look for them in the wrong
    // place.
    WriteBytes(node / "Areas.Bbs", node / "new/news" + " NEWS\n" + node / "chat" + " CHAT\n");
    Convert();
    EXPECT_EQ(ReadMessages(Fid("new/news")).size(), 2u);
    EXPECT_EQ(ReadText(node / "OldAreas.Bbs"), ReadText(node / "Areas.Bbs"));
}

TEST_F(ConvertTest, ASavedListThatCannotBeReplacedFailsTheJob) {
    // A directory stands where the saved list goes: its new copy cannot take
    // the name. The moves are done, but the next run would not know them.
    std::filesystem::create_directories(node / "OldAreas.Bbs/x");
    // The "x" inside keeps the directory from being removed as an empty one, so the name stays
    // taken.
    WriteBytes(node / "Areas.Bbs", node / "news" + " NEWS\n");
    std::vector<std::string> screen = ScreenLines(Convert());
    ASSERT_FALSE(screen.empty());
    // Only the start is compared, as the reason after it is the system's own text.
    EXPECT_EQ(
        screen.back().rfind(" * OldAreas.Bbs not updated: " + node / "OldAreas.Bbs" + ": ", 0), 0u)
        << screen.back();
    EXPECT_FALSE(lastResult.ok());
    // No copy of the list is left behind beside it.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(node.path()))
        if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 1u);  // Areas.Bbs
}

TEST_F(ConvertTest, OnlyTheFirstLineOfATagCounts) {
    WriteBytes(node / "OldAreas.Bbs", node / "news" + " NEWS\n");
    WriteMessages(Fid("news"), NumberedMessages(1));
    // A second line of the same tag is never what a lookup finds: moving the
    // messages there would hide them.
    WriteBytes(node / "Areas.Bbs", node / "news" + " NEWS\n" + node / "other" + " NEWS\n");
    // If the second line counted, "other" would differ from the saved location and look like a
    // move. It does not cause the saved list to be rewritten either: the total is the last line.
    std::vector<std::string> screen = ScreenLines(Convert());
    EXPECT_EQ(screen.back(), " * Total of 0 converted MSG areas");
    EXPECT_EQ(ReadMessages(Fid("news")).size(), 1u);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// Written to a log (a plain console), each move is one line of totals: no
// carriage return or backspace of the progress, and messages that stayed
// behind are counted with the reason, here the maximum of the target base.
TEST_F(ConvertTest, ALogGetsOneLineOfTotalsPerAreaWithWhyMessagesStayed) {
    WriteMessages(Fid("old"), NumberedMessages(6));
    WriteMessages(Fid("other"), NumberedMessages(2));
    {
        AreaPtr full;
        ASSERT_TRUE(CreateAreaObject("S" + node / "sq/full", full));
        // Room for 4 messages, so that 2 of the 6 in "old" must stay behind.
        ASSERT_OK(full->CreateArea(4, 0));
        DisposeMsgArea(full);
    }
    WriteBytes(node / "MsgCvt.Cfg", "CVT " + Fid("old") + " S" + node / "sq/full\n" + "CVT " +
                                        Fid("other") + " " + Fid("new") + "\n");
    ConsoleBuffer console;
    console.SetPlain(true);
    // Called directly and not through Convert(), because the console has to be set to plain before
    // the job writes to it; lastResult is therefore set by hand.
    lastResult = ConvertAreas(settings, console);
    const std::string& log = console.Text();
    // The cast matters where char is signed: a byte of 0x80 or above would be negative there and
    // be taken for a control byte.
    for (char c : log)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20)
            << "control byte " << static_cast<int>(c) << " in the log";
    // The full base ends only its own line: the next conversion still moves both its messages. No
    // area is reported as created for the Squish base, since it already exists.
    std::vector<std::string> expected = {
        " * " + Fid("old").substr(0, 28) + " *--=> " + ("S" + node / "sq/full").substr(0, 28),
        " * Moved: 4 Kept: 2: " + node / "sq/full.sqd" + ": the base keeps at most 4 messages",
        " * " + Fid("other").substr(0, 28) + " *--=> " + Fid("new").substr(0, 28),
        " * Created new area " + Fid("new"),
        " * Moved: 2 Kept: 0",
        " * Areas.Bbs not found: " + node / "Areas.Bbs" + ": No such file or directory"};
    EXPECT_EQ(testing::Lines(log), expected);
    EXPECT_FALSE(lastResult.ok());
    EXPECT_EQ(ReadMessages(Fid("old")).size(), 2u);
    EXPECT_EQ(ReadMessages("S" + node / "sq/full").size(), 4u);
}

}  // namespace
}  // namespace kestrel
