// How kludge lines map onto JAM subfields: the lines a job hands to PutKludge
// become subfields, and the subfields of a stored message come back as the
// lines a FidoNet message carries, in the places it carries them.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel {

struct JamSubfield {
    uint16_t id = 0;
    std::string data;
};

// The subfield a kludge line is stored as. False for ^A INTL, FMPT and TOPT,
// which are not stored: the header's addresses replace them.
bool KludgeToSubfield(const std::string& line, JamSubfield& out);

// Where a stored subfield goes in the text a reader sees.
enum class JamLinePlace {
    kNone,        // not a line: a header field, or data of other programs
    kBeforeText,  // a ^A kludge line ahead of the text
    kSeenBy,      // a SEEN-BY line after the text
    kPath,        // a ^APATH line after the SEEN-BY lines
};

// The line (without its line end) for a subfield, and where it belongs.
JamLinePlace SubfieldToLine(uint16_t id, const std::string& data, std::string& line);

}  // namespace kestrel
