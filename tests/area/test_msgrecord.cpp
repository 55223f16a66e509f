/*
 * Checks how stored message text is split into the kludges, text, SEEN-BY and PATH lines of a
 * MsgRecord and joined back, how a record is cleared for the next message, and how addresses pass
 * between a record, its kludges and its origin line. One table of cases serves both the splitting
 * into a new record and the splitting into a used one. Strings of lines no longer needed go to the
 * record's lineRoom, from which later lines can take their room.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "area/MsgRecord.h"

namespace kestrel {
namespace {

using Lines = std::vector<std::string>;

// One stored text and the parts it must split into. The lines in the lists have lost their closing
// CR but keep a leading \x01, while text keeps its line ends as stored.
struct SplitCase {
    const char* name;
    std::string stored;
    Lines kludges;
    std::string text;
    Lines seenBy;
    Lines path;
};

// Built once and handed out by reference, so the tests may hold on to single cases while they run.
const std::vector<SplitCase>& SplitCases() {
    // The split may take out only what the join can put back in the same place. The join writes an
    // AREA line first, then kludges, text, SEEN-BY and PATH lines, and ends each listed line with
    // a CR. So kludges ahead of an AREA line stay in the text, as does a PATH line ahead of
    // SEEN-BY lines, and a kludge without its CR. The trailer is the unbroken run of such lines at
    // the very end: of two SEEN-BY lines with an empty line between them, only the second belongs
    // to it.
    static const std::vector<SplitCase> cases = {
        {"plain text", "Hello\rWorld\r", {}, "Hello\rWorld\r", {}, {}},
        {"kludges then text",
         "\x01MSGID: 2:5020/1 1\r\x01PID: x\rBody\r",
         {"\x01MSGID: 2:5020/1 1", "\x01PID: x"},
         "Body\r",
         {},
         {}},
        {"echomail with its trailer",
         "\x01MSGID: 2:5020/1 2\rText\r * Origin: here (2:5020/1)\rSEEN-BY: 5020/1 2\r"
         "SEEN-BY: 5030/1\r\x01PATH: 5020/1\r",
         {"\x01MSGID: 2:5020/1 2"},
         "Text\r * Origin: here (2:5020/1)\r",
         {"SEEN-BY: 5020/1 2", "SEEN-BY: 5030/1"},
         {"\x01PATH: 5020/1"}},
        {"bad mail keeps its AREA line first",
         "AREA:RU.UNKNOWN.ECHO\r\x01MSGID: 2:5020/1 3\rPKTORIG: 2:5020/1\rText\r",
         {"\x01MSGID: 2:5020/1 3"},
         "AREA:RU.UNKNOWN.ECHO\rPKTORIG: 2:5020/1\rText\r",
         {},
         {}},
        {"kludges before an AREA line stay where they are",
         "\x01MSGID: 2:5020/1 4\rAREA:X\rText\r",
         {},
         "\x01MSGID: 2:5020/1 4\rAREA:X\rText\r",
         {},
         {}},
        {"soft returns and line feeds are text",
         "\x01PID: y\r\x8D\xD0\xA5\r\nLine\x8D two\n",
         {"\x01PID: y"},
         "\x8D\xD0\xA5\r\nLine\x8D two\n",
         {},
         {}},
        {"a SEEN-BY line inside the text is no trailer",
         "SEEN-BY: 1/1\rmore text\r",
         {},
         "SEEN-BY: 1/1\rmore text\r",
         {},
         {}},
        {"a PATH line ahead of the SEEN-BY lines is text",
         "Text\r\x01PATH: 1/1\rSEEN-BY: 1/1\r",
         {},
         "Text\r\x01PATH: 1/1\r",
         {"SEEN-BY: 1/1"},
         {}},
        {"PATH lines without SEEN-BY lines",
         "Text\r\x01PATH: 1/1\r\x01PATH: 2/2\r",
         {},
         "Text\r",
         {},
         {"\x01PATH: 1/1", "\x01PATH: 2/2"}},
        {"a trailer and nothing else",
         "SEEN-BY: 1/1\r\x01PATH: 1/1\r",
         {},
         "",
         {"SEEN-BY: 1/1"},
         {"\x01PATH: 1/1"}},
        {"an empty line ends the trailer",
         "Text\rSEEN-BY: 1/1\r\rSEEN-BY: 2/2\r",
         {},
         "Text\rSEEN-BY: 1/1\r\r",
         {"SEEN-BY: 2/2"},
         {}},
        {"a lower-case seen-by is text",
         "Text\rseen-by: 1/1\r",
         {},
         "Text\rseen-by: 1/1\r",
         {},
         {}},
        {"a last line without its end", "\x01PID: z\rno end", {"\x01PID: z"}, "no end", {}, {}},
        {"a kludge without its end is text", "\x01PID: z", {}, "\x01PID: z", {}, {}},
        {"empty", "", {}, "", {}, {}},
    };
    return cases;
}

// A record split from a case's stored text holds the case's parts, and
// joins back to the stored text.
void ExpectSplitAs(const MsgRecord& r, const SplitCase& c) {
    EXPECT_EQ(r.kludges, c.kludges);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.seenBy, c.seenBy);
    EXPECT_EQ(r.path, c.path);
    // Comparing with the stored bytes catches a line lost or moved even where the parts look
    // right.
    EXPECT_EQ(JoinMessageText(r), c.stored);
}

TEST(MsgRecordText, SplitsIntoKludgesTextAndTrailerAndJoinsBack) {
    for (const SplitCase& c : SplitCases()) {
        SCOPED_TRACE(c.name);
        MsgRecord r;
        SplitMessageText(c.stored, r);
        ExpectSplitAs(r, c);
        // Laid out behind a message's header, whatever its last bytes are.
        for (const std::string& lead : {std::string(3, '\0'), std::string("x\r\n")}) {
            // The image already holds bytes when the text is added. They must stay as they are,
            // and their last byte, NUL or line feed, must not change how the text begins.
            std::vector<uint8_t> image(lead.begin(), lead.end());
            AppendMessageText(image, r);
            EXPECT_EQ(std::string(image.begin(), image.end()), lead + c.stored);
        }
    }
}

// A move reads message after message into one record, whose lines take the
// room of the last message's lines: each message, after one with more lines
// or fewer, longer or shorter, splits as it does into a new record.
TEST(MsgRecordText, ARecordReadIntoAgainHoldsOnlyTheLastMessage) {
    const std::vector<SplitCase>& cases = SplitCases();
    // Three rounds over the cases: forwards, backwards and in steps of 7, so that a case follows
    // different neighbours. The steps go 0, 7, 14, 6, 13 and so on; they reach all 15 cases only
    // because 7 and 15 share no factor, which a change in the number of cases can upset.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < cases.size(); ++i) order.push_back(i);
    // The index is tested before it is lowered, so the body sees the last case down to 0 and the
    // unsigned value is not used after it wraps.
    for (std::size_t i = cases.size(); i-- > 0;) order.push_back(i);
    for (std::size_t i = 0; i < cases.size(); ++i) order.push_back(i * 7 % cases.size());
    MsgRecord r;
    std::string before = "the first";
    for (const std::size_t i : order) {
        const SplitCase& c = cases[i];
        SCOPED_TRACE(std::string(c.name) + " after " + before);
        // Changed only after the trace text is built, which has to name the case before this one.
        before = c.name;
        ClearKeepingRoom(r);
        SplitMessageText(c.stored, r);
        ExpectSplitAs(r, c);
        // Split again without a clear in between, as a reader may.
        SplitMessageText(c.stored, r);
        // Were the second split to add to the lists instead of replacing them, each kludge and
        // trailer line would come out twice here.
        EXPECT_EQ(JoinMessageText(r), c.stored);
    }
}

// A reader that fills the lists itself, taking nothing from the room, keeps
// a bounded room however many messages it reads into one record.
TEST(MsgRecordText, TheRoomOfLinesNeverTakenStaysBounded) {
    MsgRecord r;
    // Each pass leaves three strings to the room, 3000 in all, and none is taken out again because
    // the lists are assigned directly.
    for (int n = 0; n < 1000; ++n) {
        r.kludges = {"\x01MSGID: 2:5020/1 " + std::to_string(n), "\x01PID: a program"};
        r.seenBy = {"SEEN-BY: 5020/1 2 3 4 5 6 7 8 9"};
        ClearKeepingRoom(r);
        EXPECT_TRUE(r.kludges.empty());
        EXPECT_TRUE(r.seenBy.empty());
    }
    // Equal, not just at most: the room fills up to its limit and then stays there.
    EXPECT_EQ(r.lineRoom.lines.size(), LineRoom::kMostLines);
}

// The room kept for lines is no part of the message: a copy has the lines
// and none of that room.
TEST(MsgRecordText, ACopyOfARecordHasItsLinesAndNoRoomOfOthers) {
    MsgRecord r;
    SplitMessageText("\x01MSGID: 2:5020/1 5\r\x01PID: a long enough program id\rText\r", r);
    // The first message had two kludges, while this one has a single SEEN-BY line, so at least one
    // string is left over in the room.
    SplitMessageText("Text\rSEEN-BY: 1/1\r", r);
    // With an empty room the last check on the copy would pass without showing anything.
    ASSERT_FALSE(r.lineRoom.lines.empty());
    const MsgRecord copy = r;
    EXPECT_EQ(copy.kludges, r.kludges);
    EXPECT_EQ(copy.seenBy, r.seenBy);
    EXPECT_EQ(copy.text, r.text);
    EXPECT_TRUE(copy.lineRoom.lines.empty());
}

TEST(MsgRecordText, TrailerGoesOnALineOfItsOwn) {
    MsgRecord r;
    r.text = "no end";
    r.seenBy = {"SEEN-BY: 1/1"};
    EXPECT_EQ(JoinMessageText(r), "no end\rSEEN-BY: 1/1\r");
    // The line end put before the trailer depends on the text, not on the bytes already in the
    // image, and those 190 bytes stay in front.
    std::vector<uint8_t> image(190, 0);
    AppendMessageText(image, r);
    EXPECT_EQ(std::string(image.begin() + 190, image.end()), "no end\rSEEN-BY: 1/1\r");
}

TEST(MsgRecordAddresses, NetmailGetsTheAddressKludgesItLacks) {
    MsgRecord r;
    r.netmail = true;
    r.orig = FidoAddress{2, 5020, 1, 3};
    r.dest = FidoAddress{1, 234, 5, 7};
    r.kludges = {"\x01MSGID: 2:5020/1.3 1"};
    // The second argument is the zone taken as implied. The destination lies in zone 1, not 2, so
    // INTL is needed: destination first, then origin, both without their points. The points 3 and
    // 7 go into FMPT and TOPT, and all three lines come before the kludges already there.
    AddAddressKludges(r, 2);
    EXPECT_EQ(r.kludges, (Lines{"\x01INTL 1:234/5 2:5020/1",
                                "\x01"
                                "FMPT 3",
                                "\x01TOPT 7", "\x01MSGID: 2:5020/1.3 1"}));
    AddAddressKludges(r, 2);  // nothing twice
    EXPECT_EQ(r.kludges.size(), 4u);

    MsgRecord back;
    back.kludges = r.kludges;
    // Net and node are right, but zone 9 and point 0 are not: the zones must come from INTL and
    // the points from FMPT and TOPT.
    back.orig = FidoAddress{9, 5020, 1, 0};
    back.dest = FidoAddress{9, 234, 5, 0};
    TakeAddressKludges(back);
    EXPECT_TRUE(SameAddress(back.orig, r.orig));
    EXPECT_TRUE(SameAddress(back.dest, r.dest));
    // Taking the addresses leaves the kludges in the list.
    EXPECT_TRUE(HasAddressKludges(back));
}

TEST(MsgRecordAddresses, EchomailIsNeverGivenAddressKludges) {
    MsgRecord r;
    r.orig = FidoAddress{2, 5020, 1, 3};
    r.dest = FidoAddress{1, 234, 5, 7};
    // The addresses are those of the netmail test above, so it is the netmail flag, left unset
    // here, that keeps the kludges out.
    AddAddressKludges(r, 2);
    EXPECT_TRUE(r.kludges.empty());
}

TEST(MsgRecordAddresses, NetmailWithinTheImpliedZoneNeedsNoIntl) {
    MsgRecord r;
    r.netmail = true;
    r.orig = FidoAddress{2, 5020, 1, 3};
    r.dest = FidoAddress{2, 5030, 5, 0};
    // Both zones equal the implied 2, so no INTL is added, and the destination's point of 0 needs
    // no TOPT.
    AddAddressKludges(r, 2);
    EXPECT_EQ(r.kludges, (Lines{"\x01"
                                "FMPT 3"}));
    MsgRecord other = r;
    other.kludges.clear();
    // The same two addresses with zone 1 implied do need INTL: what counts is the difference from
    // the implied zone, not just between the two.
    AddAddressKludges(other, 1);
    EXPECT_EQ(other.kludges, (Lines{"\x01INTL 2:5030/5 2:5020/1",
                                    "\x01"
                                    "FMPT 3"}));
}

TEST(MsgRecordAddresses, OriginLineNamesTheAuthorOfAHeaderWithoutAddress) {
    struct Case {
        const char* name;
        FidoAddress header;
        std::string text;
        FidoAddress expected;
    };
    // A header of net 0 and node 0 takes the whole address of the origin line. A header with the
    // same net and node takes its zone and point, so 1:5020/1 becomes 2:5020/1.4. With another net
    // or node the header stays as it is. An origin line must start the text or follow a CR or line
    // feed, and the last such line decides.
    const Case cases[] = {
        {"0/0 header", {1, 0, 0, 0}, "Hi\r * Origin: Somewhere (2:5020/1)\r", {2, 5020, 1, 0}},
        {"zone and point of the same node",
         {1, 5020, 1, 0},
         "Hi\r * Origin: A point (2:5020/1.4)\r",
         {2, 5020, 1, 4}},
        {"a domain after the address",
         {1, 0, 0, 0},
         " * Origin: x (2:5020/1@fidonet)\r",
         {2, 5020, 1, 0}},
        {"another node's origin is quoted text",
         {1, 5030, 7, 0},
         "> * Origin: x (2:5020/1)\r * Origin: mine (2:5021/1)\r",
         {1, 5030, 7, 0}},
        {"no origin line", {1, 0, 0, 0}, "Hi\r", {1, 0, 0, 0}},
        {"the last origin line counts",
         {1, 0, 0, 0},
         " * Origin: old (2:1/1)\rquoted\r * Origin: new (3:2/2)\r",
         {3, 2, 2, 0}},
        {"one later inside a line is not an origin line",
         {1, 0, 0, 0},
         "Hi\r * Origin: real (2:1/1)\rsaid \" * Origin: fake (3:3/3)\"\r",
         {2, 1, 1, 0}},
        {"stars, and an origin cut short, are no origin line",
         {1, 0, 0, 0},
         "*Origin: (2:9/9)\r*bold* * Origin:\r * Origi (2:9/9)\r",
         {1, 0, 0, 0}},
        {"an origin line after a line feed",
         {1, 0, 0, 0},
         "Hi\r\n * Origin: x (2:7/7)\r",
         {2, 7, 7, 0}},
        {"an origin line that starts the text and ends it without a line end",
         {1, 0, 0, 0},
         " * Origin: x (2:8/8)",
         {2, 8, 8, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MsgRecord r;
        r.orig = c.header;
        r.text = c.text;
        TakeOriginAddress(r);
        // Compared as text, so that a failure shows whole addresses.
        EXPECT_EQ(FormatAddress(r.orig), FormatAddress(c.expected));
    }
}

TEST(MsgRecordAddresses, NetmailKeepsItsHeaderOrigin) {
    MsgRecord r;
    r.netmail = true;
    r.text = " * Origin: x (2:5020/1)\r";
    TakeOriginAddress(r);
    // For echomail this origin line would have filled the empty header with net 5020.
    EXPECT_EQ(r.orig.net, 0);
}

// A record read into again and again starts each message as a new record
// does, only with the room of its text and lists kept.
TEST(ClearKeepingRoom, LeavesNothingOfTheLastMessageButItsRoom) {
    // Each field gets a value unlike that of a new record, so that one left uncleared shows up
    // below. A field added to MsgRecord needs a line both here and among the comparisons.
    MsgRecord r;
    r.from = "A sender with a long name";
    r.to = "A recipient with a long name";
    r.subject = "A subject long enough to need its own room";
    r.orig = {2, 5020, 1, 3};
    r.dest = {2, 5030, 4, 5};
    r.written = {2026, 12, 24, 19, 30, 2};
    r.arrived = {2026, 12, 24, 19, 31, 4};
    r.attributes = msgattr::kPrivate | msgattr::kLocal;
    r.cost = 7;
    r.replyTo = 11;
    r.nextReply = 12;
    r.netmail = true;
    r.kludges = {"\x01MSGID: 2:5020/1 12345678"};
    r.text = std::string(3000, 't');
    r.seenBy = {"SEEN-BY: 5020/1 2 3"};
    r.path = {"\x01PATH: 5020/1"};
    // Noted before the clear, as the capacity afterwards must not be smaller.
    const std::size_t room = r.text.capacity();
    ClearKeepingRoom(r);
    // The expected values come from a new record, so the test holds whatever the defaults are.
    const MsgRecord fresh;
    EXPECT_EQ(r.from, fresh.from);
    EXPECT_EQ(r.to, fresh.to);
    EXPECT_EQ(r.subject, fresh.subject);
    for (const auto& [got, want] : {std::pair{r.orig, fresh.orig}, std::pair{r.dest, fresh.dest}}) {
        EXPECT_EQ(got.zone, want.zone);
        EXPECT_EQ(got.net, want.net);
        EXPECT_EQ(got.node, want.node);
        EXPECT_EQ(got.point, want.point);
    }
    for (const auto& [got, want] :
         {std::pair{r.written, fresh.written}, std::pair{r.arrived, fresh.arrived}}) {
        // As lists of six numbers, so that one failure prints the whole time.
        EXPECT_EQ(
            std::vector<int>({got.year, got.month, got.day, got.hour, got.min, got.sec}),
            std::vector<int>({want.year, want.month, want.day, want.hour, want.min, want.sec}));
    }
    EXPECT_EQ(r.attributes, fresh.attributes);
    EXPECT_EQ(r.cost, fresh.cost);
    EXPECT_EQ(r.replyTo, fresh.replyTo);
    EXPECT_EQ(r.nextReply, fresh.nextReply);
    EXPECT_EQ(r.netmail, fresh.netmail);
    EXPECT_TRUE(r.kludges.empty());
    EXPECT_TRUE(r.text.empty());
    EXPECT_TRUE(r.seenBy.empty());
    EXPECT_TRUE(r.path.empty());
    EXPECT_GE(r.text.capacity(), room);
    EXPECT_GE(r.kludges.capacity(), 1u);
    // The three lines' strings, for the next message's lines.
    EXPECT_EQ(r.lineRoom.lines.size(), 3u);
}

}  // namespace
}  // namespace kestrel
