// JamArea against the bytes of its four files: what it writes, checked byte
// for byte, and bases laid out by hand as other programs write them, read
// back field by field, damaged ones included.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/DateTime.h"
#include "common/FileShare.h"
#include "formats/jam/JamArea.h"
#include "support/Addresses.h"
#include "support/StatusAssert.h"
#include "tests/formats/jam/JamFixture.h"

namespace kestrel {
namespace {

using testing::Bytes;
using testing::HandBase;
using testing::HandMessage;
using testing::Long;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// Independently computed checksums (CRC-32 register, not inverted).
constexpr uint32_t kCrcJohnDoe = 0x54FCCA8F;     // "john doe"
// Both checksums are of the id in lower case, although the tests below write 5FE1A2B3 and ABCDEF01
// in capitals, so the program must lower the text before it sums it.
constexpr uint32_t kCrcMsgIdLower = 0x5538EE5E;  // "2:201/329 5fe1a2b3"
constexpr uint32_t kCrcReplyLower = 0x9CA7D782;  // "2:201/100 abcdef01"
// The wall clock counted as if it were UTC: 8829 days to 1994-03-05 make 762825600 seconds, and
// 09:07 adds 32820. No time zone enters into it.
constexpr uint32_t k19940305_0907 = 762858420;   // 1994-03-05 09:07:00

// Nothing is checked here: the caller has to know that at + n lies within b, as the tests do by
// comparing sizes first or by taking n from the size itself.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, std::size_t at, std::size_t n) {
    return std::vector<uint8_t>(b.begin() + at, b.begin() + at + n);
}

// Gives a test its own directory and a base path without extension in it. The usual pattern is
// that one JamArea writes, and the result is then judged twice: by the raw bytes of the files and
// by a second JamArea that opens them and shares no memory with the writer.
class JamAreaTest : public ::testing::Test {
  protected:
    void SetUp() override { base = dir / "echo"; }

    void Create(JamArea& a) {
        a.SetAreaPath(base);
        ASSERT_OK(a.CreateArea(0, 0));
        ASSERT_OK(a.OpenArea());
    }
    void Open(JamArea& a) {
        a.SetAreaPath(base);
        ASSERT_OK(a.OpenArea());
    }

    // A plain message with the fields every test needs.
    void Compose(JamArea& a, const std::string& to, const std::string& text) {
        // NewMsg has to come first, since it starts the message the setters then fill. The time
        // has no seconds, so the date stored is 09:07:00 exactly. Kludges may still be put after
        // the text: they are kept apart from it and read back ahead of it.
        a.NewMsg();
        a.SetFrom("Jane Roe");
        a.SetTo(to);
        a.SetSubject("Subject");
        a.SetDate("03-05-94");
        a.SetTime("09:07");
        a.PutString(text);
    }

    // GetChar answers 0 at the end of the message, so the loop would also stop at a zero byte
    // inside a text. The texts used here hold none. RewindText lets the same message be streamed
    // more than once.
    static std::string Stream(JamArea& a) {
        a.RewindText();
        std::string s;
        for (uint8_t c = a.GetChar(); c != 0; c = a.GetChar()) s.push_back(char(c));
        return s;
    }

    static std::vector<std::string> Lines(JamArea& a) {
        a.RewindText();
        std::vector<std::string> lines;
        std::string line;
        while (!a.AtEnd) {
            a.GetLine(line, 255);
            // The last GetLine can reach the end without finding a line, and that empty result is
            // dropped. An empty line met before the end is a real one and is kept, and so is a
            // last line that has text but no line end.
            if (!a.AtEnd || !line.empty()) lines.push_back(line);
        }
        return lines;
    }

    // Starting from 0 means starting at the lowest message, whatever number the base begins with.
    // After the walk the position is past the end, but the last header read is still loaded, so a
    // test may stream that message without seeking again.
    static std::vector<uint32_t> Walk(JamArea& a) {
        std::vector<uint32_t> nums;
        for (a.SeekFirst(0); a.SeekFound(); a.SeekNext()) {
            a.ReadHeader();
            nums.push_back(a.GetMsgNum());
        }
        return nums;
    }

    // These four read the files from disk at every call, so a test can hold one result as the
    // state before and compare it with a later one. What a writer still keeps in memory under its
    // lock does not show in them.
    std::vector<uint8_t> Jhr() { return ReadBytes(base + ".jhr"); }
    std::vector<uint8_t> Jdx() { return ReadBytes(base + ".jdx"); }
    std::vector<uint8_t> Jdt() { return ReadBytes(base + ".jdt"); }
    std::vector<uint8_t> Jlr() { return ReadBytes(base + ".jlr"); }

    TempDir dir;
    std::string base;
};

// --- Creating ------------------------------------------------------------------

TEST_F(JamAreaTest, FreshBaseIsTheFixedHeaderAndThreeEmptyFiles) {
    JamArea a;
    // The clock is read before and after the base is made, so that the creation time can be
    // checked against a range instead of one value.
    const int32_t before = PackedToUnix(NowPacked());
    Create(a);
    const int32_t after = PackedToUnix(NowPacked());

    std::vector<uint8_t> jhr = Jhr();
    ASSERT_EQ(jhr.size(), 1024u);
    // The creation time is copied from the file into the expected bytes, so this comparison covers
    // the rest of the 1024 bytes. The time itself is checked on its own just below.
    std::vector<uint8_t> want = testing::FixedHeaderBytes(Long(jhr, 4), 0, 0, 1);
    EXPECT_EQ(jhr, want);
    EXPECT_GE(int32_t(Long(jhr, 4)), before - 2);
    EXPECT_LE(int32_t(Long(jhr, 4)), after + 2);
    // Lower-case names, as the node's other Linux programs spell them.
    for (const char* ext : {".jdt", ".jdx", ".jlr"}) {
        ASSERT_TRUE(std::filesystem::exists(base + ext)) << ext;
        EXPECT_EQ(std::filesystem::file_size(base + ext), 0u) << ext;
    }
    EXPECT_EQ(a.HighestNum(), 0u);
    EXPECT_EQ(a.CountMsgs(), 0u);
    a.SeekFirst(1);
    EXPECT_FALSE(a.SeekFound());
    EXPECT_TRUE(a.AreaExists());
}

TEST_F(JamAreaTest, CreateLeavesAnExistingBaseAndItsLetterCaseAlone) {
    // The base on disk is ECHO.jhr and so on, while the area is given the path echo. The area has
    // to find the files by comparing names without regard to case. If it did not, CreateArea would
    // put a second, empty base beside the first, which the last check would notice.
    HandBase hb;
    HandMessage m;
    m.text = "kept\r";
    hb.Add(m);
    hb.SetActive(1);
    hb.Write(dir / "ECHO");  // written by a program that spells names in capitals
    const std::vector<uint8_t> jhr = ReadBytes(dir / "ECHO.jhr");

    JamArea a;
    a.SetAreaPath(base);
    EXPECT_TRUE(a.AreaExists());
    ASSERT_OK(a.CreateArea(0, 0));
    ASSERT_OK(a.OpenArea());
    EXPECT_EQ(a.CountMsgs(), 1u);
    EXPECT_EQ(ReadBytes(dir / "ECHO.jhr"), jhr);
    EXPECT_FALSE(std::filesystem::exists(base + ".jhr"));
}

TEST_F(JamAreaTest, CreateMakesMissingDirectories) {
    // Deep enough that a cut path would name another base.
    base = dir / ("msg/" + std::string(120, 'd') + "/jam/echo");
    JamArea a;
    Create(a);
    EXPECT_TRUE(std::filesystem::exists(base + ".jhr"));
    Compose(a, "All", "deep\r");
    EXPECT_EQ(a.WriteMsg(), 0);
    // The text is looked up under the full long path, so a base made under a shortened name would
    // fail here even if writing had succeeded.
    EXPECT_EQ(Jdt(), (Bytes().str("deep\r").b));
}

TEST_F(JamAreaTest, IdentityNamesTheBaseWhateverThePathLooksLike) {
    JamArea a, same, other;
    Create(a);
    // This area is neither created nor opened: its identity has to follow from the path alone,
    // with the detour through sub and the capitals both levelled out.
    same.SetAreaPath(dir / "sub/../ECHO");
    // The detour sub/.. leads somewhere for the system only while sub is a real directory, so it
    // is made before an identity is asked for.
    std::filesystem::create_directory(dir / "sub");
    other.SetAreaPath(dir / "other");
    ASSERT_OK(other.CreateArea(0, 0));
    EXPECT_FALSE(a.GetIdentity().empty());
    EXPECT_EQ(a.GetIdentity(), same.GetIdentity());
    EXPECT_NE(a.GetIdentity(), other.GetIdentity());
}

// --- Writing -------------------------------------------------------------------

TEST_F(JamAreaTest, FirstMessageByteForByte) {
    JamArea a;
    Create(a);
    // The area kind supplies the echomail bit 0x01000000 of the attribute, which no setter below
    // turns on.
    a.SetAreaKind(kEchomailArea);
    a.NewMsg();
    a.SetFrom("Jane Roe");
    a.SetTo("John Doe");
    a.SetSubject("Hello");
    a.SetDate("03-05-94");
    a.SetTime("09:07");
    a.SetOrig(FidoAddress{2, 201, 329, 0});
    a.SetDest(FidoAddress{2, 201, 100, 7});
    a.SetCost(0x1234);
    // The two links land in neighbouring header fields: 11 in the reply-to field and 12 in the
    // first-reply field after it. The third link is not set and is expected as 0.
    a.SetReplyTo(11);
    a.SetNextReply(12);
    a.SetLocal(true);
    a.SetPrivate(true);
    a.PutKludge("\x01MSGID: 2:201/329 5FE1A2B3");
    a.PutKludge("\x01PID: Kestrel 1");
    a.PutKludge("\x01TZUTC: 0100");
    a.PutString("Hello\rWorld");  // the last line is left open
    const int32_t before = PackedToUnix(NowPacked());
    ASSERT_EQ(a.WriteMsg(), 0);
    ASSERT_TRUE(a.UnlockArea() == false);  // nothing left locked
    EXPECT_EQ(a.GetMsgNum(), 1u);

    EXPECT_EQ(Jdt(), (Bytes().str("Hello\rWorld\r\n").b));
    // An index record is the checksum of the recipient's name in lower case and the offset of the
    // header. The first header follows the fixed one directly, hence 1024.
    EXPECT_EQ(Jdx(), (Bytes().u32(kCrcJohnDoe).u32(1024).b));

    // Kludges come first in the order they were put, then recipient, sender, subject, destination
    // and origin. MSGID and PID have ids of their own and lose their tag, while TZUTC has none and
    // goes whole under 2000. Point 0 is left out of an address and point 7 is written.
    const std::vector<uint8_t> sub = testing::SubfieldBytes({
        {4, "2:201/329 5FE1A2B3"},
        {7, "Kestrel 1"},
        {2000, "TZUTC: 0100"},
        {3, "John Doe"},
        {2, "Jane Roe"},
        {6, "Hello"},
        {1, "2:201/100.7"},
        {0, "2:201/329"},
    });
    std::vector<uint8_t> jhr = Jhr();
    // The fixed part of a message header is 76 bytes, and its subfields follow without a gap.
    ASSERT_EQ(jhr.size(), 1024 + 76 + sub.size());
    Bytes want;
    want.str(std::string("JAM\0", 4)).u16(1).u16(0).u32(uint32_t(sub.size())).u32(0);
    want.u32(kCrcMsgIdLower).u32(0xFFFFFFFF).u32(11).u32(12).u32(0);
    // The third time field, at offset 44 of the header, is the moment of writing. It is taken from
    // the file here and compared with the clock further down, with three seconds of room.
    want.u32(k19940305_0907).u32(0).u32(Long(jhr, 1024 + 44)).u32(1);
    // The attribute is the sum of echomail 0x01000000, private 4 and local 1. The text starts at
    // offset 0 of .jdt and is 13 bytes long: the 11 given and the two that close its last line.
    want.u32(0x01000005).u32(0).u32(0).u32(13).u32(0xFFFFFFFF).u32(0x1234);
    want.add(sub);
    EXPECT_EQ(Slice(jhr, 1024, jhr.size() - 1024), want.b);
    EXPECT_NEAR(double(int32_t(Long(jhr, 1024 + 44))), double(before), 3.0);
    // Fixed header: one active message, one modification.
    EXPECT_EQ(Long(jhr, 8), 1u);
    EXPECT_EQ(Long(jhr, 12), 1u);
    // Offset 20 holds the number of the first message, which a new base sets to 1 and which
    // writing a message leaves alone.
    EXPECT_EQ(Long(jhr, 20), 1u);
}

TEST_F(JamAreaTest, AttributeBitsByAreaKindAndSetter) {
    struct Case {
        uint8_t kind;
        void (JamArea::*set)(bool);
        uint32_t bits;
    } cases[] = {
        {kLocalArea, nullptr, 0x00800000},        {kEchomailArea, nullptr, 0x01000000},
        {kNetmailArea, nullptr, 0x02000000},      {7, nullptr, 0},
        {7, &JamArea::SetLocal, 0x00000001},      {7, &JamArea::SetPrivate, 0x00000004},
        {7, &JamArea::SetReceived, 0x00000008},   {7, &JamArea::SetKillSent, 0x00000020},
        {7, &JamArea::SetCrash, 0x00000100},      {7, &JamArea::SetFileReq, 0x00001000},
        {7, &JamArea::SetFileAttach, 0x00002000}, {7, &JamArea::SetReceiptReq, 0x00010000},
        {7, &JamArea::SetAuditReq, 0x00020000},   {7, &JamArea::SetHold, 0x00000080},
    };
    JamArea a;
    Create(a);
    // The first three rows test what the area kind adds by itself. Kind 7 is none of the three
    // kinds and adds no bit, as its own row shows, so in the later rows the whole attribute must
    // equal the single bit of the setter.
    for (const Case& c : cases) {
        a.SetAreaKind(c.kind);
        Compose(a, "All", "x\r");
        a.SetUnsent(false);  // the sent bit, cleared again below
        a.SetUnsent(true);
        // A row without a setter has a null member pointer, which must not be called.
        if (c.set) (a.*c.set)(true);
        ASSERT_EQ(a.WriteMsg(), 0);
        // Numbers start at 1 and an index record is 8 bytes with the header offset in its second
        // half. For message 5 that is byte 4 * 8 + 4 = 36. The attribute then lies 52 bytes into
        // the header.
        const uint32_t offset = Long(Jdx(), (a.GetMsgNum() - 1) * 8 + 4);
        EXPECT_EQ(Long(Jhr(), offset + 52), c.bits) << "case " << (&c - cases);
    }
    // Sent: set by SetUnsent(false) only, and read back through IsUnsent.
    Compose(a, "All", "x\r");
    a.SetAreaKind(7);
    a.SetUnsent(false);
    ASSERT_EQ(a.WriteMsg(), 0);
    const uint32_t num = a.GetMsgNum();
    // The area kind adds nothing here, so the sent bit 0x10 has to stand alone. The same bit must
    // then answer both questions below, one being the reverse of the other.
    EXPECT_EQ(Long(Jhr(), Long(Jdx(), (num - 1) * 8 + 4) + 52), 0x10u);
    a.SeekFirst(num);
    a.ReadHeader();
    EXPECT_FALSE(a.IsUnsent());
    EXPECT_TRUE(a.IsSent());
}

TEST_F(JamAreaTest, SubjectOfAFileRequestAndEmptyFieldsHaveNoSubfields) {
    JamArea a;
    Create(a);
    a.NewMsg();
    a.SetTo("Sysop");
    a.SetSubject("FILES.ZIP");
    a.SetFileReq(true);
    ASSERT_EQ(a.WriteMsg(), 0);
    a.NewMsg();  // no names, no subject, both addresses zero
    ASSERT_EQ(a.WriteMsg(), 0);

    std::vector<uint8_t> jhr = Jhr();
    // With a file request the subject is stored under id 11 instead of 6. No sender and no
    // addresses were set, and none of them may leave an empty subfield behind.
    const std::vector<uint8_t> first = testing::SubfieldBytes({{3, "Sysop"}, {11, "FILES.ZIP"}});
    EXPECT_EQ(Long(jhr, 1024 + 8), first.size());
    EXPECT_EQ(Slice(jhr, 1024 + 76, first.size()), first);
    // The second header starts right after the first one's subfields: 13 bytes for the name and 17
    // for the file make 30, so it lies at 1024 + 76 + 30 = 1130. Its own subfield length, 8 bytes
    // in, must be 0.
    const std::size_t second = 1024 + 76 + first.size();
    EXPECT_EQ(Long(jhr, second + 8), 0u);
    EXPECT_EQ(jhr.size(), second + 76);
    // The empty text stays empty.
    EXPECT_EQ(Long(jhr, second + 64), 0u);

    a.SeekFirst(1);
    a.ReadHeader();
    // The subject is found again under id 11, so a reader need not know that it was stored as a
    // file name.
    EXPECT_EQ(a.GetSubject(), "FILES.ZIP");
    EXPECT_TRUE(a.IsFileReq());
}

TEST_F(JamAreaTest, KludgeSubfieldsKeepTheirOrderAndSeenByPathComeAfterTheText) {
    JamArea a;
    Create(a);
    a.NewMsg();
    a.SetTo("All");
    // This kludge comes without the leading \x01. It is stored as it stands under 2000, and
    // reading puts the \x01 in front, as the expected lines show.
    a.PutKludge("AREA:KESTREL.TEST");
    a.PutKludge("\x01MSGID: 2:201/329 1");
    a.PutKludge("SEEN-BY: 201/100 329");
    a.PutKludge("\x01REPLYADDR sysop@example.org");
    a.PutKludge("SEEN-BY: 202/1");
    a.PutKludge("\x01PATH: 201/329");
    a.PutKludge(
        "\x01"
        "FLAGS DIR");
    a.PutKludge("\x01REPLY: 2:201/100 ABCDEF01");
    a.PutKludge("\x01INTL 2:201/100 2:201/329");
    a.PutKludge("\x01PATH: 201/100");
    a.PutLine("Body");
    a.PutLine(" * Origin: Somewhere (2:201/329)");
    ASSERT_EQ(a.WriteMsg(), 0);

    std::vector<uint8_t> jhr = Jhr();
    // On disk the order of the PutKludge calls is kept exactly, with SEEN-BY and PATH lines
    // standing between the others. The recipient follows after them.
    const std::vector<uint8_t> sub = testing::SubfieldBytes({
        {2000, "AREA:KESTREL.TEST"},
        {4, "2:201/329 1"},
        {2001, "201/100 329"},
        {2000, "REPLYADDR sysop@example.org"},
        {2001, "202/1"},
        {2002, "201/329"},
        {2003, "DIR"},
        {5, "2:201/100 ABCDEF01"},
        {2002, "201/100"},
        {3, "All"},
    });
    EXPECT_EQ(Slice(jhr, 1024 + 76, jhr.size() - 1024 - 76), sub);
    // Offset 20 of the header holds the checksum of the REPLY id, next to the one of the MSGID at
    // offset 16.
    EXPECT_EQ(Long(jhr, 1024 + 20), kCrcReplyLower);

    a.SeekFirst(1);
    a.ReadHeader();
    ASSERT_TRUE(a.IsReadComplete());
    // Reading sorts the same subfields into a new order: the other kludges, the text, the SEEN-BY
    // lines and last the PATH lines. Within a group the stored order stays.
    EXPECT_EQ(Lines(a), (std::vector<std::string>{
                            "\x01"
                            "AREA:KESTREL.TEST",
                            "\x01MSGID: 2:201/329 1",
                            "\x01REPLYADDR sysop@example.org",
                            "\x01"
                            "FLAGS DIR",
                            "\x01REPLY: 2:201/100 ABCDEF01",
                            "Body",
                            " * Origin: Somewhere (2:201/329)",
                            "SEEN-BY: 201/100 329",
                            "SEEN-BY: 202/1",
                            "\x01PATH: 201/329",
                            "\x01PATH: 201/100",
                        }));
}

TEST_F(JamAreaTest, LongKludgeBlocksSurviveWhole) {
    // A real echomail SEEN-BY block, far beyond any fixed buffer.
    std::vector<std::string> seenBy;
    // A line comes to 82 characters: 8 for the tag, ten entries of 6 and two of 7. Eighty of them
    // make 6560 bytes of SEEN-BY data in one header.
    for (int line = 0; line < 80; ++line) {
        std::string s = "SEEN-BY:";
        for (int n = 0; n < 12; ++n)
            s += " " + std::to_string(100 + line) + "/" + std::to_string(n);
        seenBy.push_back(s);
    }
    const std::string longKludge = "\x01X-LONG: " + std::string(700, 'k');
    JamArea a;
    Create(a);
    a.NewMsg();
    a.SetTo("All");
    a.PutKludge(longKludge);
    for (const auto& s : seenBy) a.PutKludge(s);
    a.PutKludge("\x01PATH: " + std::string(300, '9'));
    a.PutLine("text");
    ASSERT_EQ(a.WriteMsg(), 0);

    // A second area reads the message, so what it answers has come from the files and not from the
    // writer's memory.
    JamArea r;
    Open(r);
    r.SeekFirst(1);
    r.ReadHeader();
    ASSERT_TRUE(r.IsReadComplete());
    std::string want = longKludge + "\rtext\r";
    // The first 9 characters are the tag and its blank, which the subfield does not hold. They are
    // cut off and put back the way the reader does it, so a blank lost or doubled there would
    // show.
    for (const auto& s : seenBy) want += "SEEN-BY: " + s.substr(9) + "\r";
    want += "\x01PATH: " + std::string(300, '9') + "\r";
    EXPECT_EQ(Stream(r), want);
}

// A text whose last line is open gets \r\n. One that ends in \r or in \r\n is left as it is, and
// an empty one gains nothing, because it has no line to close.
TEST_F(JamAreaTest, StoredTextEndings) {
    struct Case {
        std::string given, stored;
    } cases[] = {
        {"abc", "abc\r\n"},
        {"abc\r", "abc\r"},
        {"", ""},
        {"abc\r\n", "abc\r\n"},
    };
    JamArea a;
    Create(a);
    std::string all;
    for (const Case& c : cases) {
        Compose(a, "All", c.given);
        ASSERT_EQ(a.WriteMsg(), 0);
        // The texts lie in .jdt one after another, so the whole file is compared after each
        // message: 5, 9, 9 and finally 14 bytes. This also shows that a later message leaves the
        // earlier ones untouched.
        all += c.stored;
        EXPECT_EQ(Jdt(), (Bytes().str(all).b)) << c.given;
    }
}

// Files below dir that this process holds open (named or already erased).
int OpenFilesBelow(const std::string& dir) {
    int n = 0;
    // On Linux this directory has a link for each open descriptor. The link of an erased file
    // still begins with its old path, so such a file is counted too. The descriptor the iteration
    // itself uses points into /proc and does not match.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // Asking for a match at position 0 tests how the path begins. The slash keeps a directory
        // whose name merely starts the same, such as /tmp/ab for /tmp/a, from being counted.
        if (!ec && target.rfind(dir + "/", 0) == 0) ++n;
    }
    return n;
}

TEST_F(JamAreaTest, LongTextsSpillToAPrivateTemporaryFileThatIsRemoved) {
    // One directory serves as TMPDIR and the other as the working directory. Both must be empty at
    // the end, so a stray temporary file is noticed in either place.
    TempDir tmp, cwd;
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    {
        JamArea a;
        Create(a);

        // With its \r this text is exactly 4000 bytes, the most that stays in memory. The next
        // message starts with 4001 bytes, and that one byte more opens the spill file.
        std::string exact(3999, 'a');
        exact += '\r';
        Compose(a, "All", exact);
        EXPECT_FALSE(a.IsSpilling());
        ASSERT_EQ(a.WriteMsg(), 0);
        EXPECT_EQ(OpenFilesBelow(tmp.path()), 0);

        std::string big;
        for (int i = 0; big.size() < 10000; ++i) big += "line " + std::to_string(i) + "\r";
        Compose(a, "All", big.substr(0, 4001));
        EXPECT_TRUE(a.IsSpilling());
        EXPECT_EQ(OpenFilesBelow(tmp.path()), 1);
        // Nameless while in use: a writer killed now leaves nothing behind.
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
        // The rest is added to a text that has already moved to the file. The comparison below
        // shows that the two parts join without a gap.
        a.PutString(big.substr(4001));
        ASSERT_EQ(a.WriteMsg(), 0);
        EXPECT_FALSE(a.IsSpilling());
        EXPECT_EQ(Jdt(), (Bytes().str(exact + big).b));

        // The next long message, and one given up, reuse the one spill file.
        Compose(a, "All", big);
        // This gives up a message that had already spilled. Its text must not reach .jdt: the
        // three copies of big expected below are the one written before and the two of the next
        // message.
        a.NewMsg();
        Compose(a, "All", big + big);
        ASSERT_EQ(a.WriteMsg(), 0);
        EXPECT_EQ(OpenFilesBelow(tmp.path()), 1);
        EXPECT_EQ(Jdt(), (Bytes().str(exact + big + big + big).b));
    }
    // The area ended with the block above, and its descriptor for the spill file must have been
    // closed with it.
    EXPECT_EQ(OpenFilesBelow(tmp.path()), 0);
    ::unsetenv("TMPDIR");
    // The working directory and TMPDIR belong to the whole process, so both are put back for the
    // tests that run after this one.
    std::filesystem::current_path(oldCwd);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST_F(JamAreaTest, WithoutASpillFileTheTextStaysInMemoryAndIsTriedOncePerBlock) {
    TempDir tmp;
    // TMPDIR names a directory that does not exist yet, so the first attempt to make a spill file
    // has to fail. The directory is made in the middle of the message.
    const std::string later = tmp / "later";
    ::setenv("TMPDIR", later.c_str(), 1);
    {
        JamArea a;
        Create(a);
        std::string big;
        for (int i = 0; big.size() < 12000; ++i) big += "line " + std::to_string(i) + "\r";
        // Byte 4001 causes the first attempt. It fails, and the text must go on in memory without
        // a byte being lost.
        Compose(a, "All", big.substr(0, 4001));
        EXPECT_FALSE(a.IsSpilling());  // there is no temporary directory
        std::filesystem::create_directory(later);
        // Not another attempt at every byte while the block fills.
        a.PutString(big.substr(4001, 3999));
        EXPECT_FALSE(a.IsSpilling());
        // The 4001 and 3999 bytes so far fill two blocks of 4000. Byte 8001 begins a third and
        // brings the second attempt, which now succeeds.
        a.PutString(big.substr(8000, 1));
        EXPECT_TRUE(a.IsSpilling());
        a.PutString(big.substr(8001));
        ASSERT_EQ(a.WriteMsg(), 0);
        // Some of these bytes waited in memory through the failed attempt and the others came
        // after the spill file was there. The stored text must show no trace of where the change
        // took place.
        EXPECT_EQ(Jdt(), Bytes().str(big).b);
    }
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(later));
}

// A record's text goes in a block at a time: around and across the size
// where the text moves to the spill file, every byte arrives in order.
TEST_F(JamAreaTest, RecordTextsOfEveryLengthAroundABlockArriveWhole) {
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    {
        JamArea a;
        Create(a);
        std::string expected;
        // The lengths lie just below, at and just above one block, at two full blocks, and at
        // three blocks and a part of a fourth.
        for (std::size_t length : {std::size_t{1}, std::size_t{3999}, std::size_t{4000},
                                   std::size_t{4001}, std::size_t{8000}, std::size_t{12345}}) {
            MsgRecord r;
            r.from = "Jane Roe";
            r.to = "All";
            r.subject = std::to_string(length);
            // The pattern repeats after 61 * 26 = 1586 bytes, which does not divide 4000, so a
            // block written twice or in the wrong place would not look right. None of the lengths
            // is a multiple of 61, so no text ends in \r.
            for (std::size_t i = 0; r.text.size() < length; ++i)
                r.text += (i % 61 == 60) ? '\r' : static_cast<char>('a' + i % 26);
            ASSERT_TRUE(a.WriteRecord(r).ok()) << length;
            MsgRecord back;
            // No seek is needed before this: the record just written is the current message.
            ASSERT_TRUE(a.ReadRecord(back).ok()) << length;
            EXPECT_EQ(back.text, r.text) << length;
            // The text is expected without an added \r\n. WriteRecord stores an open last line as
            // it is, unlike the PutString and WriteMsg pair, which closes it.
            expected += r.text;
        }
        EXPECT_EQ(Jdt(), Bytes().str(expected).b);
    }
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// A record holds its text whole: it is written from there, with no spill
// file made for it however long it is.
TEST_F(JamAreaTest, ALongRecordTextIsWrittenFromTheRecordWithoutASpillFile) {
    // TMPDIR points to a usable directory, so a spill file could be made. That none is open
    // afterwards is then the writer's choice and not a failed attempt.
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    {
        JamArea a;
        Create(a);
        MsgRecord r;
        r.from = "Jane Roe";
        r.to = "All";
        r.subject = "long";
        for (int i = 0; r.text.size() < 50000; ++i) r.text += "line " + std::to_string(i) + "\r";
        ASSERT_TRUE(a.WriteRecord(r).ok());
        EXPECT_FALSE(a.IsSpilling());
        EXPECT_EQ(OpenFilesBelow(tmp.path()), 0);
        MsgRecord back;
        ASSERT_TRUE(a.ReadRecord(back).ok());
        EXPECT_EQ(back.text, r.text);
        EXPECT_EQ(Jdt(), Bytes().str(r.text).b);
    }
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(JamAreaTest, AMessageToNobodyIsStillAMessage) {
    JamArea a;
    Create(a);
    Compose(a, "", "to nobody\r");
    ASSERT_EQ(a.WriteMsg(), 0);
    // Without a recipient the checksum field is 0xFFFFFFFF, the value that also stands in an empty
    // slot. The offset beside it is a real one, so a reader must not take the checksum alone as
    // the sign of a deleted message.
    EXPECT_EQ(Jdx(), (Bytes().u32(0xFFFFFFFF).u32(1024).b));
    JamArea r;
    Open(r);
    EXPECT_EQ(Walk(r), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Stream(r), "to nobody\r");
}

// --- Reading -------------------------------------------------------------------

TEST_F(JamAreaTest, ReadsAMessageWrittenByAnotherProgram) {
    HandBase hb;
    HandMessage m;
    m.attribute = 0x01000000 | 0x2000 | 0x8 | 0x10;  // echo, file attach, read, sent
    // The three extra seconds must not disturb the texts of date and time, which go down to the
    // minute.
    m.dateWritten = k19940305_0907 + 3;
    m.replyTo = 1;
    m.firstReply = 2;
    m.nextReply = 3;
    // The upper half of the field holds 5 and the lower half 7. GetCost is expected to give the
    // lower 16 bits.
    m.cost = 0x00050007;
    m.revision = 2;  // not looked at
    // This mixes what a reader has to cope with: an unknown id, reserved words that are not zero
    // (9 and 77), a sender far too long, a domain behind an address, and two subfields that both
    // claim the subject.
    m.subfields = {
        {4711, "other program's data", 9},
        {2, std::string(300, 'S')},
        {3, "John Doe", 77},
        {6, std::string(150, 'T')},
        {9, "C:\\FILES\\README.TXT"},
        {0, "2:201/329.5@fidonet"},
        {1, "1:2/3"},
        {8, "2:201/329 @20201231.120000.UTC Tosser"},
        {2000, "TZUTC: -0500"},
        {2003, "IMM"},
        {5, "2:201/100 1"},
    };
    // The literal is split after \x8D because the b of break is a hex digit and would be drawn
    // into the escape.
    m.text =
        "Line one\r\nsoft\x8D"
        "break\rLast";
    hb.Add(m);
    hb.SetActive(1);
    hb.Write(base);

    JamArea a;
    Open(a);
    EXPECT_EQ(a.CountMsgs(), 1u);
    a.SeekFirst(1);
    ASSERT_TRUE(a.SeekFound());
    a.ReadHeader();
    ASSERT_TRUE(a.IsReadComplete());
    EXPECT_EQ(a.GetMsgNum(), 1u);
    // Of the 300 characters stored, the 65 that a name can hold are given.
    EXPECT_EQ(a.GetFrom(), std::string(65, 'S'));
    EXPECT_EQ(a.GetTo(), "John Doe");
    EXPECT_EQ(a.GetSubject(), "C:\\FILES\\README.TXT");  // the attached file names it
    EXPECT_EQ(a.GetDate(), "03-05-94");
    EXPECT_EQ(a.GetTime(), "09:07");  // zero-filled
    EXPECT_EQ(a.GetReplyTo(), 1u);
    // The two getters are easily mixed up: GetNextReply gives the header's first reply (2), and
    // GetReplyNext gives the next reply in the chain (3).
    EXPECT_EQ(a.GetNextReply(), 2u);
    EXPECT_EQ(a.GetReplyNext(), 3u);
    EXPECT_EQ(a.GetCost(), 7u);
    FidoAddress o, d;
    a.GetOrig(o);
    a.GetDest(d);
    // The domain after the @ is dropped, and the point before it is kept.
    EXPECT_EQ(FormatAddress(o), "2:201/329.5");
    EXPECT_EQ(FormatAddress(d), "1:2/3");
    EXPECT_TRUE(a.IsFileAttach());
    EXPECT_TRUE(a.IsReceived());
    EXPECT_FALSE(a.IsUnsent());
    EXPECT_FALSE(a.IsDeleted());
    EXPECT_FALSE(a.IsLocal());
    // Kludges first, then the text exactly as stored.
    EXPECT_EQ(Stream(a),
              "\x01Via 2:201/329 @20201231.120000.UTC Tosser\r"
              "\x01TZUTC: -0500\r\x01"
              "FLAGS IMM\r\x01REPLY: 2:201/100 1\r"
              "Line one\r\nsoft\x8D"
              "break\rLast");
    // The last line has no line end and none is added, because no SEEN-BY or PATH line follows it.
    EXPECT_TRUE(a.AtEnd);
}

TEST_F(JamAreaTest, TimeTextsAreZeroFilled) {
    JamArea a;
    Create(a);
    struct Case {
        std::string date, time, back;
    } cases[] = {{"01-02-03", "00:00", "00:00"},
                 {"12-31-99", "23:59", "23:59"},
                 {"06-15-21", " 9:05", "09:05"}};
    // The hour of the last row is padded with a blank, as " 9:05". It goes through the stored
    // number of seconds and so comes back as "09:05". The dates must return unchanged from either
    // side of the century.
    for (const Case& c : cases) {
        a.NewMsg();
        a.SetTo("x");
        a.SetDate(c.date);
        a.SetTime(c.time);
        ASSERT_EQ(a.WriteMsg(), 0);
        a.SeekFirst(a.GetMsgNum());
        a.ReadHeader();
        EXPECT_EQ(a.GetDate(), c.date);
        EXPECT_EQ(a.GetTime(), c.back);
    }
}

TEST_F(JamAreaTest, SeenByFollowsATextWhoseLastLineIsOpen) {
    HandBase hb;
    HandMessage m;
    m.subfields = {{2001, "1/1"}, {2002, "1/1"}, {3, "All"}};
    // Without a closing \r the first SEEN-BY line would run on from the text, so the reader has to
    // supply one. It does so in what it returns; the file keeps its open line.
    m.text = "no line end";
    hb.Add(m);
    HandMessage lf = m;
    // This text ends in a line feed and not in \r. It still counts as closed, so no second \r may
    // appear before the SEEN-BY line.
    lf.text = "ends\r\n";
    hb.Add(lf);
    hb.Write(base);

    JamArea a;
    Open(a);
    a.SeekFirst(1);
    a.ReadHeader();
    EXPECT_EQ(Stream(a), "no line end\rSEEN-BY: 1/1\r\x01PATH: 1/1\r");
    a.SeekNext();
    a.ReadHeader();
    EXPECT_EQ(Stream(a), "ends\r\nSEEN-BY: 1/1\r\x01PATH: 1/1\r");
}

TEST_F(JamAreaTest, AnAreaLineThatOpensTheTextComesAheadOfTheKludges) {
    // An AREA: line is moved ahead of the kludges only where it opens the text and ends in \r.
    // Further down, without a line end, or as the bare word AREA, it stays with the text behind
    // the kludges. In the last row it is the whole text, so the kludge comes last.
    struct Case {
        std::string text, stream;
    } cases[] = {
        // As a tosser keeps a message it could not place.
        {"AREA:UNKNOWN.ECHO\rPKTORIG:2:201/100.0\rBody\r",
         "AREA:UNKNOWN.ECHO\r\x01MSGID: 1:1/1 1\rPKTORIG:2:201/100.0\rBody\r"},
        {"Body\rAREA:LATER\r", "\x01MSGID: 1:1/1 1\rBody\rAREA:LATER\r"},
        {"AREA:UNENDED", "\x01MSGID: 1:1/1 1\rAREA:UNENDED"},
        {"AREA", "\x01MSGID: 1:1/1 1\rAREA"},
        {"AREA:X\r", "AREA:X\r\x01MSGID: 1:1/1 1\r"},
    };
    HandBase hb;
    for (const Case& c : cases) {
        HandMessage m;
        m.subfields = {{3, "All"}, {4, "1:1/1 1"}};
        m.text = c.text;
        hb.Add(m);
    }
    HandMessage plain;
    // With no kludges to pass, moving the line must change nothing: the stream equals the stored
    // text, with no part missing or repeated.
    plain.text = "AREA:NO.KLUDGES\rBody\r";
    hb.Add(plain);
    // The active count in the fixed header is left at 0 here. The messages are found all the same,
    // because stepping goes by the index records and not by that count.
    hb.Write(base);

    JamArea a;
    Open(a);
    a.SeekFirst(1);
    for (const Case& c : cases) {
        ASSERT_TRUE(a.SeekFound());
        a.ReadHeader();
        EXPECT_EQ(Stream(a), c.stream) << c.text;
        a.SeekNext();
    }
    a.ReadHeader();
    EXPECT_EQ(Stream(a), plain.text);
}

TEST_F(JamAreaTest, AddressesOfOneMessageDoNotLeakIntoTheNext) {
    HandBase hb;
    HandMessage with;
    with.subfields = {{0, "2:201/329"}, {1, "2:201/100"}, {3, "All"}};
    hb.Add(with);
    HandMessage without;
    without.subfields = {{3, "All"}};
    hb.Add(without);
    hb.Write(base);

    JamArea a;
    Open(a);
    // Message 2 is read once while no addresses have been loaded, and again right after message 1
    // has brought some in. An address kept from the message before would show in the second
    // reading.
    a.SeekFirst(2);
    a.ReadHeader();
    a.SeekFirst(1);
    a.ReadHeader();
    a.SeekNext();
    a.ReadHeader();
    // The nines make sure that the getters really write zeros. A getter that left its argument
    // alone when a message has no address would fail here.
    FidoAddress o{9, 9, 9, 9}, d{9, 9, 9, 9};
    a.GetOrig(o);
    a.GetDest(d);
    EXPECT_EQ(FormatAddress(o), "0:0/0");
    EXPECT_EQ(FormatAddress(d), "0:0/0");
}

// A job reads message after message into one record: nothing of a longer
// message before stays in it, and a field set on a message read replaces
// the one it has.
TEST_F(JamAreaTest, OneRecordReadsMessageAfterMessageAsFreshRecordsDo) {
    HandBase hb;
    HandMessage longer;
    longer.subfields = {
        {kSfOrigAddress, "2:201/329"}, {kSfSenderName, "Jane"},   {kSfReceiverName, "All"},
        {kSfSubject, "First"},         {kSfMsgId, "2:201/329 1"}, {kSfFtsKludge, "TZUTC: 0100"},
        {kSfSeenBy, "201/1 329"},      {kSfSeenBy, "201/2"},      {kSfPath, "201/329"}};
    longer.text = "first text\r";
    hb.Add(longer);
    HandMessage shorter;
    shorter.subfields = {{kSfMsgId, "2:201/329 2"}};
    shorter.text = "second\r";
    hb.Add(shorter);
    hb.Write(base);

    JamArea a;
    Open(a);
    // One area holds the lock throughout, while the fresh ones open and read the same base beside
    // it. Reading does not need the lock.
    ASSERT_TRUE(a.LockArea());
    MsgRecord reused;
    for (uint32_t num = 1; num <= 2; ++num) {
        SCOPED_TRACE(num);
        a.SeekFirst(num);
        ASSERT_OK(a.ReadRecord(reused));
        JamArea fresh;
        Open(fresh);
        fresh.SeekFirst(num);
        MsgRecord once;
        ASSERT_OK(fresh.ReadRecord(once));
        EXPECT_EQ(reused.from, once.from);
        EXPECT_EQ(reused.to, once.to);
        EXPECT_EQ(reused.subject, once.subject);
        EXPECT_EQ(reused.orig, once.orig);
        EXPECT_EQ(reused.kludges, once.kludges);
        EXPECT_EQ(reused.seenBy, once.seenBy);
        EXPECT_EQ(reused.path, once.path);
        EXPECT_EQ(reused.text, once.text);
    }
    // These repeat part of the comparison against plain values, so the test cannot pass merely
    // because both readers make the same mistake: the second message has no sender, one kludge and
    // no SEEN-BY line.
    EXPECT_EQ(reused.from, "");
    EXPECT_EQ(reused.kludges, (std::vector<std::string>{"\x01MSGID: 2:201/329 2"}));
    EXPECT_TRUE(reused.seenBy.empty());

    a.SeekFirst(1);
    a.ReadHeader();
    // A setter on a message that was read replaces that one field, while the sender still comes
    // from the stored subfields.
    a.SetTo("Somebody");
    EXPECT_EQ(a.GetTo(), "Somebody");
    EXPECT_EQ(a.GetFrom(), "Jane");
    a.UnlockArea();
}

TEST_F(JamAreaTest, ReadingSeveralMessagesInARowAndStepping) {
    JamArea a;
    Create(a);
    for (int i = 1; i <= 5; ++i) {
        Compose(a, "All", "text of " + std::to_string(i) + "\r");
        // The kludge is put after the text and must still be read before it.
        a.PutKludge("\x01MSGID: 1:1/1 " + std::to_string(i));
        ASSERT_EQ(a.WriteMsg(), 0);
    }
    JamArea r;
    Open(r);
    int n = 0;
    for (r.SeekFirst(1); r.SeekFound(); r.SeekNext()) {
        ++n;
        r.ReadHeader();
        EXPECT_EQ(Lines(r), (std::vector<std::string>{"\x01MSGID: 1:1/1 " + std::to_string(n),
                                                      "text of " + std::to_string(n)}));
    }
    EXPECT_EQ(n, 5);
    r.SeekFirst(3);
    // The saved position is the message number itself. Stepping back from it and returning to
    // another number need no header read in between.
    EXPECT_EQ(r.SavePosition(), 3u);
    r.SeekPrior();
    r.ReadHeader();
    EXPECT_EQ(r.GetMsgNum(), 2u);
    r.RestorePosition(4);
    r.ReadHeader();
    EXPECT_EQ(r.GetMsgNum(), 4u);
    // There is no message 6, and a search upwards from there finds nothing. It does not fall back
    // to message 5.
    r.SeekFirst(6);
    EXPECT_FALSE(r.SeekFound());
    EXPECT_EQ(r.HighestNum(), 5u);
}

TEST_F(JamAreaTest, NumbersStartAtTheBaseMessageNumber) {
    HandBase hb(100);
    for (int i = 0; i < 3; ++i) {
        HandMessage m;
        m.subfields = {{3, "All"}};
        hb.Add(m);
    }
    hb.SetActive(3);
    hb.Write(base);
    JamArea a;
    Open(a);
    EXPECT_EQ(a.HighestNum(), 102u);
    EXPECT_EQ(Walk(a), (std::vector<uint32_t>{100, 101, 102}));
    // Number 1 is below the first message, so the search ends at 100, the lowest one there is.
    a.SeekFirst(1);
    a.ReadHeader();
    EXPECT_EQ(a.GetMsgNum(), 100u);
    Compose(a, "All", "x\r");
    ASSERT_EQ(a.WriteMsg(), 0);
    EXPECT_EQ(a.GetMsgNum(), 103u);
    // The index position counts from the first number of the base: message 103 is record 103 - 100
    // = 3, at byte 24. The header repeats the number at offset 48.
    EXPECT_EQ(Long(Jhr(), Long(Jdx(), 3 * 8 + 4) + 48), 103u);
}

TEST_F(JamAreaTest, SearchByRecipientSkipsReceivedMessages) {
    JamArea a;
    Create(a);
    struct Post {
        std::string to;
        bool received;
    } posts[] = {
        {"Sysop", false}, {"All", false}, {"SYSOP", true}, {"sysop", false}, {"Jane", false}};
    for (const Post& p : posts) {
        Compose(a, p.to, "x\r");
        a.SetReceived(p.received);
        ASSERT_EQ(a.WriteMsg(), 0);
    }
    std::vector<uint32_t> found;
    // A message is found if it goes to either name, whatever the case of the letters, and has not
    // been received. That gives 1 and 4 for the first name and 5 for the second. Message 3 is left
    // out as received and 2 as being for neither.
    for (a.SeekFirstFor("SysOp", "Jane"); a.FoundFor(); a.SeekNextFor()) {
        found.push_back(a.SavePosition());
    }
    EXPECT_EQ(found, (std::vector<uint32_t>{1, 4, 5}));
}

// --- Deleting and rewriting ---------------------------------------------------------

TEST_F(JamAreaTest, DeleteMarksTheHeaderAndEmptiesTheIndexSlot) {
    JamArea a;
    Create(a);
    for (int i = 0; i < 3; ++i) {
        Compose(a, "John Doe", "x\r");
        ASSERT_EQ(a.WriteMsg(), 0);
    }
    const std::vector<uint8_t> jhrBefore = Jhr();
    const std::vector<uint8_t> jdtBefore = Jdt();
    // The offset is fetched before the deletion, which overwrites the index record that holds it.
    const uint32_t offset2 = Long(Jdx(), 8 + 4);
    a.SeekFirst(2);
    a.ReadHeader();
    ASSERT_OK(a.DeleteMsg());
    EXPECT_TRUE(a.IsDeleted());
    // The deleted message still serves as the place to go on from, so a loop may delete while it
    // steps forward.
    a.SeekNext();
    a.ReadHeader();
    EXPECT_EQ(a.GetMsgNum(), 3u);

    std::vector<uint8_t> jhr = Jhr();
    std::vector<uint8_t> want = jhrBefore;
    want[8] = 4;   // modification counter: three writes, one deletion
    want[12] = 2;  // active messages
    // The attribute is stored low byte first at offset 52, so byte 55 carries the top bit
    // 0x80000000 that marks a deletion. Along with the two counters this is all that changes in
    // .jhr.
    want[offset2 + 55] = 0x80;
    EXPECT_EQ(jhr, want);
    EXPECT_EQ(Jdt(), jdtBefore);
    // The slot is emptied and not removed. Message 3 stays in the third slot and so keeps its
    // number. The deleted text stays in .jdt.
    EXPECT_EQ(Jdx(), (Bytes()
                          .u32(kCrcJohnDoe)
                          .u32(Long(Jdx(), 4))
                          .u32(0xFFFFFFFF)
                          .u32(0xFFFFFFFF)
                          .u32(kCrcJohnDoe)
                          .u32(Long(Jdx(), 20))
                          .b));
    EXPECT_EQ(a.CountMsgs(), 2u);

    // Deleting it again changes nothing.
    a.SeekFirst(1);
    // RestorePosition goes to exactly the slot it is given, even an empty one. Seeking with
    // SeekFirst would step over it to message 3, and there would be nothing deleted to try again.
    a.RestorePosition(2);
    a.ReadHeader();
    EXPECT_FALSE(a.IsReadComplete());  // an empty slot holds no message
    EXPECT_FALSE(a.DeleteMsg().ok());
    EXPECT_EQ(Jhr(), want);

    JamArea r;
    Open(r);
    EXPECT_EQ(Walk(r), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(r.CountMsgs(), 2u);
}

TEST_F(JamAreaTest, TheMessageJustWrittenIsCurrentAndCanBeTakenBack) {
    JamArea a;
    Create(a);
    Compose(a, "All", "kept\r");
    ASSERT_EQ(a.WriteMsg(), 0);
    Compose(a, "All", "taken back\r");
    a.PutKludge("\x01MSGID: 1:1/1 2");
    ASSERT_EQ(a.WriteMsg(), 0);
    EXPECT_EQ(a.GetMsgNum(), 2u);
    EXPECT_EQ(a.SavePosition(), 2u);
    ASSERT_TRUE(a.IsReadComplete());
    EXPECT_EQ(a.GetTo(), "All");
    // The message can be read without a seek after it was written, with its kludge ahead of the
    // text as in an ordinary reading.
    EXPECT_EQ(Stream(a), "\x01MSGID: 1:1/1 2\rtaken back\r");
    ASSERT_OK(a.DeleteMsg());
    EXPECT_EQ(a.CountMsgs(), 1u);

    JamArea r;
    Open(r);
    EXPECT_EQ(Walk(r), (std::vector<uint32_t>{1}));
    EXPECT_EQ(Long(Jhr(), 12), 1u);
}

// What the message just stored answers as the current one is what reading it
// afresh answers: names as stored (cut at a zero byte, at their capacity), a
// file request's subject, addresses and dates, its lines and text.
TEST_F(JamAreaTest, TheMessageJustStoredAnswersAsItReadsAfresh) {
    struct Case {
        const char* what;
        MsgRecord record;
    };
    MsgRecord plain;
    plain.from = "Jane Roe";
    plain.to = "All";
    plain.subject = "Subject";
    plain.orig = FidoAddress{2, 201, 329, 0};
    plain.dest = FidoAddress{1, 2, 3, 4};
    plain.written = DateTime{1994, 3, 5, 9, 7, 11};
    plain.kludges = {"\x01MSGID: 2:201/329 1", "\x01TZUTC: 0100"};
    plain.seenBy = {"SEEN-BY: 201/1 329"};
    plain.path = {"\x01PATH: 201/329"};
    plain.text = "Hello\r";
    MsgRecord zero = plain;
    // The length is given because the constructor would otherwise stop at the zero byte, after
    // "Jane".
    zero.from = std::string("Jane\0Roe", 8);
    MsgRecord longNames = plain;
    longNames.to = std::string(80, 't');
    longNames.subject = std::string(120, 's');
    MsgRecord request = plain;
    request.Set(msgattr::kFileReq, true);
    request.subject = "FILES.LST";
    MsgRecord bare;
    bare.text = "no names, no addresses\r";
    const Case cases[] = {{"plain", plain},
                          {"a zero byte in a name", zero},
                          {"names past their capacity", longNames},
                          {"a file request", request},
                          {"nothing but a text", bare}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string caseBase = dir.path() + "/case/base";
        // Each case starts with no base at all, so its message is number 1, which the reader below
        // seeks.
        std::filesystem::remove_all(dir.path() + "/case");
        JamArea w;
        w.SetAreaPath(caseBase);
        ASSERT_OK(w.CreateArea(0, 0));
        ASSERT_OK(w.OpenArea());
        ASSERT_TRUE(w.LockArea());
        ASSERT_OK(w.WriteRecord(c.record));
        // Under the lock, as a move writes: the files get it at the commit.
        ASSERT_OK(w.Commit());
        JamArea r;
        r.SetAreaPath(caseBase);
        ASSERT_OK(r.OpenArea());
        r.SeekFirst(1);
        r.ReadHeader();
        for (JamArea* a : {&w, &r}) {
            SCOPED_TRACE(a == &w ? "as stored" : "read afresh");
            ASSERT_TRUE(a->IsReadComplete());
        }
        // The mark a move keeps of a message, taken before any field was
        // asked for, is the one the interface makes of the fields.
        std::string wMark, rMark, byGetters;
        w.AppendHeaderMark(wMark);
        r.AppendHeaderMark(rMark);
        // Naming the base class calls its own version and passes by the one JamArea has. That
        // version asks for the fields, so it comes after the two marks that have to be taken
        // before anyone has asked.
        r.MsgArea::AppendHeaderMark(byGetters);
        EXPECT_EQ(rMark, byGetters);
        EXPECT_EQ(wMark, byGetters);
        EXPECT_EQ(w.GetMsgNum(), r.GetMsgNum());
        EXPECT_EQ(w.GetFrom(), r.GetFrom());
        EXPECT_EQ(w.GetTo(), r.GetTo());
        EXPECT_EQ(w.GetSubject(), r.GetSubject());
        EXPECT_EQ(w.GetDate(), r.GetDate());
        EXPECT_EQ(w.GetTime(), r.GetTime());
        EXPECT_EQ(w.IsPrivate(), r.IsPrivate());
        EXPECT_EQ(w.IsFileReq(), r.IsFileReq());
        FidoAddress wo, ro, wd, rd;
        w.GetOrig(wo);
        r.GetOrig(ro);
        w.GetDest(wd);
        r.GetDest(rd);
        EXPECT_EQ(wo, ro);
        EXPECT_EQ(wd, rd);
        EXPECT_EQ(Stream(w), Stream(r));
        MsgRecord fromW, fromR;
        // Reading whole records is compared as well, since it brings out parts that the getters
        // above do not show, such as the kludges, SEEN-BY and PATH lines kept apart.
        ASSERT_OK(w.ReadRecord(fromW));
        ASSERT_OK(r.ReadRecord(fromR));
        EXPECT_EQ(fromW.from, fromR.from);
        EXPECT_EQ(fromW.subject, fromR.subject);
        EXPECT_EQ(fromW.kludges, fromR.kludges);
        EXPECT_EQ(fromW.seenBy, fromR.seenBy);
        EXPECT_EQ(fromW.path, fromR.path);
        EXPECT_EQ(fromW.text, fromR.text);
        EXPECT_EQ(fromW.attributes, fromR.attributes);
        w.UnlockArea();
    }
}

TEST_F(JamAreaTest, MessagesDeletedByAttributeAloneAreDeletedForUsToo) {
    HandBase hb;
    // Messages 2 and 4 carry the deletion bit in their headers, but their index records still
    // point at them. Looking at the index alone would show four messages.
    for (uint32_t attr : {0u, 0x80000000u, 0u, 0x80000000u}) {
        HandMessage m;
        m.attribute = attr;
        m.subfields = {{3, "All"}};
        m.text = "t\r";
        hb.Add(m);
    }
    hb.SetActive(2);  // the other program counted its deletions
    hb.Write(base);
    const std::vector<uint8_t> jhr = ReadBytes(base + ".jhr");

    JamArea a;
    Open(a);
    EXPECT_EQ(Walk(a), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(a.CountMsgs(), 2u);
    // Message 4 is the last one and deleted, so the search finds nothing. Stepping back from there
    // must still reach message 3.
    a.SeekFirst(4);
    EXPECT_FALSE(a.SeekFound());
    a.SeekPrior();
    a.ReadHeader();
    EXPECT_EQ(a.GetMsgNum(), 3u);
    // Reading such a base must not tidy it up: the header file stays as the other program left it.
    EXPECT_EQ(Jhr(), jhr);
}

TEST_F(JamAreaTest, RewriteHeaderChangesOnlyWhatTheSettersChange) {
    JamArea a;
    Create(a);
    Compose(a, "All", "x\r");
    ASSERT_EQ(a.WriteMsg(), 0);
    std::vector<uint8_t> want = Jhr();

    a.SeekFirst(1);
    a.ReadHeader();
    a.SetReceived(true);
    a.SetReplyNext(0x01020304);
    a.SetFrom("Ignored: names live in subfields");
    ASSERT_OK(a.RewriteHeader());
    // The number 0x01020304 is stored low byte first at offset 32, so the bytes run 4, 3, 2, 1.
    // The comparison takes in the fixed header too: a rewrite does not raise the modification
    // counter, as a deletion does.
    want[1024 + 32] = 4;
    want[1024 + 33] = 3;
    want[1024 + 34] = 2;
    want[1024 + 35] = 1;
    want[1024 + 52] |= 0x08;
    EXPECT_EQ(Jhr(), want);

    // A deletion by another program meanwhile is kept.
    std::vector<uint8_t> jhr = Jhr();
    // The bit is set in the file behind the back of a, whose header in memory does not have it.
    // Writing that copy back as it is would bring the message to life again, so the rewrite has to
    // take the bit from the file.
    jhr[1024 + 55] |= 0x80;
    WriteBytes(base + ".jhr", jhr);
    a.SetPrivate(true);
    ASSERT_OK(a.RewriteHeader());
    EXPECT_EQ(Jhr()[1024 + 55] & 0x80, 0x80);
    EXPECT_EQ(Jhr()[1024 + 52] & 0x04, 0x04);
}

// Under the lock the reads are served from what this object read and wrote
// before: after appends, deletions and rewrites spread over more headers and
// texts than one read of the files holds, it sees what a reader opening the
// base afterwards sees.
TEST_F(JamAreaTest, ChangesUnderOneLockReadBackAsAFreshReaderSeesThem) {
    struct Seen {
        uint32_t num;
        bool sent;
        std::vector<std::string> lines;
        // Two entries are equal when number, sent mark and lines agree, which lets whole walks be
        // compared at once.
        bool operator==(const Seen&) const = default;
    };
    auto walk = [](JamArea& area) {
        std::vector<Seen> seen;
        for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
            area.ReadHeader();
            seen.push_back({area.GetMsgNum(), area.IsSent(), Lines(area)});
        }
        return seen;
    };
    JamArea a;
    Create(a);
    ASSERT_TRUE(a.LockArea());
    // A text is a little over 310 bytes, so the 400 of them come to about 125,000 bytes.
    for (int i = 1; i <= 400; ++i) {
        Compose(a, "All", "text of " + std::to_string(i) + "\r" + std::string(300, 'x') + "\r");
        ASSERT_EQ(a.WriteMsg(), 0);
    }
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        a.ReadHeader();
        const uint32_t n = a.GetMsgNum();
        // Multiples of 3 are deleted first, so 15 or 30 is not rewritten. The remaining multiples
        // of 5 are marked as sent, which spreads both kinds of change over the whole base.
        if (n % 3 == 0) {
            ASSERT_OK(a.DeleteMsg());
        } else if (n % 5 == 0) {
            a.SetUnsent(false);
            ASSERT_OK(a.RewriteHeader());
        }
    }
    Compose(a, "All", "the last\r");
    ASSERT_EQ(a.WriteMsg(), 0);
    const std::vector<Seen> underLock = walk(a);
    ASSERT_TRUE(a.UnlockArea());

    // Of 401 messages, 133 are multiples of 3 and gone. The ones left begin 1, 2, 4, 5, so entry 3
    // is message 5, which was marked as sent, and entry 2 is message 4, which was not.
    ASSERT_EQ(underLock.size(), 401u - 133u);
    EXPECT_EQ(underLock[3].num, 5u);
    EXPECT_TRUE(underLock[3].sent);
    EXPECT_FALSE(underLock[2].sent);
    EXPECT_EQ(underLock.back().lines, std::vector<std::string>{"the last"});
    JamArea fresh;
    Open(fresh);
    EXPECT_TRUE(walk(fresh) == underLock);
    // The same area walks once more without its lock, so what it kept from the time under the lock
    // must not make it answer differently.
    EXPECT_TRUE(walk(a) == underLock);
}

// --- Last-read records ---------------------------------------------------------------

TEST_F(JamAreaTest, LastReadRecordsByteForByte) {
    JamArea a;
    Create(a);
    EXPECT_EQ(a.GetLastRead(0), 0u);
    a.SetLastRead(0, 7);
    // A record is four numbers of 32 bits. The user number goes into the first two and the message
    // number into the last two.
    EXPECT_EQ(Jlr(), (Bytes().u32(0).u32(0).u32(7).u32(7).b));
    a.SetLastRead(0, 9);
    EXPECT_EQ(Jlr(), (Bytes().u32(0).u32(0).u32(9).u32(9).b));
    a.SetLastRead(5, 3);
    // The second user is appended behind the first, whose record stays as it was. Setting user 0
    // again above changed the record in place.
    EXPECT_EQ(Jlr(), (Bytes().u32(0).u32(0).u32(9).u32(9).u32(5).u32(5).u32(3).u32(3).b));
    EXPECT_EQ(a.GetLastRead(0), 9u);
    EXPECT_EQ(a.GetLastRead(5), 3u);
    EXPECT_EQ(a.GetLastRead(6), 0u);
}

TEST_F(JamAreaTest, LastReadOfAnotherProgramsRecords) {
    // User ids are the other program's name checksums; the answer is the
    // highest-read field, found beyond the first block of 100 records.
    Bytes jlr;
    for (uint32_t i = 0; i < 150; ++i) jlr.u32(0xAAAA0000 + i).u32(1000 + i).u32(i).u32(i + 1);
    JamArea a;
    Create(a);
    WriteBytes(base + ".jlr", jlr.b);
    // The record is the one with i = 120, whose fourth field is 121. Its third field holds 120, so
    // the answer shows which of the two is read.
    EXPECT_EQ(a.GetLastRead(1120), 121u);
    a.SetLastRead(1120, 50);
    std::vector<uint8_t> want = jlr.b;
    // Record 120 starts at byte 1920, and both message fields are set to 50, the higher one going
    // down from 121. The checksum of the other program in the first field is left alone.
    for (int i = 0; i < 4; ++i) {
        want[120 * 16 + 8 + i] = uint8_t(50 >> (8 * i));
        want[120 * 16 + 12 + i] = uint8_t(50 >> (8 * i));
    }
    EXPECT_EQ(Jlr(), want);
    // A base without .jlr gets one.
    std::filesystem::remove(base + ".jlr");
    EXPECT_EQ(a.GetLastRead(1), 0u);
    a.SetLastRead(1, 2);
    EXPECT_EQ(Jlr(), (Bytes().u32(1).u32(1).u32(2).u32(2).b));
}

// --- Damaged bases -----------------------------------------------------------------

TEST_F(JamAreaTest, AHeaderFileShorterThanItsFixedHeaderDoesNotOpen) {
    for (std::size_t size : {0, 20, 1023}) {
        HandBase hb;
        // The sizes are no file content at all, a part of the fields, and one byte less than the
        // 1024 of a fixed header.
        hb.jhr.resize(size);
        hb.Write(base);
        JamArea a;
        a.SetAreaPath(base);
        EXPECT_FALSE(a.OpenArea().ok()) << size;
        // After the failed open the area must refuse to lock and to write as well, so a caller
        // that ignored the first answer still gets an error.
        EXPECT_FALSE(a.LockArea());
        a.UnlockArea();
        EXPECT_EQ(a.WriteMsg(), 5);
    }
}

TEST_F(JamAreaTest, DamagedMessagesAreUnreadableNotLost) {
    // Where a record says its message lives beyond the end of a file, an
    // append would land on it: the base then takes no new message. A record
    // that is only unreadable in itself leaves the rest of the base usable.
    struct Case {
        const char* what;
        void (*damage)(HandBase&, HandMessage&);
        bool writable;
    } cases[] = {
        {"header offset past the end of .jhr",
         [](HandBase& hb, HandMessage&) { hb.AddIndex(0, 99999); }, false},
        {"header offset inside the fixed header",
         [](HandBase& hb, HandMessage&) { hb.AddIndex(0, 0); }, true},
        {"header without its signature",
         [](HandBase& hb, HandMessage& m) {
             // This replaces the J of the signature. Offsets and lengths stay right, so the
             // signature is the one thing that gives the record away.
             const uint32_t at = hb.Add(m);
             hb.jhr[at] = 'X';
         },
         true},
        {"header cut by the end of .jhr",
         [](HandBase& hb, HandMessage& m) {
             hb.Add(m);
             // Written so the optimiser sees the size cannot wrap below zero.
             const std::size_t cut = 60 + 30;
             // The message is 76 + 17 = 93 bytes long, so cutting 90 leaves 3 bytes of its header
             // at the end of the file.
             hb.jhr.resize(hb.jhr.size() > cut ? hb.jhr.size() - cut : 0);
         },
         false},
        {"subfield area past the end of .jhr",
         [](HandBase& hb, HandMessage& m) {
             m.subfieldLenOverride = 5000;
             hb.Add(m);
         },
         false},
        {"subfield area of 4 GB",
         [](HandBase& hb, HandMessage& m) {
             // Added up in 32 bits this length would wrap: the header is at 1123, and 1123 + 76 +
             // 0xFFFFFFF0 becomes 1183, which lies inside the file of 1216 bytes. The check has to
             // reckon wider than that.
             m.subfieldLenOverride = 0xFFFFFFF0;
             hb.Add(m);
         },
         false},
        {"subfield data past its area",
         [](HandBase& hb, HandMessage& m) {
             // The area ends after 5 of the 9 bytes of "Recipient".
             m.subfieldLenOverride = 8 + 5;  // the area ends inside the data
             hb.Add(m);
             // Later bytes exist in the file, so only the area bounds the walk.
             hb.jhr.resize(hb.jhr.size() + 100, 'x');
         },
         true},
        {"subfield head cut by its area",
         [](HandBase& hb, HandMessage& m) {
             // The first subfield is whole at 17 bytes, and 4 bytes of the next one's head of 8
             // follow. The recipient could be read, yet the message as a whole counts as
             // unreadable and gives no names.
             m.subfieldLenOverride = 8 + 9 + 4;
             m.subfields = {{3, "Recipient"}, {2, "Sender"}};
             hb.Add(m);
         },
         true},
        {"text offset past .jdt",
         [](HandBase& hb, HandMessage& m) {
             m.textOffsetOverride = 70000;
             hb.Add(m);
         },
         false},
        {"text length past .jdt",
         [](HandBase& hb, HandMessage& m) {
             // The text starts at offset 5, so in 32 bits the end would wrap to 4 and seem to lie
             // within the 9 bytes of .jdt.
             m.textLenOverride = 0xFFFFFFFF;
             hb.Add(m);
         },
         false},
    };
    for (const Case& c : cases) {
        HandBase hb;
        HandMessage good;
        good.subfields = {{3, "All"}, {2, "Good"}};
        good.text = "good\r";
        hb.Add(good);
        HandMessage bad;
        bad.subfields = {{3, "Recipient"}};
        bad.text = "bad\r";
        c.damage(hb, bad);
        hb.SetActive(2);
        hb.Write(base);
        const std::vector<uint8_t> jhr = ReadBytes(base + ".jhr");
        const std::vector<uint8_t> jdx = ReadBytes(base + ".jdx");
        const std::vector<uint8_t> jdt = ReadBytes(base + ".jdt");

        JamArea a;
        Open(a);
        a.SeekFirst(1);
        a.ReadHeader();
        EXPECT_TRUE(a.IsReadComplete()) << c.what;
        // The bad record is stepped onto and keeps its number, so a reader sees that something is
        // there. It gives neither names nor text, and can be neither deleted nor rewritten.
        a.SeekNext();
        ASSERT_TRUE(a.SeekFound()) << c.what;
        a.ReadHeader();
        EXPECT_FALSE(a.IsReadComplete()) << c.what;
        EXPECT_EQ(a.GetMsgNum(), 2u) << c.what;
        EXPECT_EQ(a.GetTo(), "") << c.what;
        EXPECT_EQ(a.GetFrom(), "") << c.what;
        EXPECT_EQ(Stream(a), "") << c.what;
        EXPECT_FALSE(a.DeleteMsg().ok()) << c.what;
        EXPECT_FALSE(a.RewriteHeader().ok()) << c.what;
        a.SeekNext();
        EXPECT_FALSE(a.SeekFound()) << c.what;
        EXPECT_EQ(ReadBytes(base + ".jhr"), jhr) << c.what;
        EXPECT_EQ(ReadBytes(base + ".jdx"), jdx) << c.what;
        Compose(a, "All", "after\r");
        if (c.writable) {
            // The new message gets the next number; the bad record stays.
            ASSERT_EQ(a.WriteMsg(), 0) << c.what;
            EXPECT_EQ(a.GetMsgNum(), 3u) << c.what;
            // The old index records must be unchanged in front of the new one. The file has grown,
            // so just that first part is compared.
            EXPECT_EQ(Slice(ReadBytes(base + ".jdx"), 0, jdx.size()), jdx) << c.what;
        } else {
            EXPECT_NE(a.WriteMsg(), 0) << c.what;
            EXPECT_TRUE(a.LastStatus().Is(ErrorCode::kDamaged)) << c.what;
            // The refusal has to come before anything is written: none of the three files may have
            // changed.
            EXPECT_EQ(ReadBytes(base + ".jhr"), jhr) << c.what;
            EXPECT_EQ(ReadBytes(base + ".jdx"), jdx) << c.what;
            EXPECT_EQ(ReadBytes(base + ".jdt"), jdt) << c.what;
        }
    }
}

TEST_F(JamAreaTest, ATextCutWhileItIsReadMakesTheReadIncomplete) {
    JamArea a;
    Create(a);
    Compose(a, "All", std::string(50000, 't') + "\r");
    ASSERT_EQ(a.WriteMsg(), 0);
    JamArea r;
    Open(r);
    r.SeekFirst(1);
    r.ReadHeader();
    ASSERT_TRUE(r.IsReadComplete());
    // The file is cut after ReadHeader has found the message whole, so the loss can be noticed
    // only while the text is being read.
    std::filesystem::resize_file(base + ".jdt", 30000);
    const std::string got = Stream(r);
    EXPECT_LT(got.size(), 50001u);
    EXPECT_FALSE(r.IsReadComplete());
    // A message that did not read whole may not be deleted, since a caller might have copied just
    // a part of it. The index record still points at 1024.
    EXPECT_FALSE(r.DeleteMsg().ok());
    EXPECT_EQ(Long(Jdx(), 4), 1024u);
}

TEST_F(JamAreaTest, ABaseThatWouldOutgrowItsOffsetsRefusesTheMessage) {
    JamArea a;
    Create(a);
    // A header file just short of the offsets an index record can hold
    // (sparse, so it costs no disk).
    std::filesystem::resize_file(base + ".jhr", 0x7FFFFFC0);
    Compose(a, "All", "too far\r");
    EXPECT_NE(a.WriteMsg(), 0);
    // The file ends 64 bytes short of 0x80000000 and a header takes at least 76, so the message
    // would cross that line. The refusal must leave no index record, and the size of .jhr must be
    // the same as before.
    EXPECT_EQ(Jdx().size(), 0u);
    EXPECT_EQ(a.CountMsgs(), 0u);
    EXPECT_EQ(std::filesystem::file_size(base + ".jhr"), 0x7FFFFFC0u);
}

TEST_F(JamAreaTest, ATornIndexRecordIsNoMessageAndIsOverwritten) {
    HandBase hb;
    HandMessage m;
    m.subfields = {{3, "All"}};
    hb.Add(m);
    hb.jdx.insert(hb.jdx.end(), {1, 2, 3});  // a writer died after 3 bytes
    hb.Write(base);
    JamArea a;
    Open(a);
    // The index is 11 bytes long, which is one whole record and 3 bytes more. The remainder is not
    // counted.
    EXPECT_EQ(a.HighestNum(), 1u);
    EXPECT_EQ(Walk(a), (std::vector<uint32_t>{1}));
    Compose(a, "All", "x\r");
    ASSERT_EQ(a.WriteMsg(), 0);
    EXPECT_EQ(a.GetMsgNum(), 2u);
    // The new record is written at byte 8, over the torn bytes. Had it been put at the end of the
    // file, this and later records would lie at odd offsets.
    EXPECT_EQ(Jdx().size(), 16u);
    EXPECT_EQ(Walk(a), (std::vector<uint32_t>{1, 2}));
}

TEST_F(JamAreaTest, ALastReadFileOfTornRecords) {
    JamArea a;
    Create(a);
    Bytes jlr;
    jlr.u32(4).u32(4).u32(40).u32(41).u8(9).u8(9).u8(9);
    WriteBytes(base + ".jlr", jlr.b);
    EXPECT_EQ(a.GetLastRead(4), 41u);
    // The three bytes left over would read as this number if they were filled up with a zero. A
    // partial record must not be matched.
    EXPECT_EQ(a.GetLastRead(0x00090909), 0u);
    a.SetLastRead(4, 50);  // a whole record is updated in place
    a.SetLastRead(8, 1);   // a new one would land at a torn offset: not written
    std::vector<uint8_t> want = Bytes().u32(4).u32(4).u32(50).u32(50).u8(9).u8(9).u8(9).b;
    EXPECT_EQ(Jlr(), want);
}

TEST_F(JamAreaTest, ManyEmptySlotsAreSteppedOverBothWays) {
    HandBase hb;
    HandMessage m;
    m.subfields = {{3, "All"}};
    hb.Add(m);
    for (int i = 0; i < 1200; ++i) hb.AddIndex(0xFFFFFFFF, 0xFFFFFFFF);
    // Empty slots count for numbering: 1201 records precede this message, so it is number 1202.
    hb.Add(m);
    hb.Write(base);
    JamArea a;
    Open(a);
    EXPECT_EQ(Walk(a), (std::vector<uint32_t>{1, 1202}));
    a.SeekFirst(1202);
    a.SeekPrior();
    a.ReadHeader();
    EXPECT_EQ(a.GetMsgNum(), 1u);
    // Stepping back from the first message finds nothing, and the search must end there.
    a.SeekPrior();
    EXPECT_FALSE(a.SeekFound());
}

}  // namespace
}  // namespace kestrel
