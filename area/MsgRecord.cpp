#include "area/MsgRecord.h"

#include <algorithm>
#include <cstring>

#include "common/Strings.h"

namespace kestrel {

namespace {

constexpr char kCtrlA = '\x01';
constexpr char kCr = '\r';
// Views whose lengths are known here, not counted at each comparison.
constexpr std::string_view kAreaPrefix = "AREA:";
constexpr std::string_view kSeenByPrefix = "SEEN-BY:";
constexpr std::string_view kPathPrefix = "\x01PATH:";
constexpr std::string_view kOriginPrefix = " * Origin: ";

bool StartsWith(std::string_view s, std::string_view prefix, std::size_t at = 0) {
    return at <= s.size() && s.size() - at >= prefix.size() &&
           std::char_traits<char>::compare(s.data() + at, prefix.data(), prefix.size()) == 0;
}

// The keyword right after the ^A, as a whole word.
bool IsKludgeWord(std::string_view line, std::string_view word) {
    if (line.empty() || line[0] != kCtrlA || !StartsWith(line, word, 1)) return false;
    std::size_t end = 1 + word.size();
    return line.size() == end || line[end] == ' ' || line[end] == ':';
}

bool HasKludge(const MsgRecord& r, const char* word) {
    for (const std::string& k : r.kludges)
        if (IsKludgeWord(k, word)) return true;
    return false;
}

// The number after the keyword of an FMPT or TOPT line; -1 when none.
int32_t PointOf(const std::string& line) {
    std::string rest = TrimChar(line.substr(5), ' ');
    std::size_t end = rest.find(' ');
    rest = rest.substr(0, end);
    if (rest.empty()) return -1;
    for (char c : rest)
        if (c < '0' || c > '9') return -1;
    int32_t n = StrToIntOrZero(rest);
    return n >= 0 && n <= 0xFFFF ? n : -1;
}

int32_t ZoneOf(const std::string& address) {
    std::size_t colon = address.find(':');
    if (colon == std::string::npos || colon == 0) return -1;
    std::string z = address.substr(0, colon);
    for (char c : z)
        if (c < '0' || c > '9') return -1;
    int32_t n = StrToIntOrZero(z);
    return n > 0 && n <= 0xFFFF ? n : -1;
}

}  // namespace

namespace {

std::size_t LinesLength(const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.size() + 1;
    return n;
}

// Characters onto a text, or bytes onto a message's buffer, in one copy.
void Put(std::string& out, std::string_view s) {
    out.append(s);
}
void Put(std::vector<uint8_t>& out, std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    out.insert(out.end(), bytes, bytes + s.size());
}

template <typename Out>
void AppendLines(Out& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        Put(out, line);
        out.push_back(kCr);
    }
}

// Kludges and text appended to out, which has room for them.
template <typename Out>
void AppendLeadAndText(Out& out, const MsgRecord& r) {
    std::size_t areaEnd = std::string::npos;
    if (!r.kludges.empty() && StartsWith(r.text, kAreaPrefix)) areaEnd = r.text.find(kCr);
    if (areaEnd == std::string::npos) {
        AppendLines(out, r.kludges);
        Put(out, r.text);
        return;
    }
    const std::string_view text = r.text;
    Put(out, text.substr(0, areaEnd + 1));
    AppendLines(out, r.kludges);
    Put(out, text.substr(areaEnd + 1));
}

// The SEEN-BY and PATH lines behind the text that begins at start of out.
template <typename Out>
void AppendTrailerAt(Out& out, std::size_t start, const MsgRecord& r) {
    // The SEEN-BY lines stand on lines of their own.
    const bool trailer = !r.seenBy.empty() || !r.path.empty();
    const std::size_t size = out.size();
    if (trailer && size > start && out[size - 1] != kCr &&
        !(size - start >= 2 && out[size - 1] == '\n' && out[size - 2] == kCr)) {
        out.push_back(kCr);
    }
    AppendLines(out, r.seenBy);
    AppendLines(out, r.path);
}

std::size_t JoinedLength(const MsgRecord& r) {
    return LinesLength(r.kludges) + r.text.size() + 1 + LinesLength(r.seenBy) + LinesLength(r.path);
}

// Where the last " * Origin: " that starts a line begins, or npos. Looked
// for by its star, which few texts hold, from the end backwards: a text
// usually ends with its Origin line, and one without any is passed through
// by the library's search rather than a loop here.
std::size_t LastOriginLine(const std::string& t) {
    constexpr std::size_t kLength = kOriginPrefix.size();
    // Stars at 1 to below limit are still to be looked at.
    for (std::size_t limit = t.size(); limit > 1;) {
        const void* star = ::memrchr(t.data() + 1, '*', limit - 1);
        if (star == nullptr) break;
        const std::size_t at =
            static_cast<std::size_t>(static_cast<const char*>(star) - t.data()) - 1;
        if (t.compare(at, kLength, kOriginPrefix) == 0 &&
            (at == 0 || t[at - 1] == kCr || t[at - 1] == '\n'))
            return at;
        limit = at + 1;
    }
    return std::string::npos;
}

}  // namespace

namespace {

// A record as new, for the fields ClearKeepingRoom sets back.
const MsgRecord kNewRecord;

void MoveLinesToRoom(std::vector<std::string>& lines, LineRoom& room) {
    for (std::string& line : lines) {
        if (room.lines.size() >= LineRoom::kMostLines) break;
        room.lines.push_back(std::move(line));
    }
    lines.clear();
}

// The lines of a list given up to room: their strings keep what they took.
// Most lists given up are empty: they cost no call.
inline void GiveUpLines(std::vector<std::string>& lines, LineRoom& room) {
    if (!lines.empty()) MoveLinesToRoom(lines, room);
}

}  // namespace

void AddLine(std::vector<std::string>& lines, LineRoom& room, std::string_view line) {
    if (room.lines.empty()) {
        lines.emplace_back(line);
        return;
    }
    std::string& added = lines.emplace_back(std::move(room.lines.back()));
    room.lines.pop_back();
    added.assign(line);
}

void ClearKeepingRoom(MsgRecord& r) {
    // Every field by its name: one the record gains does not compile here
    // until it is cleared too.
    auto& [from, to, subject, orig, dest, written, arrived, attributes, cost, replyTo, nextReply,
           netmail, kludges, text, seenBy, path, lineRoom] = r;
    from.clear();
    to.clear();
    subject.clear();
    orig = kNewRecord.orig;
    dest = kNewRecord.dest;
    written = kNewRecord.written;
    arrived = kNewRecord.arrived;
    attributes = kNewRecord.attributes;
    cost = kNewRecord.cost;
    replyTo = kNewRecord.replyTo;
    nextReply = kNewRecord.nextReply;
    netmail = kNewRecord.netmail;
    GiveUpLines(kludges, lineRoom);
    text.clear();
    GiveUpLines(seenBy, lineRoom);
    GiveUpLines(path, lineRoom);
}

std::string JoinMessageText(const MsgRecord& r) {
    // Built in one string: it is made for every message a move writes.
    std::string out;
    out.reserve(JoinedLength(r));
    AppendLeadAndText(out, r);
    AppendTrailerAt(out, 0, r);
    return out;
}

void AppendMessageText(std::vector<uint8_t>& out, const MsgRecord& r) {
    const std::size_t start = out.size();
    out.reserve(start + JoinedLength(r));
    AppendLeadAndText(out, r);
    AppendTrailerAt(out, start, r);
}

void AppendMessageText(std::string& out, const MsgRecord& r) {
    const std::size_t start = out.size();
    out.reserve(start + JoinedLength(r));
    AppendLeadAndText(out, r);
    AppendTrailerAt(out, start, r);
}

void AppendTrailer(std::string& out, const MsgRecord& r) {
    AppendTrailerAt(out, 0, r);
}

void SplitMessageText(std::string_view stored, MsgRecord& r) {
    GiveUpLines(r.kludges, r.lineRoom);
    GiveUpLines(r.seenBy, r.lineRoom);
    GiveUpLines(r.path, r.lineRoom);
    std::size_t p = 0;
    std::size_t areaLineEnd = 0;  // just past the AREA: line that leads the text
    if (StartsWith(stored, kAreaPrefix)) {
        std::size_t cr = stored.find(kCr);
        if (cr != std::string_view::npos) areaLineEnd = p = cr + 1;
    }
    while (p < stored.size() && stored[p] == kCtrlA) {
        std::size_t cr = stored.find(kCr, p);
        if (cr == std::string_view::npos) break;
        AddLine(r.kludges, r.lineRoom, stored.substr(p, cr - p));
        p = cr + 1;
    }
    // Kludges followed by an AREA: line would be joined behind that line:
    // such a text is kept as it stands.
    if (areaLineEnd == 0 && !r.kludges.empty() && StartsWith(stored, kAreaPrefix, p)) {
        GiveUpLines(r.kludges, r.lineRoom);
        p = 0;
    }
    if (areaLineEnd == 0) {
        r.text.assign(stored.substr(p));
    } else {
        r.text.assign(stored.substr(0, areaLineEnd));
        r.text.append(stored.substr(p));
    }
    SplitTrailer(r);
}

void SplitTrailer(MsgRecord& r) {
    const std::string_view t = r.text;
    if (t.empty() || t.back() != kCr) return;
    // From the end back: the PATH lines, then the SEEN-BY lines before them,
    // each taken into its list as it is found, last first.
    std::size_t cut = t.size();  // the trailer starts here
    bool inPath = true;
    bool found = false;
    while (cut >= 2) {
        // The line end before this line's, by the library's search.
        const void* prev = ::memrchr(t.data(), kCr, cut - 1);
        std::size_t start =
            prev == nullptr
                ? 0
                : static_cast<std::size_t>(static_cast<const char*>(prev) - t.data()) + 1;
        const std::string_view line = t.substr(start, cut - 1 - start);
        const bool path = inPath && StartsWith(line, kPathPrefix);
        if (!path && !StartsWith(line, kSeenByPrefix)) break;
        if (!found) {
            // The lists are replaced only by a trailer there is.
            GiveUpLines(r.seenBy, r.lineRoom);
            GiveUpLines(r.path, r.lineRoom);
            found = true;
        }
        if (!path) inPath = false;
        AddLine(path ? r.path : r.seenBy, r.lineRoom, line);
        cut = start;
    }
    if (!found) return;
    std::reverse(r.seenBy.begin(), r.seenBy.end());
    std::reverse(r.path.begin(), r.path.end());
    r.text.resize(cut);
}

bool IsAddressKludgeLine(const std::string& line) {
    // Asked of every kludge a move reads: told apart by the keyword's first
    // letter before any comparison.
    if (line.size() < 5 || line[0] != kCtrlA) return false;
    switch (line[1]) {
        case 'I':
            return IsKludgeWord(line, "INTL");
        case 'F':
            return IsKludgeWord(line, "FMPT");
        case 'T':
            return IsKludgeWord(line, "TOPT");
        default:
            return false;
    }
}

bool HasAddressKludges(const MsgRecord& r) {
    for (const std::string& k : r.kludges)
        if (IsAddressKludgeLine(k)) return true;
    return false;
}

void AddAddressKludges(MsgRecord& r, uint16_t impliedZone) {
    if (!r.netmail) return;
    std::vector<std::string> lead;
    const bool implied = r.orig.zone == impliedZone && r.dest.zone == impliedZone;
    if (!HasKludge(r, "INTL") && r.orig.zone != 0 && r.dest.zone != 0 && !implied)
        lead.push_back(std::string(1, kCtrlA) + "INTL " + FormatAddress3D(r.dest) + " " +
                       FormatAddress3D(r.orig));
    if (!HasKludge(r, "FMPT") && r.orig.point != 0)
        lead.push_back(std::string(1, kCtrlA) + "FMPT " + IntToStr(r.orig.point));
    if (!HasKludge(r, "TOPT") && r.dest.point != 0)
        lead.push_back(std::string(1, kCtrlA) + "TOPT " + IntToStr(r.dest.point));
    r.kludges.insert(r.kludges.begin(), lead.begin(), lead.end());
}

void TakeAddressKludges(MsgRecord& r) {
    bool intl = false, fmpt = false, topt = false;
    for (const std::string& k : r.kludges) {
        if (!intl && IsKludgeWord(k, "INTL")) {
            intl = true;
            std::string rest = TrimChar(k.substr(5), ' ');
            std::size_t space = rest.find(' ');
            if (space == std::string::npos) continue;
            int32_t dz = ZoneOf(rest.substr(0, space));
            int32_t oz = ZoneOf(TrimChar(rest.substr(space + 1), ' '));
            if (dz > 0) r.dest.zone = static_cast<uint16_t>(dz);
            if (oz > 0) r.orig.zone = static_cast<uint16_t>(oz);
        } else if (!fmpt && IsKludgeWord(k, "FMPT")) {
            fmpt = true;
            int32_t p = PointOf(k);
            if (p >= 0) r.orig.point = static_cast<uint16_t>(p);
        } else if (!topt && IsKludgeWord(k, "TOPT")) {
            topt = true;
            int32_t p = PointOf(k);
            if (p >= 0) r.dest.point = static_cast<uint16_t>(p);
        }
    }
}

bool OriginLineAddress(const MsgRecord& r, FidoAddress& out) {
    // Looked at where it stands in the text: asked of every message a move reads.
    const std::size_t at = LastOriginLine(r.text);
    if (at == std::string::npos) return false;
    const std::string_view t = r.text;
    std::size_t end = t.find(kCr, at);
    const std::string_view line =
        t.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    std::size_t open = line.rfind('(');
    std::size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return false;
    std::string_view address = TrimCharView(line.substr(open + 1, close - open - 1), ' ');
    std::size_t domain = address.find('@');
    if (domain != std::string_view::npos) address = address.substr(0, domain);
    FidoAddress parsed;
    if (address.empty() || !ParseAddress(address, FidoAddress{}, parsed)) return false;
    if (parsed.net == 0 && parsed.node == 0) return false;
    out = parsed;
    return true;
}

void TakeOriginAddress(MsgRecord& r) {
    if (r.netmail) return;
    FidoAddress o;
    if (!OriginLineAddress(r, o)) return;
    if (r.orig.net == 0 && r.orig.node == 0) {
        uint16_t zone = r.orig.zone;
        r.orig = o;
        if (r.orig.zone == 0) r.orig.zone = zone;
    } else if (o.net == r.orig.net && o.node == r.orig.node) {
        if (o.zone != 0) r.orig.zone = o.zone;
        if (o.point != 0) r.orig.point = o.point;
    }
}

}  // namespace kestrel
