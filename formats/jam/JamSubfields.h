// The subfields after a JAM message header: how kludge lines map onto them
// (the lines a job hands to PutKludge become subfields, and stored ones come
// back as the lines a FidoNet message carries, where it carries them), and
// the walk over a stored subfield area.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Address.h"

namespace kestrel {

// Capacities of the names and the subject, as the other formats hold them.
constexpr std::size_t kJamNameCapacity = 65;
constexpr std::size_t kJamSubjectCapacity = 100;

struct JamSubfield {
    uint16_t id = 0;
    std::string data;
};

// The subfield a kludge line is stored as. False for ^A INTL, FMPT and TOPT,
// which are not stored: the header's addresses replace them.
bool KludgeToSubfield(const std::string& line, JamSubfield& out);
// The same without copying: data is a view into line.
bool KludgeToSubfield(std::string_view line, uint16_t& id, std::string_view& data);

// Where a stored subfield goes in the text a reader sees.
enum class JamLinePlace {
    kNone,        // not a line: a header field, or data of other programs
    kBeforeText,  // a ^A kludge line ahead of the text
    kSeenBy,      // a SEEN-BY line after the text
    kPath,        // a ^APATH line after the SEEN-BY lines
};

// The line (without its line end) for a subfield, and where it belongs.
JamLinePlace SubfieldToLine(uint16_t id, const std::string& data, std::string& line);

// Appends one subfield (head and data) to a subfield area.
void AppendSubfield(std::vector<uint8_t>& area, uint16_t id, std::string_view data);

// What a stored subfield area gives a reader: the header fields kept in
// subfields, and the lines before and after the text, each ended by CR.
struct JamMessageFields {
    std::string from, to, subject;
    FidoAddress orig, dest;
    std::string kludges;  // ^A lines ahead of the text
    std::string seenBy;   // SEEN-BY lines after the text
    std::string path;     // ^APATH lines after those
};

// Walks a subfield area read from .jhr; attribute is the header's (it says
// whether an attached or requested file names the subject). False when a
// subfield runs past the end of the area: the message is damaged.
bool DecodeSubfields(const std::vector<uint8_t>& area, uint32_t attribute, JamMessageFields& out);

// The parts of JamMessageFields a walk over a subfield area fills in, so
// that a reader looking only at names reads nothing else. Every walk refuses
// the same damage.
namespace jam_parts {
constexpr unsigned kNames = 1;      // from, to, subject
constexpr unsigned kAddresses = 2;  // orig, dest
constexpr unsigned kLines = 4;      // kludges, seenBy, path
constexpr unsigned kAll = kNames | kAddresses | kLines;
}  // namespace jam_parts
bool DecodeSubfields(const uint8_t* area, std::size_t size, uint32_t attribute, unsigned parts,
                     JamMessageFields& out);

// The sender and the recipient of a subfield area as DecodeSubfields gives
// them, as views into it; it refuses the same damage.
bool FindSubfieldNames(const uint8_t* area, std::size_t size, std::string_view& to,
                       std::string_view& from);

// The lines before and after the text as a record holds them, one string a
// line without its line end: the same lines as JamMessageFields gives, split
// at each CR.
struct JamMessageLines {
    std::vector<std::string>* kludges;
    std::vector<std::string>* seenBy;
    std::vector<std::string>* path;
};
// A walk over a subfield area for those lines, and for the addresses too
// when orig and dest are given; it refuses the same damage as the others.
bool DecodeSubfieldLines(const uint8_t* area, std::size_t size, JamMessageLines& out,
                         FidoAddress* orig, FidoAddress* dest);

}  // namespace kestrel
