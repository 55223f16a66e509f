#include "common/Address.h"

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

std::string FormatAddress(const FidoAddress& a) {
    std::string s = FormatAddress3D(a);
    if (a.point != 0) s += "." + std::to_string(a.point);
    return s;
}

std::string FormatAddress3D(const FidoAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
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
