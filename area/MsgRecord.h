// One message whole, in no format's terms: what a move reads from one area
// and writes into another. Each format fills a record from the current
// message (MsgArea::ReadRecord) and stores a record as a new message
// (MsgArea::WriteRecord), keeping of it what its files can hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Address.h"
#include "common/DateTime.h"
#include "common/MsgAttributes.h"

namespace kestrel {

// The record's attributes are the FidoNet attribute word (common/MsgAttributes.h).
namespace msgattr {
// What a copy into another area keeps when it must not go out again as
// the original did (personal copies, bad-mail imports): no routing request
// travels with it.
constexpr uint32_t kKeptByCopies = kPrivate | kReceived | kSent | kLocal;
}  // namespace msgattr

// Room for the lines of a record's lists: the strings of an earlier
// message's lines, emptied, which the next lines put into the lists take
// instead of being allocated each. No part of the message: a copy of a
// record starts without it.
struct LineRoom {
    // At most this many strings are kept: a reader that fills its lists
    // without taking from the room does not make it grow with every message.
    static constexpr std::size_t kMostLines = 256;
    std::vector<std::string> lines;

    LineRoom() = default;
    LineRoom(const LineRoom&) {}
    LineRoom& operator=(const LineRoom&) { return *this; }
    LineRoom(LineRoom&&) = default;
    LineRoom& operator=(LineRoom&&) = default;
};

// line added to lines, in the room of a line given up when there is one.
void AddLine(std::vector<std::string>& lines, LineRoom& room, std::string_view line);

struct MsgRecord {
    std::string from, to, subject;
    FidoAddress orig, dest;   // as far as the message tells them
    DateTime written;         // to the second
    DateTime arrived;         // all zero when the format keeps no such date
    uint32_t attributes = 0;  // msgattr bits
    uint16_t cost = 0;
    uint32_t replyTo = 0;  // numbers of the area the message was read from
    uint32_t nextReply = 0;
    // Netmail: routed by its addresses (and its INTL, FMPT and TOPT), not
    // by an echo's tag. A writer stores it with full 4D addresses, the
    // address kludges its format needs and its netmail type.
    bool netmail = false;
    // The kludge lines (^A and the rest of the line, no line end) that lead
    // the text, in their order. A message whose text begins with an AREA:
    // line (a tosser's bad mail) keeps that line first in its text; its
    // kludges come right after it.
    std::vector<std::string> kludges;
    // The text bytes as stored between the kludges and the SEEN-BY and PATH
    // lines: line ends, line feeds, soft returns (0x8D) and all.
    std::string text;
    std::vector<std::string> seenBy;  // "SEEN-BY: ..." lines
    std::vector<std::string> path;    // ^A "PATH: ..." lines
    // Filled by ClearKeepingRoom, taken from by AddLine (SplitMessageText,
    // SplitTrailer and the readers that fill the lists themselves).
    LineRoom lineRoom;

    bool Has(uint32_t bit) const { return (attributes & bit) != 0; }
    void Set(uint32_t bit, bool on) { attributes = on ? attributes | bit : attributes & ~bit; }
};

// Empties r as a new record is empty, keeping the room its text, its lists
// and their lines took: a job that reads message after message into one
// record allocates them once instead of for every message.
void ClearKeepingRoom(MsgRecord& r);

// ---- The record as one text, for the formats that store a message that way.

// The message as a text stream: the kludges, then the text, then the SEEN-BY
// and PATH lines, each line ended by a carriage return. A text that begins
// with an AREA: line keeps it ahead of the kludges.
std::string JoinMessageText(const MsgRecord& r);
// The same bytes appended to out, a message being laid out with its text
// last: a buffer kept from message to message takes no new room for each.
void AppendMessageText(std::vector<uint8_t>& out, const MsgRecord& r);
void AppendMessageText(std::string& out, const MsgRecord& r);
// The SEEN-BY and PATH lines of r at the end of out, a text that holds r's
// text last: each on a line of its own, as JoinMessageText puts them.
void AppendTrailer(std::string& out, const MsgRecord& r);

// Splits a stored text into kludges, text and SEEN-BY/PATH lines so that
// JoinMessageText gives the same bytes back.
void SplitMessageText(std::string_view stored, MsgRecord& r);
// Only the SEEN-BY and PATH lines at the end of r.text move out of it.
void SplitTrailer(MsgRecord& r);

// True for ^A followed by INTL, FMPT or TOPT.
bool IsAddressKludgeLine(const std::string& line);
// The record carries INTL, FMPT or TOPT: netmail by its own account.
bool HasAddressKludges(const MsgRecord& r);
// Netmail that is to be stored where only the text can give zones and
// points: INTL, FMPT and TOPT are put first among the kludges unless the
// message carries them already. Mail within impliedZone (the zone a reader
// of the format takes when no INTL says otherwise) needs no INTL.
void AddAddressKludges(MsgRecord& r, uint16_t impliedZone);
// Zones and points from INTL, FMPT and TOPT among the kludges, over what the
// addresses say.
void TakeAddressKludges(MsgRecord& r);

// The address of the last " * Origin: ... (address)" line of the text;
// false when there is none that parses.
bool OriginLineAddress(const MsgRecord& r, FidoAddress& out);
// Echomail whose header gave no usable origin (net and node 0) takes the
// author's address from its Origin line, and one whose header gave the
// same net and node takes its zone and point from there.
void TakeOriginAddress(MsgRecord& r);

}  // namespace kestrel
