#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "JobFixture.h"

namespace kestrel {
namespace {

using testing::Addr;
using testing::JobTest;
using testing::ReadMessages;
using testing::SetLastReadOf;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

// Netmail between points of two zones, and to a point of our own zone.
std::vector<TestMsg> NetmailArea() {
    TestMsg net;
    net.from = "Point Sysop";
    net.to = "Remote Point";
    net.subject = "Netmail across zones";
    net.orig = Addr(2, 280, 5555, 3);
    net.dest = Addr(1, 234, 56, 7);
    net.isPrivate = true;
    net.local = true;
    net.unsent = true;
    net.kludges = {"\x01MSGID: 2:280/5555.3 1a2b3c4d"};
    net.text = "Hello across the zones.\r\rRegards\r";

    TestMsg arrived;
    arrived.from = "Remote Sysop";
    arrived.to = "Point Sysop";
    arrived.subject = "Reply in the zone";
    arrived.orig = Addr(2, 280, 1);
    arrived.dest = Addr(2, 280, 5555, 3);
    arrived.received = true;
    arrived.kludges = {"\x01MSGID: 2:280/1 0badcafe", "\x01REPLY: 2:280/5555.3 1a2b3c4d"};
    arrived.text = "Got it.\r";
    return {net, arrived};
}

// Echomail as a node really has it: SEEN-BY and PATH, a 40 KB message,
// kludges far longer than a screen line, an empty subject.
std::vector<TestMsg> EchoArea() {
    std::vector<TestMsg> msgs;

    TestMsg echo;
    echo.from = "Echo Writer";
    echo.to = "All";
    echo.subject = "Echomail with its path";
    echo.received = true;
    echo.kludges = {"\x01MSGID: 2:280/1 00000042", "\x01REPLY: 2:280/2 00000041"};
    echo.text =
        "Echo text.\r--- \r * Origin: Somewhere (2:280/1)\rSEEN-BY: 280/1 2 5555\r"
        "\x01PATH: 280/1\r";
    msgs.push_back(echo);

    TestMsg big;
    big.from = "Long Writer";
    big.subject = "Forty kilobytes";
    big.kludges = {"\x01MSGID: 2:280/1 00000043"};
    for (int i = 0; big.text.size() < 40 * 1024; ++i)
        big.text += "Line " + std::to_string(i) + " of a long message, with some words in it.\r";
    msgs.push_back(big);

    TestMsg longKludges;
    longKludges.from = "Kludge Fan";
    longKludges.subject = "";
    std::string seenBy = "SEEN-BY:";
    for (int n = 1; n <= 40; ++n) seenBy += " " + std::to_string(100 + n);
    longKludges.kludges = {"\x01MSGID: 2:280/1 00000044"};
    longKludges.text = "Short body\r" + seenBy +
                       "\r\x01PATH: 280/1 280/2 280/3 280/4 280/5 280/6 "
                       "280/7 280/8 280/9 280/10 280/11 280/12 280/13 280/14 280/15\r"
                       "\x01Via 2:280/1 @20261222.120000.UTC Some Long Tosser Name 1.2.3.4 " +
                       std::string(60, 'v') + "\r";
    msgs.push_back(longKludges);
    return msgs;
}

// One area of each kind for the *.MSG and Hudson round trip: the netmail
// message keeps its address kludges in the text of an area that is not the
// node's netmail area.
std::vector<TestMsg> MixedArea() {
    TestMsg net = NetmailArea()[0];
    net.kludges.insert(net.kludges.begin(), {"\x01INTL 1:234/56 2:280/5555",
                                             "\x01"
                                             "FMPT 3",
                                             "\x01TOPT 7"});
    std::vector<TestMsg> msgs = EchoArea();
    msgs.insert(msgs.begin(), net);
    return msgs;
}

// The lines of a text, kludges apart: formats that keep kludges outside the
// text give them back first, so only the order of the other lines and the set
// of kludge lines are the same in every format.
struct TextShape {
    std::vector<std::string> kludges;
    std::vector<std::string> lines;
    bool operator==(const TextShape&) const = default;
};

TextShape ShapeOf(const std::string& text) {
    TextShape shape;
    std::string line;
    auto flush = [&] {
        bool addressKludge = line.rfind("\x01INTL", 0) == 0 ||
                             line.rfind(
                                 "\x01"
                                 "FMPT",
                                 0) == 0 ||
                             line.rfind("\x01TOPT", 0) == 0;
        bool kludge = (!line.empty() && line[0] == '\x01') || line.rfind("SEEN-BY:", 0) == 0;
        if (!addressKludge) (kludge ? shape.kludges : shape.lines).push_back(line);
        line.clear();
    };
    for (char c : text) {
        if (c == '\r')
            flush();
        else
            line.push_back(c);
    }
    if (!line.empty()) flush();
    std::sort(shape.kludges.begin(), shape.kludges.end());
    return shape;
}

std::string Printed(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += "[" + x + "]\n";
    return s;
}

// A *.MSG area keeps no zone or point outside netmail: its reader answers
// the default zone. Everything else must survive.
enum class Zones { kCompare, kTargetKeepsNone };

void ExpectSameMessages(const std::vector<TestMsg>& want, const std::vector<TestMsg>& got,
                        const std::string& what, Zones zones = Zones::kCompare) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const TestMsg& w = want[i];
        const TestMsg& g = got[i];
        std::string where = what + ", message " + std::to_string(i + 1);
        EXPECT_EQ(g.from, w.from) << where;
        EXPECT_EQ(g.to, w.to) << where;
        EXPECT_EQ(g.subject, w.subject) << where;
        EXPECT_EQ(g.date, w.date) << where;
        EXPECT_EQ(g.time.substr(0, 5), w.time.substr(0, 5)) << where;
        if (zones == Zones::kCompare) {
            EXPECT_EQ(g.orig, w.orig) << where;
            EXPECT_EQ(g.dest, w.dest) << where;
        } else {
            EXPECT_EQ(FormatAddress3D(g.orig).substr(2), FormatAddress3D(w.orig).substr(2))
                << where;
            EXPECT_EQ(FormatAddress3D(g.dest).substr(2), FormatAddress3D(w.dest).substr(2))
                << where;
        }
        EXPECT_EQ(g.local, w.local) << where;
        EXPECT_EQ(g.received, w.received) << where;
        EXPECT_EQ(g.isPrivate, w.isPrivate) << where;
        // Address kludges are the formats' own: written from the addresses
        // where the format needs them, kept in the header where it has room.
        TextShape ws = ShapeOf(w.text), gs = ShapeOf(g.text);
        EXPECT_EQ(gs.kludges, ws.kludges) << where << "\n"
                                          << Printed(gs.kludges) << "--\n"
                                          << Printed(ws.kludges);
        EXPECT_TRUE(gs.lines == ws.lines) << where;
    }
}

class ConversionMatrixTest : public JobTest {
  protected:
    // An area id of each format, one area per use.
    std::string Id(char format, const std::string& name) {
        switch (format) {
            case 'F':
                return Fid("msg/" + name);
            case 'H':
                return "H" + std::to_string(100 + (++board_)) + node / "hudson/";
            case 'J':
                return "J" + node / ("jam/" + name);
            case 'S':
                return "S" + node / ("squish/" + name);
        }
        return {};
    }

    void Convert(const std::string& from, const std::string& to) {
        WriteBytes(node / "MsgCvt.Cfg", "CVT " + from + " " + to + "\n");
        RunJob(ConvertAreas);
    }

    // The area as written, read back in the format it was written to.
    std::vector<TestMsg> Original(const std::string& id, const std::vector<TestMsg>& msgs,
                                  uint8_t kind = kLocalArea) {
        WriteMessages(id, msgs, kind);
        return ReadMessages(id, kind);
    }

    int board_ = 0;
};

TEST_F(ConversionMatrixTest, MsgToHudsonAndBackKeepsEveryFieldKludgeAndByte) {
    const std::string msg = Id('F', "start"), hudson = Id('H', ""), back = Id('F', "back");
    std::vector<TestMsg> original = Original(msg, MixedArea());
    ASSERT_EQ(original.size(), 4u);
    // The *.MSG reader takes the zones and points from the kludges.
    EXPECT_EQ(original[0].orig, Addr(2, 280, 5555, 3));
    EXPECT_EQ(original[0].dest, Addr(1, 234, 56, 7));
    SetLastReadOf(msg, original[2].num);

    Convert(msg, hudson);
    EXPECT_TRUE(ReadMessages(msg).empty());
    std::vector<TestMsg> inHudson = ReadMessages(hudson);
    ExpectSameMessages(original, inHudson, "in the Hudson board");
    ASSERT_EQ(inHudson.size(), 4u);
    EXPECT_EQ(testing::LastReadOf(hudson), inHudson[2].num);

    Convert(hudson, back);
    std::vector<TestMsg> returned = ReadMessages(back);
    ExpectSameMessages(original, returned, "back in *.MSG");
    // Both formats keep kludges in the text: it comes back byte for byte.
    ASSERT_EQ(returned.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i)
        EXPECT_EQ(returned[i].text, original[i].text) << "message " << i + 1;
    EXPECT_EQ(testing::LastReadOf(back), returned[2].num);
}

TEST_F(ConversionMatrixTest, EveryOrderedPairOfFormatsCarriesNetmailAndEchomail) {
    const std::string formats = "FHJS";
    for (char from : formats) {
        for (char to : formats) {
            if (from == to) continue;
            std::string pair = std::string(1, from) + " to " + std::string(1, to);

            // The node's netmail area moves to another format.
            std::string source = Id(from, std::string("net") + from + to);
            std::string target = Id(to, std::string("newnet") + from + to);
            settings.NetmailAreaId = source;
            std::vector<TestMsg> original = Original(source, NetmailArea(), kNetmailArea);
            ASSERT_EQ(original.size(), 2u) << pair;
            EXPECT_EQ(original[0].dest, Addr(1, 234, 56, 7)) << pair;
            Convert(source, target);
            EXPECT_TRUE(ReadMessages(source).empty()) << pair;
            ExpectSameMessages(original, ReadMessages(target, kNetmailArea), "netmail " + pair);

            // An echo moves.
            settings.NetmailAreaId = Fid("netmail");
            source = Id(from, std::string("echo") + from + to);
            target = Id(to, std::string("newecho") + from + to);
            original = Original(source, EchoArea(), kEchomailArea);
            ASSERT_EQ(original.size(), 3u) << pair;
            SetLastReadOf(source, original[1].num);
            Convert(source, target);
            EXPECT_TRUE(ReadMessages(source).empty()) << pair;
            std::vector<TestMsg> copied = ReadMessages(target, kEchomailArea);
            ExpectSameMessages(original, copied, "echomail " + pair,
                               to == 'F' ? Zones::kTargetKeepsNone : Zones::kCompare);
            if (copied.size() == 3u) {
                EXPECT_EQ(testing::LastReadOf(target), copied[1].num) << pair;
            }
        }
    }
}

TEST_F(ConversionMatrixTest, TheNetmailAreaIsKnownByItsFilesUnderAnotherId) {
    const std::string jam = "J" + node / "jam/net";
    settings.NetmailAreaId = jam;
    std::vector<TestMsg> original = Original(jam, NetmailArea(), kNetmailArea);
    // The same base, spelt another way: it is still the netmail area, so the
    // *.MSG copy gets the address kludges its zones and points need.
    std::string target = Fid("msg/net");
    Convert("j" + node / "jam//net", target);
    EXPECT_TRUE(ReadMessages(jam).empty());
    ExpectSameMessages(original, ReadMessages(target, kNetmailArea), "netmail under another id");
}

TEST_F(ConversionMatrixTest, ARoundTripThroughAllFourFormatsEndsWhereItBegan) {
    for (bool netmail : {true, false}) {
        const std::string start = Id('F', netmail ? "net" : "echo");
        uint8_t kind = netmail ? kNetmailArea : kEchomailArea;
        if (netmail) settings.NetmailAreaId = start;
        std::vector<TestMsg> original = Original(start, netmail ? NetmailArea() : EchoArea(), kind);
        std::string here = start;
        for (char format : std::string("HJSF")) {
            std::string next = Id(format, std::string(netmail ? "net" : "echo") + format);
            Convert(here, next);
            here = next;
            // The netmail area moves on under its new id.
            if (netmail) settings.NetmailAreaId = here;
        }
        // JAM and Squish give the ^A kludges back ahead of the text, so a ^A
        // line that stood below the text (Via) comes back above it: every
        // line survives, in order apart from that.
        ExpectSameMessages(original, ReadMessages(here, kind),
                           netmail ? "netmail round trip" : "echomail round trip");
    }
}

}  // namespace
}  // namespace kestrel
