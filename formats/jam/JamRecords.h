// The records of a JAM message base, as every program sharing the base lays
// them out: the fixed header and message headers of .jhr, the subfields after
// each message header, the index records of .jdx and the last-read records of
// .jlr. Offsets are byte offsets inside each record, numbers little-endian.
// Readers and writers both go through the Encode/Decode functions below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/Coding.h"

namespace kestrel {

// --- Fixed header: the first 1024 bytes of .jhr ---------------------------
namespace jam_fixed {
constexpr std::size_t kSignature = 0;  // 4 bytes: 'J' 'A' 'M' 0
constexpr std::size_t kCreated = 4;
constexpr std::size_t kModCounter = 8;
constexpr std::size_t kActiveMsgs = 12;
constexpr std::size_t kPasswordCrc = 16;
constexpr std::size_t kBaseMsgNum = 20;
constexpr std::size_t kReserved = 24;
constexpr std::size_t kReservedSize = 1000;
constexpr std::size_t kSize = 1024;
}  // namespace jam_fixed

constexpr std::array<uint8_t, 4> kJamSignature = {'J', 'A', 'M', 0};
constexpr uint32_t kJamNoChecksum = 0xFFFFFFFFu;

struct JamFixedHeader {
    std::array<uint8_t, 4> signature = kJamSignature;
    uint32_t created = 0;
    uint32_t modCounter = 0;
    uint32_t activeMsgs = 0;
    uint32_t passwordCrc = kJamNoChecksum;
    uint32_t baseMsgNum = 1;
    // Other programs keep their own data here; carried unchanged.
    std::array<uint8_t, jam_fixed::kReservedSize> reserved{};
};

void EncodeFixedHeader(const JamFixedHeader& h, uint8_t* out);
JamFixedHeader DecodeFixedHeader(const uint8_t* in);

// --- Message header: 76 bytes at the offset an index record gives ---------
namespace jam_msg {
constexpr std::size_t kSignature = 0;
constexpr std::size_t kRevision = 4;
constexpr std::size_t kReservedWord = 6;
constexpr std::size_t kSubfieldLen = 8;
constexpr std::size_t kTimesRead = 12;
constexpr std::size_t kMsgIdCrc = 16;
constexpr std::size_t kReplyCrc = 20;
constexpr std::size_t kReplyTo = 24;
constexpr std::size_t kFirstReply = 28;
constexpr std::size_t kNextReply = 32;
constexpr std::size_t kDateWritten = 36;
constexpr std::size_t kDateReceived = 40;
constexpr std::size_t kDateProcessed = 44;
constexpr std::size_t kMsgNum = 48;
constexpr std::size_t kAttribute = 52;
constexpr std::size_t kAttribute2 = 56;
constexpr std::size_t kTextOffset = 60;
constexpr std::size_t kTextLen = 64;
constexpr std::size_t kPasswordCrc = 68;
constexpr std::size_t kCost = 72;
constexpr std::size_t kSize = 76;
}  // namespace jam_msg

constexpr uint16_t kJamRevision = 1;

struct JamMsgHeader {
    std::array<uint8_t, 4> signature = kJamSignature;
    uint16_t revision = kJamRevision;
    uint16_t reservedWord = 0;
    uint32_t subfieldLen = 0;
    uint32_t timesRead = 0;
    uint32_t msgIdCrc = kJamNoChecksum;
    uint32_t replyCrc = kJamNoChecksum;
    uint32_t replyTo = 0;
    uint32_t firstReply = 0;
    uint32_t nextReply = 0;
    uint32_t dateWritten = 0;
    uint32_t dateReceived = 0;
    uint32_t dateProcessed = 0;
    uint32_t msgNum = 0;
    uint32_t attribute = 0;
    uint32_t attribute2 = 0;
    uint32_t textOffset = 0;
    uint32_t textLen = 0;
    uint32_t passwordCrc = kJamNoChecksum;
    uint32_t cost = 0;
};

void EncodeMsgHeader(const JamMsgHeader& h, uint8_t* out);
JamMsgHeader DecodeMsgHeader(const uint8_t* in);

// --- Subfield head: 8 bytes, then dataLen bytes of text ------------------
namespace jam_subfield {
constexpr std::size_t kId = 0;
constexpr std::size_t kReservedId = 2;
constexpr std::size_t kDataLen = 4;
constexpr std::size_t kHeadSize = 8;
}  // namespace jam_subfield

struct JamSubfieldHead {
    uint16_t id = 0;
    uint16_t reservedId = 0;
    uint32_t dataLen = 0;
};

// Inline: every subfield of every message read or written goes through them.
inline void EncodeSubfieldHead(const JamSubfieldHead& h, uint8_t* out) {
    using namespace jam_subfield;
    EncodeFixed16(out + kId, h.id);
    EncodeFixed16(out + kReservedId, h.reservedId);
    EncodeFixed32(out + kDataLen, h.dataLen);
}
inline JamSubfieldHead DecodeSubfieldHead(const uint8_t* in) {
    using namespace jam_subfield;
    JamSubfieldHead h;
    h.id = DecodeFixed16(in + kId);
    h.reservedId = DecodeFixed16(in + kReservedId);
    h.dataLen = DecodeFixed32(in + kDataLen);
    return h;
}

// Subfield ids this program reads or writes.
enum JamSubfieldId : uint16_t {
    kSfOrigAddress = 0,
    kSfDestAddress = 1,
    kSfSenderName = 2,
    kSfReceiverName = 3,
    kSfMsgId = 4,
    kSfReplyId = 5,
    kSfSubject = 6,
    kSfPid = 7,
    kSfTrace = 8,
    kSfAttachedFile = 9,
    kSfRequestedFile = 11,
    kSfFtsKludge = 2000,
    kSfSeenBy = 2001,
    kSfPath = 2002,
    kSfFlags = 2003,
};

// --- Index record of .jdx: 8 bytes, record i is message base + i ----------
namespace jam_index {
constexpr std::size_t kReceiverCrc = 0;
constexpr std::size_t kHeaderOffset = 4;
constexpr std::size_t kSize = 8;
}  // namespace jam_index

struct JamIndexRecord {
    uint32_t receiverCrc = kJamNoChecksum;
    uint32_t headerOffset = kJamNoChecksum;
};

void EncodeIndexRecord(const JamIndexRecord& r, uint8_t* out);
JamIndexRecord DecodeIndexRecord(const uint8_t* in);

// A slot holds no message when its header offset cannot be a .jhr offset.
// The receiver checksum says nothing: an empty receiver name has 0xFFFFFFFF.
inline bool IsEmptySlot(const JamIndexRecord& r) {
    return r.headerOffset >= 0x80000000u;
}

// What keeps the message header decoded at offset of .jhr from being a whole
// message, given the sizes of .jhr and .jdt: one rule for the reader, the
// writer's check before its first change and the check of the whole base.
enum class JamHeaderFault {
    kNone,
    kNoSignature,       // the bytes there are no message header
    kSubfieldsPastEnd,  // its subfields run past the end of .jhr
    kTextPastEnd,       // its text lies past the end of .jdt
};
JamHeaderFault FaultOfHeader(const JamMsgHeader& h, int64_t offset, int64_t jhrSize,
                             int64_t jdtSize);

// --- Last-read record of .jlr: 16 bytes -----------------------------------
namespace jam_lastread {
constexpr std::size_t kUserCrc = 0;
constexpr std::size_t kUserId = 4;
constexpr std::size_t kLastRead = 8;
constexpr std::size_t kHighRead = 12;
constexpr std::size_t kSize = 16;
}  // namespace jam_lastread

struct JamLastReadRecord {
    uint32_t userCrc = 0;
    uint32_t userId = 0;
    uint32_t lastRead = 0;
    uint32_t highRead = 0;
};

void EncodeLastReadRecord(const JamLastReadRecord& r, uint8_t* out);
JamLastReadRecord DecodeLastReadRecord(const uint8_t* in);

// --- Attribute bits of the message header ---------------------------------
namespace jam_attr {
constexpr uint32_t kLocal = 0x00000001u;
constexpr uint32_t kInTransit = 0x00000002u;
constexpr uint32_t kPrivate = 0x00000004u;
constexpr uint32_t kRead = 0x00000008u;  // received by the recipient
constexpr uint32_t kSent = 0x00000010u;
constexpr uint32_t kKillSent = 0x00000020u;
constexpr uint32_t kHold = 0x00000080u;
constexpr uint32_t kCrash = 0x00000100u;
constexpr uint32_t kFileRequest = 0x00001000u;
constexpr uint32_t kFileAttach = 0x00002000u;
constexpr uint32_t kReceiptReq = 0x00010000u;
constexpr uint32_t kConfirmReq = 0x00020000u;
constexpr uint32_t kTypeLocal = 0x00800000u;
constexpr uint32_t kTypeEcho = 0x01000000u;
constexpr uint32_t kTypeNet = 0x02000000u;
constexpr uint32_t kDeleted = 0x80000000u;
}  // namespace jam_attr

}  // namespace kestrel
