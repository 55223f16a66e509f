#include "formats/jam/JamSubfields.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/Strings.h"
#include "formats/jam/JamRecords.h"

namespace kestrel {

namespace {

// The keyword must be a whole word: "REPLY" is not the start of "REPLYADDR".
bool StartsWithWord(const std::string& line, const std::string& word) {
    if (line.compare(0, word.size(), word) != 0) return false;
    if (line.size() == word.size()) return true;
    char next = line[word.size()];
    return next == ':' || next == ' ' || next == '\t';
}

// What follows the keyword, without the colons and spaces that separate it.
std::string ValueAfter(const std::string& line, const std::string& word) {
    return TrimChar(TrimLeftChar(line.substr(word.size()), ':'), ' ');
}

// The kludges kept in subfields of their own (the value without its
// keyword), and the line each stored kind gives back: one table for both
// directions, so that a line written comes back as it went in.
struct SubfieldLine {
    uint16_t id;
    const char* keyword;  // matched on writing; none for kinds that are only read
    const char* lineStart;
    JamLinePlace place;
};

constexpr SubfieldLine kSubfieldLines[] = {
    {kSfPid, "PID", "\x01PID: ", JamLinePlace::kBeforeText},
    {kSfMsgId, "MSGID", "\x01MSGID: ", JamLinePlace::kBeforeText},
    {kSfReplyId, "REPLY", "\x01REPLY: ", JamLinePlace::kBeforeText},
    {kSfPath, "PATH", "\x01PATH: ", JamLinePlace::kPath},
    {kSfSeenBy, "SEEN-BY", "SEEN-BY: ", JamLinePlace::kSeenBy},
    {kSfFlags, "FLAGS",
     "\x01"
     "FLAGS ",
     JamLinePlace::kBeforeText},
    {kSfTrace, nullptr, "\x01Via ", JamLinePlace::kBeforeText},
    {kSfFtsKludge, nullptr, "\x01", JamLinePlace::kBeforeText},
};

bool IsAddress(uint16_t id) {
    return id == kSfOrigAddress || id == kSfDestAddress;
}

bool IsName(uint16_t id) {
    return id == kSfSenderName || id == kSfReceiverName || id == kSfSubject ||
           id == kSfAttachedFile || id == kSfRequestedFile;
}

const SubfieldLine* LineKindOf(uint16_t id) {
    for (const SubfieldLine& k : kSubfieldLines)
        if (k.id == id) return &k;
    return nullptr;
}

constexpr const char* kAddressKludges[] = {"INTL", "TOPT", "FMPT"};

// Writers that treat subfield data as C strings may leave a zero byte in
// it; a reader ends the text at a zero, so the line stops there.
std::string UpToZero(const std::string& data) {
    return data.substr(0, data.find('\0'));
}

}  // namespace

bool KludgeToSubfield(const std::string& line, JamSubfield& out) {
    std::string rest = (!line.empty() && line[0] == '\x01') ? line.substr(1) : line;
    for (const char* word : kAddressKludges) {
        if (StartsWithWord(rest, word)) return false;
    }
    for (const SubfieldLine& k : kSubfieldLines) {
        if (k.keyword != nullptr && StartsWithWord(rest, k.keyword)) {
            out.id = k.id;
            out.data = ValueAfter(rest, k.keyword);
            return true;
        }
    }
    out.id = kSfFtsKludge;
    out.data = TrimChar(rest, ' ');
    return true;
}

JamLinePlace SubfieldToLine(uint16_t id, const std::string& data, std::string& line) {
    if (const SubfieldLine* k = LineKindOf(id)) {
        line = k->lineStart + UpToZero(data);
        return k->place;
    }
    line.clear();
    return JamLinePlace::kNone;
}

void AppendSubfield(std::vector<uint8_t>& area, uint16_t id, const std::string& data) {
    JamSubfieldHead head;
    head.id = id;
    head.dataLen = static_cast<uint32_t>(data.size());
    const std::size_t at = area.size();
    area.resize(at + jam_subfield::kHeadSize + data.size());
    EncodeSubfieldHead(head, area.data() + at);
    std::copy(data.begin(), data.end(), area.begin() + at + jam_subfield::kHeadSize);
}

bool DecodeSubfields(const std::vector<uint8_t>& area, uint32_t attribute, JamMessageFields& out) {
    return DecodeSubfields(area.data(), area.size(), attribute, jam_parts::kAll, out);
}

bool DecodeSubfields(const uint8_t* area, std::size_t size, uint32_t attribute, unsigned parts,
                     JamMessageFields& out) {
    const bool names = (parts & jam_parts::kNames) != 0;
    const bool addresses = (parts & jam_parts::kAddresses) != 0;
    const bool lines = (parts & jam_parts::kLines) != 0;
    std::size_t pos = 0;
    while (pos < size) {
        if (size - pos < jam_subfield::kHeadSize) return false;
        const JamSubfieldHead head = DecodeSubfieldHead(area + pos);
        pos += jam_subfield::kHeadSize;
        if (head.dataLen > size - pos) return false;
        // Writers that treat subfield data as C strings may leave a zero
        // byte in it; a reader ends the text at a zero, so the data stops there.
        const char* at = reinterpret_cast<const char*>(area + pos);
        pos += head.dataLen;
        const bool wanted = IsAddress(head.id) ? addresses : IsName(head.id) ? names : lines;
        if (!wanted) continue;
        const void* zero = std::memchr(at, 0, head.dataLen);
        const std::string_view data(
            at, zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - at)
                                : head.dataLen);
        // Later subfields of a kind replace earlier ones for the fields.
        switch (head.id) {
            case kSfOrigAddress:
                out.orig = FidoAddress{};
                ParseAddress(std::string(data), FidoAddress{}, out.orig);
                break;
            case kSfDestAddress:
                out.dest = FidoAddress{};
                ParseAddress(std::string(data), FidoAddress{}, out.dest);
                break;
            case kSfSenderName:
                out.from.assign(data.substr(0, kJamNameCapacity));
                break;
            case kSfReceiverName:
                out.to.assign(data.substr(0, kJamNameCapacity));
                break;
            case kSfSubject:
                out.subject.assign(data.substr(0, kJamSubjectCapacity));
                break;
            case kSfAttachedFile:
                if (attribute & jam_attr::kFileAttach)
                    out.subject.assign(data.substr(0, kJamSubjectCapacity));
                break;
            case kSfRequestedFile:
                if (attribute & jam_attr::kFileRequest)
                    out.subject.assign(data.substr(0, kJamSubjectCapacity));
                break;
            default: {
                const SubfieldLine* kind = LineKindOf(head.id);
                if (kind == nullptr) break;
                std::string& to = kind->place == JamLinePlace::kSeenBy ? out.seenBy
                                  : kind->place == JamLinePlace::kPath ? out.path
                                                                       : out.kludges;
                to.append(kind->lineStart).append(data).push_back('\r');
            }
        }
    }
    return true;
}

}  // namespace kestrel
