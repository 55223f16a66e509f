#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "common/Coding.h"
#include "common/DateTime.h"
#include "common/FileShare.h"
#include "formats/msgdir/FidoArea.h"
#include "formats/msgdir/MsgNumbers.h"
#include "formats/msgdir/ReadStamps.h"
#include "support/LockHolder.h"
#include "support/StatusAssert.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::Asciiz;
using testing::Long;
using testing::ReadBytes;
using testing::TempDir;
using testing::Word;
using testing::WriteBytes;

class FidoAreaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        area.SetAreaPath(dir.path());
        area.SetDefaultZone(1);
        ASSERT_OK(area.OpenArea());
    }

    // A message file laid out by hand: header fields and the text.
    static std::vector<uint8_t> MessageFile(const std::string& from, const std::string& dateField,
                                            const std::string& text) {
        std::string b(190, '\0');
        b.replace(0, from.size(), from);
        b.replace(144, dateField.size(), dateField);
        b += text;
        b.push_back('\0');
        return std::vector<uint8_t>(b.begin(), b.end());
    }

    void Touch(int n, const std::string& name = "") {
        WriteBytes(dir / (name.empty() ? std::to_string(n) + ".msg" : name),
                   MessageFile("Msg " + std::to_string(n), "", "text\r"));
    }

    std::vector<uint32_t> Walk() {
        std::vector<uint32_t> seen;
        for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) seen.push_back(area.GetMsgNum());
        return seen;
    }

    std::string ReadAllText() {
        area.RewindText();
        std::string text;
        for (uint8_t c = area.GetChar(); c != 0; c = area.GetChar()) text.push_back(char(c));
        return text;
    }

    TempDir dir;
    FidoArea area;
};

TEST_F(FidoAreaTest, NetmailMessageIsLaidOutByteForByte) {
    area.SetAreaKind(kNetmailArea);
    area.NewMsg();
    area.SetFrom("John Smith");
    area.SetTo("Jane Doe");
    area.SetSubject("Hello there");
    area.SetDate("03-05-94");
    area.SetTime("09:07:02");
    area.SetPrivate(true);
    area.SetLocal(true);
    area.SetCost(7);
    area.SetOrig({2, 5, 7, 1});
    area.SetDest({1, 2, 3, 0});
    area.PutKludge("\x01INTL 9:9/9 9:9/9");  // the area writes its own
    area.PutKludge("\x01MSGID: 2:5/7.1 0badcafe");
    area.PutLine("Body line");
    ASSERT_EQ(area.WriteMsg(), 0);
    EXPECT_EQ(area.GetMsgNum(), 2u);  // 1 is the tossers' mark in netmail too

    std::vector<uint8_t> b = ReadBytes(dir / "2.msg");
    const std::string text =
        "\x01"
        "FMPT 1\r\x01INTL 1:2/3 2:5/7\r\x01MSGID: 2:5/7.1 0badcafe\rBody line\r";
    ASSERT_EQ(b.size(), 190 + text.size() + 1);
    EXPECT_EQ(Asciiz(b, 0, 36), "John Smith");
    EXPECT_EQ(Asciiz(b, 36, 36), "Jane Doe");
    EXPECT_EQ(Asciiz(b, 72, 72), "Hello there");
    EXPECT_EQ(std::string(b.begin() + 144, b.begin() + 164),
              std::string("05 Mar 94  09:07:02\0", 20));
    EXPECT_EQ(Word(b, 164), 0);  // times read
    EXPECT_EQ(Word(b, 166), 3);  // destination node
    EXPECT_EQ(Word(b, 168), 7);  // origin node
    EXPECT_EQ(Word(b, 170), 7);  // cost
    EXPECT_EQ(Word(b, 172), 5);  // origin net
    EXPECT_EQ(Word(b, 174), 2);  // destination net
    // Written stamp: date word first, then time word.
    PackedDateTime written = PackDateTime({1994, 3, 5, 9, 7, 0});
    EXPECT_EQ(Word(b, 176), written >> 16);
    EXPECT_EQ(Word(b, 178), written & 0xFFFF);
    EXPECT_NE(Long(b, 180), 0u);      // arrived: now
    EXPECT_EQ(Word(b, 186), 0x0101);  // private, local; not sent
    EXPECT_EQ(std::string(b.begin() + 190, b.end() - 1), text);
    EXPECT_EQ(b.back(), 0);

    FidoArea reader;
    reader.SetAreaPath(dir.path());
    ASSERT_OK(reader.OpenArea());
    reader.SeekFirst(1);
    reader.ReadHeader();
    ASSERT_TRUE(reader.IsReadComplete());
    FidoAddress orig, dest;
    reader.GetOrig(orig);
    reader.GetDest(dest);
    EXPECT_EQ(FormatAddress(orig), "2:5/7.1");
    EXPECT_EQ(FormatAddress(dest), "1:2/3");
    EXPECT_EQ(reader.GetDate(), "03-05-94");
    EXPECT_EQ(reader.GetTime(), "09:07");
    EXPECT_TRUE(reader.IsPrivate());
    EXPECT_TRUE(reader.IsLocal());
    EXPECT_TRUE(reader.IsUnsent());
    EXPECT_EQ(reader.GetCost(), 7);
}

TEST_F(FidoAreaTest, EchomailKeepsCallerKludgesAndWritesNoAddressLines) {
    area.SetAreaKind(kEchomailArea);
    area.NewMsg();
    area.SetOrig({2, 5, 7, 1});
    area.SetDest({1, 2, 3, 4});
    area.PutKludge("\x01MSGID: 2:5/7.1 00000001");
    area.PutLine("Text");
    ASSERT_EQ(area.WriteMsg(), 0);
    // Message 1 of an echo directory is the tossers' mark: never used.
    EXPECT_EQ(area.GetMsgNum(), 2u);
    std::vector<uint8_t> b = ReadBytes(dir / "2.msg");
    EXPECT_EQ(std::string(b.begin() + 190, b.end()),
              std::string("\x01MSGID: 2:5/7.1 00000001\rText\r\0", 31));

    area.SeekFirst(1);
    area.ReadHeader();
    FidoAddress orig;
    area.GetOrig(orig);
    EXPECT_EQ(FormatAddress(orig), "1:5/7");  // no kludges: default zone, no point
}

TEST_F(FidoAreaTest, AddressKludgesAreReadWhateverTheAreaKind) {
    // A netmail message converted through an echomail-kind area keeps them.
    WriteBytes(dir / "1.msg", MessageFile("A", "",
                                          "\x01INTL 1:2/3 2:5/7\r\x01TOPT 4\r\x01"
                                          "FMPT 1\rHi\r"));
    area.SetAreaKind(kEchomailArea);
    area.SeekFirst(1);
    area.ReadHeader();
    FidoAddress orig, dest;
    area.GetOrig(orig);
    area.GetDest(dest);
    EXPECT_EQ(orig.zone, 2);
    EXPECT_EQ(orig.point, 1);
    EXPECT_EQ(dest.zone, 1);
    EXPECT_EQ(dest.point, 4);
    // And an echomail-kind writer keeps them, a netmail writer drops them.
    FidoArea echo;
    echo.SetAreaPath(dir / "echo");
    ASSERT_OK(echo.CreateArea(0, 0));
    echo.SetAreaKind(kEchomailArea);
    echo.NewMsg();
    echo.PutKludge("\x01INTL 1:2/3 2:5/7");
    ASSERT_EQ(echo.WriteMsg(), 0);
    EXPECT_EQ(testing::ReadText(dir / "echo/2.msg").substr(190),
              std::string("\x01INTL 1:2/3 2:5/7\r\0", 19));
}

// The address kludges are the ^A lines that open the text, as a reader's
// lines meet them: line feeds and soft returns between them are no lines,
// and the first line that does not begin with ^A ends them.
TEST_F(FidoAreaTest, AddressKludgesAreTheLinesThatOpenTheText) {
    const std::string longKludge = "\x01PID: " + std::string(140, 'p') + " " + std::string(20, 'q');
    struct Case {
        const char* what;
        std::string text;
        uint16_t destZone, origZone, destPoint, origPoint;
    };
    const Case cases[] = {
        {"kludges first", "\x01INTL 1:2/3 2:5/7\r\x01TOPT 4\rHi\r", 1, 2, 4, 0},
        {"line feeds and soft returns before and between them",
         "\n\x8D\x01INTL 1:2/3 2:5/7\r\n\x01"
         "FMPT 6\rHi\r",
         1, 2, 0, 6},
        {"behind an AREA line", "AREA:ECHO\r\x01INTL 1:2/3 2:5/7\rHi\r", 0, 0, 0, 0},
        {"behind an empty line", "\r\x01INTL 1:2/3 2:5/7\rHi\r", 0, 0, 0, 0},
        {"behind a line that begins with a space", " \x01INTL 1:2/3 2:5/7\r", 0, 0, 0, 0},
        {"behind a kludge line too long for one line", longKludge + "\r\x01INTL 1:2/3 2:5/7\rHi\r",
         0, 0, 0, 0},
        {"before a long one", "\x01TOPT 9\r" + longKludge + "\r\x01TOPT 8\r", 0, 0, 9, 0},
        {"the text is only kludges", "\x01INTL 3:2/3 4:5/7", 3, 4, 0, 0},
        {"no text", "", 0, 0, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        WriteBytes(dir / (std::to_string(++n) + ".msg"), MessageFile("A", "", c.text));
        ASSERT_OK(area.OpenArea());
        area.SetDefaultZone(0);
        area.SeekFirst(static_cast<uint32_t>(n));
        area.ReadHeader();
        FidoAddress orig, dest;
        area.GetOrig(orig);
        area.GetDest(dest);
        EXPECT_EQ(dest.zone, c.destZone) << c.what;
        EXPECT_EQ(orig.zone, c.origZone) << c.what;
        EXPECT_EQ(dest.point, c.destPoint) << c.what;
        EXPECT_EQ(orig.point, c.origPoint) << c.what;
    }
}

// The date and the addresses of a message read are taken from it when first
// asked for: a reader half way through its text keeps its place, and the
// message read next shows nothing of the one before.
TEST_F(FidoAreaTest, DateAndAddressesAskedForInTheMiddleOfTheTextLeaveItsPlace) {
    WriteBytes(dir / "1.msg",
               MessageFile("A", "02 Jan 25  13:14:15", "\x01INTL 1:2/3 2:5/7\rFirst\rSecond\r"));
    WriteBytes(dir / "2.msg", MessageFile("B", "", "No kludges\r"));
    area.SeekFirst(1);
    area.ReadHeader();
    std::string line;
    area.GetLine(line, 79);
    EXPECT_EQ(line, "\x01INTL 1:2/3 2:5/7");
    FidoAddress orig;
    area.GetOrig(orig);
    EXPECT_EQ(orig.zone, 2);
    EXPECT_EQ(area.GetDate(), "01-02-25");
    EXPECT_EQ(area.GetTime(), "13:14");
    area.GetLine(line, 79);
    EXPECT_EQ(line, "First");

    area.SeekNext();
    area.ReadHeader();
    area.GetOrig(orig);
    EXPECT_EQ(orig.zone, 1);  // the area's own, with no INTL line
    EXPECT_NE(area.GetDate(), "01-02-25");
}

// The date texts of each layout other programs write, and the written date
// a record gets of them (no packed stamp to go by in these files).
TEST_F(FidoAreaTest, DateFieldLayoutsDecode) {
    struct Case {
        std::string field, date, time;
        DateTime written;
    } cases[] = {
        {"06 Sep 89  19:16:00", "09-06-89", "19:16", {1989, 9, 6, 19, 16, 0}},
        // The day the unknown date is shown as: outside the usual layout it
        // tells of no date.
        {"06 SEP 89 19:16:00", "09-06-89", "19:16", {}},
        {"Wed  6 Sep 89 19:16", "09-06-89", "19:16", {}},
        {"06-09-1989 19:16", "09-06-89", "19:16", {}},
        {"07 OCT 90 20:17:00", "10-07-90", "20:17", {1990, 10, 7, 20, 17, 0}},
        {"Sun  7 Oct 90 20:17", "10-07-90", "20:17", {1990, 10, 7, 20, 17, 0}},
        {"07-10-1990 20:17", "10-07-90", "20:17", {1990, 10, 7, 20, 17, 0}},
        {"06 Foo 89  19:16:00", "00-06-89", "19:16", {1989, 0, 6, 19, 16, 0}},
        {"", "00-00-00", "00000", {2000, 0, 0, 0, 0, 0}},
        {"Sept. 6th", "09-06-89", "19:76", {}},
        {" 5 Mar 94  09:07:03", "03-05-94", "09:07", {1994, 3, 5, 9, 7, 3}},
        {"99 dec 79  23:59:59", "12-99-79", "23:59", {2079, 12, 99, 23, 59, 59}},
        {"05 Mar 94  24:00:00", "03-05-94", "24:00", {1994, 3, 5, 24, 0, 0}},
        {"05 Mar 94  09:07:03x", "03-05-94", "09:07", {1994, 3, 5, 9, 7, 3}},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        WriteBytes(dir / (std::to_string(n) + ".msg"), MessageFile("x", c.field, ""));
    }
    ASSERT_OK(area.OpenArea());
    n = 0;
    for (const Case& c : cases) {
        area.SeekFirst(++n);
        area.ReadHeader();
        EXPECT_EQ(area.GetDate(), c.date) << c.field;
        EXPECT_EQ(area.GetTime(), c.time) << c.field;
        MsgRecord r;
        ASSERT_OK(area.ReadRecord(r));
        const DateTime& w = r.written;
        EXPECT_EQ(std::vector<int32_t>({w.year, w.month, w.day, w.hour, w.min, w.sec}),
                  std::vector<int32_t>({c.written.year, c.written.month, c.written.day,
                                        c.written.hour, c.written.min, c.written.sec}))
            << c.field;
    }
}

TEST_F(FidoAreaTest, UnknownMonthWritesQuestionMarks) {
    area.NewMsg();
    area.SetDate("13-01-99");
    area.SetTime("10:00");
    ASSERT_EQ(area.WriteMsg(), 0);
    std::vector<uint8_t> b = ReadBytes(dir / "1.msg");
    EXPECT_EQ(Asciiz(b, 144, 20), "01 ??? 99  10:00:00");
}

TEST_F(FidoAreaTest, NamesInAnyCaseAreOneMessageAndOthersAreNone) {
    Touch(3, "3.MSG");
    Touch(0, "0.MSG");
    Touch(0, "ABC.MSG");
    Touch(0, "12.TXT");
    Touch(7, "7.Msg");
    ASSERT_OK(area.OpenArea());
    EXPECT_EQ(area.HighestNum(), 7u);
    EXPECT_EQ(Walk(), (std::vector<uint32_t>{3, 7}));
    EXPECT_EQ(area.CountMsgs(), 2u);
    area.SeekFirst(3);
    area.ReadHeader();
    EXPECT_EQ(area.GetFrom(), "Msg 3");
}

// A directory lists its names in an order of its own: in order, in reverse
// order, in any order, with the same number spelled in several letter cases
// or with leading zeros. The numbers are the same whatever the order.
TEST(MsgNumbersTest, AListingInAnyOrderGivesTheSameNumbers) {
    struct Listing {
        const char* what;
        std::vector<std::string> names;
    };
    const std::vector<std::string> ascending = {"1.msg", "2.msg", "3.msg", "10.msg", "11.msg"};
    std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
    const Listing listings[] = {
        {"ascending", ascending},
        {"descending", descending},
        {"mixed", {"10.msg", "2.msg", "11.msg", "1.msg", "3.msg"}},
        {"mostly ascending", {"1.msg", "2.msg", "3.msg", "11.msg", "10.msg"}},
        {"listed twice", {"3.msg", "2.msg", "1.msg", "11.msg", "10.msg", "3.msg"}},
        {"other letter cases", {"11.MSG", "1.msg", "2.Msg", "3.msg", "10.msg", "2.msg"}},
        {"leading zeros and strangers",
         {"3.msg", "011.msg", "11.msg", "x.msg", "2.msg", "1.msg", "10.msg", "lastread", "12.txt"}},
    };
    for (const Listing& l : listings) {
        MsgNumbers numbers;
        numbers.Reserve(l.names.size());
        for (const std::string& name : l.names) numbers.AddListed(name);
        numbers.Sorted();
        std::vector<int32_t> walk;
        for (int32_t n = numbers.After(0); n != 0; n = numbers.After(n)) walk.push_back(n);
        EXPECT_EQ(walk, (std::vector<int32_t>{1, 2, 3, 10, 11})) << l.what;
        EXPECT_EQ(numbers.Count(), 5u) << l.what;
        EXPECT_EQ(numbers.Highest(), 11) << l.what;
        EXPECT_EQ(numbers.Before(10), 3) << l.what;
        EXPECT_FALSE(numbers.Has(4)) << l.what;
    }
    // A number spelled only in another letter case keeps that spelling; one
    // with a name in the usual case too is that one.
    MsgNumbers numbers;
    for (const char* name : {"7.MSG", "5.msg", "5.MSG", "6.Msg"}) numbers.AddListed(name);
    numbers.Sorted();
    EXPECT_EQ(numbers.NameOf(5), "5.msg");
    EXPECT_EQ(numbers.NameOf(6), "6.Msg");
    EXPECT_EQ(numbers.NameOf(7), "7.MSG");
    EXPECT_EQ(numbers.After(5), 6);
    // Any other number has its usual name.
    const struct {
        int32_t num;
        const char* name;
    } usual[] = {{1, "1.msg"},
                 {9, "9.msg"},
                 {10, "10.msg"},
                 {4096, "4096.msg"},
                 {0, "0.msg"},
                 {-12, "-12.msg"},
                 {INT32_MAX, "2147483647.msg"},
                 {INT32_MIN, "-2147483648.msg"}};
    for (const auto& u : usual) EXPECT_EQ(numbers.NameOf(u.num), u.name) << u.num;
}

// Which names of a listing are messages' (or keep a number from being
// given), and which are some other file's.
TEST(MsgNumbersTest, NamesOfMessagesAndOfOtherFiles) {
    const struct {
        const char* name;
        bool taken;   // AddListed takes it
        int32_t num;  // the message it is (0 for none)
    } cases[] = {
        {"1.msg", true, 1},           {"2147483647.msg", true, 2147483647},
        {"2147483648.msg", false, 0}, {"12345678901.msg", false, 0},
        {"0000000001.msg", true, 0},  // leading zeros: the number is only kept from use
        {"5.MsG", true, 5},           {"0.msg", false, 0},
        {".msg", false, 0},           {"1..msg", false, 0},
        {"1.ms", false, 0},           {"1.msgx", false, 0},
        {"1.mag", false, 0},          {"a1.msg", false, 0},
        {"1 .msg", false, 0},         {"lastread", false, 0},
        {"0A1B2C3D", false, 0},       {"", false, 0},
    };
    for (const auto& c : cases) {
        MsgNumbers numbers;
        EXPECT_EQ(numbers.AddListed(c.name), c.taken) << c.name;
        numbers.Sorted();
        EXPECT_EQ(numbers.After(0), c.num) << c.name;
        EXPECT_EQ(numbers.Highest(), c.taken ? (c.num != 0 ? c.num : 1) : 0) << c.name;
    }
}

// A walk that removes what it passed and adds in between: each answer is
// the listing's as it stands, wherever the walk last looked.
TEST(MsgNumbersTest, AWalkThatChangesTheNumbersSeesThemAsTheyStand) {
    MsgNumbers numbers;
    for (const char* name : {"2.msg", "4.msg", "6.msg", "8.msg"}) numbers.AddListed(name);
    numbers.Sorted();
    EXPECT_EQ(numbers.After(2), 4);
    numbers.Remove(4);
    EXPECT_FALSE(numbers.Has(4));
    EXPECT_EQ(numbers.After(2), 6);
    numbers.Add(5);  // in front of where the walk stands
    EXPECT_EQ(numbers.After(5), 6);
    EXPECT_EQ(numbers.After(2), 5);
    EXPECT_TRUE(numbers.Has(6));
    numbers.Remove(6);
    EXPECT_EQ(numbers.After(5), 8);
    numbers.Add(4);  // taken again
    EXPECT_EQ(numbers.After(2), 4);
    EXPECT_EQ(numbers.Before(8), 5);
    EXPECT_EQ(numbers.Count(), 4u);
    EXPECT_EQ(numbers.NameOf(8), "8.msg");
    EXPECT_EQ(numbers.NameOf(12), "12.msg");
    EXPECT_EQ(numbers.NameOf(8), "8.msg");
    numbers.Clear();
    EXPECT_EQ(numbers.After(0), 0);
    EXPECT_FALSE(numbers.Has(8));
}

// What a move compares an original with before it deletes it: the fields as
// the getters answer them, however the format gathers them.
TEST_F(FidoAreaTest, HeaderMarkIsTheFieldsTheGettersGive) {
    const std::string full35(35, 'n');
    struct Header {
        const char* what;
        std::string from;
        std::string dateField;
    };
    const Header headers[] = {
        {"usual", "Sender", "22 Dec 26  12:00:00"},
        {"names that fill their fields", full35 + "x", "22 Dec 26  12:00:00"},
        {"a date in no known layout", "Sender", "sometime"},
        {"an empty header", "", ""},
    };
    int n = 0;
    for (const Header& h : headers) {
        std::vector<uint8_t> file =
            MessageFile(h.from, h.dateField, "\x01INTL 2:5/6 3:7/8\rtext\r");
        std::copy(file.begin(), file.begin() + 36, file.begin() + 36);  // to
        std::copy(file.begin(), file.begin() + 36, file.begin() + 72);  // subject
        WriteBytes(dir / (std::to_string(++n) + ".msg"), file);
        ASSERT_OK(area.OpenArea());
        area.SeekFirst(static_cast<uint32_t>(n));
        area.ReadHeader();
        std::string mark, byGetters;
        area.AppendHeaderMark(mark);
        area.MsgArea::AppendHeaderMark(byGetters);
        EXPECT_EQ(mark, byGetters) << h.what;
        EXPECT_EQ(mark.substr(0, mark.find('\0')), area.GetFrom()) << h.what;
    }
}

TEST_F(FidoAreaTest, SeekingVisitsExistingNumbersAndSeesNewOnes) {
    EXPECT_EQ(Walk(), std::vector<uint32_t>{});
    for (int n : {1, 2, 5}) Touch(n);
    ASSERT_OK(area.OpenArea());
    std::vector<uint32_t> seen;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        seen.push_back(area.GetMsgNum());
        if (area.GetMsgNum() == 5) Touch(6);  // another program adds one meanwhile
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 5, 6}));
    EXPECT_EQ(area.HighestNum(), 6u);
    area.SeekFirst(5);
    area.SeekPrior();
    EXPECT_EQ(area.GetMsgNum(), 2u);
    area.SeekFirst(1);
    area.SeekPrior();
    EXPECT_FALSE(area.SeekFound());
}

// Each lock sees what another program added or removed since the last one,
// however soon after it the change came.
TEST_F(FidoAreaTest, ALockSeesWhatOthersChangedSinceTheLastOne) {
    for (int n : {1, 2, 3}) Touch(n);
    ASSERT_OK(area.OpenArea());
    ASSERT_TRUE(area.LockArea());
    EXPECT_EQ(Walk(), (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_TRUE(area.UnlockArea());
    std::filesystem::remove(dir / "2.msg");
    Touch(4);
    ASSERT_TRUE(area.LockArea());
    EXPECT_EQ(Walk(), (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_EQ(area.HighestNum(), 4u);
    ASSERT_TRUE(area.UnlockArea());
    // Nothing changed, and long enough ago for the directory's time to tell:
    // the listing holds, and a change right after it is seen all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_TRUE(area.LockArea());
    ASSERT_TRUE(area.UnlockArea());
    ASSERT_TRUE(area.LockArea());
    EXPECT_EQ(Walk(), (std::vector<uint32_t>{1, 3, 4}));
    ASSERT_TRUE(area.UnlockArea());
    Touch(2);
    ASSERT_TRUE(area.LockArea());
    EXPECT_EQ(Walk(), (std::vector<uint32_t>{1, 2, 3, 4}));
    ASSERT_TRUE(area.UnlockArea());
}

// An area that only receives (the target of a move), small or large: its
// new messages are numbered above every number on disk whatever another
// process added or removed between two locks or right after one, however
// soon, and a name another process took is never written over.
class FidoAreaReceiving : public ::testing::TestWithParam<int> {};

TEST_P(FidoAreaReceiving, NumbersAboveWhatAnotherProcessAddedBetweenLocks) {
    TempDir dir;
    const int n = GetParam();
    for (int i = 1; i <= n; ++i)
        WriteBytes(dir / (std::to_string(i) + ".msg"), std::string(190, '\0') + "text\r");
    FidoArea area;
    area.SetAreaPath(dir.path());
    ASSERT_OK(area.OpenArea());
    auto store = [&area] {
        area.NewMsg();
        area.SetFrom("ours");
        EXPECT_EQ(area.WriteMsg(), 0);
        return static_cast<int>(area.GetMsgNum());
    };
    auto theirs = [&dir](const std::string& name) {
        ASSERT_EQ(testing::RunInChild([&] { WriteBytes(dir / name, std::string("theirs")); }), 0);
    };
    auto turn = [&](int expected) {
        SCOPED_TRACE(expected);
        ASSERT_TRUE(area.LockArea());
        EXPECT_EQ(store(), expected);
        EXPECT_EQ(store(), expected + 1);
        ASSERT_TRUE(area.UnlockArea());
    };
    turn(n + 1);
    // The very number the area would give next, and one far above in
    // another letter case.
    theirs(std::to_string(n + 3) + ".msg");
    theirs(std::to_string(n + 10) + ".MSG");
    turn(n + 11);
    // Removed: the numbers below the highest are not given again.
    ASSERT_EQ(testing::RunInChild(
                  [&] { std::filesystem::remove(dir / (std::to_string(n + 10) + ".MSG")); }),
              0);
    turn(n + 13);
    // Right after a lock, and while the area holds it: the next number taken
    // meanwhile is passed over.
    ASSERT_TRUE(area.LockArea());
    theirs(std::to_string(n + 15) + ".msg");
    EXPECT_EQ(store(), n + 16);
    ASSERT_TRUE(area.UnlockArea());
    theirs(std::to_string(n + 20) + ".msg");
    theirs("0" + std::to_string(n + 30) + ".msg");
    turn(n + 31);
    ASSERT_TRUE(area.LockArea());
    EXPECT_EQ(area.HighestNum(), static_cast<uint32_t>(n + 32));
    EXPECT_EQ(area.CountMsgs(), static_cast<uint32_t>(n + 12));
    ASSERT_TRUE(area.UnlockArea());
    for (const int taken : {n + 3, n + 15, n + 20})
        EXPECT_EQ(testing::ReadText(dir / (std::to_string(taken) + ".msg")), "theirs") << taken;
}

// Listed again at each lock, and large enough to be watched instead.
INSTANTIATE_TEST_SUITE_P(Sizes, FidoAreaReceiving, ::testing::Values(0, 8, 5000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Holding" + std::to_string(info.param);
                         });

// What another process does to the entries while a long move works on the
// area: the move's own deletions and new files before and after it, and the
// next lock sees exactly what is there, however soon the change came.
struct ChangeBetweenLocks {
    const char* what;
    std::function<void(const TempDir&)> change;  // made by another process
    std::vector<uint32_t> expected;              // after the move's own changes
};

void PrintTo(const ChangeBetweenLocks& c, std::ostream* os) {
    *os << c.what;
}

// The area is one a move deletes from because it deleted in a turn before,
// or because the move said so before its first lock (then the change comes
// in its very first turn).
class FidoAreaChangeBetweenLocks
    : public ::testing::TestWithParam<std::tuple<ChangeBetweenLocks, bool>> {};

TEST_P(FidoAreaChangeBetweenLocks, IsSeenAtTheNextLockAmongTheMovesOwnChanges) {
    const ChangeBetweenLocks& change = std::get<0>(GetParam());
    const bool markedSource = std::get<1>(GetParam());
    TempDir dir;
    for (int n = 1; n <= 8; ++n)
        WriteBytes(dir / (std::to_string(n) + ".msg"), std::string(190, '\0') + "text\r");
    FidoArea area;
    area.SetAreaPath(dir.path());
    ASSERT_OK(area.OpenArea());
    auto walk = [&area] {
        std::vector<uint32_t> seen;
        for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) seen.push_back(area.GetMsgNum());
        return seen;
    };
    auto erase = [&area](uint32_t n) {
        area.SeekFirst(n);
        ASSERT_EQ(area.GetMsgNum(), n);
        ASSERT_OK(area.DeleteMsg());
    };
    if (markedSource) {
        area.SetMoveSource(true);
    } else {
        // A turn before, whose deletion makes the area one a move works on.
        WriteBytes(dir / "100.msg", std::string(190, '\0') + "text\r");
        ASSERT_TRUE(area.LockArea());
        erase(100);
        ASSERT_TRUE(area.UnlockArea());
    }
    // One turn of a move: its deletions and a new message, and then more of
    // its own after the other process's change, in the same turn.
    ASSERT_TRUE(area.LockArea());
    ASSERT_EQ(walk(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    erase(1);
    area.NewMsg();
    ASSERT_EQ(area.WriteMsg(), 0);
    ASSERT_EQ(area.GetMsgNum(), 9u);
    ASSERT_EQ(testing::RunInChild([&] { change.change(dir); }), 0);
    erase(2);
    ASSERT_TRUE(area.UnlockArea());
    ASSERT_TRUE(area.LockArea());
    EXPECT_EQ(walk(), change.expected);
    const uint32_t highest = change.expected.back();
    EXPECT_EQ(area.HighestNum(), highest);
    ASSERT_TRUE(area.UnlockArea());
    // The next turns: the listing stays current with the move's own changes
    // and with another change right after a lock.
    ASSERT_TRUE(area.LockArea());
    erase(3);
    ASSERT_TRUE(area.UnlockArea());
    ASSERT_TRUE(area.LockArea());
    std::vector<uint32_t> rest = change.expected;
    rest.erase(std::find(rest.begin(), rest.end(), 3u));
    EXPECT_EQ(walk(), rest);
    ASSERT_TRUE(area.UnlockArea());
    ASSERT_EQ(testing::RunInChild([&] { WriteBytes(dir / "50.msg", std::string(200, 'x')); }), 0);
    ASSERT_TRUE(area.LockArea());
    rest.push_back(50);
    EXPECT_EQ(walk(), rest);
    ASSERT_TRUE(area.UnlockArea());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FidoAreaChangeBetweenLocks,
    ::testing::Combine(
        ::testing::Values(
            ChangeBetweenLocks{"Nothing", [](const TempDir&) {}, {3, 4, 5, 6, 7, 8, 9}},
            ChangeBetweenLocks{
                "Added",
                [](const TempDir& d) { WriteBytes(d / "20.msg", std::string(200, 'x')); },
                {3, 4, 5, 6, 7, 8, 9, 20}},
            ChangeBetweenLocks{
                "AddedInOtherCase",
                [](const TempDir& d) { WriteBytes(d / "12.MSG", std::string(200, 'x')); },
                {3, 4, 5, 6, 7, 8, 9, 12}},
            ChangeBetweenLocks{"Removed",
                               [](const TempDir& d) { std::filesystem::remove(d / "5.msg"); },
                               {3, 4, 6, 7, 8, 9}},
            ChangeBetweenLocks{
                "Renamed",
                [](const TempDir& d) { std::filesystem::rename(d / "6.msg", d / "15.msg"); },
                {3, 4, 5, 7, 8, 9, 15}},
            // Into the number the move freed just before.
            ChangeBetweenLocks{
                "RenamedIntoAFreedNumber",
                [](const TempDir& d) { std::filesystem::rename(d / "8.msg", d / "1.msg"); },
                {1, 3, 4, 5, 6, 7, 9}},
            // Under the name of the message the move wrote.
            ChangeBetweenLocks{
                "ReplacedTheNewMessage",
                [](const TempDir& d) { std::filesystem::rename(d / "7.msg", d / "9.msg"); },
                {3, 4, 5, 6, 8, 9}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ChangeBetweenLocks, bool>>& info) {
        return std::string(std::get<0>(info.param).what) +
               (std::get<1>(info.param) ? "ToAMarkedSource" : "");
    });

TEST_F(FidoAreaTest, DeletingTheHighestLowersIt) {
    for (int n : {1, 2, 5}) Touch(n);
    ASSERT_OK(area.OpenArea());
    area.SeekFirst(2);
    ASSERT_OK(area.DeleteMsg());
    EXPECT_EQ(area.HighestNum(), 5u);
    area.SeekNext();
    EXPECT_EQ(area.GetMsgNum(), 5u);  // the message after the deleted one
    ASSERT_OK(area.DeleteMsg());
    EXPECT_EQ(area.HighestNum(), 1u);
    EXPECT_EQ(Walk(), std::vector<uint32_t>{1});
}

TEST_F(FidoAreaTest, WriteSkipsNumbersOthersClaimedMeanwhile) {
    for (int n = 1; n <= 5; ++n) Touch(n);
    ASSERT_OK(area.OpenArea());
    Touch(6);
    Touch(7);
    area.NewMsg();
    ASSERT_EQ(area.WriteMsg(), 0);
    EXPECT_EQ(area.GetMsgNum(), 8u);

    // Far more numbers than the attempts were taken by another writer.
    for (int n = 9; n <= 60; ++n) Touch(n);
    area.NewMsg();
    area.PutLine("mine");
    ASSERT_EQ(area.WriteMsg(), 0);
    EXPECT_EQ(area.GetMsgNum(), 61u);
    // No stray temporary file was left behind.
    std::vector<DirEntry> entries;
    ASSERT_TRUE(ListDirectory(dir.path(), entries));
    for (const DirEntry& e : entries) EXPECT_NE(e.name.find(".msg"), std::string::npos) << e.name;
}

TEST_F(FidoAreaTest, ShortMessageAfterLongOneCarriesNothingOfIt) {
    area.NewMsg();
    area.PutLine(std::string(500, 'L'));
    ASSERT_EQ(area.WriteMsg(), 0);
    area.NewMsg();
    area.PutLine("short");
    ASSERT_EQ(area.WriteMsg(), 0);
    EXPECT_EQ(testing::ReadText(dir / "2.msg").substr(190), std::string("short\r\0", 7));
}

TEST_F(FidoAreaTest, LongTextIsStoredWholeWithItsNul) {
    std::string text;
    for (int i = 0; text.size() < 40000; ++i) text += "line " + std::to_string(i) + "\r";
    area.NewMsg();
    area.PutString(text);
    ASSERT_EQ(area.WriteMsg(), 0);
    std::vector<uint8_t> b = ReadBytes(dir / "1.msg");
    ASSERT_EQ(b.size(), 190 + text.size() + 1);
    EXPECT_EQ(b.back(), 0);
    area.SeekFirst(1);
    area.ReadHeader();
    EXPECT_EQ(ReadAllText(), text);
}

TEST_F(FidoAreaTest, UnreadableMessageShowsNothingOfThePreviousOne) {
    WriteBytes(dir / "1.msg", MessageFile("First", "06 Sep 89  19:16:00", "first text\r"));
    WriteBytes(dir / "2.msg", MessageFile("Second", "06 Sep 89  19:16:00", "second\r"));
    ASSERT_OK(area.OpenArea());
    area.SeekFirst(1);
    area.ReadHeader();
    ASSERT_TRUE(area.IsReadComplete());

    // Another instance holds message 2 exclusively for longer than we wait.
    testing::LockHolder holder([&] {
        static File held;  // stays open until the child exits
        return OpenExisting(held, dir / "2.msg", OpenOptions{}).ok();
    });
    ASSERT_TRUE(holder.Locked());
    area.SetRetries(2);
    area.SeekNext();
    area.ReadHeader();
    area.SetRetries(kDefaultRetryCount);
    holder.Release();

    EXPECT_FALSE(area.IsReadComplete());
    EXPECT_EQ(area.GetFrom(), "");
    EXPECT_EQ(area.GetDate(), "");
    EXPECT_EQ(ReadAllText(), "");

    area.RestorePosition(9);  // no such file
    area.ReadHeader();
    EXPECT_TRUE(area.SeekFound());
    EXPECT_TRUE(area.IsDeleted());
    EXPECT_FALSE(area.IsReadComplete());
}

TEST_F(FidoAreaTest, LastReadEntriesExtendTheFile) {
    WriteBytes(dir / "lastread", std::string("\x05\x00\x06\x00", 4));
    EXPECT_EQ(area.GetLastRead(0), 5u);
    EXPECT_EQ(area.GetLastRead(1), 6u);
    EXPECT_EQ(area.GetLastRead(3), 0u);
    area.SetLastRead(3, 100);
    EXPECT_EQ(ReadBytes(dir / "lastread"), (std::vector<uint8_t>{5, 0, 6, 0, 0, 0, 100, 0}));
    EXPECT_EQ(area.GetLastRead(3), 100u);
}

TEST_F(FidoAreaTest, SearchByRecipientSkipsReceivedMessages) {
    for (auto [n, to, received] : {std::tuple{1, "Sysop", true},
                                   {2, "someone", false},
                                   {3, "SYSOP", false},
                                   {4, "John", false}}) {
        area.NewMsg();
        area.SetTo(to);
        area.SetReceived(received);
        ASSERT_EQ(area.WriteMsg(), 0);
        (void)n;
    }
    area.SeekFirstFor("sysop", "john");
    ASSERT_TRUE(area.FoundFor());
    EXPECT_EQ(area.GetMsgNum(), 3u);
    area.SeekNextFor();
    EXPECT_EQ(area.GetMsgNum(), 4u);
    area.SeekNextFor();
    EXPECT_FALSE(area.FoundFor());
}

TEST(FidoAreaConcurrency, TwoWritersNeverShareANumber) {
    TempDir dir;
    const int kEach = 200;
    auto writer = [&dir](char tag) {
        FidoArea area;
        area.SetAreaPath(dir.path());
        if (!area.OpenArea().ok()) return 1;
        for (int i = 0; i < kEach; ++i) {
            area.NewMsg();
            area.SetFrom(std::string(1, tag) + std::to_string(i));
            area.PutLine(std::string(300 + i, tag));
            if (area.WriteMsg() != 0) return 2;
        }
        return 0;
    };
    testing::Child a([&] { return writer('a'); });
    testing::Child b([&] { return writer('b'); });
    ASSERT_EQ(a.Wait(), 0);
    ASSERT_EQ(b.Wait(), 0);

    FidoArea area;
    area.SetAreaPath(dir.path());
    ASSERT_OK(area.OpenArea());
    std::set<std::string> senders;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        area.ReadHeader();
        ASSERT_TRUE(area.IsReadComplete());
        std::string from = area.GetFrom();
        int i = std::stoi(from.substr(1));
        std::vector<uint8_t> b = ReadBytes(dir / (std::to_string(area.GetMsgNum()) + ".msg"));
        // Complete: the writer's whole text and its closing NUL.
        EXPECT_EQ(b.size(), 190u + 300 + i + 1 + 1) << from;
        senders.insert(from);
    }
    EXPECT_EQ(senders.size(), 2u * kEach);
    EXPECT_EQ(area.CountMsgs(), 2u * kEach);
}

// The stamps of the messages read: a move reads a batch, then deletes it,
// batch after batch; each batch's reads are all there for its deletions, and
// what is held stays bounded however long the move.
TEST(ReadStampsTest, EachBatchOfAMoveFindsItsReadsAndTheMemoryStaysBounded) {
    constexpr int kBatch = 4096;
    ReadStamps stamps;
    int32_t n = 1;
    for (int batch = 0; batch < 6; ++batch) {
        const int32_t first = n;
        for (int i = 0; i < kBatch; ++i, ++n) {
            stamps.Remember(n, FileStamp{static_cast<uint64_t>(n), 100 + n, n, n, true});
            EXPECT_LE(stamps.Held(), ReadStamps::kKept);
        }
        for (int32_t m = first; m < n; ++m) {
            const std::optional<FileStamp> s = stamps.Find(m);
            ASSERT_TRUE(s.has_value()) << m;
            EXPECT_EQ(s->inode, static_cast<uint64_t>(m));
            EXPECT_EQ(s->size, 100 + m);
            stamps.Forget(m);
            EXPECT_FALSE(stamps.Find(m).has_value());
        }
    }
    // A stamp taken too soon after a change is never one to go by.
    stamps.Remember(n, FileStamp{1, 1, 1, 1, true});
    stamps.Remember(n, FileStamp{1, 1, 1, 1, false});
    EXPECT_FALSE(stamps.Find(n).has_value());
}

// Reads out of a walk's order (a walk begun again lower down, a message read
// twice): each number keeps the stamp of its last read.
TEST(ReadStampsTest, ReadsInAnyOrderKeepTheLastStampOfEach) {
    ReadStamps stamps;
    auto stamp = [](int32_t n, int64_t size) {
        return FileStamp{static_cast<uint64_t>(n), size, n, n, true};
    };
    for (int32_t n : {10, 20, 30, 5, 25, 20, 40, 1}) stamps.Remember(n, stamp(n, n * 10));
    stamps.Remember(20, stamp(20, 7));
    stamps.Forget(30);
    stamps.Remember(30, stamp(30, 8));
    for (int32_t n : {1, 5, 10, 25, 40}) {
        const std::optional<FileStamp> s = stamps.Find(n);
        ASSERT_TRUE(s.has_value()) << n;
        EXPECT_EQ(s->size, n * 10) << n;
    }
    EXPECT_EQ(stamps.Find(20)->size, 7);
    EXPECT_EQ(stamps.Find(30)->size, 8);
    EXPECT_FALSE(stamps.Find(15).has_value());
    EXPECT_EQ(stamps.Held(), 7u);
}

}  // namespace
}  // namespace kestrel
