/*
 * Checks, on records built in memory, what CopyOf carries over under each CopyRule and how
 * MessageLines flattens a record into lines. The two are tested apart, with no message base behind
 * them. Kludges, SEEN-BY and PATH lines sit in their own fields of a record, so the line order has
 * to be rebuilt from them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CopyMessage.h"

namespace kestrel {
namespace {

using Lines = std::vector<std::string>;

TEST(CopyOf, AMoveCarriesEverythingButTheReplyLinks) {
    MsgRecord r;
    r.attributes = msgattr::kAll;
    r.netmail = true;
    // Both links start nonzero, so the zeros expected below can only come from CopyOf.
    r.replyTo = 12;
    r.nextReply = 14;
    r.kludges = {"\x01MSGID: 2:5020/1 1"};
    // The move must keep the 0x8D byte and the line feed, though MessageLines drops both.
    r.text = "\x8D\xA5\xE2\r\n";
    MsgRecord moved = CopyOf(r, CopyRule::kMove);
    EXPECT_EQ(moved.attributes, msgattr::kAll);
    EXPECT_TRUE(moved.netmail);
    EXPECT_EQ(moved.replyTo, 0u);
    EXPECT_EQ(moved.nextReply, 0u);
    EXPECT_EQ(moved.kludges, r.kludges);
    EXPECT_EQ(moved.text, r.text);
}

TEST(CopyOf, ACopyBesideTheOriginalCarriesNoRoutingRequest) {
    MsgRecord r;
    // Starting from every attribute shows which ones the copy's mask lets through: just the four
    // named below.
    r.attributes = msgattr::kAll;
    r.netmail = true;
    r.text = "text\r";
    MsgRecord copy = CopyOf(r, CopyRule::kCopy);
    EXPECT_EQ(copy.attributes,
              msgattr::kPrivate | msgattr::kReceived | msgattr::kSent | msgattr::kLocal);
    EXPECT_FALSE(copy.netmail);
    EXPECT_EQ(copy.text, r.text);
}

TEST(MessageLines, AreTheLinesAReaderMeets) {
    const std::string x300(300, 'x');
    struct Case {
        const char* what;
        MsgRecord record;
        Lines lines;
    };
    auto rec = [](Lines kludges, std::string text, Lines seenBy = {}, Lines path = {}) {
        MsgRecord r;
        r.kludges = std::move(kludges);
        r.text = std::move(text);
        r.seenBy = std::move(seenBy);
        r.path = std::move(path);
        return r;
    };
    // A carriage return ends a line rather than separating two: "Hello\r\rWorld\r" gives "Hello",
    // "", "World", with no empty line after the last.
    const Case cases[] = {
        {"kludges, text, trailer",
         rec({"\x01MSGID: 1:1/1 1"}, "Hello\r\rWorld\r", {"SEEN-BY: 1/1"}, {"\x01PATH: 1/1"}),
         {"\x01MSGID: 1:1/1 1", "Hello", "", "World", "SEEN-BY: 1/1", "\x01PATH: 1/1"}},
        {"a long line stays whole", rec({}, x300 + "\r"), {x300}},
        {"a last line without its end", rec({}, "a\rb"), {"a", "b"}},
        {"line feeds and soft returns are no part of a line",
         rec({}, "a\r\nb\x8D c\r"),
         {"a", "b c"}},
        {"the AREA: line of bad mail comes first",
         rec({"\x01MSGID: 1:1/1 2"}, "AREA:FOO\rtext\r"),
         {"AREA:FOO", "\x01MSGID: 1:1/1 2", "text"}},
        {"an empty message", rec({}, ""), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(MessageLines(c.record), c.lines) << c.what;
}

}  // namespace
}  // namespace kestrel
