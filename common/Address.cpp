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

// Read for every address a message header or kludge gives: the fields are
// looked at where they stand in text, none is copied. Letter case does not
// matter (hex digits are read in either).
bool ParseAddress(std::string_view text, FidoAddress base, FidoAddress& result) {
    std::string_view rest = TrimCharView(text, ' ');
    if (const std::size_t at = rest.find('@'); at != std::string_view::npos)
        rest = rest.substr(0, at);

    // Built apart from result so that a bad field leaves result untouched.
    FidoAddress parsed = base;
    bool ok = true;

    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        ok = ParseField(rest.substr(0, colon), parsed.zone) && ok;
        rest.remove_prefix(colon + 1);
    }
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        ok = ParseField(rest.substr(0, slash), parsed.net) && ok;
        rest.remove_prefix(slash + 1);
    }
    parsed.point = 0;
    if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
        ok = ParseField(rest.substr(dot + 1), parsed.point) && ok;
        rest = rest.substr(0, dot);
    }
    rest = TrimCharView(rest, ' ');
    if (!rest.empty()) ok = ParseField(rest, parsed.node) && ok;

    if (!ok) return false;
    result = parsed;
    return true;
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
