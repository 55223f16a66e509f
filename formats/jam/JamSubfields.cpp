#include "formats/jam/JamSubfields.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/Strings.h"
#include "formats/jam/JamRecords.h"

namespace kestrel {

namespace {

// The keyword must be a whole word: "REPLY" is not the start of "REPLYADDR".
bool StartsWithWord(std::string_view line, std::string_view word) {
    // Most lines are told apart by their first letter.
    if (!word.empty() && (line.empty() || line[0] != word[0])) return false;
    if (line.substr(0, word.size()) != word) return false;
    if (line.size() == word.size()) return true;
    char next = line[word.size()];
    return next == ':' || next == ' ' || next == '\t';
}

// What follows the keyword, without the colons and spaces that separate it.
std::string_view ValueAfter(std::string_view line, std::string_view word) {
    std::string_view rest = line.substr(word.size());
    const std::size_t first = rest.find_first_not_of(':');
    return TrimCharView(first == std::string_view::npos ? std::string_view() : rest.substr(first),
                        ' ');
}

// The kludges kept in subfields of their own (the value without its
// keyword), and the line each stored kind gives back: one table for both
// directions, so that a line written comes back as it went in.
struct SubfieldLine {
    uint16_t id;
    // Matched on writing; empty for kinds that are only read. Views, so that
    // matching a line takes no measure of the keywords.
    std::string_view keyword;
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
    {kSfTrace, {}, "\x01Via ", JamLinePlace::kBeforeText},
    {kSfFtsKludge, {}, "\x01", JamLinePlace::kBeforeText},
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

constexpr std::string_view kAddressKludges[] = {"INTL", "TOPT", "FMPT"};

// Writers that treat subfield data as C strings may leave a zero byte in
// it; a reader ends the text at a zero, so the line stops there.
std::string UpToZero(const std::string& data) {
    return data.substr(0, data.find('\0'));
}

}  // namespace

bool KludgeToSubfield(std::string_view line, uint16_t& id, std::string_view& data) {
    const std::string_view rest = (!line.empty() && line[0] == '\x01') ? line.substr(1) : line;
    for (const std::string_view word : kAddressKludges) {
        if (StartsWithWord(rest, word)) return false;
    }
    for (const SubfieldLine& k : kSubfieldLines) {
        if (!k.keyword.empty() && StartsWithWord(rest, k.keyword)) {
            id = k.id;
            data = ValueAfter(rest, k.keyword);
            return true;
        }
    }
    id = kSfFtsKludge;
    data = TrimCharView(rest, ' ');
    return true;
}

bool KludgeToSubfield(const std::string& line, JamSubfield& out) {
    std::string_view data;
    if (!KludgeToSubfield(line, out.id, data)) return false;
    out.data.assign(data);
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

void AppendSubfield(std::vector<uint8_t>& area, uint16_t id, std::string_view data) {
    // Room for the head and the data at once, filled in place.
    const std::size_t at = area.size();
    area.resize(at + jam_subfield::kHeadSize + data.size());
    PutSubfield(area.data() + at, id, data);
}

uint8_t* PutSubfield(uint8_t* at, uint16_t id, std::string_view data) {
    JamSubfieldHead head;
    head.id = id;
    head.dataLen = static_cast<uint32_t>(data.size());
    EncodeSubfieldHead(head, at);
    at += jam_subfield::kHeadSize;
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    return at + data.size();
}

bool DecodeSubfields(const std::vector<uint8_t>& area, uint32_t attribute, JamMessageFields& out) {
    return DecodeSubfields(area.data(), area.size(), attribute, jam_parts::kAll, out);
}

namespace {

// Walks a subfield area, handing each subfield's id and its data (up to a
// zero byte) to take; false when a subfield runs past the end of the area.
// wanted(id) says whether a subfield's data is looked at at all.
template <typename Wanted, typename Take>
bool WalkSubfields(const uint8_t* area, std::size_t size, Wanted wanted, Take take) {
    std::size_t pos = 0;
    while (pos < size) {
        if (size - pos < jam_subfield::kHeadSize) return false;
        const JamSubfieldHead head = DecodeSubfieldHead(area + pos);
        pos += jam_subfield::kHeadSize;
        if (head.dataLen > size - pos) return false;
        const char* at = reinterpret_cast<const char*>(area + pos);
        pos += head.dataLen;
        if (!wanted(head.id)) continue;
        // Writers that treat subfield data as C strings may leave a zero
        // byte in it; a reader ends the text at a zero, so the data stops there.
        const void* zero = std::memchr(at, 0, head.dataLen);
        take(head.id,
             std::string_view(
                 at, zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - at)
                                     : head.dataLen));
    }
    return true;
}

// Later subfields of a kind replace earlier ones for the fields.
void TakeAddress(uint16_t id, std::string_view data, FidoAddress& orig, FidoAddress& dest) {
    (id == kSfOrigAddress ? orig : dest) = AddressOfSubfield(data);
}

// Appends the line a subfield gives as the lines a record holds: one string
// for each piece between the carriage returns in it, as the same line ended
// by CR and split at every CR would give.
void TakeLines(std::vector<std::string>& to, LineRoom& room, std::string_view lineStart,
               std::string_view data) {
    std::size_t cr = data.find('\r');
    AddLine(to, room, lineStart);
    to.back().append(data.substr(0, cr));
    while (cr != std::string_view::npos) {
        data.remove_prefix(cr + 1);
        cr = data.find('\r');
        AddLine(to, room, data.substr(0, cr));
    }
}

// The header fields a subfield holds, if it is one of them: later subfields
// of a kind replace earlier ones. attribute says whether an attached or
// requested file names the subject.
bool TakeName(uint16_t id, std::string_view data, uint32_t attribute, std::string& from,
              std::string& to, std::string& subject) {
    switch (id) {
        case kSfSenderName:
            from.assign(data.substr(0, kJamNameCapacity));
            return true;
        case kSfReceiverName:
            to.assign(data.substr(0, kJamNameCapacity));
            return true;
        case kSfSubject:
            subject.assign(data.substr(0, kJamSubjectCapacity));
            return true;
        case kSfAttachedFile:
            if (attribute & jam_attr::kFileAttach)
                subject.assign(data.substr(0, kJamSubjectCapacity));
            return true;
        case kSfRequestedFile:
            if (attribute & jam_attr::kFileRequest)
                subject.assign(data.substr(0, kJamSubjectCapacity));
            return true;
        default:
            return false;
    }
}

}  // namespace

bool SubfieldsWhole(const uint8_t* area, std::size_t size) {
    return WalkSubfields(
        area, size, [](uint16_t) { return false; }, [](uint16_t, std::string_view) {});
}

bool FindSubfieldNames(const uint8_t* area, std::size_t size, std::string_view& to,
                       std::string_view& from) {
    to = from = {};
    auto wanted = [](uint16_t id) { return id == kSfSenderName || id == kSfReceiverName; };
    // Later subfields of a kind replace earlier ones, as for the fields.
    auto take = [&](uint16_t id, std::string_view data) {
        (id == kSfSenderName ? from : to) = data.substr(0, kJamNameCapacity);
    };
    return WalkSubfields(area, size, wanted, take);
}

bool DecodeSubfields(const uint8_t* area, std::size_t size, uint32_t attribute, unsigned parts,
                     JamMessageFields& out) {
    const bool names = (parts & jam_parts::kNames) != 0;
    const bool addresses = (parts & jam_parts::kAddresses) != 0;
    const bool lines = (parts & jam_parts::kLines) != 0;
    auto wanted = [&](uint16_t id) {
        return IsAddress(id) ? addresses : IsName(id) ? names : lines;
    };
    auto take = [&](uint16_t id, std::string_view data) {
        if (TakeName(id, data, attribute, out.from, out.to, out.subject)) return;
        switch (id) {
            case kSfOrigAddress:
            case kSfDestAddress:
                TakeAddress(id, data, out.orig, out.dest);
                break;
            default: {
                const SubfieldLine* kind = LineKindOf(id);
                if (kind == nullptr) break;
                std::string& to = kind->place == JamLinePlace::kSeenBy ? out.seenBy
                                  : kind->place == JamLinePlace::kPath ? out.path
                                                                       : out.kludges;
                to.append(kind->lineStart).append(data).push_back('\r');
            }
        }
    };
    return WalkSubfields(area, size, wanted, take);
}

FidoAddress AddressOfSubfield(std::string_view data) {
    FidoAddress a;
    ParseAddress(data, FidoAddress{}, a);
    return a;
}

bool DecodeSubfieldLines(const uint8_t* area, std::size_t size, JamMessageLines& out,
                         JamAddressTexts* addresses, const JamNames* names) {
    auto wanted = [&](uint16_t id) {
        return IsAddress(id) ? addresses != nullptr : IsName(id) ? names != nullptr : true;
    };
    auto take = [&](uint16_t id, std::string_view data) {
        if (IsAddress(id)) {
            (id == kSfOrigAddress ? addresses->orig : addresses->dest) = data;
            return;
        }
        if (IsName(id)) {
            TakeName(id, data, names->attribute, *names->from, *names->to, *names->subject);
            return;
        }
        const SubfieldLine* kind = LineKindOf(id);
        if (kind == nullptr) return;
        std::vector<std::string>& to = kind->place == JamLinePlace::kSeenBy ? *out.seenBy
                                       : kind->place == JamLinePlace::kPath ? *out.path
                                                                            : *out.kludges;
        TakeLines(to, *out.room, kind->lineStart, data);
    };
    return WalkSubfields(area, size, wanted, take);
}

}  // namespace kestrel
