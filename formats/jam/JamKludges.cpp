#include "formats/jam/JamKludges.h"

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

struct KeywordId {
    const char* word;
    uint16_t id;
};

// Kludges kept in subfields of their own, the value without its keyword.
constexpr KeywordId kKeywordIds[] = {
    {"PID", kSfPid},   {"MSGID", kSfMsgId},    {"REPLY", kSfReplyId},
    {"PATH", kSfPath}, {"SEEN-BY", kSfSeenBy}, {"FLAGS", kSfFlags},
};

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
    for (const KeywordId& k : kKeywordIds) {
        if (StartsWithWord(rest, k.word)) {
            out.id = k.id;
            out.data = ValueAfter(rest, k.word);
            return true;
        }
    }
    out.id = kSfFtsKludge;
    out.data = TrimChar(rest, ' ');
    return true;
}

JamLinePlace SubfieldToLine(uint16_t id, const std::string& data, std::string& line) {
    const std::string value = UpToZero(data);
    switch (id) {
        case kSfMsgId:
            line = "\x01MSGID: " + value;
            return JamLinePlace::kBeforeText;
        case kSfReplyId:
            line = "\x01REPLY: " + value;
            return JamLinePlace::kBeforeText;
        case kSfPid:
            line = "\x01PID: " + value;
            return JamLinePlace::kBeforeText;
        case kSfTrace:
            line = "\x01Via " + value;
            return JamLinePlace::kBeforeText;
        case kSfFtsKludge:
            line = "\x01" + value;
            return JamLinePlace::kBeforeText;
        case kSfFlags:
            line =
                "\x01"
                "FLAGS " +
                value;
            return JamLinePlace::kBeforeText;
        case kSfSeenBy:
            line = "SEEN-BY: " + value;
            return JamLinePlace::kSeenBy;
        case kSfPath:
            line = "\x01PATH: " + value;
            return JamLinePlace::kPath;
        default:
            line.clear();
            return JamLinePlace::kNone;
    }
}

}  // namespace kestrel
