// The JAM record codecs against bytes laid out by hand from the record
// tables: every field at its offset, little-endian, nothing else touched.
#include <gtest/gtest.h>

#include "formats/jam/JamRecords.h"
#include "formats/jam/JamSubfields.h"
#include "tests/formats/jam/JamFixture.h"

namespace kestrel {
namespace {

using testing::Bytes;

// Encoding is compared with bytes built by hand, and decoding starts from those same bytes rather
// than from the encoder's output. A field misplaced the same way in both directions would survive
// a plain round trip, but not this.
TEST(JamRecords, FixedHeaderMatchesTheLayoutByteForByte) {
    JamFixedHeader h;
    h.created = 0x11223344;
    h.modCounter = 7;
    h.activeMsgs = 0x01020304;
    h.passwordCrc = 0xFFFFFFFF;
    h.baseMsgNum = 500;
    h.reserved[0] = 0xAA;
    h.reserved[999] = 0xBB;

    // The signature takes 4 bytes and the five longs 20, so the reserved bytes start at 24; 1 +
    // 998 + 1 of them bring the record to 1024. The signature needs its explicit length of 4,
    // since a string built from the bare literal would end before its zero byte.
    Bytes want;
    want.str(std::string("JAM\0", 4)).u32(0x11223344).u32(7).u32(0x01020304).u32(0xFFFFFFFF);
    want.u32(500).u8(0xAA).zeros(998).u8(0xBB);
    ASSERT_EQ(want.b.size(), jam_fixed::kSize);

    // The 0x5A fill shows up any byte the encoder skips: the 998 reserved bytes between the two
    // marks have to be written as zeros, not left alone.
    std::vector<uint8_t> got(jam_fixed::kSize, 0x5A);
    EncodeFixedHeader(h, got.data());
    EXPECT_EQ(got, want.b);

    JamFixedHeader back = DecodeFixedHeader(want.b.data());
    EXPECT_EQ(back.created, 0x11223344u);
    EXPECT_EQ(back.modCounter, 7u);
    EXPECT_EQ(back.activeMsgs, 0x01020304u);
    EXPECT_EQ(back.baseMsgNum, 500u);
    EXPECT_EQ(back.reserved, h.reserved);  // other programs' data is carried
}

TEST(JamRecords, MessageHeaderMatchesTheLayoutByteForByte) {
    // Nearly all fields get a value of their own, so two swapped fields change the bytes. The
    // multi-byte patterns also show the byte order: 0x0203 has to come out as 03 02. The attribute
    // has its top bit set, which a signed conversion on the way could spoil.
    JamMsgHeader h;
    h.revision = 1;
    h.reservedWord = 0x0203;
    h.subfieldLen = 0x0405;
    h.timesRead = 6;
    h.msgIdCrc = 0x0708090A;
    h.replyCrc = 0x0B0C0D0E;
    h.replyTo = 15;
    h.firstReply = 16;
    h.nextReply = 17;
    h.dateWritten = 0x12345678;
    h.dateReceived = 19;
    h.dateProcessed = 20;
    h.msgNum = 21;
    h.attribute = 0x81000021;
    h.attribute2 = 23;
    h.textOffset = 0x00ABCDEF;
    h.textLen = 25;
    h.passwordCrc = 0xFFFFFFFF;
    h.cost = 0x0000FFFF;

    // The sum is 16 bytes up to the subfield length, then 6, 7 and 2 longs: 16 + 24 + 28 + 8 = 76.
    // The size is asserted first, so a slip in the hand-made layout is not blamed on the encoder.
    Bytes want;
    want.str(std::string("JAM\0", 4)).u16(1).u16(0x0203).u32(0x0405).u32(6);
    want.u32(0x0708090A).u32(0x0B0C0D0E).u32(15).u32(16).u32(17).u32(0x12345678);
    want.u32(19).u32(20).u32(21).u32(0x81000021).u32(23).u32(0x00ABCDEF).u32(25);
    want.u32(0xFFFFFFFF).u32(0x0000FFFF);
    ASSERT_EQ(want.b.size(), jam_msg::kSize);

    std::vector<uint8_t> got(jam_msg::kSize, 0x5A);
    EncodeMsgHeader(h, got.data());
    EXPECT_EQ(got, want.b);

    // Encoding was just proved against the layout, so encoding the decoded header again checks the
    // decoder on the whole record at once: a field it lost or swapped would change the bytes.
    std::vector<uint8_t> again(jam_msg::kSize);
    EncodeMsgHeader(DecodeMsgHeader(want.b.data()), again.data());
    EXPECT_EQ(again, want.b);
    EXPECT_EQ(DecodeMsgHeader(want.b.data()).textOffset, 0x00ABCDEFu);
}

TEST(JamRecords, SubfieldIndexAndLastReadRecords) {
    // The head is two words and a long, 8 bytes with the data not included. 2002 is 0x07D2 and so
    // is stored as D2 07; the length 0x00010203 is stored as 03 02 01 00.
    JamSubfieldHead sf;
    sf.id = 2002;
    sf.reservedId = 9;
    sf.dataLen = 0x00010203;
    std::vector<uint8_t> got(jam_subfield::kHeadSize);
    EncodeSubfieldHead(sf, got.data());
    EXPECT_EQ(got, (Bytes().u16(2002).u16(9).u32(0x00010203).b));
    JamSubfieldHead sfBack = DecodeSubfieldHead(got.data());
    EXPECT_EQ(sfBack.id, 2002);
    EXPECT_EQ(sfBack.dataLen, 0x00010203u);

    // The buffer is sized anew for each record type. The checksum comes first and the header
    // offset second, so the offset read back must come from bytes 4 to 7.
    JamIndexRecord ir{0xDEADBEEF, 1024};
    got.assign(jam_index::kSize, 0);
    EncodeIndexRecord(ir, got.data());
    EXPECT_EQ(got, (Bytes().u32(0xDEADBEEF).u32(1024).b));
    EXPECT_EQ(DecodeIndexRecord(got.data()).headerOffset, 1024u);

    // Four different small values tell the longs apart: a user id of 2 can only come from the
    // second and a high mark of 4 only from the last.
    JamLastReadRecord lr{1, 2, 3, 4};
    got.assign(jam_lastread::kSize, 0);
    EncodeLastReadRecord(lr, got.data());
    EXPECT_EQ(got, (Bytes().u32(1).u32(2).u32(3).u32(4).b));
    JamLastReadRecord lrBack = DecodeLastReadRecord(got.data());
    EXPECT_EQ(lrBack.userId, 2u);
    EXPECT_EQ(lrBack.highRead, 4u);
}

// The cases on either side of the limit fix the rule: 0x7FFFFFFF is still a used slot and
// 0x80000000 is an empty one, whatever the checksum says. Offset 0 is not empty either, although
// no message header can start there; rejecting it is left to the reading of the message.
TEST(JamRecords, AnIndexSlotIsEmptyByItsHeaderOffsetOnly) {
    struct Case {
        uint32_t crc, offset;
        bool empty;
    } cases[] = {
        {0xFFFFFFFF, 1024, false},  // the checksum of an empty recipient name
        {0xFFFFFFFF, 0xFFFFFFFF, true},  {0x12345678, 0x80000000, true},
        {0x12345678, 0x7FFFFFFF, false}, {0, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsEmptySlot(JamIndexRecord{c.crc, c.offset}), c.empty)
            << std::hex << c.crc << " " << c.offset;
    }
}

// A recognised keyword picks the subfield type, and the data then holds only the value, without
// the 0x01 byte, the keyword and the separator. Other lines go whole into the general kludge type,
// losing just the 0x01. INTL, FMPT and TOPT give no subfield, which the return value tells.
TEST(JamKludges, LinesBecomeSubfields) {
    struct Case {
        // The FLAGS and FMPT literals are split after the escape because a hex escape takes in
        // every hex digit that follows: written in one piece, the F would join it and make the
        // single byte 0x1F.
        std::string line;
        bool kept;
        uint16_t id;
        std::string data;
    } cases[] = {
        {"\x01MSGID: 2:201/329 5fe1a2b3", true, kSfMsgId, "2:201/329 5fe1a2b3"},
        {"\x01REPLY: 2:201/100 12345678", true, kSfReplyId, "2:201/100 12345678"},
        // A colon without its space loses nothing of the value.
        {"\x01REPLY:2:201/100 1", true, kSfReplyId, "2:201/100 1"},
        {"\x01PID: Kestrel 1.0", true, kSfPid, "Kestrel 1.0"},
        {"\x01PATH: 201/329 100", true, kSfPath, "201/329 100"},
        {"SEEN-BY: 201/100 329", true, kSfSeenBy, "201/100 329"},
        {"\x01"
         "FLAGS DIR IMM",
         true, kSfFlags, "DIR IMM"},
        // Whole words only: these are ordinary kludges, kept whole.
        {"\x01REPLYADDR sysop@example.org", true, kSfFtsKludge, "REPLYADDR sysop@example.org"},
        {"\x01REPLYTO 2:201/1 UUCP", true, kSfFtsKludge, "REPLYTO 2:201/1 UUCP"},
        {"\x01MSGIDX: 1", true, kSfFtsKludge, "MSGIDX: 1"},
        {"\x01PIDGIN 2", true, kSfFtsKludge, "PIDGIN 2"},
        {"\x01PATHWAY", true, kSfFtsKludge, "PATHWAY"},
        {"\x01TZUTC: 0100", true, kSfFtsKludge, "TZUTC: 0100"},
        {"\x01Via 2:201/329 @20201231.120000 Kestrel", true, kSfFtsKludge,
         "Via 2:201/329 @20201231.120000 Kestrel"},
        {"AREA:KESTREL.TEST", true, kSfFtsKludge, "AREA:KESTREL.TEST"},
        {"\x01INTL 2:201/100 2:201/329", false, 0, ""},
        {"\x01"
         "FMPT 3",
         false, 0, ""},
        {"\x01TOPT 4", false, 0, ""},
        {"\x01INTLX 1", true, kSfFtsKludge, "INTLX 1"},
    };
    for (const Case& c : cases) {
        // A fresh subfield for each line, so an id or data left by the line before cannot pass for
        // a result.
        JamSubfield sf;
        ASSERT_EQ(KludgeToSubfield(c.line, sf), c.kept) << c.line;
        // A dropped line has no subfield to look at; the id and data in its table row are only
        // fillers.
        if (!c.kept) continue;
        EXPECT_EQ(sf.id, c.id) << c.line;
        EXPECT_EQ(sf.data, c.data) << c.line;
    }
}

// The way back adds the 0x01 byte and the keyword again and says where in the message the line
// belongs. It is no exact mirror of the other direction: a trace subfield becomes a Via line,
// while a Via line is stored as a general kludge.
TEST(JamKludges, SubfieldsComeBackWhereAMessageCarriesThem) {
    struct Case {
        uint16_t id;
        std::string data;
        JamLinePlace place;
        std::string line;
    } cases[] = {
        {kSfMsgId, "2:201/329 1", JamLinePlace::kBeforeText, "\x01MSGID: 2:201/329 1"},
        {kSfReplyId, "2:201/1 2", JamLinePlace::kBeforeText, "\x01REPLY: 2:201/1 2"},
        {kSfPid, "X 1", JamLinePlace::kBeforeText, "\x01PID: X 1"},
        {kSfTrace, "2:201/1 @x", JamLinePlace::kBeforeText, "\x01Via 2:201/1 @x"},
        {kSfFtsKludge, "TZUTC: 0100", JamLinePlace::kBeforeText, "\x01TZUTC: 0100"},
        {kSfFlags, "DIR", JamLinePlace::kBeforeText,
         "\x01"
         "FLAGS DIR"},
        {kSfSeenBy, "201/1 329", JamLinePlace::kSeenBy, "SEEN-BY: 201/1 329"},
        {kSfPath, "201/329", JamLinePlace::kPath, "\x01PATH: 201/329"},
        // A writer that counted the C string's zero byte.
        {kSfMsgId, std::string("1:2/3 4\0", 8), JamLinePlace::kBeforeText, "\x01MSGID: 1:2/3 4"},
        {kSfSenderName, "Sysop", JamLinePlace::kNone, ""},
        {4711, "private data", JamLinePlace::kNone, ""},
    };
    for (const Case& c : cases) {
        // Starting from a filled string shows that the line is replaced, not added to, and that it
        // is emptied when the subfield has no line at all.
        std::string line = "stale";
        EXPECT_EQ(SubfieldToLine(c.id, c.data, line), c.place) << c.id;
        EXPECT_EQ(line, c.line) << c.id;
    }
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

using testing::Bytes;

// Each length has to be checked against the bytes left in the area, not by adding it to a
// position: 8 + 0xFFFFFFFF wraps to 7 in 32 bits, which would seem to fit the 9 bytes of that
// case. An area without subfields is valid, and so is a subfield without data.
TEST(JamSubfields, AnAreaDecodesOnlyWhenEverySubfieldFitsInIt) {
    const std::vector<uint8_t> whole = testing::SubfieldBytes({{2, "Jane"}, {3, "John"}});
    struct Case {
        const char* what;
        // The cut cases put a good pair of subfields first, so a decoder that stops at the first
        // success does not pass. One then ends after 4 bytes of an 8-byte head, the other promises
        // 5 bytes of data and has 4.
        std::vector<uint8_t> area;
        bool ok;
    } cases[] = {
        {"empty", {}, true},
        {"whole", whole, true},
        {"head cut", Bytes().add(whole).u16(2).u16(0).b, false},
        {"data past the area", Bytes().add(whole).u16(2).u16(0).u32(5).str("abcd").b, false},
        {"length near 4 GB", Bytes().u16(2).u16(0).u32(0xFFFFFFFF).str("x").b, false},
        {"zero-length data", Bytes().u16(2).u16(0).u32(0).b, true},
    };
    for (const Case& c : cases) {
        JamMessageFields f;
        EXPECT_EQ(DecodeSubfields(c.area, 0, f), c.ok) << c.what;
    }
}

TEST(JamSubfields, LaterSubfieldsReplaceEarlierAndFileNamesNeedTheirBit) {
    // The two senders show that the last one wins. The text that is no address shows that a bad
    // address does not make the area fail; the origin simply reads as 0:0/0.
    const std::vector<uint8_t> area = testing::SubfieldBytes({
        {2, "First"},
        {2, "Second"},
        {6, "Subject"},
        {9, "ATTACH.ZIP"},
        {0, "not an address"},
        {1, "1:2/3.4"},
    });
    // The same bytes are decoded twice and only the attribute differs, so the file name can
    // replace the subject only because of the attach bit.
    JamMessageFields plain, attach;
    ASSERT_TRUE(DecodeSubfields(area, 0, plain));
    ASSERT_TRUE(DecodeSubfields(area, jam_attr::kFileAttach, attach));
    EXPECT_EQ(plain.from, "Second");
    EXPECT_EQ(plain.subject, "Subject");
    EXPECT_EQ(attach.subject, "ATTACH.ZIP");
    EXPECT_EQ(FormatAddress(plain.orig), "0:0/0");
    EXPECT_EQ(FormatAddress(plain.dest), "1:2/3.4");
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// The lines a record gets are those of the joined form, split at each CR:
// a CR inside a subfield's data makes two lines, a zero byte ends the data.
TEST(JamSubfields, RecordLinesAreTheJoinedLinesSplitAtEachCarriageReturn) {
    // The kludges come to six lines: one message id, two from the data with a CR inside, two from
    // the data ending in CR (the second is empty) and one PID cut at its zero byte. The sender,
    // the addresses and the unknown type give no line.
    const std::vector<uint8_t> area = testing::SubfieldBytes({
        {kSfMsgId, "2:201/329 1"},
        {kSfSenderName, "Jane"},
        {kSfFtsKludge, "TZUTC: 0100\rCHRS: LATIN-1 2"},
        {kSfFtsKludge, "ENDS IN CR\r"},
        {kSfPid, std::string("X 1\0junk", 8)},
        {kSfOrigAddress, "2:201/329"},
        {kSfSeenBy, "201/1 329"},
        {kSfSeenBy, "\r\r"},
        {kSfPath, "201/329"},
        {kSfDestAddress, "1:2/3.4"},
        {4711, "private data"},
    });
    JamMessageFields joined;
    ASSERT_TRUE(DecodeSubfields(area, 0, joined));
    // A CR ends a line here rather than parting two: the last CR of the text adds no empty line,
    // but two CRs in a row do. That is how the data of two CRs comes to yield "SEEN-BY: " and two
    // empty lines.
    auto split = [](const std::string& text) {
        std::vector<std::string> lines;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t cr = text.find('\r', at);
            lines.push_back(text.substr(at, cr - at));
            at = cr + 1;
        }
        return lines;
    };
    std::vector<std::string> kludges, seenBy, path;
    LineRoom room;
    // The decoder fills the caller's vectors through these pointers, and the room holds spare
    // strings for it to use.
    JamMessageLines lines{&kludges, &seenBy, &path, &room};
    JamAddressTexts addresses;
    ASSERT_TRUE(DecodeSubfieldLines(area.data(), area.size(), lines, &addresses));
    EXPECT_EQ(kludges, split(joined.kludges));
    EXPECT_EQ(seenBy, split(joined.seenBy));
    EXPECT_EQ(path, split(joined.path));
    EXPECT_EQ(kludges.size(), 6u);
    EXPECT_EQ(seenBy, (std::vector<std::string>{"SEEN-BY: 201/1 329", "SEEN-BY: ", "", ""}));
    // The addresses come out as text and are parsed only here. They are compared with fixed values
    // as well as with the joined form, so the two decoders cannot be wrong together unnoticed.
    EXPECT_EQ(FormatAddress(AddressOfSubfield(addresses.orig)), "2:201/329");
    EXPECT_EQ(FormatAddress(AddressOfSubfield(addresses.dest)), "1:2/3.4");
    EXPECT_EQ(FormatAddress(AddressOfSubfield(addresses.orig)), FormatAddress(joined.orig));
    EXPECT_EQ(FormatAddress(AddressOfSubfield(addresses.dest)), FormatAddress(joined.dest));

    // Without addresses asked for, none is made; damage is refused alike.
    std::vector<std::string> k2, s2, p2;
    JamMessageLines noAddresses{&k2, &s2, &p2, &room};
    ASSERT_TRUE(DecodeSubfieldLines(area.data(), area.size(), noAddresses, nullptr));
    EXPECT_EQ(k2, kludges);
    // Taking 3 bytes off the end leaves the last subfield 9 of its 12 bytes. Its type gives no
    // line, yet the area must still be refused.
    std::vector<uint8_t> cut(area.begin(), area.end() - 3);
    EXPECT_FALSE(DecodeSubfieldLines(cut.data(), cut.size(), noAddresses, nullptr));
    EXPECT_FALSE(SubfieldsWhole(cut.data(), cut.size()));
    EXPECT_TRUE(SubfieldsWhole(area.data(), area.size()));

    // The lines take the room of strings given up by an earlier message,
    // and the names come in the same walk when asked for.
    std::vector<std::string> k3, s3, p3;
    LineRoom given;
    // Eleven lines are needed (6 + 4 + 1), so all nine spare strings get used up and the room ends
    // empty. Their forty x's would show in the lines if old content were not replaced.
    given.lines.assign(9, std::string(40, 'x'));
    JamMessageLines reused{&k3, &s3, &p3, &given};
    // A name the area lacks is left as it was.
    std::string from = "stale", to = "kept", subject;
    const JamNames names{&from, &to, &subject, 0};
    ASSERT_TRUE(DecodeSubfieldLines(area.data(), area.size(), reused, nullptr, &names));
    EXPECT_EQ(k3, kludges);
    EXPECT_EQ(s3, seenBy);
    EXPECT_EQ(p3, path);
    EXPECT_TRUE(given.lines.empty());
    EXPECT_EQ(from, joined.from);
    EXPECT_EQ(from, "Jane");
    EXPECT_EQ(to, "kept");
    EXPECT_EQ(subject, joined.subject);
}

}  // namespace
}  // namespace kestrel
