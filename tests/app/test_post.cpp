/*
 * Posts text files by running the real binary and reads the stored messages back byte by byte.
 * Each test starts with the small node that SetUp writes, calls Run with a command line, then
 * checks the exit code, the last output lines and the message file. Text strips the fixed header
 * from a message, MsgIdSerial picks out the one part that differs from run to run, and BodyOf
 * drops the leading kludges, so the rest can be compared whole. The later tests cover wrapping,
 * time zones and character sets, serials, failures, locked bases and erasing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/DateTime.h"
#include "common/ExitCodes.h"
#include "common/Strings.h"
#include "support/LockHolder.h"
#include "support/RunProgram.h"

namespace kestrel {
namespace {

using testing::Asciiz;
using testing::Lines;
using testing::ReadBytes;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDir;
using testing::Word;
using testing::WriteBytes;

// A new fixture object, and with it a new node directory, is made for each test, so message
// numbers start afresh and a test may overwrite the configuration freely.
class PostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteBytes(node / "Kestrel.Cfg",
                   "ADDRESS 2:280/5555\n"
                   "SYSOP john smith\n"
                   "SYSTEM Test Node\n"
                   "AREASBBS Areas.Bbs\n"
                   "NETMAIL Fnet\n");
        // A line gives the area's path, its tag and a linked node. Posts to NEWS thus land in
        // echo/news below the node directory.
        WriteBytes(node / "Areas.Bbs", "echo/news NEWS 2:280/1\n");
        WriteBytes(node / "notice.txt", "First line\r\nSecond line\n");
    }

    // The program runs inside the node directory, so relative names in arguments and configuration
    // resolve there. TZ is set explicitly so that the machine's own zone cannot change the TZUTC
    // line.
    RunResult Run(const std::vector<std::string>& args) {
        return RunProgram(KESTREL_BINARY, args, node.path(),
                          {{"KESTREL_HOME", node.path()}, {"TZ", tz}});
    }

    // The text after the header, up to its closing NUL.
    static std::string Text(const std::vector<uint8_t>& b) {
        // The header of a *.MSG file takes 190 bytes, so b must hold at least that many. The
        // closing NUL is checked and then dropped, which lets callers compare plain text.
        std::string text(b.begin() + 190, b.end());
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\0');
        return text.substr(0, text.size() - 1);
    }

    // Splits the text into its kludge lines' keywords and the rest.
    static std::string MsgIdSerial(const std::string& text) {
        // The searched prefix is 19 characters long: the control byte, six for the keyword with
        // its colon, a blank, ten for the address and a blank. At at + 19 the eight hex digits of
        // the serial begin.
        std::size_t at = text.find("\x01MSGID: 2:280/5555 ");
        EXPECT_NE(at, std::string::npos);
        return text.substr(at + 19, 8);
    }

    TempDir node;
    // BodyOf looks for the line TZUTC: 0000, so it works only while this stays at UTC.
    std::string tz = "UTC0";
};

TEST_F(PostTest, NetmailPostIsPrivateWithAddressesAndNoOrigin) {
    RunResult r = Run({"notice.txt", "/Tjohn o'neill", "/D1:2/3.4"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out).back(), " * Written Msg 2 in Fnet");

    std::vector<uint8_t> b = ReadBytes(node / "net/2.msg");
    ASSERT_GT(b.size(), 190u);
    // The configuration and the command line give both names in lower case; they are stored
    // capitalised, after an apostrophe too.
    EXPECT_EQ(Asciiz(b, 0, 36), "John Smith");
    EXPECT_EQ(Asciiz(b, 36, 36), "John O'Neill");
    // Without /S the subject is the name of the text file.
    EXPECT_EQ(Asciiz(b, 72, 72), "notice.txt");
    // These words hold only node and net numbers: destination node, origin node, origin net,
    // destination net. The zone 1 and point 4 of 1:2/3.4 show up in the INTL and TOPT lines
    // checked below.
    EXPECT_EQ(Word(b, 166), 3);
    EXPECT_EQ(Word(b, 168), 5555);
    EXPECT_EQ(Word(b, 172), 280);
    EXPECT_EQ(Word(b, 174), 2);
    EXPECT_EQ(Word(b, 186), 0x0101);  // private and local, nothing else

    // The date field is today's, written as day, month name, year and time.
    std::string today = PackedToDateStr(NowPacked());
    std::string field = Asciiz(b, 144, 20);
    // Two digits of day, the month name, two of year, two blanks and hh:mm:ss make 19 characters,
    // which with the NUL fill the 20-byte field.
    ASSERT_EQ(field.size(), 19u) << field;
    EXPECT_EQ(field.substr(0, 2), today.substr(3, 2));
    EXPECT_EQ(field.substr(7, 2), today.substr(6, 2));
    EXPECT_EQ(field.substr(9, 2), "  ");
    // The same moment is also stored as two words, date first. The cast precedes the shift so that
    // a date word with its top bit set cannot overflow an int.
    PackedDateTime written = (static_cast<uint32_t>(Word(b, 176)) << 16) | Word(b, 178);
    EXPECT_EQ(PackedToDateStr(written), today);

    std::string text = Text(b);
    std::string serial = MsgIdSerial(text);
    EXPECT_EQ(serial.find_first_not_of("0123456789abcdef"), std::string::npos) << serial;
    // The serial just read is put into the expected text, so everything else, including the order
    // of the kludges, is compared exactly. Each CR LF or LF of the file has become a single CR.
    EXPECT_EQ(text,
              "\x01TOPT 4\r\x01INTL 1:2/3 2:280/5555\r\x01MSGID: 2:280/5555 " + serial +
                  "\r\x01PID: KESTREL v1.04-OS2\r\x01TZUTC: 0000\rFirst line\rSecond line\r---\r");
}

TEST_F(PostTest, EchomailPostEndsWithTheOriginLine) {
    RunResult r = Run({"notice.txt", "/Anews", "/SNews of the day", "/TALL"});
    ASSERT_EQ(r.exitCode, 0);
    // The tag is matched without regard to case, but the report repeats it as typed.
    EXPECT_EQ(Lines(r.out).back(), " * Written Msg 2 in Tnews");
    std::vector<uint8_t> b = ReadBytes(node / "echo/news/2.msg");
    EXPECT_EQ(Asciiz(b, 36, 36), "All");
    EXPECT_EQ(Asciiz(b, 72, 72), "News of the day");
    EXPECT_EQ(Word(b, 186), 0x0100);  // local only: not private
    std::string text = Text(b);
    // Echomail carries no INTL or TOPT line. The origin line is built from SYSTEM and the node's
    // address.
    EXPECT_EQ(text,
              "\x01MSGID: 2:280/5555 " + MsgIdSerial(text) +
                  "\r\x01PID: KESTREL v1.04-OS2\r\x01TZUTC: 0000\rFirst line\rSecond line\r---\r"
                  " * Origin: Test Node (2:280/5555)\r");
}

// The body after the kludge lines the program writes itself.
std::string BodyOf(const std::string& text) {
    const std::string mark = "TZUTC: 0000\r";
    std::size_t at = text.find(mark);
    // Without the mark the whole text comes back, so a failed comparison shows what was really
    // stored.
    return at == std::string::npos ? text : text.substr(at + mark.size());
}

TEST_F(PostTest, TextLinesAreTakenAsTheyStand) {
    // The explicit length of 10 is needed because the string would otherwise end at the embedded
    // NUL. That NUL is stored as a blank, the empty line stays as a lone CR, and the last line
    // gets the CR it lacked.
    WriteBytes(node / "odd.txt", std::string("with\0nul\n\n", 10) + "no final line end");
    ASSERT_EQ(Run({"odd.txt"}).exitCode, 0);
    std::string text = Text(ReadBytes(node / "net/2.msg"));
    EXPECT_EQ(BodyOf(text), "with nul\r\rno final line end\r---\r");

    // An empty file still makes a message, holding just the tear line and the origin. It goes to
    // the echo area, where it is the first post and so again 2.msg.
    WriteBytes(node / "empty.txt", "");
    ASSERT_EQ(Run({"empty.txt", "/Anews"}).exitCode, 0);
    text = Text(ReadBytes(node / "echo/news/2.msg"));
    EXPECT_EQ(BodyOf(text), "---\r * Origin: Test Node (2:280/5555)\r");
}

// A line longer than a message line may be is wrapped at its last blank that
// fits, or cut hard where it has none: every character arrives, in order.
TEST_F(PostTest, LongLinesArriveWholeInLinesThatFit) {
    // The loop stops at 1002 characters, so with the final word the line has 1005 and needs at
    // least four lines of 255.
    std::string words;
    for (int i = 0; words.size() < 1000; ++i) words += "word" + std::to_string(i) + " ";
    words += "end";
    // Worked cases: 300 characters without a blank split into 255 and 45, while 200, a blank and
    // 100 split after the blank into 201 and 100. The blank stays at the end of its line, so
    // nothing is lost when the pieces are joined.
    struct Case {
        const char* what;
        std::string line;
        std::vector<std::string> lines;  // as the message holds them
    } cases[] = {
        {"fits", std::string(255, 'a'), {std::string(255, 'a')}},
        {"no blank", std::string(300, 'x'), {std::string(255, 'x'), std::string(45, 'x')}},
        {"1000 characters, no blank",
         std::string(1000, 'y'),
         {std::string(255, 'y'), std::string(255, 'y'), std::string(255, 'y'),
          std::string(235, 'y')}},
        {"a blank before the limit",
         std::string(200, 'a') + " " + std::string(100, 'b'),
         {std::string(200, 'a') + " ", std::string(100, 'b')}},
        {"words", words, WrapLine(words, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The short lines around the long one show that wrapping neither swallows nor joins its
        // neighbours.
        WriteBytes(node / "long.txt", "before\r\n" + c.line + "\r\nafter\n");
        ASSERT_EQ(Run({"long.txt", "/E"}).exitCode, 0);
        std::string want = "before\r";
        std::string joined;
        for (const std::string& l : c.lines) {
            EXPECT_LE(l.size(), 255u);
            want += l + "\r";
            joined += l;
        }
        // This holds the table itself to the rule that no character is lost. It matters most for
        // the case whose expected lines come from WrapLine instead of being written out.
        EXPECT_EQ(joined, c.line);
        want += "after\r---\r";
        // The message is found by listing the directory, so its number does not matter. Each round
        // removes its message at the end, which is why exactly one file must be there.
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(node / "net"))
            files.push_back(e.path().string());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(BodyOf(Text(ReadBytes(files[0]))), want);
        std::filesystem::remove(files[0]);
    }
}

// Every post says when it was written in which time zone (four digits, a minus
// only west of UTC), and in which character set its text is.
TEST_F(PostTest, KludgesForTheTimeZoneAndTheCharacterSet) {
    // In a written-out rule the sign runs the other way from the kludge: MSK-3 lies east and gives
    // 0300, EST5 lies west and gives -0500. For the character set, valid UTF-8 beyond ASCII wins
    // over CHARSET, other 8-bit text takes the CHARSET value or none if it is unset, and plain
    // ASCII gets no CHRS line.
    struct Case {
        const char* what;
        std::string tz, charsetLine, text;
        std::string tzutc, chrs;  // the kludge values; chrs empty for none
    } cases[] = {
        {"Moscow, ASCII", "Europe/Moscow", "", "plain\n", "0300", ""},
        {"New York, UTF-8", "America/New_York", "",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n",
         "-0500", "UTF-8 4"},
        {"Moscow by rule, UTF-8 beside a CHARSET", "MSK-3", "CHARSET CP866 2\n", "\xE2\x82\xAC 5\n",
         "0300", "UTF-8 4"},
        {"New York by rule, CP866 text", "EST5", "CHARSET CP866 2\n", "\x8F\xE0\xA8\xA2\xA5\xE2\n",
         "-0500", "CP866 2"},
        {"8-bit text without a CHARSET", "UTC0", "", "Caf\x82\n", "0000", ""},
        {"ASCII with a CHARSET", "IST-5:30", "charset CP866 2\n", "plain\n", "0530", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Named zones need the zone database (the tzdata package); the rules
        // written out stand in for them without it.
        if (c.tz.find('/') != std::string::npos &&
            !std::filesystem::exists("/usr/share/zoneinfo/" + c.tz))
            continue;
        // Each case has its own configuration and so its own node, where the post is always 2.msg.
        TempDir home;
        WriteBytes(home / "Kestrel.Cfg", "ADDRESS 2:280/5555\nNETMAIL Fnet\n" + c.charsetLine);
        WriteBytes(home / "t.txt", c.text);
        RunResult r = RunProgram(KESTREL_BINARY, {"t.txt"}, home.path(),
                                 {{"KESTREL_HOME", home.path()}, {"TZ", c.tz}});
        ASSERT_EQ(r.exitCode, 0) << r.out;
        std::string text = Text(ReadBytes(home / "net/2.msg"));
        std::string kludges = "\x01PID: KESTREL v1.04-OS2\r\x01TZUTC: " + c.tzutc + "\r";
        // The literal is split after the control byte because C is a hex digit and would be read
        // as part of the escape.
        if (!c.chrs.empty())
            kludges +=
                "\x01"
                "CHRS: " +
                c.chrs + "\r";
        // One search covers both order and content: the kludges must stand directly before the
        // text, whose bytes are unchanged except that the final newline becomes a CR.
        EXPECT_NE(text.find(kludges + c.text.substr(0, c.text.size() - 1) + "\r---\r"),
                  std::string::npos)
            << text;
        // This also catches a CHRS line standing anywhere else in the message.
        EXPECT_EQ(text.find("CHRS") != std::string::npos, !c.chrs.empty());
    }
}

TEST_F(PostTest, EveryPostGetsItsOwnIncreasingSerial) {
    std::vector<std::string> serials;
    // Each post is a separate run of the program, so the serial has to carry over from one process
    // to the next. The messages are 2, 3 and 4.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Run({"notice.txt"}).exitCode, 0);
        serials.push_back(
            MsgIdSerial(Text(ReadBytes(node / ("net/" + std::to_string(i + 2) + ".msg")))));
    }
    EXPECT_LT(std::stoul(serials[0], nullptr, 16), std::stoul(serials[1], nullptr, 16));
    EXPECT_LT(std::stoul(serials[1], nullptr, 16), std::stoul(serials[2], nullptr, 16));
}

TEST_F(PostTest, FailuresAreReportedAndTheTextFileKept) {
    // Each command line asks for /E, so the file would be erased if a failed post counted as
    // written. A bare /A gives an empty tag, which is why that message ends in a blank.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"missing.txt", "/E"},
         " * Unable to open msg text file: missing.txt: No such file or directory"},
        {{"notice.txt", "/ANOPE", "/E"},
         " * Unable to open msg base: TNOPE: Areas.Bbs: no area with tag NOPE"},
        {{"notice.txt", "/E", "/A"}, " * Unable to open msg base: T: Areas.Bbs: no area with tag "},
    };
    for (const Case& c : cases) {
        RunResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, kExitJobFailed);
        EXPECT_EQ(Lines(r.out).back(), c.message);
        EXPECT_TRUE(std::filesystem::exists(node / "notice.txt"));
    }
    // An area below a plain file can never be created.
    WriteBytes(node / "Kestrel.Cfg", "ADDRESS 2:280/5555\nNETMAIL Fnotice.txt/net\n");
    // The configuration is replaced only after the loop, because the cases there need the AREASBBS
    // line.
    RunResult r = Run({"notice.txt", "/E"});
    EXPECT_EQ(r.exitCode, kExitJobFailed);
    EXPECT_EQ(Lines(r.out).back(), " * Unable to open msg base: Fnotice.txt/net: Not a directory");
    EXPECT_TRUE(std::filesystem::exists(node / "notice.txt"));
}

// A base another program keeps locked takes no post: that is said, and the
// text file stays for the next run.
TEST_F(PostTest, ABaseHeldLockedElsewhereIsSaid) {
    // The $ marks a Squish base, whose first message is number 1, not 2 as in a *.MSG directory.
    // This first post also creates the sq/news.sqd that is locked next.
    WriteBytes(node / "Areas.Bbs", "$sq/news SQNEWS\n");
    ASSERT_EQ(Lines(Run({"notice.txt", "/ASQNEWS"}).out).back(), " * Written Msg 1 in TSQNEWS");
    testing::LockHolder tosser([&] { return testing::TakeClassicLock(node / "sq/news.sqd"); });
    ASSERT_TRUE(tosser.Locked());
    RunResult r = Run({"notice.txt", "/ASQNEWS", "/E"});
    EXPECT_EQ(r.exitCode, kExitJobFailed);
    // Searching backwards from position 0 tests only for a prefix, so the message may go on after
    // these words.
    EXPECT_EQ(
        Lines(r.out).back().rfind(
            " * Can't lock msg base: TSQNEWS: sq/news.sqd: another program holds the base", 0),
        0u)
        << r.out;
    EXPECT_TRUE(std::filesystem::exists(node / "notice.txt"));
    tosser.Release();
    // Number 2 shows that the refused run left no message behind and that the base takes posts
    // again once released.
    EXPECT_EQ(Lines(Run({"notice.txt", "/ASQNEWS"}).out).back(), " * Written Msg 2 in TSQNEWS");
}

TEST_F(PostTest, EraseAfterWritingAndLongIdsCutInTheReport) {
    std::string longDir = "areas/" + std::string(40, 'd');
    WriteBytes(node / "Kestrel.Cfg", "ADDRESS 2:280/5555\nNETMAIL F" + longDir + "\n");
    RunResult r = Run({"notice.txt", "-e"});
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    // The full id has 47 characters. The 30 reported are the F, the six of areas/ and 23 of the 40
    // letters. The erase line must come after this one, as the file may go only once the message
    // is written.
    EXPECT_EQ(lines[lines.size() - 2], " * Written Msg 2 in " + ("F" + longDir).substr(0, 30));
    EXPECT_EQ(lines.back(), "notice.txt erased");
    EXPECT_FALSE(std::filesystem::exists(node / "notice.txt"));
}

}  // namespace
}  // namespace kestrel
