// The subfields after a JAM message header: how kludge lines map onto them
// (the lines a job hands to PutKludge become subfields, and stored ones come
// back as the lines a FidoNet message carries, where it carries them), and
// the walk over a stored subfield area.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "area/MsgRecord.h"
#include "common/Address.h"
#include "formats/jam/JamRecords.h"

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
// The same at at, where room for it was made; the end of what it put.
uint8_t* PutSubfield(uint8_t* at, uint16_t id, std::string_view data);
// The bytes a subfield of data takes in its area.
constexpr std::size_t SubfieldSize(std::string_view data) {
    return jam_subfield::kHeadSize + data.size();
}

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

// Whether a subfield area is whole: no subfield runs past its end. Every
// walk below refuses the same damage.
bool SubfieldsWhole(const uint8_t* area, std::size_t size);

// The sender and the recipient of a subfield area as DecodeSubfields gives
// them, as views into it; it refuses the same damage.
bool FindSubfieldNames(const uint8_t* area, std::size_t size, std::string_view& to,
                       std::string_view& from);

// The lines before and after the text as a record holds them, one string a
// line without its line end: the same lines as JamMessageFields gives, split
// at each CR. They are appended to the lists, in the room of the strings
// room holds where it holds any.
struct JamMessageLines {
    std::vector<std::string>* kludges;
    std::vector<std::string>* seenBy;
    std::vector<std::string>* path;
    LineRoom* room;
};
// Where a walk for the lines puts the names too, as DecodeSubfields gives
// them (attribute is the header's); those the area lacks are left as they are.
struct JamNames {
    std::string* from;
    std::string* to;
    std::string* subject;
    uint32_t attribute;
};
// The texts of the address subfields, views into the area (empty where it
// has none); AddressOfSubfield makes them the addresses DecodeSubfields gives.
struct JamAddressTexts {
    std::string_view orig, dest;
};
FidoAddress AddressOfSubfield(std::string_view data);
// A walk over a subfield area for those lines, and for the address texts
// too when addresses is given, and the names when names is; it refuses the
// same damage as the others.
bool DecodeSubfieldLines(const uint8_t* area, std::size_t size, JamMessageLines& out,
                         JamAddressTexts* addresses, const JamNames* names = nullptr);

}  // namespace kestrel
