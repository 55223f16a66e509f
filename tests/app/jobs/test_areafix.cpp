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
    EXPECT_EQ(Forward(), "");  // the job prints nothing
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

TEST_F(AreaFixTest, LinesThatWereNotForwardedStayInTheFile) {
    WriteBytes(node / "areas.new",
               "2:5/7 +echo\n"
               "nospace\n"
               "\n"
               "junk:address +echo2\n"
               "8 +echo3\n"
               "2:5/x +echo4\n");
    Forward();
    // The fifth line's address is completed from the line before it that
    // parsed (2:5/7), as requests of one node usually follow each other.
    EXPECT_EQ(ReadText(node / "areas.new"), "nospace\njunk:address +echo2\n2:5/x +echo4\n");
    std::vector<TestMsg> msgs = ReadMessages(settings.NetmailAreaId, kNetmailArea);
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[1].dest, Addr(2, 5, 7));
    EXPECT_EQ(msgs[3].dest, Addr(2, 5, 8));
    EXPECT_NE(msgs[2].text.find("\r+ECHO3\r"), std::string::npos);

    // The sysop mends the file; the next run forwards the rest and erases it.
    WriteBytes(node / "areas.new", "2:5/9 +echo2\n");
    Forward();
    EXPECT_FALSE(std::filesystem::exists(node / "areas.new"));
    EXPECT_EQ(ReadMessages(settings.NetmailAreaId, kNetmailArea).size(), 6u);
}

TEST_F(AreaFixTest, NoRequestFileMeansNoMessages) {
    EXPECT_EQ(Forward(), "");
    EXPECT_FALSE(std::filesystem::exists(node / "netmail"));
}

}  // namespace
}  // namespace kestrel
