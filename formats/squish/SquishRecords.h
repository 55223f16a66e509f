// The records of a Squish message base, declared once for readers and writers:
// the base header and the frames of the data file (.sqd), the index (.sqi) and
// the last-read file (.sql). Other programs share these files, so every field
// sits at the offset given here, little-endian, and is encoded and decoded by
// the named functions below, never by casting a struct onto bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Address.h"
#include "common/Coding.h"
#include "common/DateTime.h"
#include "common/MsgAttributes.h"

namespace kestrel {

// Room for bytes about to be read from a file: made without clearing it
// first, as the read fills it.
template <typename T>
struct UnclearedAllocator : std::allocator<T> {
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using UnclearedBytes = std::vector<uint8_t, UnclearedAllocator<uint8_t>>;

// ---- Base header: at offset 0 of the data file.
namespace sqbase {
constexpr std::size_t kLength = 0;    // 16: bytes of this header
constexpr std::size_t kReserved = 2;  // 16
constexpr std::size_t kNumMsgs = 4;
constexpr std::size_t kHighMsg = 8;
constexpr std::size_t kSkipMsgs = 12;
constexpr std::size_t kHighWater = 16;
constexpr std::size_t kNextUid = 20;
constexpr std::size_t kBaseName = 24;  // 80 bytes
constexpr std::size_t kFirstFrame = 104;
constexpr std::size_t kLastFrame = 108;
constexpr std::size_t kFirstFree = 112;
constexpr std::size_t kLastFree = 116;
constexpr std::size_t kEndOfData = 120;
constexpr std::size_t kMaxMsgs = 124;
constexpr std::size_t kKeepDays = 128;         // 16
constexpr std::size_t kFrameHeaderSize = 130;  // 16
constexpr std::size_t kReservedTail = 132;     // 124 bytes

constexpr std::size_t kBaseNameSize = 80;
constexpr std::size_t kBaseNameChars = 78;  // at most 77 characters and a NUL
constexpr std::size_t kReservedTailSize = 124;
constexpr std::size_t kSize = 256;     // as this program creates it
constexpr std::size_t kMaxSize = 356;  // the most a base may declare
}  // namespace sqbase

struct SquishBaseHeader {
    uint16_t length = sqbase::kSize;
    uint16_t reserved = 0;
    uint32_t numMsgs = 0;
    uint32_t highMsg = 0;
    uint32_t skipMsgs = 0;
    uint32_t highWater = 0;
    uint32_t nextUid = 1;
    std::array<uint8_t, sqbase::kBaseNameSize> baseName{};
    uint32_t firstFrame = 0;
    uint32_t lastFrame = 0;
    uint32_t firstFree = 0;
    uint32_t lastFree = 0;
    uint32_t endOfData = sqbase::kSize;
    uint32_t maxMsgs = 0;
    uint16_t keepDays = 0;
    uint16_t frameHeaderSize = 28;
    std::array<uint8_t, sqbase::kReservedTailSize> reservedTail{};
    // Bytes 256 up to the declared length, carried unchanged.
    std::array<uint8_t, sqbase::kMaxSize - sqbase::kSize> extension{};
};

// in holds at least 256 bytes; bytes beyond 256 are taken up to length.
SquishBaseHeader DecodeBaseHeader(const uint8_t* in, std::size_t length);
// Writes length bytes (256 to 356).
void EncodeBaseHeader(const SquishBaseHeader& h, uint8_t* out, std::size_t length);

// ---- Frame header: at the file offset of every frame.
namespace sqframe {
constexpr std::size_t kId = 0;
constexpr std::size_t kNext = 4;
constexpr std::size_t kPrev = 8;
constexpr std::size_t kFrameLength = 12;
constexpr std::size_t kMsgLength = 16;
constexpr std::size_t kCtrlLength = 20;
constexpr std::size_t kType = 24;      // 16
constexpr std::size_t kReserved = 26;  // 16
constexpr std::size_t kSize = 28;

constexpr uint32_t kFrameId = 0xAFAE4453u;
constexpr uint16_t kTypeMessage = 0;
constexpr uint16_t kTypeFree = 1;
}  // namespace sqframe

struct SquishFrameHeader {
    uint32_t id = sqframe::kFrameId;
    uint32_t next = 0;
    uint32_t prev = 0;
    uint32_t frameLength = 0;  // room after this header
    uint32_t msgLength = 0;    // bytes used after this header
    uint32_t ctrlLength = 0;   // control information, its NUL included
    uint16_t type = sqframe::kTypeMessage;
    uint16_t reserved = 0;
};

// Inline: a walk of the frames decodes one for every message it passes.
inline SquishFrameHeader DecodeFrameHeader(const uint8_t* in) {
    using namespace sqframe;
    SquishFrameHeader f;
    f.id = DecodeFixed32(in + kId);
    f.next = DecodeFixed32(in + kNext);
    f.prev = DecodeFixed32(in + kPrev);
    f.frameLength = DecodeFixed32(in + kFrameLength);
    f.msgLength = DecodeFixed32(in + kMsgLength);
    f.ctrlLength = DecodeFixed32(in + kCtrlLength);
    f.type = DecodeFixed16(in + kType);
    f.reserved = DecodeFixed16(in + kReserved);
    return f;
}

inline void EncodeFrameHeader(const SquishFrameHeader& f, uint8_t* out) {
    using namespace sqframe;
    EncodeFixed32(out + kId, f.id);
    EncodeFixed32(out + kNext, f.next);
    EncodeFixed32(out + kPrev, f.prev);
    EncodeFixed32(out + kFrameLength, f.frameLength);
    EncodeFixed32(out + kMsgLength, f.msgLength);
    EncodeFixed32(out + kCtrlLength, f.ctrlLength);
    EncodeFixed16(out + kType, f.type);
    EncodeFixed16(out + kReserved, f.reserved);
}

// ---- Message header: behind the frame header, then control info and text.
namespace sqmsg {
constexpr std::size_t kAttr = 0;
constexpr std::size_t kFrom = 4;      // 36 bytes
constexpr std::size_t kTo = 40;       // 36 bytes
constexpr std::size_t kSubject = 76;  // 72 bytes
constexpr std::size_t kOrig = 148;    // 4 x 16
constexpr std::size_t kDest = 156;    // 4 x 16
constexpr std::size_t kDateWritten = 164;
constexpr std::size_t kDateArrived = 168;
constexpr std::size_t kUtcOffset = 172;  // 16
constexpr std::size_t kReplyTo = 174;
constexpr std::size_t kReplies = 178;  // 9 x 32
constexpr std::size_t kUmsgId = 214;
constexpr std::size_t kDateText = 218;  // 20 bytes
constexpr std::size_t kSize = 238;

constexpr std::size_t kNameSize = 36;
constexpr std::size_t kSubjectSize = 72;
constexpr std::size_t kReplyCount = 9;
constexpr std::size_t kDateTextSize = 20;

// Characters kept when a name or subject is stored (a NUL follows).
constexpr std::size_t kNameStoreChars = 34;
constexpr std::size_t kSubjectStoreChars = 71;
// Characters taken when reading (up to the first NUL).
constexpr std::size_t kNameReadChars = 35;
constexpr std::size_t kSubjectReadChars = 72;
}  // namespace sqmsg

// Attributes of the message header: the FidoNet attribute word
// (msgattr bits) in the low half, and above it the one bit of Squish's own.
namespace sqattr {
constexpr uint32_t kScanned = 0x10000;
}  // namespace sqattr

struct SquishMsgHeader {
    uint32_t attr = 0;
    std::array<uint8_t, sqmsg::kNameSize> from{};
    std::array<uint8_t, sqmsg::kNameSize> to{};
    std::array<uint8_t, sqmsg::kSubjectSize> subject{};
    FidoAddress orig;
    FidoAddress dest;
    PackedDateTime dateWritten = 0;  // in the usual order: date in the high word
    PackedDateTime dateArrived = 0;
    uint16_t utcOffset = 0;
    uint32_t replyTo = 0;
    std::array<uint32_t, sqmsg::kReplyCount> replies{};
    uint32_t umsgId = 0;
    std::array<uint8_t, sqmsg::kDateTextSize> dateText{};
};

SquishMsgHeader DecodeSquishMsgHeader(const uint8_t* in);
// Every field of h from in: a reader's header decoded where it is kept.
void DecodeSquishMsgHeader(const uint8_t* in, SquishMsgHeader& h);
void EncodeMsgHeader(const SquishMsgHeader& h, uint8_t* out);

// The two date fields keep their halves exchanged: the date word first.
PackedDateTime DecodeSwappedDate(const uint8_t* in);
void EncodeSwappedDate(uint8_t* out, PackedDateTime p);

void EncodeAddress(uint8_t* out, const FidoAddress& a);
FidoAddress DecodeAddress(const uint8_t* in);

// ---- Index record: one per message, in message chain order.
namespace sqidx {
constexpr std::size_t kOffset = 0;
constexpr std::size_t kUid = 4;
constexpr std::size_t kHash = 8;
constexpr std::size_t kSize = 12;

constexpr std::size_t kMaxRecords = 5200;  // what one area may hold
// Set in the hash of a received message; names match on the other 31 bits.
constexpr uint32_t kReceivedHashBit = 0x80000000u;
constexpr uint32_t kHashMask = 0x7FFFFFFFu;
}  // namespace sqidx

struct SquishIndexRecord {
    uint32_t offset = 0;
    uint32_t uid = 0;
    uint32_t hash = 0;
};

// Inline: every lock decodes the whole index, and every write-back encodes it.
inline SquishIndexRecord DecodeSquishIndexRecord(const uint8_t* in) {
    using namespace sqidx;
    return SquishIndexRecord{DecodeFixed32(in + kOffset), DecodeFixed32(in + kUid),
                             DecodeFixed32(in + kHash)};
}

inline void EncodeIndexRecord(const SquishIndexRecord& r, uint8_t* out) {
    using namespace sqidx;
    EncodeFixed32(out + kOffset, r.offset);
    EncodeFixed32(out + kUid, r.uid);
    EncodeFixed32(out + kHash, r.hash);
}

// ---- Last-read file: one 32-bit unique id per user.
namespace sqlast {
constexpr std::size_t kEntrySize = 4;
}

// The recipient hash of the index (31 bits, letter case folded).
uint32_t HashName(std::string_view name);

// The index hash of a message to name, received or not.
uint32_t IndexHash(std::string_view name, bool received);

}  // namespace kestrel
