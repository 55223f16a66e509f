// The packet reader the peer tests rely on, over packets built byte by byte.
#include <gtest/gtest.h>

#include "PacketReader.h"

namespace kestrel {
namespace {

using testing::PackedMessage;
using testing::Packet;
using testing::ParsePacket;
using testing::PeerAddress;
using namespace std::string_literals;

// The low byte goes first, as packet words need: 5555 is 0x15B3 and is stored as B3 15.
void PutWord(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Copies by length, so NULs inside s are written too. Callers use the s suffix because a plain
// literal would be cut at its first NUL.
void PutBytes(std::vector<uint8_t>& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

// A type 2+ header from the point 2:280/5555.7 (net -1, its net in auxNet)
// to 1:2/3.4, and two packed messages.
std::vector<uint8_t> TwoMessagePacket() {
    std::vector<uint8_t> b;
    // These twelve words fill offsets 0 to 23. Months count from 0, so 11 is December. The packet
    // type 2 lands at offset 18, and 0xFFFF is the net -1.
    for (uint16_t w : {5555, 3, 2026, 11, 22, 12, 30, 0, 0, 2, 0xFFFF, 2}) PutWord(b, w);
    b.push_back(0xFE);
    b.push_back(1);
    PutBytes(b, "secret\0\0"s);
    for (uint16_t w : {2, 1, 280}) PutWord(b, w);
    b.push_back(0x00);  // capability word, byte-swapped copy
    b.push_back(0x01);
    b.push_back(0);
    b.push_back(0);
    for (uint16_t w : {0x0001, 2, 1, 7, 4}) PutWord(b, w);
    PutBytes(b, std::string(4, '\0'));
    // The damage test counts its offsets from this 58. ASSERT_EQ would not compile here, since it
    // returns void.
    EXPECT_EQ(b.size(), 58u);

    for (uint16_t w : {2, 5555, 3, 280, 2, 0x0001, 0}) PutWord(b, w);
    PutBytes(b, "22 Dec 26  12:30:00\0"s);
    PutBytes(b, "Jane Doe\0Point Seven\0Hello\0"s);
    // The first \x01 has a literal of its own because F is a hex digit and would become part of
    // the escape. FMPT and TOPT carry the points 7 and 4; INTL names the destination first, then
    // the origin.
    PutBytes(b,
             "\x01"
             "FMPT 7\r\x01TOPT 4\r\x01INTL 1:2/3 2:280/5555\r"
             "\x01MSGID: 2:280/5555.7 0badcafe\rText\r---\r\0"s);
    for (uint16_t w : {2, 5555, 1, 280, 280, 0, 0}) PutWord(b, w);
    PutBytes(b, "01 Jan 27  00:00:00\0"s);
    // With its NUL each string fills its field to the limit: 36 bytes for a name, 72 for the
    // subject.
    PutBytes(
        b, std::string(35, 'T') + '\0' + std::string(35, 'F') + '\0' + std::string(71, 'S') + '\0');
    PutBytes(b, "AREA:NEWS\r\0"s);
    // A zero word where another message would start with its type 2 ends the packet.
    PutWord(b, 0);
    return b;
}

TEST(PacketReaderTest, ReadsTypeTwoPlusHeaderAndEveryMessage) {
    std::vector<uint8_t> bytes = TwoMessagePacket();
    Packet p;
    std::string error;
    ASSERT_TRUE(ParsePacket(bytes, p, error)) << error;
    EXPECT_TRUE(p.header.typeTwoPlus);
    EXPECT_EQ(p.header.orig, (PeerAddress{2, 280, 5555, 7}));
    EXPECT_EQ(p.header.dest, (PeerAddress{1, 2, 3, 4}));
    EXPECT_EQ(p.header.password, "secret");
    ASSERT_EQ(p.messages.size(), 2u);

    const PackedMessage& m = p.messages[0];
    EXPECT_EQ(m.to, "Jane Doe");
    EXPECT_EQ(m.from, "Point Seven");
    EXPECT_EQ(m.subject, "Hello");
    EXPECT_EQ(m.dateTime, "22 Dec 26  12:30:00");
    EXPECT_EQ(m.attributes, 0x0001);
    EXPECT_EQ(m.NetmailOrig(), (PeerAddress{2, 280, 5555, 7}));
    EXPECT_EQ(m.NetmailDest(), (PeerAddress{1, 2, 3, 4}));
    std::string v;
    EXPECT_TRUE(m.Kludge("MSGID", v));
    EXPECT_EQ(v, "2:280/5555.7 0badcafe");
    EXPECT_FALSE(m.Kludge("PID", v));
    // The \r after the tear line ends that line and does not start an empty one.
    EXPECT_EQ(m.Lines().back(), "---");

    const PackedMessage& e = p.messages[1];
    EXPECT_EQ(e.to, std::string(35, 'T'));
    EXPECT_EQ(e.from, std::string(35, 'F'));
    EXPECT_EQ(e.subject, std::string(71, 'S'));
    EXPECT_EQ(e.text, "AREA:NEWS\r");
    EXPECT_EQ(e.NetmailOrig(), (PeerAddress{0, 280, 5555, 0}));  // no INTL: no zone
}

TEST(PacketReaderTest, RefusesDamagedPackets) {
    const std::vector<uint8_t> whole = TwoMessagePacket();
    Packet p;
    std::string error;
    // Cut anywhere, the packet lacks a terminator, a NUL or a field.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(ParsePacket(cut, p, error)) << "cut to " << size;
    }

    // Even one zero byte after the closing word must be refused.
    std::vector<uint8_t> trailing = whole;
    trailing.push_back(0);
    EXPECT_FALSE(ParsePacket(trailing, p, error));

    std::vector<uint8_t> longName = whole;
    // The first message's names and subject lose their NULs: the recipient
    // then runs past its 36 bytes.
    for (std::size_t at : {58 + 14 + 20 + 8, 58 + 14 + 20 + 20, 58 + 14 + 20 + 26}) {
        // The recipient starts at 58 + 14 + 20 = 92, so the three NULs are at 100, 112 and 118.
        // The assertion catches a changed packet layout before the wrong byte is overwritten.
        ASSERT_EQ(longName[at], 0) << at;
        longName[at] = 'x';
    }
    EXPECT_FALSE(ParsePacket(longName, p, error));

    std::vector<uint8_t> type1 = whole;
    // Offset 18 is the low byte of the type word, so the type becomes 1.
    type1[18] = 1;
    EXPECT_FALSE(ParsePacket(type1, p, error));
    EXPECT_NE(error.find("packet type 1"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestrel
