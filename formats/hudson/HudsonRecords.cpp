/*
 * Turns the fixed-layout bytes of the Hudson files into structs and back, and judges whether the
 * three record files agree in length. The codecs work on the caller's buffers, do no file access
 * and keep no state. Those for single records take no buffer size, so the caller must supply room
 * or bytes for a whole record. To judge a base, CountRecords turns file sizes into a RecordCounts,
 * which RecordsProblem weighs together with the raw records just past the ones all files share.
 */
#include "formats/hudson/HudsonRecords.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/Coding.h"

namespace kestrel::hudson {

// Fills all kInfoSize bytes: the last board, b = 199, goes to 6 + 2 * 199 = 404 and ends at 406,
// where the lock bytes begin.
void EncodeInfo(const InfoRecord& r, uint8_t* p) {
    EncodeFixed16(p + info::kLowMsg, r.lowMsg);
    EncodeFixed16(p + info::kHighMsg, r.highMsg);
    EncodeFixed16(p + info::kTotalMsgs, r.totalMsgs);
    for (std::size_t b = 0; b < kBoardCount; ++b)
        EncodeFixed16(p + info::kActiveMsgs + 2 * b, r.active[b]);
}

InfoRecord DecodeInfo(const uint8_t* p) {
    InfoRecord r;
    r.lowMsg = DecodeFixed16(p + info::kLowMsg);
    r.highMsg = DecodeFixed16(p + info::kHighMsg);
    r.totalMsgs = DecodeFixed16(p + info::kTotalMsgs);
    for (std::size_t b = 0; b < kBoardCount; ++b)
        r.active[b] = DecodeFixed16(p + info::kActiveMsgs + 2 * b);
    return r;
}

void EncodeHeader(const HeaderRecord& r, uint8_t* p) {
    EncodeFixed16(p + hdr::kMsgNum, r.msgNum);
    EncodeFixed16(p + hdr::kPrevReply, r.prevReply);
    EncodeFixed16(p + hdr::kNextReply, r.nextReply);
    EncodeFixed16(p + hdr::kTimesRead, r.timesRead);
    EncodeFixed16(p + hdr::kStartBlock, r.startBlock);
    EncodeFixed16(p + hdr::kNumBlocks, r.numBlocks);
    EncodeFixed16(p + hdr::kDestNet, r.destNet);
    EncodeFixed16(p + hdr::kDestNode, r.destNode);
    EncodeFixed16(p + hdr::kOrigNet, r.origNet);
    EncodeFixed16(p + hdr::kOrigNode, r.origNode);
    p[hdr::kDestZone] = r.destZone;
    p[hdr::kOrigZone] = r.origZone;
    EncodeFixed16(p + hdr::kCost, r.cost);
    p[hdr::kMsgAttr] = r.msgAttr;
    p[hdr::kNetAttr] = r.netAttr;
    p[hdr::kBoard] = r.board;
    EncodeLenString(p + hdr::kPostTime, r.postTime, hdr::kTimeCap);
    EncodeLenString(p + hdr::kPostDate, r.postDate, hdr::kDateCap);
    EncodeLenString(p + hdr::kWhoTo, r.whoTo, hdr::kNameCap);
    EncodeLenString(p + hdr::kWhoFrom, r.whoFrom, hdr::kNameCap);
    EncodeLenString(p + hdr::kSubject, r.subject, hdr::kSubjectCap);
}

HeaderRecord DecodeHeader(const uint8_t* p) {
    HeaderRecord r;
    DecodeHeader(p, r);
    return r;
}

namespace {
// A string field into out: a length byte larger than its field is read as the
// whole field.
void DecodeLenStringInto(const uint8_t* p, std::size_t cap, std::string& out) {
    // With cap 5, a length byte of 200 yields 5 characters, so damage in one field cannot pull in
    // bytes of the next.
    out.assign(reinterpret_cast<const char*>(p + 1), std::min<std::size_t>(p[0], cap));
}
}  // namespace

void DecodeHeader(const uint8_t* p, HeaderRecord& r) {
    r.msgNum = DecodeFixed16(p + hdr::kMsgNum);
    r.prevReply = DecodeFixed16(p + hdr::kPrevReply);
    r.nextReply = DecodeFixed16(p + hdr::kNextReply);
    r.timesRead = DecodeFixed16(p + hdr::kTimesRead);
    r.startBlock = DecodeFixed16(p + hdr::kStartBlock);
    r.numBlocks = DecodeFixed16(p + hdr::kNumBlocks);
    r.destNet = DecodeFixed16(p + hdr::kDestNet);
    r.destNode = DecodeFixed16(p + hdr::kDestNode);
    r.origNet = DecodeFixed16(p + hdr::kOrigNet);
    r.origNode = DecodeFixed16(p + hdr::kOrigNode);
    r.destZone = p[hdr::kDestZone];
    r.origZone = p[hdr::kOrigZone];
    r.cost = DecodeFixed16(p + hdr::kCost);
    r.msgAttr = p[hdr::kMsgAttr];
    r.netAttr = p[hdr::kNetAttr];
    r.board = p[hdr::kBoard];
    DecodeLenStringInto(p + hdr::kPostTime, hdr::kTimeCap, r.postTime);
    DecodeLenStringInto(p + hdr::kPostDate, hdr::kDateCap, r.postDate);
    DecodeLenStringInto(p + hdr::kWhoTo, hdr::kNameCap, r.whoTo);
    DecodeLenStringInto(p + hdr::kWhoFrom, hdr::kNameCap, r.whoFrom);
    DecodeLenStringInto(p + hdr::kSubject, hdr::kSubjectCap, r.subject);
}

// out must not overlap p, as both parts are copied with memcpy. Five empty strings pack to 27 + 5
// = 32 bytes; five full ones give the whole 187.
std::size_t PackHeaderFields(const uint8_t* p, uint8_t* out) {
    // Every field before the first string is a number or a bit field.
    std::memcpy(out, p, hdr::kPostTime);
    std::size_t at = hdr::kPostTime;
    const std::pair<std::size_t, std::size_t> strings[] = {{hdr::kPostTime, hdr::kTimeCap},
                                                           {hdr::kPostDate, hdr::kDateCap},
                                                           {hdr::kWhoTo, hdr::kNameCap},
                                                           {hdr::kWhoFrom, hdr::kNameCap},
                                                           {hdr::kSubject, hdr::kSubjectCap}};
    for (const auto& [offset, cap] : strings) {
        // Clamped as in DecodeLenStringInto, or two headers that decode alike could pack
        // differently. Bytes behind the string's length are skipped for the same reason: they may
        // be leftovers of a longer string.
        const std::size_t n = std::min<std::size_t>(p[offset], cap);
        out[at++] = static_cast<uint8_t>(n);
        std::memcpy(out + at, p + offset + 1, n);
        at += n;
    }
    return at;
}

IndexRecord IndexEntryFor(const HeaderRecord& h) {
    // The board is kept for a deleted message too; only the number gives way to the mark.
    return IndexRecord{(h.msgAttr & kAttrDeleted) ? kDeletedNum : h.msgNum, h.board};
}

bool EntryNeedsHeader(const IndexRecord& e, uint16_t previous) {
    if (e.msgNum == kDeletedNum) return false;
    // After a live 10, an entry of 11 is taken as it stands, while 10 or 0 is not. 0x12FF is
    // doubted as well, since it may be what is left of 0x1234; a genuine 255 merely costs a look
    // at its header.
    return e.msgNum == 0 || e.msgNum <= previous || (e.msgNum & 0xFF) == 0xFF;
}

void EncodeIndex(const IndexRecord& r, uint8_t* p) {
    EncodeFixed16(p + idx::kMsgNum, r.msgNum);
    p[idx::kBoard] = r.board;
}

IndexRecord DecodeIndex(const uint8_t* p) {
    IndexRecord r;
    r.msgNum = DecodeFixed16(p + idx::kMsgNum);
    r.board = p[idx::kBoard];
    return r;
}

void EncodeToName(const std::string& name, uint8_t* p) {
    EncodeLenString(p, name, kToNameCap);
}

std::string DecodeToName(const uint8_t* p) {
    return DecodeLenString(p, kToNameCap);
}

std::vector<uint8_t> EncodeTextBlocks(const std::string& text) {
    std::vector<uint8_t> out;
    EncodeTextBlocks(text, out);
    return out;
}

// 300 characters make 2 blocks: 255 characters, then 45 followed by 210 zero bytes. An empty text
// makes no block and leaves out empty.
void EncodeTextBlocks(const std::string& text, std::vector<uint8_t>& out) {
    const uint32_t blocks = BlocksForText(text.size());
    out.resize(static_cast<std::size_t>(blocks) * kBlockSize);
    std::size_t pos = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        const std::size_t n = std::min(kBlockChars, text.size() - pos);
        uint8_t* block = out.data() + static_cast<std::size_t>(b) * kBlockSize;
        block[0] = static_cast<uint8_t>(n);
        std::memcpy(block + 1, text.data() + pos, n);
        // resize does not clear bytes that out already had, so without this the tail of an
        // earlier, longer text would be stored.
        std::memset(block + 1 + n, 0, kBlockChars - n);
        pos += n;
    }
}

std::string DecodeTextBlocks(const uint8_t* p, std::size_t bytes) {
    std::string text;
    DecodeTextBlocks(p, bytes, text);
    return text;
}

void DecodeTextBlocks(const uint8_t* p, std::size_t bytes, std::string& out) {
    out.clear();
    out.reserve(bytes);
    for (std::size_t at = 0; at < bytes; at += kBlockSize) {
        // The loop condition leaves at least the length byte, so the subtraction cannot wrap. With
        // 300 bytes the second block has 44 left and holds at most 43 characters, whatever its
        // length byte says.
        const std::size_t held = std::min(kBlockSize, bytes - at) - 1;
        const std::size_t n = std::min<std::size_t>(p[at], held);
        out.append(reinterpret_cast<const char*>(p + at + 1), n);
    }
}

int64_t RecordCounts::Whole() const {
    return std::min({headers, entries, names});
}

int64_t RecordCounts::Most() const {
    return std::max({headers, entries, names});
}

std::string RecordCounts::Text() const {
    return std::to_string(headers) + " headers, " + std::to_string(entries) +
           " index entries and " + std::to_string(names) + " names";
}

// Division drops a record cut short at the end of a file: 400 header bytes are 2 whole headers,
// and the remaining 26 bytes do not count.
RecordCounts CountRecords(int64_t headerBytes, int64_t indexBytes, int64_t toIndexBytes) {
    return RecordCounts{headerBytes / static_cast<int64_t>(kHeaderSize),
                        indexBytes / static_cast<int64_t>(kIndexSize),
                        toIndexBytes / static_cast<int64_t>(kToIndexSize)};
}

// With highMsg 50 and counts 5, 4, 4, a fifth header numbered 51 is an unfinished append and gives
// an empty result, while one numbered 50 is reported.
std::string RecordsProblem(const RecordCounts& counts, uint16_t highMsg, const uint8_t* tailHeader,
                           const uint8_t* tailEntry) {
    if (counts.Most() == counts.Whole()) return {};
    if (counts.Most() - counts.Whole() > 1) return counts.Text();
    uint16_t number = 0;
    // The tail bytes are decoded only when this file really has a record past the shared ones.
    if (tailHeader && counts.headers > counts.Whole()) number = DecodeHeader(tailHeader).msgNum;
    if (tailEntry && counts.entries > counts.Whole()) {
        const uint16_t entry = DecodeIndex(tailEntry).msgNum;
        // The entry's number is used when the header gave none or one above highMsg, so either
        // record alone can show that a counted message is incomplete. A deletion mark says nothing
        // about the number and is passed over.
        if (entry != kDeletedNum && (number == 0 || number > highMsg)) number = entry;
    }
    // Zero also covers the case where only msgtoidx.bbs is longer, as its records carry no number.
    if (number == 0 || number == kDeletedNum || number > highMsg) return {};
    return counts.Text() + ": message " + std::to_string(number) + ", counted in " + kInfoFile +
           ", lacks some of its records";
}

}  // namespace kestrel::hudson
