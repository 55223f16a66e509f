// The Hudson record codecs against byte layouts written out by hand from the
// record tables: every field at its offset, little-endian, strings as a length
// byte and a fixed field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/hudson/HudsonRecords.h"

namespace kestrel {
namespace {

using namespace hudson;

// The buffer starts out as 0xEE, so a byte that EncodeInfo leaves alone shows up as a wrong value.
// Board n has its counter at offset 4 + 2 * n: board 1 at 6, board 200 at 404.
TEST(HudsonRecords, InfoCountersSitAtTheirOffsets) {
    InfoRecord r;
    r.lowMsg = 0x0102;
    r.highMsg = 0x0304;
    r.totalMsgs = 0x0506;
    // Active() takes board numbers from 1 while the active array counts from 0, which is why board
    // 1 is read back below as active[0] and board 200 as active[199].
    r.Active(1) = 0x0708;
    r.Active(200) = 0x090A;
    std::vector<uint8_t> b(kInfoSize, 0xEE);
    EncodeInfo(r, b.data());
    EXPECT_EQ(b[0], 0x02);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2], 0x04);
    EXPECT_EQ(b[3], 0x03);
    EXPECT_EQ(b[4], 0x06);
    EXPECT_EQ(b[5], 0x05);
    EXPECT_EQ(b[6], 0x08);  // board 1
    EXPECT_EQ(b[7], 0x07);
    EXPECT_EQ(b[404], 0x0A);  // board 200, the last word of the record
    EXPECT_EQ(b[405], 0x09);
    // Offsets 8 to 403 are boards 2 to 199, which were never set. Zero here means that their
    // counters start at zero and that the encoder wrote over the 0xEE fill.
    for (std::size_t i = 8; i < 404; ++i) ASSERT_EQ(b[i], 0) << i;

    const InfoRecord back = DecodeInfo(b.data());
    EXPECT_EQ(back.lowMsg, 0x0102);
    EXPECT_EQ(back.highMsg, 0x0304);
    EXPECT_EQ(back.totalMsgs, 0x0506);
    EXPECT_EQ(back.active[0], 0x0708);
    EXPECT_EQ(back.active[199], 0x090A);
}

// Every byte of the numeric fields is given a value of its own, so two swapped bytes or two
// swapped fields cannot pass for each other.
TEST(HudsonRecords, HeaderFieldsSitAtTheirOffsets) {
    HeaderRecord r;
    r.msgNum = 0x1101;
    r.prevReply = 0x1202;
    r.nextReply = 0x1303;
    r.timesRead = 0x1404;
    r.startBlock = 0x1505;
    r.numBlocks = 0x1606;
    r.destNet = 0x1707;
    r.destNode = 0x1808;
    r.origNet = 0x1909;
    r.origNode = 0x1A0A;
    r.destZone = 0x21;
    r.origZone = 0x22;
    r.cost = 0x1B0B;
    r.msgAttr = 0x81;
    r.netAttr = 0x82;
    r.board = 200;
    r.postTime = "09:05";
    r.postDate = "03-05-94";
    r.whoTo = "Sysop";
    r.whoFrom = std::string(40, 'F');  // cut to the 35 of its field
    r.subject = "Hi";
    std::vector<uint8_t> b(kHeaderSize, 0xEE);
    EncodeHeader(r, b.data());

    // Each string begins with its length byte and takes its full capacity however short the text
    // is, so the next field's place follows from the capacities: 27 + 1 + 5 = 33 for the date, 33
    // + 1 + 8 = 42 for the recipient, then 78 for the sender and 114 for the subject.
    const std::vector<std::pair<std::size_t, uint8_t>> bytes = {
        {0, 0x01},  {1, 0x11},  {2, 0x02},  {3, 0x12},  {4, 0x03},  {5, 0x13},  {6, 0x04},
        {7, 0x14},  {8, 0x05},  {9, 0x15},  {10, 0x06}, {11, 0x16}, {12, 0x07}, {13, 0x17},
        {14, 0x08}, {15, 0x18}, {16, 0x09}, {17, 0x19}, {18, 0x0A}, {19, 0x1A}, {20, 0x21},
        {21, 0x22}, {22, 0x0B}, {23, 0x1B}, {24, 0x81}, {25, 0x82}, {26, 200},  {27, 5},
        {33, 8},    {42, 5},    {78, 35},   {114, 2},
    };
    for (auto [at, v] : bytes) EXPECT_EQ(b[at], v) << "offset " << at;
    EXPECT_EQ(std::string(b.begin() + 28, b.begin() + 33), "09:05");
    EXPECT_EQ(std::string(b.begin() + 34, b.begin() + 42), "03-05-94");
    EXPECT_EQ(std::string(b.begin() + 43, b.begin() + 48), "Sysop");
    // The cut sender fills its field up to offset 113. A 36th letter would land on the subject's
    // length byte at 114.
    EXPECT_EQ(std::string(b.begin() + 79, b.begin() + 114), std::string(35, 'F'));
    EXPECT_EQ(std::string(b.begin() + 115, b.begin() + 117), "Hi");

    const HeaderRecord back = DecodeHeader(b.data());
    EXPECT_EQ(back.msgNum, r.msgNum);
    EXPECT_EQ(back.startBlock, r.startBlock);
    EXPECT_EQ(back.numBlocks, r.numBlocks);
    EXPECT_EQ(back.origNode, r.origNode);
    EXPECT_EQ(back.destZone, r.destZone);
    EXPECT_EQ(back.board, 200);
    EXPECT_EQ(back.postDate, "03-05-94");
    // Compared with 35 letters and not with r.whoFrom, because the five letters cut when encoding
    // cannot come back.
    EXPECT_EQ(back.whoFrom, std::string(35, 'F'));
    EXPECT_EQ(back.subject, "Hi");
}

TEST(HudsonRecords, OversizedLengthBytesReadAsTheWholeField) {
    // The fill 'x' is 120 as a length byte, which is past the capacity of every string field, so
    // the date and the sender are oversized here too. Decoding must clamp each length, or a string
    // would run into the field behind it.
    std::vector<uint8_t> b(kHeaderSize, 'x');
    b[hdr::kWhoTo] = 255;
    b[hdr::kSubject] = 200;
    b[hdr::kPostTime] = 99;
    const HeaderRecord r = DecodeHeader(b.data());
    EXPECT_EQ(r.whoTo.size(), 35u);
    EXPECT_EQ(r.subject.size(), 72u);
    EXPECT_EQ(r.postTime.size(), 5u);
}

// Packed fields tell headers apart exactly as their decoded fields do: bytes
// past a string's length, and a length byte past its field's capacity, change
// nothing a reader sees; every other byte does.
TEST(HudsonRecords, HeadersPackAlikeExactlyWhenTheyDecodeAlike) {
    HeaderRecord r;
    r.msgNum = 7;
    r.startBlock = 3;
    r.numBlocks = 2;
    r.board = 1;
    r.postTime = "09:05";
    r.postDate = "03-05-94";
    r.whoTo = "Sysop";
    r.whoFrom = "Joe";
    r.subject = "Hi";
    std::vector<uint8_t> base(kHeaderSize, 0);
    EncodeHeader(r, base.data());
    // The output gets room for a whole record and is then cut to the length PackHeaderFields
    // returns, so comparing two results compares both their sizes and their bytes.
    const auto packed = [](const std::vector<uint8_t>& h) {
        std::vector<uint8_t> out(kHeaderSize);
        out.resize(PackHeaderFields(h.data(), out.data()));
        return out;
    };
    struct Change {
        const char* what;
        std::size_t at;
        uint8_t value;
        bool seen;  // a reader sees the change
    };
    // Offsets past a string's length byte count its characters from 1: "Joe" ends at kWhoFrom + 3,
    // while kWhoFrom + 30 is unused space. The date's length byte may become 'z', which is 122,
    // without effect, since it reads as the capacity of 8, and that is the length the date already
    // had.
    const Change changes[] = {
        {"past the subject's length", hdr::kSubject + 10, 'z', false},
        {"past the sender's length", hdr::kWhoFrom + 30, 'z', false},
        {"past the recipient's length", hdr::kWhoTo + 20, 'z', false},
        {"the date's length byte past its capacity", hdr::kPostDate, 'z', false},
        {"a subject letter", hdr::kSubject + 1, 'h', true},
        {"the subject's length", hdr::kSubject, 1, true},
        {"the sender's last letter", hdr::kWhoFrom + 3, 'E', true},
        {"the date", hdr::kPostDate + 8, '5', true},
        {"the number", hdr::kMsgNum, 8, true},
        {"the text's first block", hdr::kStartBlock, 4, true},
        {"an attribute", hdr::kMsgAttr, kAttrReceived, true},
        {"the board", hdr::kBoard, 2, true},
        {"the cost", hdr::kCost + 1, 1, true},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> other = base;
        other[c.at] = c.value;
        // Packing and decoding are each checked against the seen flag, so the two cannot drift
        // apart even if both change.
        EXPECT_EQ(packed(other) != packed(base), c.seen);
        HeaderRecord a = DecodeHeader(base.data()), b = DecodeHeader(other.data());
        // Only the fields that the table above alters are compared. A new row that touches another
        // one, such as netAttr or numBlocks, needs that field added here.
        const bool decodedAlike = a.msgNum == b.msgNum && a.startBlock == b.startBlock &&
                                  a.msgAttr == b.msgAttr && a.board == b.board &&
                                  a.cost == b.cost && a.postTime == b.postTime &&
                                  a.postDate == b.postDate && a.whoTo == b.whoTo &&
                                  a.whoFrom == b.whoFrom && a.subject == b.subject;
        EXPECT_EQ(decodedAlike, !c.seen);
    }
    // A length byte past the capacity reads, and packs, as the whole field.
    std::vector<uint8_t> whole = base, over = base;
    whole[hdr::kSubject] = hdr::kSubjectCap;
    // Both lengths give a subject of 72 characters, "Hi" and the bytes behind it, so the byte
    // values 72 and 200 must leave no difference in the packed form.
    over[hdr::kSubject] = 200;
    EXPECT_EQ(packed(whole), packed(over));
    // Short strings are packed without their unused space, so this header comes out smaller than
    // its record.
    EXPECT_LT(packed(base).size(), kHeaderSize);
}

TEST(HudsonRecords, IndexAndToIndexRecords) {
    uint8_t idx[kIndexSize];
    // The message number takes the first two bytes and the board the third. A deleted entry has
    // the number 0xFFFF and still carries its board.
    EncodeIndex(IndexRecord{0xFFFF, 7}, idx);
    EXPECT_EQ(idx[0], 0xFF);
    EXPECT_EQ(idx[1], 0xFF);
    EXPECT_EQ(idx[2], 7);
    EXPECT_EQ(DecodeIndex(idx).msgNum, kDeletedNum);

    std::vector<uint8_t> to(kToIndexSize, 0xEE);
    EncodeToName(kToDeleted, to.data());
    // The length byte counts only the characters, here the 11 of the deletion mark, which begin
    // right behind it.
    EXPECT_EQ(to[0], 11);
    EXPECT_EQ(std::string(to.begin() + 1, to.begin() + 12), "* Deleted *");
    EXPECT_EQ(DecodeToName(to.data()), "* Deleted *");
}

// Texts of the sizes the format's edge cases name, and the blocks they give.
TEST(HudsonRecords, TextBlocksHoldEveryCharacter) {
    // The lengths are the expected length bytes, one for each block in order: 300 characters give
    // a full block of 255 and one of 45. No characters give no block at all.
    struct Case {
        std::size_t chars;
        std::vector<uint8_t> lengths;
    };
    const std::vector<Case> cases = {
        {0, {}},         {1, {1}},         {254, {254}},      {255, {255}},
        {256, {255, 1}}, {300, {255, 45}}, {510, {255, 255}}, {765, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        std::string text;
        // The letters repeat every 26 characters, which does not divide 255, so the second block
        // starts with 'v' and not 'a'. Blocks that are swapped or repeated therefore spoil the
        // decoded text.
        for (std::size_t i = 0; i < c.chars; ++i) text.push_back(static_cast<char>('a' + i % 26));
        const std::vector<uint8_t> blocks = EncodeTextBlocks(text);
        ASSERT_EQ(blocks.size(), c.lengths.size() * kBlockSize) << c.chars;
        for (std::size_t b = 0; b < c.lengths.size(); ++b) {
            EXPECT_EQ(blocks[b * kBlockSize], c.lengths[b]) << c.chars << " block " << b;
            // The bytes after the last character are zero.
            for (std::size_t i = 1 + c.lengths[b]; i < kBlockSize; ++i)
                ASSERT_EQ(blocks[b * kBlockSize + i], 0) << c.chars << " block " << b;
        }
        EXPECT_EQ(DecodeTextBlocks(blocks.data(), blocks.size()), text) << c.chars;
        // The count must agree with the encoder at the edges too: 255 characters need one block,
        // 256 need two, and 510 need two with no empty block after them.
        EXPECT_EQ(BlocksForText(c.chars), c.lengths.size());
    }
}

TEST(HudsonRecords, ShortMiddleBlockDoesNotEndTheText) {
    // Other programs may leave a block short in the middle of a text: the
    // text is still every block's characters, one after the other.
    std::vector<uint8_t> blocks(3 * kBlockSize, '#');
    blocks[0] = 3;
    std::memcpy(&blocks[1], "abc", 3);
    // A block of length 0 adds nothing, and the block after it is still read. The '#' fill past
    // each length must not reach the text.
    blocks[256] = 0;
    blocks[512] = 2;
    std::memcpy(&blocks[513], "de", 2);
    EXPECT_EQ(DecodeTextBlocks(blocks.data(), blocks.size()), "abcde");
}

TEST(HudsonRecords, BlockCutShortByTheFileEndGivesWhatItHolds) {
    // The buffer ends 10 bytes into the second block, which leaves room for its length byte and
    // nine characters. Decoding must stop at the buffer's end and not at the length claimed.
    std::vector<uint8_t> blocks(kBlockSize + 10, 'z');
    blocks[0] = 255;
    blocks[256] = 200;  // claims 200 characters, 9 are there
    const std::string text = DecodeTextBlocks(blocks.data(), blocks.size());
    EXPECT_EQ(text.size(), 255u + 9u);
}

}  // namespace
}  // namespace kestrel
