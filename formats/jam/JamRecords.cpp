/*
 * Turns the records of a JAM base into bytes and back, field by field at the offsets of
 * JamRecords.h, so that neither struct padding nor the machine's byte order reaches the files.
 * Each Encode function has a Decode twin that must cover the same fields, or a record read,
 * changed and written back would lose data. None of them is given a buffer length: the caller
 * supplies at least the kSize bytes of that record. Decoding accepts whatever bytes it gets;
 * FaultOfHeader is the separate step that judges a decoded message header against the file sizes.
 */
#include "formats/jam/JamRecords.h"

#include <cstring>

#include "common/Coding.h"

namespace kestrel {

void EncodeFixedHeader(const JamFixedHeader& h, uint8_t* out) {
    using namespace jam_fixed;
    std::memcpy(out + kSignature, h.signature.data(), h.signature.size());
    EncodeFixed32(out + kCreated, h.created);
    EncodeFixed32(out + kModCounter, h.modCounter);
    EncodeFixed32(out + kActiveMsgs, h.activeMsgs);
    EncodeFixed32(out + kPasswordCrc, h.passwordCrc);
    EncodeFixed32(out + kBaseMsgNum, h.baseMsgNum);
    // The reserved block ends at 24 + 1000 = 1024, so every byte of the record is set and out
    // needs no clearing beforehand.
    std::memcpy(out + kReserved, h.reserved.data(), kReservedSize);
}

JamFixedHeader DecodeFixedHeader(const uint8_t* in) {
    using namespace jam_fixed;
    JamFixedHeader h;
    // Copied as found, replacing the default signature, so a caller can still see that the bytes
    // were no JAM header.
    std::memcpy(h.signature.data(), in + kSignature, h.signature.size());
    h.created = DecodeFixed32(in + kCreated);
    h.modCounter = DecodeFixed32(in + kModCounter);
    h.activeMsgs = DecodeFixed32(in + kActiveMsgs);
    h.passwordCrc = DecodeFixed32(in + kPasswordCrc);
    h.baseMsgNum = DecodeFixed32(in + kBaseMsgNum);
    std::memcpy(h.reserved.data(), in + kReserved, kReservedSize);
    return h;
}

void EncodeMsgHeader(const JamMsgHeader& h, uint8_t* out) {
    using namespace jam_msg;
    std::memcpy(out + kSignature, h.signature.data(), h.signature.size());
    EncodeFixed16(out + kRevision, h.revision);
    EncodeFixed16(out + kReservedWord, h.reservedWord);
    // Written as given: the caller must already have set it to the byte length of the subfields
    // that follow these 76 bytes.
    EncodeFixed32(out + kSubfieldLen, h.subfieldLen);
    EncodeFixed32(out + kTimesRead, h.timesRead);
    EncodeFixed32(out + kMsgIdCrc, h.msgIdCrc);
    EncodeFixed32(out + kReplyCrc, h.replyCrc);
    EncodeFixed32(out + kReplyTo, h.replyTo);
    EncodeFixed32(out + kFirstReply, h.firstReply);
    EncodeFixed32(out + kNextReply, h.nextReply);
    EncodeFixed32(out + kDateWritten, h.dateWritten);
    EncodeFixed32(out + kDateReceived, h.dateReceived);
    EncodeFixed32(out + kDateProcessed, h.dateProcessed);
    EncodeFixed32(out + kMsgNum, h.msgNum);
    EncodeFixed32(out + kAttribute, h.attribute);
    EncodeFixed32(out + kAttribute2, h.attribute2);
    EncodeFixed32(out + kTextOffset, h.textOffset);
    EncodeFixed32(out + kTextLen, h.textLen);
    EncodeFixed32(out + kPasswordCrc, h.passwordCrc);
    EncodeFixed32(out + kCost, h.cost);
}

// The lengths and offsets in the result are raw file values; pass it through FaultOfHeader before
// using them to read subfields or text.
JamMsgHeader DecodeMsgHeader(const uint8_t* in) {
    using namespace jam_msg;
    JamMsgHeader h;
    std::memcpy(h.signature.data(), in + kSignature, h.signature.size());
    h.revision = DecodeFixed16(in + kRevision);
    h.reservedWord = DecodeFixed16(in + kReservedWord);
    h.subfieldLen = DecodeFixed32(in + kSubfieldLen);
    h.timesRead = DecodeFixed32(in + kTimesRead);
    h.msgIdCrc = DecodeFixed32(in + kMsgIdCrc);
    h.replyCrc = DecodeFixed32(in + kReplyCrc);
    h.replyTo = DecodeFixed32(in + kReplyTo);
    h.firstReply = DecodeFixed32(in + kFirstReply);
    h.nextReply = DecodeFixed32(in + kNextReply);
    h.dateWritten = DecodeFixed32(in + kDateWritten);
    h.dateReceived = DecodeFixed32(in + kDateReceived);
    h.dateProcessed = DecodeFixed32(in + kDateProcessed);
    h.msgNum = DecodeFixed32(in + kMsgNum);
    h.attribute = DecodeFixed32(in + kAttribute);
    h.attribute2 = DecodeFixed32(in + kAttribute2);
    h.textOffset = DecodeFixed32(in + kTextOffset);
    h.textLen = DecodeFixed32(in + kTextLen);
    h.passwordCrc = DecodeFixed32(in + kPasswordCrc);
    h.cost = DecodeFixed32(in + kCost);
    return h;
}

void EncodeIndexRecord(const JamIndexRecord& r, uint8_t* out) {
    using namespace jam_index;
    EncodeFixed32(out + kReceiverCrc, r.receiverCrc);
    EncodeFixed32(out + kHeaderOffset, r.headerOffset);
}

JamIndexRecord DecodeIndexRecord(const uint8_t* in) {
    using namespace jam_index;
    JamIndexRecord r;
    r.receiverCrc = DecodeFixed32(in + kReceiverCrc);
    // Kept unsigned and unchecked, since IsEmptySlot tells an empty slot by values from 0x80000000
    // up.
    r.headerOffset = DecodeFixed32(in + kHeaderOffset);
    return r;
}

// Writes all four fields, so StoreLastRead, which changes two of them in a decoded record, puts
// the user's other values back as they were.
void EncodeLastReadRecord(const JamLastReadRecord& r, uint8_t* out) {
    using namespace jam_lastread;
    EncodeFixed32(out + kUserCrc, r.userCrc);
    EncodeFixed32(out + kUserId, r.userId);
    EncodeFixed32(out + kLastRead, r.lastRead);
    EncodeFixed32(out + kHighRead, r.highRead);
}

JamLastReadRecord DecodeLastReadRecord(const uint8_t* in) {
    using namespace jam_lastread;
    JamLastReadRecord r;
    r.userCrc = DecodeFixed32(in + kUserCrc);
    r.userId = DecodeFixed32(in + kUserId);
    r.lastRead = DecodeFixed32(in + kLastRead);
    r.highRead = DecodeFixed32(in + kHighRead);
    return r;
}

JamHeaderFault FaultOfHeader(const JamMsgHeader& h, int64_t offset, int64_t jhrSize,
                             int64_t jdtSize) {
    // Tested first, because without the signature the lengths below are arbitrary bytes.
    if (h.signature != kJamSignature) return JamHeaderFault::kNoSignature;
    // Summed in 64 bits, as 32-bit sums could wrap and pass. With offset 1024 and subfieldLen 100
    // the end is 1024 + 76 + 100 = 1200: a .jhr of 1200 bytes passes, one of 1199 does not.
    if (offset + static_cast<int64_t>(jam_msg::kSize) + static_cast<int64_t>(h.subfieldLen) >
        jhrSize)
        return JamHeaderFault::kSubfieldsPastEnd;
    // An empty text is held to this too: textOffset 500 with textLen 0 is a fault when .jdt has
    // 400 bytes, but not when it has 500.
    if (static_cast<int64_t>(h.textOffset) + static_cast<int64_t>(h.textLen) > jdtSize)
        return JamHeaderFault::kTextPastEnd;
    return JamHeaderFault::kNone;
}

}  // namespace kestrel
