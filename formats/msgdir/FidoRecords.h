// The 190-byte header of a *.MSG message file, declared once for the reader
// and the writer. Numbers are little-endian 16-bit unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/MsgAttributes.h"

namespace kestrel::fido {

constexpr std::size_t kHeaderSize = 190;

struct Field {
    std::size_t offset;
    std::size_t size;
};

constexpr Field kFrom{0, 36};        // sender, NUL-terminated, 35 characters at most
constexpr Field kTo{36, 36};         // recipient, same form
constexpr Field kSubject{72, 72};    // subject, 71 characters at most
constexpr Field kDateText{144, 20};  // "DD Mon YY  HH:MM:SS" and a NUL
constexpr Field kTimeText{155, 9};   // the time part of the date text
constexpr Field kTimesRead{164, 2};
constexpr Field kDestNode{166, 2};
constexpr Field kOrigNode{168, 2};
constexpr Field kCost{170, 2};
constexpr Field kOrigNet{172, 2};
constexpr Field kDestNet{174, 2};
// Written and arrived stamps: a packed date-time each, stored date word
// first, then time word, the order other readers of these files decode.
constexpr Field kDateWritten{176, 4};
constexpr Field kDateArrived{180, 4};
constexpr Field kReplyTo{184, 2};
constexpr Field kAttributes{186, 2};  // the attribute word, msgattr bits
constexpr Field kNextReply{188, 2};

// The date and time shown when a header's date text cannot be decoded.
constexpr const char* kUnknownDate = "09-06-89";
constexpr const char* kUnknownTime = "19:76";

}  // namespace kestrel::fido
