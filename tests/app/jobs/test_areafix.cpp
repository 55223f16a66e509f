#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "common/DateTime.h"

namespace kestrel {
namespace {

using testing::Addr;
using testing::JobTest;
using testing::ReadMessages;
using testing::ReadText;
using testing::TestMsg;
using testing::WriteBytes;

const std::string kSerialMark = "########";

// The text with the MSGID serial replaced by a mark; the serial itself in serial.
std::string MaskSerial(const std::string& text, std::string& serial) {
    std::size_t at = text.find("\x01MSGID: ");
    if (at == std::string::npos) return text;
    std::size_t start = text.find(' ', at + 8);
    if (start == std::string::npos || start + 9 > text.size()) return text;
    serial = text.substr(start + 1, 8);
    return text.substr(0, start + 1) + kSerialMark + text.substr(start + 9);
}

class AreaFixTest : public JobTest {
  protected:
    void SetUp() override {
        JobTest::SetUp();
        Settings& s = settings;
        s.OrigAddress = Addr(2, 280, 5555, 3);
        s.UplinkAddress = Addr(2, 280, 1);
        s.UplinkSubject = "uplinkpassword";
        s.NewAreaFile = node / "areas.new";
    }

    std::string Forward() { return RunJob(ForwardAreaFixRequests); }
};

TEST_F(AreaFixTest, EachRequestGivesAForwardAndAReplyInOrder) {
    WriteBytes(node / "areas.new", "2:5/7 +echo\r\n2:5/8.1 -other area\n2:280/9 %list\n");
    // The job says only that it made the netmail area.
    EXPECT_EQ(Forward(), " * Created new area " + Fid("netmail") + "\n");
    EXPECT_TRUE(lastResult.ok()) << lastResult.ToString();

    std::vector<TestMsg> msgs = ReadMessages(settings.NetmailAreaId, kNetmailArea);
    ASSERT_EQ(msgs.size(), 6u);
    struct Expected {
        const char* to;
        const char* subject;
        FidoAddress dest;
        std::string text;
    };
    const std::string pid =
        "\x01PID: KESTREL v1.04-OS2\r\x01TZUTC: " + UtcOffsetText(std::time(nullptr)) + "\r";
    const std::string msgId = "\x01MSGID: 2:280/5555.3 " + kSerialMark + "\r";
    const Expected expected[] = {
        {"AreaFix", "uplinkpassword", Addr(2, 280, 1),
         "\x01"
         "FMPT 3\r\x01INTL 2:280/1 2:280/5555\r" +
             msgId + pid + "+ECHO\r---\r"},
        {"Sysop", "Your areafix request", Addr(2, 5, 7),
         "\x01"
         "FMPT 3\r\x01INTL 2:5/7 2:280/5555\r" +
             msgId + pid + "Your request for +ECHO was forwarded to uplink\r---\r"},
        {"AreaFix", "uplinkpassword", Addr(2, 280, 1),
         "\x01"
         "FMPT 3\r\x01INTL 2:280/1 2:280/5555\r" +
             msgId + pid + "-OTHER AREA\r---\r"},
        {"Sysop", "Your areafix request", Addr(2, 5, 8, 1),
         "\x01"
         "FMPT 3\r\x01TOPT 1\r\x01INTL 2:5/8 2:280/5555\r" +
             msgId + pid + "Your request for -OTHER AREA was forwarded to uplink\r---\r"},
        {"AreaFix", "uplinkpassword", Addr(2, 280, 1),
         "\x01"
         "FMPT 3\r\x01INTL 2:280/1 2:280/5555\r" +
             msgId + pid + "%LIST\r---\r"},
        {"Sysop", "Your areafix request", Addr(2, 280, 9),
         "\x01"
         "FMPT 3\r\x01INTL 2:280/9 2:280/5555\r" +
             msgId + pid + "Your request for %LIST was forwarded to uplink\r---\r"},
    };
    std::string previousSerial;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const TestMsg& m = msgs[i];
        EXPECT_EQ(m.from, "John Smith") << i;
        EXPECT_EQ(m.to, expected[i].to) << i;
        EXPECT_EQ(m.subject, expected[i].subject) << i;
        EXPECT_EQ(m.orig, Addr(2, 280, 5555, 3)) << i;
        EXPECT_EQ(m.dest, expected[i].dest) << i;
        EXPECT_TRUE(m.isPrivate) << i;
        EXPECT_TRUE(m.local) << i;
        EXPECT_EQ(m.date, PackedToDateStr(NowPacked())) << i;
        std::string serial;
        EXPECT_EQ(MaskSerial(m.text, serial), expected[i].text) << i;
        // Every message of the run has its own serial, each above the last.
        EXPECT_EQ(serial.find_first_not_of("0123456789abcdef"), std::string::npos) << serial;
        EXPECT_GT(serial, previousSerial) << i;
        previousSerial = serial;
    }
    EXPECT_FALSE(std::filesystem::exists(node / "areas.new"));
}

TEST_F(AreaFixTest, ARunThatCannotOpenTheNetmailAreaKeepsTheRequestFileWhole) {
    const std::string requests = "2:5/7 +echo\r\n2:5/8 +other\r\n";
    WriteBytes(node / "areas.new", requests);
    settings.NetmailAreaId = "Qnowhere";
    Forward();
    EXPECT_FALSE(lastResult.ok());
    EXPECT_EQ(ReadText(node / "areas.new"), requests);
}

// Lines that are no requests are said with the file and the line, kept in
// the file of rejected requests beside the request file, and never block the
// rest: the requests are forwarded once and the request file goes.
TEST_F(AreaFixTest, MalformedLinesAreRejectedAndTheRestForwardedOnce) {
    const std::string file = node / "areas.new";
    struct Case {
        const char* what;
        std::string requests;
        std::vector<std::string> forwarded;  // request texts, in order
        std::vector<std::string> rejected;   // "line N: text"
    } cases[] = {
        {"no space after the tag among good ones",
         "2:5/7 +echo\n2:5/7+echo2\n2:5/8 +echo3\n",
         {"+ECHO", "+ECHO3"},
         {"2: 2:5/7+echo2"}},
        {"every kind of bad line",
         "2:5/7 +echo\n"
         "nospace\n"
         "\n"
         "junk:address +echo2\n"
         "8 +echo3\n"
         "2:5/x +echo4\n"
         " +noaddress\n"
         "2:99999/1 +echo5\n",
         {"+ECHO", "+ECHO3"},
         {"2: nospace", "4: junk:address +echo2", "6: 2:5/x +echo4", "7:  +noaddress",
          "8: 2:99999/1 +echo5"}},
        // The second line has its space: its address is what does not parse.
        {"only bad lines",
         "garbage\r\nmore garbage here\r\n",
         {},
         {"1: garbage", "2: more garbage here"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(node / "netmail");
        std::filesystem::remove(RejectedRequestsFile(file));
        WriteBytes(file, c.requests);
        std::string out = Forward();
        // The netmail area was made anew for the forwards.
        const std::string created = " * Created new area " + settings.NetmailAreaId + "\n";
        if (std::size_t at = out.find(created); at != std::string::npos)
            out.erase(at, created.size());
        std::string said;
        std::string keptLines;
        for (const std::string& r : c.rejected) {
            std::size_t colon = r.find(": ");
            said += " * " + file + " line " + r.substr(0, colon) +
                    ": not a request (address, space, request): " + r.substr(colon + 2) + "\n";
            keptLines += r.substr(colon + 2) + "\n";
        }
        EXPECT_EQ(out, said);
        EXPECT_EQ(ReadText(RejectedRequestsFile(file)), keptLines);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(std::filesystem::exists(ForwardJournalFile(file)));
        std::vector<TestMsg> msgs = ReadMessages(settings.NetmailAreaId, kNetmailArea);
        ASSERT_EQ(msgs.size(), 2 * c.forwarded.size());
        for (std::size_t i = 0; i < c.forwarded.size(); ++i) {
            EXPECT_NE(msgs[2 * i].text.find("\r" + c.forwarded[i] + "\r"), std::string::npos);
            EXPECT_EQ(msgs[2 * i].to, "AreaFix");
            EXPECT_EQ(msgs[2 * i + 1].to, "Sysop");
        }

        // A second run has nothing left to forward.
        EXPECT_EQ(Forward(), "");
        EXPECT_EQ(ReadMessages(settings.NetmailAreaId, kNetmailArea).size(), msgs.size());
    }
    // The fifth line's address above was completed from the line before it
    // that parsed (2:5/7), as requests of one node usually follow each other.
    std::vector<TestMsg> msgs = ReadMessages(settings.NetmailAreaId, kNetmailArea);
    ASSERT_EQ(msgs.size(), 0u);  // the last case forwarded nothing
    WriteBytes(file, "2:5/7 +echo\n8 +echo3\n");
    Forward();
    msgs = ReadMessages(settings.NetmailAreaId, kNetmailArea);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[1].dest, Addr(2, 5, 7));
    EXPECT_EQ(msgs[3].dest, Addr(2, 5, 8));
    // Rejected lines pile up after those kept before.
    EXPECT_EQ(ReadText(RejectedRequestsFile(file)), "garbage\nmore garbage here\n");
    WriteBytes(file, "bad\n");
    Forward();
    EXPECT_EQ(ReadText(RejectedRequestsFile(file)), "garbage\nmore garbage here\nbad\n");
}

// The answer to the requester fails after the forward to the uplink was
// written: the next run writes only the answer. Nothing is sent twice and
// nothing is lost.
TEST_F(AreaFixTest, AReplyThatFailsIsWrittenLaterWithoutForwardingAgain) {
    const std::string file = node / "areas.new";
    // A Squish netmail base whose next message id is its last: the forward
    // takes it, the answer finds none left.
    settings.NetmailAreaId = "S" + node / "full/netmail";
    {
        AreaPtr area;
        ASSERT_TRUE(OpenOrCreateMsgArea(settings.NetmailAreaId, area));
        CloseMsgArea(area);
    }
    std::vector<uint8_t> header = testing::ReadBytes(node / "full/netmail.sqd");
    ASSERT_GE(header.size(), 24u);
    for (std::size_t i = 0; i < 4; ++i) header[20 + i] = i == 0 ? 0xFE : 0xFF;
    WriteBytes(node / "full/netmail.sqd", header);

    WriteBytes(file, "2:5/7 +echo\n2:5/8 +other\n");
    Forward();
    EXPECT_FALSE(lastResult.ok());
    std::vector<TestMsg> first = ReadMessages(settings.NetmailAreaId, kNetmailArea);
    ASSERT_EQ(first.size(), 1u);  // the first forward, nothing more
    EXPECT_EQ(first[0].to, "AreaFix");
    EXPECT_NE(first[0].text.find("\r+ECHO\r"), std::string::npos);
    // Both requests wait; what went is on record beside them.
    EXPECT_EQ(ReadText(file), "2:5/7 +echo\n2:5/8 +other\n");
    EXPECT_EQ(ReadText(ForwardJournalFile(file)), "F 2:5/7 +echo\n");

    // Another run, with a netmail area that takes messages again.
    settings.NetmailAreaId = Fid("netmail");
    EXPECT_EQ(Forward(), " * Created new area " + Fid("netmail") + "\n");
    EXPECT_TRUE(lastResult.ok()) << lastResult.ToString();
    std::vector<TestMsg> second = ReadMessages(settings.NetmailAreaId, kNetmailArea);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].to, "Sysop");  // the answer only: no second forward
    EXPECT_EQ(second[0].dest, Addr(2, 5, 7));
    EXPECT_NE(second[0].text.find("Your request for +ECHO was forwarded"), std::string::npos);
    EXPECT_EQ(second[1].to, "AreaFix");
    EXPECT_NE(second[1].text.find("\r+OTHER\r"), std::string::npos);
    EXPECT_EQ(second[2].to, "Sysop");
    EXPECT_EQ(second[2].dest, Addr(2, 5, 8));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(ForwardJournalFile(file)));
}

// A run cut short after the messages were written, before the request file
// was rewritten, leaves the record of what went: the next run sends nothing
// again, and a request added meanwhile is forwarded.
TEST_F(AreaFixTest, ARecordedRequestIsNotSentAgain) {
    const std::string file = node / "areas.new";
    WriteBytes(file, "2:5/7 +echo\n2:5/8 +other\n2:5/9 +new\n");
    WriteBytes(ForwardJournalFile(file), "D 2:5/7 +echo\nF 2:5/8 +other\nD 2:5/1 +gone\n");
    Forward();
    std::vector<TestMsg> msgs = ReadMessages(settings.NetmailAreaId, kNetmailArea);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].to, "Sysop");
    EXPECT_EQ(msgs[0].dest, Addr(2, 5, 8));
    EXPECT_EQ(msgs[1].to, "AreaFix");
    EXPECT_NE(msgs[1].text.find("\r+NEW\r"), std::string::npos);
    EXPECT_EQ(msgs[2].dest, Addr(2, 5, 9));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(ForwardJournalFile(file)));
}

TEST_F(AreaFixTest, NoRequestFileMeansNoMessages) {
    EXPECT_EQ(Forward(), "");
    EXPECT_FALSE(std::filesystem::exists(node / "netmail"));
}

}  // namespace
}  // namespace kestrel
