/*
 * Runs the job that moves messages from the bad area into the echoes their AREA: lines name, and
 * compares both its screen lines and the bases it leaves behind. The fixture sets the bad area and
 * an Areas.Bbs that maps tags to locations; a test that needs other tags rewrites Areas.Bbs before
 * calling Import(). A message leaves the bad area when its copy in the echo succeeds, so most
 * tests read both bases to see that it ended up in one place. The last suite lets crashmail fill
 * the bad area instead of writing the messages by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "common/FileShare.h"
#include "support/FtnPacket.h"

namespace kestrel {
namespace {

using testing::Addr;
using testing::JobTest;
using testing::ReadMessages;
using testing::ScreenLines;
using testing::Subjects;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

TestMsg Bad(const std::string& subject, const std::string& text) {
    TestMsg m;
    m.from = "Ann Writer";
    m.to = "All";
    m.subject = subject;
    m.text = text;
    return m;
}

class BadImportTest : public JobTest {
  protected:
    void SetUp() override {
        JobTest::SetUp();
        settings.BadAreaId = Fid("bad");
        // Only NEWS is listed, so any other tag fails the lookup. The echo's directory is not
        // created here, which lets a test see the job create the area.
        WriteBytes(node / "Areas.Bbs", node / "echo/news" + " NEWS\n");
    }

    std::string Import() { return RunJob(ImportBadMessages); }
};

TEST_F(BadImportTest, MovesMessagesToTheirEchoWithoutTheAreaLine) {
    const std::string body =
        "\x01MSGID: 2:280/1 00000001\rHello\r--- \r * Origin: x (2:280/1)\r"
        "SEEN-BY: 280/1 5555\r\x01PATH: 280/1\r";
    // Three messages should move and four should stay. The kludge literal is split after \x01
    // because a hex escape takes every hex digit that follows: joined to AREA it would swallow the
    // A and become the byte 0x1A.
    WriteMessages(Fid("bad"),
                  {Bad("Plain area line", "AREA:news\r" + body),
                   Bad("Kludge area line",
                       "\x01"
                       "AREA:NEWS\rSecond\r"),
                   // Formats that keep kludges apart give them ahead of the text.
                   Bad("Area line after a kludge", "\x01MSGID: 2:280/1 2\rAREA:NEWS\rx\r"),
                   Bad("Area line after text", "Text first\rAREA:NEWS\rx\r"),
                   Bad("Space in the tag", "AREA: NEWS\rx\r"),
                   Bad("Unlisted echo", "AREA:UNLISTED\rx\r"), Bad("No text at all", "")},
                  kEchomailArea);
    std::vector<std::string> screen = ScreenLines(Import());
    // The lines follow the order of the bad area, so each failure shows up in its message's place.
    // The tag is looked up without regard to case: "news" finds NEWS, and the creation line shows
    // the tag as that first message spelled it. The blank in "AREA: NEWS" counts as part of the
    // tag, hence the double space in its error line.
    std::vector<std::string> expected = {
        " * Import BAD msg",
        " * Created new area Tnews",
        " * Found MSG   1 \"Plain area line\"",
        "   From: Ann Writer",
        "     To: All",
        " * Found MSG   2 \"Kludge area line\"",
        "   From: Ann Writer",
        "     To: All",
        " * Found MSG   3 \"Area line after a kludge\"",
        "   From: Ann Writer",
        "     To: All",
        " * kludge AREA not found",
        " * Unable to open  NEWS: " + node / "Areas.Bbs" + ": no area with tag  NEWS",
        " * Unable to open UNLISTED: " + node / "Areas.Bbs" + ": no area with tag UNLISTED",
        " * kludge AREA not found",
        " * Total of 3 bad MSG imported",
    };
    EXPECT_EQ(screen, expected);

    // The echo's base did not exist: the first message created it.
    std::vector<TestMsg> news = ReadMessages(Fid("echo/news"));
    // Asserted rather than expected, because the lines below index the first three elements.
    ASSERT_EQ(Subjects(news), (std::vector<std::string>{"Plain area line", "Kludge area line",
                                                        "Area line after a kludge"}));
    // Only the AREA: line is gone; SEEN-BY and PATH come through byte for byte.
    EXPECT_EQ(news[0].text, body);
    EXPECT_EQ(news[1].text, "Second\r");
    // The kludge that stood ahead of the AREA: line is still first, so the line was cut from the
    // middle of the text.
    EXPECT_EQ(news[2].text, "\x01MSGID: 2:280/1 2\rx\r");
    EXPECT_EQ(Subjects(ReadMessages(Fid("bad"))),
              (std::vector<std::string>{"Area line after text", "Space in the tag", "Unlisted echo",
                                        "No text at all"}));
}

// JAM and Squish keep kludges apart from the text and give them back first,
// ahead of the AREA: line that opens the stored text.
TEST_F(BadImportTest, BadAreasThatKeepKludgesApartImportToo) {
    // The / binds before the +, so each element is the format letter joined to a finished path.
    for (const std::string& bad : {"J" + node / "jam/bad", "S" + node / "squish/bad"}) {
        settings.BadAreaId = bad;
        TestMsg m = Bad("Kludges apart", "AREA:NEWS\rBody\rSEEN-BY: 280/1\r");
        // The kludge is stored in its own field, so the job can only pass it on by putting it back
        // together with the text.
        m.kludges = {"\x01MSGID: 2:280/1 0000beef"};
        WriteMessages(bad, {m}, kEchomailArea);
        std::vector<std::string> screen = ScreenLines(Import());
        EXPECT_EQ(screen.back(), " * Total of 1 bad MSG imported") << bad;
        EXPECT_TRUE(ReadMessages(bad).empty()) << bad;
    }
    // Both rounds import into the same echo, hence two messages, each with its kludge at the head
    // of the text as the *.MSG base holds it.
    std::vector<TestMsg> news = ReadMessages(Fid("echo/news"));
    ASSERT_EQ(news.size(), 2u);
    for (const TestMsg& m : news)
        EXPECT_EQ(m.text, "\x01MSGID: 2:280/1 0000beef\rBody\rSEEN-BY: 280/1\r");
}

TEST_F(BadImportTest, NetworkJunkInAreaLinesIsShownSafelyAndStays) {
    const std::string longTag(255, 'L');
    // The last message has no carriage return, so its AREA: line ends where the text ends.
    WriteMessages(
        Fid("bad"),
        {Bad("Control bytes", "AREA:NE\x1B[2JWS\x07\rx\r"), Bad("Long", "AREA:" + longTag + "\r"),
         Bad("Empty tag", "AREA:\rx\r"), Bad("Only the area line", "AREA:NEWS")},
        kEchomailArea);
    std::vector<std::string> screen = ScreenLines(Import());
    // The imported message is the fourth in the bad area but is reported as MSG 1: the number does
    // not give its place in the bad area.
    std::vector<std::string> expected = {
        " * Import BAD msg",
        // The escape sequence and the bell reach the log as text.
        " * Unable to open NE\\x1b[2JWS\\x07: " + node / "Areas.Bbs" +
            ": no area with tag NE\\x1b[2JWS\\x07",
        " * Unable to open " + longTag + ": " + node / "Areas.Bbs" + ": no area with tag " +
            longTag,
        " * Unable to open : " + node / "Areas.Bbs" + ": no area with tag",
        " * Created new area TNEWS",
        " * Found MSG   1 \"Only the area line\"",
        "   From: Ann Writer",
        "     To: All",
        " * Total of 1 bad MSG imported",
    };
    EXPECT_EQ(screen, expected);
    EXPECT_EQ(ReadMessages(Fid("bad")).size(), 3u);
    std::vector<TestMsg> news = ReadMessages(Fid("echo/news"));
    ASSERT_EQ(news.size(), 1u);
    // Nothing followed the AREA: line, and a message with an empty text is still imported.
    EXPECT_EQ(news[0].text, "");
}

TEST_F(BadImportTest, AMessageStaysWhenItsCopyOrItsReadingFails) {
    WriteMessages(Fid("bad"),
                  {Bad("First", "AREA:NEWS\rone\r"), Bad("Damaged", "AREA:NEWS\r"),
                   Bad("Third", "AREA:NEWS\rthree\r")},
                  kEchomailArea);
    // Message 3 of the bad area (its second) is damaged on disk.
    WriteBytes(node / "bad/3.msg", std::string("torn"));
    // And the echo takes no message for now.
    std::filesystem::create_directories(node / "echo/news");
    // Directories occupy the names 1.msg to 40.msg, so no message file can be created under any of
    // them and the job runs out of numbers to try.
    for (int n = 1; n <= 40; ++n)
        std::filesystem::create_directories(node / ("echo/news/" + std::to_string(n) + ".msg"));
    // Fewer retries for the run that is bound to fail; the default is put back before the second
    // import.
    SetRunRetries(2);
    std::vector<std::string> screen = ScreenLines(Import());
    SetRunRetries(kDefaultRetryCount);
    const std::string full = " * Error saving message: " + node / "echo/news" +
                             ": no free message number: every one tried was taken";
    // The first and third messages each report the full echo, with the unreadable one between
    // them: one failure does not end the run.
    std::vector<std::string> expected = {" * Import BAD msg", full,
                                         " * Unable to read BAD msg 3: " + node / "bad/3.msg" +
                                             ": the message file could not be read whole",
                                         full, " * Total of 0 bad MSG imported"};
    EXPECT_EQ(screen, expected);
    // The damaged message is still counted here, and its four bytes must be unchanged, so the job
    // neither drops nor rewrites what it cannot read.
    EXPECT_EQ(ReadMessages(Fid("bad")).size(), 3u);
    EXPECT_EQ(testing::ReadText(node / "bad/3.msg"), "torn");

    // The placeholders are empty directories, which remove() can delete, so the same messages can
    // now be tried again.
    for (int n = 1; n <= 40; ++n)
        std::filesystem::remove(node / ("echo/news/" + std::to_string(n) + ".msg"));
    screen = ScreenLines(Import());
    // Two of the three move; the damaged one stays behind.
    EXPECT_EQ(screen.back(), " * Total of 2 bad MSG imported");
    EXPECT_EQ(Subjects(ReadMessages(Fid("echo/news"))),
              (std::vector<std::string>{"First", "Third"}));
}

// The bad area's directory takes no deletions (append-only, as a careful
// sysop or a damaged disk may leave it): the message stays there, and its
// copy in the echo is taken back, so that no run imports it twice.
TEST_F(BadImportTest, AMessageThatCannotBeDeletedIsNotImportedTwice) {
    WriteMessages(Fid("bad"), {Bad("Stuck", "AREA:NEWS\rx\r")}, kEchomailArea);
    // Setting the attribute needs both the privilege and a file system that supports it. Where
    // either is lacking the test is skipped before any import has run.
    if (std::system(("chattr +a '" + node / "bad" + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no append-only directories here";
    std::vector<std::string> first = ScreenLines(Import());
    std::vector<std::string> second = ScreenLines(Import());
    // Cleared before the results are checked, because files in an append-only directory cannot be
    // deleted, which would also hinder removing the test's own tree.
    std::system(("chattr -a '" + node / "bad" + "'").c_str());
    EXPECT_EQ(first.back(), " * Total of 0 bad MSG imported");
    EXPECT_EQ(second.back(), " * Total of 0 bad MSG imported");
    // One message in the bad area and none in the echo after two runs: each run must have taken
    // back the copy it made.
    EXPECT_EQ(ReadMessages(Fid("bad")).size(), 1u);
    EXPECT_TRUE(ReadMessages(Fid("echo/news")).empty());
}

TEST_F(BadImportTest, ABadAreaThatCannotBeOpenedEndsTheJob) {
    settings.BadAreaId = Fid("nowhere");
    std::vector<std::string> expected = {
        " * Import BAD msg", " * Unable to open " + Fid("nowhere") + ": No such file or directory",
        " * Total of 0 bad MSG imported"};
    // The total line is printed even though the area never opened. This run also sets lastResult,
    // so it has to come before the checks below.
    EXPECT_EQ(ScreenLines(Import()), expected);
    EXPECT_TRUE(lastResult.Is(ErrorCode::kNotFound)) << lastResult.ToString();
    EXPECT_EQ(lastResult.file(), node / "nowhere");
}

TEST_F(BadImportTest, ATagNamingTheBadAreaItselfLeavesTheMessageAlone) {
    // Replaces the fixture's list, so BAD is now a valid tag whose location is the directory being
    // imported from.
    WriteBytes(node / "Areas.Bbs", node / "bad" + " BAD\n");
    WriteMessages(Fid("bad"), {Bad("Loop", "AREA:BAD\rx\r")}, kEchomailArea);
    std::vector<std::string> screen = ScreenLines(Import());
    // The tag resolves, so without this case the job would copy the message into the base it is
    // reading.
    EXPECT_EQ(screen[1], " * AREA:BAD is the bad area itself, msg stays");
    std::vector<TestMsg> bad = ReadMessages(Fid("bad"));
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].text, "AREA:BAD\rx\r");
}

// Bad mail as a real tosser files it: crashmail adds its notes on where the
// packet came from and why the message is bad right below the AREA: line.
class CrashmailBadAreaTest : public BadImportTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(CrashmailBadAreaTest, ImportsWhatCrashmailFiledAsBad) {
    if (!testing::HaveCrashmail()) GTEST_SKIP() << "crashmail is not installed";
    const std::string format = GetParam();
    const std::string badPath = format == "MSG" ? node / "bad" : node / "jam/bad";
    // The id is the format letter followed by the path, while the tosser is given the bare path.
    settings.BadAreaId = (format == "MSG" ? "F" : "J") + badPath;
    testing::TempDir tosser;
    auto echoMsg = [](const std::string& tag, const std::string& subject,
                      const std::string& serial) {
        testing::PacketMsg m;
        m.orig = Addr(2, 280, 1);
        m.dest = Addr(2, 280, 5555);
        m.from = "Remote User";
        m.to = "All";
        m.subject = subject;
        m.text = "AREA:" + tag + "\r\x01MSGID: 2:280/1 " + serial +
                 "\rLine one\rLine two\r"
                 "--- \r * Origin: Remote (2:280/1)\rSEEN-BY: 280/1 5555\r\x01PATH: 280/1\r";
        return m;
    };
    // Two messages for an echo that gets listed below and one for an echo that never is, so a
    // single run shows both outcomes.
    std::string packet = testing::BuildPacket(
        Addr(2, 280, 1), Addr(2, 280, 5555),
        {echoMsg("NEWECHO", "First new", "0000a001"), echoMsg("NEWECHO", "Second new", "0000a002"),
         echoMsg("STILLUNKNOWN", "Not yet", "0000a003")});
    ASSERT_TRUE(testing::TossIntoBadArea(tosser, badPath, {packet}, format))
        << testing::ReadText(tosser / "crashmail.out");
    std::vector<TestMsg> filed = ReadMessages(settings.BadAreaId);
    ASSERT_EQ(filed.size(), 3u) << testing::ReadText(tosser / "crashmail.out");
    // What this test is about: the tosser's own lines under AREA:.
    ASSERT_NE(filed[0].text.find("\rPKTORIG:"), std::string::npos) << filed[0].text;

    // Written only after the toss and in place of the fixture's list: NEWECHO becomes known once
    // its messages are already in the bad area.
    WriteBytes(node / "Areas.Bbs", node / "newecho" + " NEWECHO\n");
    std::vector<std::string> screen = ScreenLines(Import());
    std::vector<std::string> expected = {
        " * Import BAD msg",
        " * Created new area TNEWECHO",
        " * Found MSG   1 \"First new\"",
        "   From: Remote User",
        "     To: All",
        " * Found MSG   2 \"Second new\"",
        "   From: Remote User",
        "     To: All",
        " * Unable to open STILLUNKNOWN: " + node / "Areas.Bbs" + ": no area with tag STILLUNKNOWN",
        " * Total of 2 bad MSG imported"};
    EXPECT_EQ(screen, expected);

    std::vector<TestMsg> echo = ReadMessages(Fid("newecho"));
    ASSERT_EQ(Subjects(echo), (std::vector<std::string>{"First new", "Second new"}));
    for (const TestMsg& m : echo) {
        EXPECT_EQ(m.text.find("AREA:"), std::string::npos) << m.text;
        EXPECT_EQ(m.text.find("PKTORIG:"), std::string::npos) << m.text;
        EXPECT_EQ(m.text.find("PKTDEST:"), std::string::npos) << m.text;
        EXPECT_EQ(m.text.find("ERROR:"), std::string::npos) << m.text;
        // A search from the back limited to position 0 matches only at the start, so the MSGID
        // must open the text with no tosser line before it. The prefix stops before the last digit
        // to fit both serials, 0000a001 and 0000a002.
        EXPECT_EQ(m.text.rfind("\x01MSGID: 2:280/1 0000a00", 0), 0u) << m.text;
        EXPECT_NE(m.text.find("\rLine one\rLine two\r--- \r * Origin: Remote (2:280/1)\r"),
                  std::string::npos)
            << m.text;
        EXPECT_EQ(m.from, "Remote User");
    }
    EXPECT_EQ(Subjects(ReadMessages(settings.BadAreaId)), std::vector<std::string>{"Not yet"});
}

// The same test runs once for each format; GetParam() selects both the bad area's id and the
// format the tosser writes.
INSTANTIATE_TEST_SUITE_P(BadAreaFormats, CrashmailBadAreaTest, ::testing::Values("MSG", "JAM"));

}  // namespace
}  // namespace kestrel
