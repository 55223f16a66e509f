/*
 * Converts the records of a Squish base between file bytes and structs field by field, and
 * computes the recipient hash of the index. Each decoder has an encoder that mirrors it, using the
 * same offsets, so a decoded record can be written back without losing bytes. Text fields are
 * copied whole, with no regard to a NUL. The functions keep no state and do not check buffer
 * sizes; the caller provides the room.
 */
#include "formats/squish/SquishRecords.h"

#include <algorithm>
#include <cstring>

#include "common/Coding.h"
#include "common/Strings.h"

namespace kestrel {

SquishBaseHeader DecodeBaseHeader(const uint8_t* in, std::size_t length) {
    using namespace sqbase;
    SquishBaseHeader h;
    h.length = DecodeFixed16(in + kLength);
    h.reserved = DecodeFixed16(in + kReserved);
    h.numMsgs = DecodeFixed32(in + kNumMsgs);
    h.highMsg = DecodeFixed32(in + kHighMsg);
    h.skipMsgs = DecodeFixed32(in + kSkipMsgs);
    h.highWater = DecodeFixed32(in + kHighWater);
    h.nextUid = DecodeFixed32(in + kNextUid);
    std::memcpy(h.baseName.data(), in + kBaseName, kBaseNameSize);
    h.firstFrame = DecodeFixed32(in + kFirstFrame);
    h.lastFrame = DecodeFixed32(in + kLastFrame);
    h.firstFree = DecodeFixed32(in + kFirstFree);
    h.lastFree = DecodeFixed32(in + kLastFree);
    h.endOfData = DecodeFixed32(in + kEndOfData);
    h.maxMsgs = DecodeFixed32(in + kMaxMsgs);
    h.keepDays = DecodeFixed16(in + kKeepDays);
    h.frameHeaderSize = DecodeFixed16(in + kFrameHeaderSize);
    std::memcpy(h.reservedTail.data(), in + kReservedTail, kReservedTailSize);
    // The length is capped at 356, the most that extension holds. A header of 300 bytes fills 44
    // bytes of it and leaves the rest 0; one of 256 fills none.
    std::size_t extra = std::min(length, kMaxSize);
    if (extra > kSize) std::memcpy(h.extension.data(), in + kSize, extra - kSize);
    return h;
}

void EncodeBaseHeader(const SquishBaseHeader& h, uint8_t* out, std::size_t length) {
    using namespace sqbase;
    EncodeFixed16(out + kLength, h.length);
    EncodeFixed16(out + kReserved, h.reserved);
    EncodeFixed32(out + kNumMsgs, h.numMsgs);
    EncodeFixed32(out + kHighMsg, h.highMsg);
    EncodeFixed32(out + kSkipMsgs, h.skipMsgs);
    EncodeFixed32(out + kHighWater, h.highWater);
    EncodeFixed32(out + kNextUid, h.nextUid);
    std::memcpy(out + kBaseName, h.baseName.data(), kBaseNameSize);
    EncodeFixed32(out + kFirstFrame, h.firstFrame);
    EncodeFixed32(out + kLastFrame, h.lastFrame);
    EncodeFixed32(out + kFirstFree, h.firstFree);
    EncodeFixed32(out + kLastFree, h.lastFree);
    EncodeFixed32(out + kEndOfData, h.endOfData);
    EncodeFixed32(out + kMaxMsgs, h.maxMsgs);
    EncodeFixed16(out + kKeepDays, h.keepDays);
    EncodeFixed16(out + kFrameHeaderSize, h.frameHeaderSize);
    std::memcpy(out + kReservedTail, h.reservedTail.data(), kReservedTailSize);
    // Only the extension bytes within length are written, so a 256-byte header does not spill into
    // the frame behind it.
    std::size_t extra = std::min(length, kMaxSize);
    if (extra > kSize) std::memcpy(out + kSize, h.extension.data(), extra - kSize);
}

// Reads two 16-bit words instead of one 32-bit value, because the date word comes first in the
// file. The bytes 34 12 78 56 give 0x12345678; read as one little-endian number they would give
// 0x56781234.
PackedDateTime DecodeSwappedDate(const uint8_t* in) {
    uint32_t dateWord = DecodeFixed16(in);
    uint32_t timeWord = DecodeFixed16(in + 2);
    return (dateWord << 16) | timeWord;
}

void EncodeSwappedDate(uint8_t* out, PackedDateTime p) {
    EncodeFixed16(out, static_cast<uint16_t>(p >> 16));
    // The cast keeps the low half, which is the time.
    EncodeFixed16(out + 2, static_cast<uint16_t>(p));
}

void EncodeAddress(uint8_t* out, const FidoAddress& a) {
    EncodeFixed16(out, a.zone);
    EncodeFixed16(out + 2, a.net);
    EncodeFixed16(out + 4, a.node);
    EncodeFixed16(out + 6, a.point);
}

FidoAddress DecodeAddress(const uint8_t* in) {
    FidoAddress a;
    a.zone = DecodeFixed16(in);
    a.net = DecodeFixed16(in + 2);
    a.node = DecodeFixed16(in + 4);
    a.point = DecodeFixed16(in + 6);
    return a;
}

SquishMsgHeader DecodeSquishMsgHeader(const uint8_t* in) {
    SquishMsgHeader h;
    DecodeSquishMsgHeader(in, h);
    return h;
}

// Fills a header the caller already owns; the other overload wraps this one. The name and subject
// arrays may lack a NUL, so whoever reads them must limit the length.
void DecodeSquishMsgHeader(const uint8_t* in, SquishMsgHeader& h) {
    using namespace sqmsg;
    h.attr = DecodeFixed32(in + kAttr);
    std::memcpy(h.from.data(), in + kFrom, kNameSize);
    std::memcpy(h.to.data(), in + kTo, kNameSize);
    std::memcpy(h.subject.data(), in + kSubject, kSubjectSize);
    h.orig = DecodeAddress(in + kOrig);
    h.dest = DecodeAddress(in + kDest);
    h.dateWritten = DecodeSwappedDate(in + kDateWritten);
    h.dateArrived = DecodeSwappedDate(in + kDateArrived);
    h.utcOffset = DecodeFixed16(in + kUtcOffset);
    h.replyTo = DecodeFixed32(in + kReplyTo);
    // The nine replies take the bytes from 178 to 213, right up to the id at 214.
    for (std::size_t i = 0; i < kReplyCount; ++i)
        h.replies[i] = DecodeFixed32(in + kReplies + 4 * i);
    h.umsgId = DecodeFixed32(in + kUmsgId);
    std::memcpy(h.dateText.data(), in + kDateText, kDateTextSize);
}

void EncodeMsgHeader(const SquishMsgHeader& h, uint8_t* out) {
    using namespace sqmsg;
    EncodeFixed32(out + kAttr, h.attr);
    std::memcpy(out + kFrom, h.from.data(), kNameSize);
    std::memcpy(out + kTo, h.to.data(), kNameSize);
    std::memcpy(out + kSubject, h.subject.data(), kSubjectSize);
    EncodeAddress(out + kOrig, h.orig);
    EncodeAddress(out + kDest, h.dest);
    EncodeSwappedDate(out + kDateWritten, h.dateWritten);
    EncodeSwappedDate(out + kDateArrived, h.dateArrived);
    EncodeFixed16(out + kUtcOffset, h.utcOffset);
    EncodeFixed32(out + kReplyTo, h.replyTo);
    for (std::size_t i = 0; i < kReplyCount; ++i)
        EncodeFixed32(out + kReplies + 4 * i, h.replies[i]);
    EncodeFixed32(out + kUmsgId, h.umsgId);
    std::memcpy(out + kDateText, h.dateText.data(), kDateTextSize);
}

// Shifts each lower-cased character in by four bits. "ab" gives (0x61 << 4) + 0x62 = 0x672, as
// does "AB", and an empty name gives 0.
uint32_t HashName(std::string_view name) {
    uint32_t h = 0;
    for (char c : name) {
        // The cast keeps characters above 127 from being added as negative numbers.
        h = (h << 4) + static_cast<uint8_t>(LowerChar(c));
        uint32_t g = h & 0xF0000000u;
        // The top four bits are folded into bits 4 to 7 before the next shift pushes them out.
        // They are not cleared here, so after the last character bits 28 to 30 remain in the
        // result. Clearing them would change the hashes and break the match with existing indexes.
        if (g != 0) h |= g >> 24;
    }
    return h & sqidx::kHashMask;
}

// HashName leaves the top bit clear, so it is free to mark a received message: 0x672 becomes
// 0x80000672, and kHashMask gives the name's hash back.
uint32_t IndexHash(std::string_view name, bool received) {
    uint32_t h = HashName(name);
    return received ? (h | sqidx::kReceivedHashBit) : h;
}

}  // namespace kestrel
