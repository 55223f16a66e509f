// Record layouts of a Hudson message base: one directory whose files hold up to
// 200 boards together. Every layout is declared here once, with its offsets,
// and both the reader and the writer go through these codecs.
//
// Record i (from 0) of msghdr.bbs, msgidx.bbs and msgtoidx.bbs describe the
// same message; records are only appended or rewritten in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::hudson {

// File names, lower case as Linux FidoNet programs spell them; the file layer
// finds an existing file of another letter case.
inline constexpr const char* kInfoFile = "msginfo.bbs";
inline constexpr const char* kHeaderFile = "msghdr.bbs";
inline constexpr const char* kIndexFile = "msgidx.bbs";
inline constexpr const char* kToIndexFile = "msgtoidx.bbs";
inline constexpr const char* kTextFile = "msgtxt.bbs";
inline constexpr const char* kLastReadFile = "lastread.bbs";
inline constexpr const char* kEchoLogFile = "echomail.bbs";
inline constexpr const char* kNetLogFile = "netmail.bbs";

inline constexpr uint16_t kBoardCount = 200;
inline constexpr uint16_t kDeletedNum = 0xFFFF;  // msgidx.bbs number of a deleted message
inline constexpr uint16_t kMaxMsgNum = 0xFFFE;   // 0xFFFF is the deletion mark

// --- msginfo.bbs: one record of counters for the whole base.
inline constexpr std::size_t kInfoSize = 406;
namespace info {
inline constexpr std::size_t kLowMsg = 0;
inline constexpr std::size_t kHighMsg = 2;
inline constexpr std::size_t kTotalMsgs = 4;
inline constexpr std::size_t kActiveMsgs = 6;  // board b (1..200) at 4 + 2b
}  // namespace info

struct InfoRecord {
    uint16_t lowMsg = 1;
    uint16_t highMsg = 0;
    uint16_t totalMsgs = 0;
    std::array<uint16_t, kBoardCount> active{};  // active[b - 1] for board b

    uint16_t& Active(uint16_t board) { return active[board - 1]; }
};
void EncodeInfo(const InfoRecord& r, uint8_t* p);
InfoRecord DecodeInfo(const uint8_t* p);

// The base lock: the two bytes just past the counters (see HudsonBase.cpp).
inline constexpr uint32_t kLockOffset = 406;
inline constexpr uint32_t kLockLength = 2;

// --- msghdr.bbs: one header per message.
inline constexpr std::size_t kHeaderSize = 187;
namespace hdr {
inline constexpr std::size_t kMsgNum = 0;
inline constexpr std::size_t kPrevReply = 2;
inline constexpr std::size_t kNextReply = 4;
inline constexpr std::size_t kTimesRead = 6;
inline constexpr std::size_t kStartBlock = 8;
inline constexpr std::size_t kNumBlocks = 10;
inline constexpr std::size_t kDestNet = 12;
inline constexpr std::size_t kDestNode = 14;
inline constexpr std::size_t kOrigNet = 16;
inline constexpr std::size_t kOrigNode = 18;
inline constexpr std::size_t kDestZone = 20;
inline constexpr std::size_t kOrigZone = 21;
inline constexpr std::size_t kCost = 22;
inline constexpr std::size_t kMsgAttr = 24;
inline constexpr std::size_t kNetAttr = 25;
inline constexpr std::size_t kBoard = 26;
inline constexpr std::size_t kPostTime = 27;  // length byte + 5
inline constexpr std::size_t kPostDate = 33;  // length byte + 8
inline constexpr std::size_t kWhoTo = 42;     // length byte + 35
inline constexpr std::size_t kWhoFrom = 78;   // length byte + 35
inline constexpr std::size_t kSubject = 114;  // length byte + 72
inline constexpr std::size_t kTimeCap = 5;
inline constexpr std::size_t kDateCap = 8;
inline constexpr std::size_t kNameCap = 35;
inline constexpr std::size_t kSubjectCap = 72;
}  // namespace hdr

// MsgAttr bits.
inline constexpr uint8_t kAttrDeleted = 0x01;
inline constexpr uint8_t kAttrUnsentNet = 0x02;
inline constexpr uint8_t kAttrNetmail = 0x04;
inline constexpr uint8_t kAttrPrivate = 0x08;
inline constexpr uint8_t kAttrReceived = 0x10;
inline constexpr uint8_t kAttrUnsentEcho = 0x20;
inline constexpr uint8_t kAttrLocal = 0x40;
// NetAttr bits.
inline constexpr uint8_t kNetKillSent = 0x01;
inline constexpr uint8_t kNetSent = 0x02;
inline constexpr uint8_t kNetFileAttach = 0x04;
inline constexpr uint8_t kNetCrash = 0x08;
inline constexpr uint8_t kNetReceiptReq = 0x10;
inline constexpr uint8_t kNetAuditReq = 0x20;
inline constexpr uint8_t kNetReceipt = 0x40;
inline constexpr uint8_t kNetFileReq = 0x80;

struct HeaderRecord {
    uint16_t msgNum = 0;
    uint16_t prevReply = 0;
    uint16_t nextReply = 0;
    uint16_t timesRead = 0;
    uint16_t startBlock = 0;
    uint16_t numBlocks = 0;
    uint16_t destNet = 0;
    uint16_t destNode = 0;
    uint16_t origNet = 0;
    uint16_t origNode = 0;
    uint8_t destZone = 0;
    uint8_t origZone = 0;
    uint16_t cost = 0;
    uint8_t msgAttr = 0;
    uint8_t netAttr = 0;
    uint8_t board = 0;
    std::string postTime;
    std::string postDate;
    std::string whoTo;
    std::string whoFrom;
    std::string subject;
};
// Strings longer than their field are cut to it.
void EncodeHeader(const HeaderRecord& r, uint8_t* p);
HeaderRecord DecodeHeader(const uint8_t* p);
// The same into r, every field of it; its strings keep their storage.
void DecodeHeader(const uint8_t* p, HeaderRecord& r);
// The fields DecodeHeader gives of the header at p, packed into out (room
// for kHeaderSize bytes): the fixed fields as they stand, then each string's
// length and characters, a length byte past its field's capacity taken as
// the whole field. Two headers pack alike exactly when they decode alike, in
// fewer bytes than the record when the strings are short. The packed size.
std::size_t PackHeaderFields(const uint8_t* p, uint8_t* out);

// --- msgidx.bbs: number and board of each header.
inline constexpr std::size_t kIndexSize = 3;
namespace idx {
inline constexpr std::size_t kMsgNum = 0;
inline constexpr std::size_t kBoard = 2;
}  // namespace idx

struct IndexRecord {
    uint16_t msgNum = 0;
    uint8_t board = 0;
};
void EncodeIndex(const IndexRecord& r, uint8_t* p);
IndexRecord DecodeIndex(const uint8_t* p);
inline bool operator==(const IndexRecord& a, const IndexRecord& b) {
    return a.msgNum == b.msgNum && a.board == b.board;
}
// The entry a header calls for: its number and board, or the deletion mark.
IndexRecord IndexEntryFor(const HeaderRecord& h);
// Whether entry e, following a live entry numbered previous (0 for none),
// cannot be taken at its word and its header must say what it is: a live
// number that is 0 or not above the one before, or one whose low byte is
// 0xFF, which is what a deletion's write of 0xFFFF cut short after its first
// byte leaves of any number.
bool EntryNeedsHeader(const IndexRecord& e, uint16_t previous);

// --- msgtoidx.bbs: the recipient of each header (or a received/deleted mark).
inline constexpr std::size_t kToIndexSize = 36;
inline constexpr std::size_t kToNameCap = 35;
inline constexpr const char* kToReceived = "* Received *";
inline constexpr const char* kToDeleted = "* Deleted *";
void EncodeToName(const std::string& name, uint8_t* p);
std::string DecodeToName(const uint8_t* p);

// --- msgtxt.bbs: 256-byte blocks, a length byte and up to 255 characters.
inline constexpr std::size_t kBlockSize = 256;
inline constexpr std::size_t kBlockChars = 255;
// Block numbers are 16-bit: the last block of a text must be block 65535 or
// lower. A writer adds no text once the file holds more than this many blocks.
inline constexpr uint32_t kBlockLimit = 65536;
inline constexpr uint32_t kFullTextFile = 65280;
// The longest text one header can describe (NumBlocks is 16-bit).
inline constexpr std::size_t kMaxTextChars = 0xFFFF * kBlockChars;

inline uint32_t BlocksForText(std::size_t chars) {
    return static_cast<uint32_t>((chars + kBlockChars - 1) / kBlockChars);
}
// Where the text of a header ends in msgtxt.bbs: a text that ends past the
// end of the file is not there whole.
inline int64_t TextEnd(const HeaderRecord& h) {
    return (static_cast<int64_t>(h.startBlock) + h.numBlocks) * static_cast<int64_t>(kBlockSize);
}
// The blocks of a text: every block full but the last, whose unused bytes are 0.
std::vector<uint8_t> EncodeTextBlocks(const std::string& text);
// The same into out, whose storage is used again from one message to the next.
void EncodeTextBlocks(const std::string& text, std::vector<uint8_t>& out);
// The concatenation of each block's first length-byte characters; a trailing
// partial block (a file cut short) counts with what it holds.
std::string DecodeTextBlocks(const uint8_t* p, std::size_t bytes);
// The same into out (replacing what it held).
void DecodeTextBlocks(const uint8_t* p, std::size_t bytes, std::string& out);

// --- The records of the three record files together.

// How many whole records each file holds, from its size.
struct RecordCounts {
    int64_t headers = 0;
    int64_t entries = 0;
    int64_t names = 0;
    // The records all three hold: the messages of the base.
    int64_t Whole() const;
    int64_t Most() const;
    std::string Text() const;  // "5 headers, 4 index entries and 5 names"
};
RecordCounts CountRecords(int64_t headerBytes, int64_t indexBytes, int64_t toIndexBytes);

// Why files holding counts records cannot be read as a base; empty when they
// can. Counts one apart are what a writer killed in the middle of an append
// leaves (the records of a message go to the files one after the other, and
// the counters are written last): the base holds the records all three
// files have, and the next append takes the slot again. A larger
// difference, or a record past the whole ones that carries a number the
// counters (highMsg) already gave out, is damage. tailHeader and tailEntry
// are the bytes of the records just past the whole ones, null where there
// is none.
std::string RecordsProblem(const RecordCounts& counts, uint16_t highMsg, const uint8_t* tailHeader,
                           const uint8_t* tailEntry);

// --- lastread.bbs: per user, one word per board.
inline constexpr std::size_t kLastReadSize = 400;
inline int64_t LastReadOffset(uint32_t user, uint16_t board) {
    return static_cast<int64_t>(user) * kLastReadSize + 2 * (board - 1);
}

// --- echomail.bbs, netmail.bbs: u16 record indexes of headers to export.
inline constexpr std::size_t kLogEntrySize = 2;

}  // namespace kestrel::hudson
