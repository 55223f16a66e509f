#include "common/Address.h"

#include <charconv>

#include "common/Strings.h"

namespace kestrel {

namespace {

// One address field: the number form of ParseInt32, from 0 to 65535. A value
// outside that range is no address field; kept as its low 16 bits it would
// send the message to some other node (99999 would become 34463).
bool ParseField(std::string_view text, uint16_t& field) {
    int32_t value = 0;
    if (!ParseInt32(TrimCharView(text, ' '), value)) return false;
    if (value < 0 || value > 0xFFFF) return false;
    field = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

namespace {

// The widest address: four fields of five digits and their separators.
constexpr std::size_t kAddressTextMax = 4 * 5 + 3;

// zone:net/node laid out at out; just past its end.
char* PutAddress3D(char* out, const FidoAddress& a) {
    out = std::to_chars(out, out + 5, a.zone).ptr;
    *out++ = ':';
    out = std::to_chars(out, out + 5, a.net).ptr;
    *out++ = '/';
    return std::to_chars(out, out + 5, a.node).ptr;
}

}  // namespace

// Both are made for every message a move writes: laid out in place, not
// built from a string per field.
std::string FormatAddress(const FidoAddress& a) {
    char out[kAddressTextMax];
    char* end = PutAddress3D(out, a);
    if (a.point != 0) {
        *end++ = '.';
        end = std::to_chars(end, end + 5, a.point).ptr;
    }
    return std::string(out, end);
}

std::string FormatAddress3D(const FidoAddress& a) {
    char out[kAddressTextMax];
    return std::string(out, PutAddress3D(out, a));
}

namespace {

// Digits and the separators alone: no space to trim, no domain, no sign or
// hex digits for the general field reader.
bool IsPlainAddress(std::string_view text) {
    for (char c : text)
        if ((c < '0' || c > '9') && c != ':' && c != '/' && c != '.') return false;
    return true;
}

// zone:net/node.point as the fields stand in rest (trimmed, without its
// domain), each read by ParseField; base gives what rest leaves out (the
// point excepted). A call of its own: made part of ParseAddress, its room
// on the stack would be set up for every plain address too.
[[gnu::noinline]] bool ParseFields(std::string_view rest, FidoAddress base, FidoAddress& result) {
    rest = TrimCharView(rest, ' ');
    if (const std::size_t at = rest.find('@'); at != std::string_view::npos)
        rest = rest.substr(0, at);
    // Built apart from result so that a bad field leaves result untouched.
    FidoAddress parsed = base;
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        if (!ParseField(rest.substr(0, colon), parsed.zone)) return false;
        rest.remove_prefix(colon + 1);
    }
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        if (!ParseField(rest.substr(0, slash), parsed.net)) return false;
        rest.remove_prefix(slash + 1);
    }
    parsed.point = 0;
    if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
        if (!ParseField(rest.substr(dot + 1), parsed.point)) return false;
        rest = rest.substr(0, dot);
    }
    rest = TrimCharView(rest, ' ');
    if (!rest.empty() && !ParseField(rest, parsed.node)) return false;
    result = parsed;
    return true;
}

enum class PlainRead { kRead, kBad, kNotPlain };

// The decimal digits at p, which is moved past them: 1 when there are some,
// 0 for none, -1 for a number past 65535.
int TakeDigits(const char*& p, const char* end, uint32_t& value) {
    const char* from = p;
    uint32_t v = 0;
    for (; p != end; ++p) {
        const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
        if (digit > 9) break;
        v = v * 10 + digit;
        if (v > 0xFFFF) return -1;
    }
    value = v;
    return p != from ? 1 : 0;
}

// [zone:][net/][node][.point] in digits alone, read in one pass: what the
// general reader makes of such a text, without its searches and trimming.
// A text with any other character is left to that reader (kNotPlain).
PlainRead ReadPlainAddress(std::string_view text, FidoAddress base, FidoAddress& result) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // Where a field is bad the text is one for the general reader if it
    // holds anything but digits and separators.
    auto bad = [&]() {
        return IsPlainAddress(std::string_view(p, static_cast<std::size_t>(end - p)))
                   ? PlainRead::kBad
                   : PlainRead::kNotPlain;
    };
    FidoAddress parsed = base;
    parsed.point = 0;
    uint32_t value = 0;
    int digits = TakeDigits(p, end, value);
    if (digits < 0) return bad();
    if (p != end && *p == ':') {
        if (digits == 0) return bad();
        parsed.zone = static_cast<uint16_t>(value);
        if ((digits = TakeDigits(++p, end, value)) < 0) return bad();
    }
    if (p != end && *p == '/') {
        if (digits == 0) return bad();
        parsed.net = static_cast<uint16_t>(value);
        if ((digits = TakeDigits(++p, end, value)) < 0) return bad();
    }
    if (digits > 0) parsed.node = static_cast<uint16_t>(value);
    if (p != end && *p == '.') {
        if (TakeDigits(++p, end, value) <= 0) return bad();
        parsed.point = static_cast<uint16_t>(value);
    }
    if (p != end) return bad();
    result = parsed;
    return PlainRead::kRead;
}

}  // namespace

// Read for every address a message header or kludge gives: the fields are
// looked at where they stand in text, none is copied. Letter case does not
// matter (hex digits are read in either). Most addresses are written plainly
// and are read in one pass.
bool ParseAddress(std::string_view text, FidoAddress base, FidoAddress& result) {
    if (const PlainRead plain = ReadPlainAddress(text, base, result); plain != PlainRead::kNotPlain)
        return plain == PlainRead::kRead;
    return ParseFields(text, base, result);
}

bool IsNodeAddress(const FidoAddress& a) {
    return a.zone != 0 && (a.net != 0 || a.node != 0);
}

bool SameAddress(const FidoAddress& a, const FidoAddress& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

bool AddressLess(const FidoAddress& a, const FidoAddress& b) {
    if (a.zone != b.zone) return a.zone < b.zone;
    if (a.net != b.net) return a.net < b.net;
    if (a.node != b.node) return a.node < b.node;
    return a.point < b.point;
}

}  // namespace kestrel
