// The attribute word of a FidoNet message: one set of bits for the header
// word of a *.MSG file, the low half of a Squish header's attributes and a
// record's attributes alike, so that a message keeps its bits wherever it
// goes without a table between them.
#pragma once

#include <cstdint>

namespace kestrel::msgattr {

constexpr uint32_t kPrivate = 0x0001;
constexpr uint32_t kCrash = 0x0002;
constexpr uint32_t kReceived = 0x0004;
constexpr uint32_t kSent = 0x0008;  // sent as netmail, or scanned out as echomail
constexpr uint32_t kFileAttach = 0x0010;
constexpr uint32_t kKillSent = 0x0080;
constexpr uint32_t kLocal = 0x0100;
constexpr uint32_t kHold = 0x0200;
constexpr uint32_t kFileReq = 0x0800;
constexpr uint32_t kReceiptReq = 0x1000;
constexpr uint32_t kIsReceipt = 0x2000;
constexpr uint32_t kAuditReq = 0x4000;

constexpr uint32_t kAll = kPrivate | kCrash | kReceived | kSent | kFileAttach | kKillSent | kLocal |
                          kHold | kFileReq | kReceiptReq | kIsReceipt | kAuditReq;
// The *.MSG header holds the word in 16 bits.
static_assert(kAll <= 0xFFFF);

}  // namespace kestrel::msgattr
