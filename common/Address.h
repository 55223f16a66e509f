// FidoNet node addresses: zone:net/node.point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel {

struct FidoAddress {
    uint16_t zone = 0;
    uint16_t net = 0;
    uint16_t node = 0;
    uint16_t point = 0;
};

// zone:net/node, with .point only when it is not 0.
std::string FormatAddress(const FidoAddress& a);
// zone:net/node, never the point.
std::string FormatAddress3D(const FidoAddress& a);

// Parses text into result; omitted zone, net or node come from base, a missing
// point is 0. On any invalid field (not a number, or outside 0..65535) result
// is left exactly as it was and the answer is false. base is taken by value, so result may be the
// same variable.
bool ParseAddress(std::string_view text, FidoAddress base, FidoAddress& result);

// An address mail can come from and be answered to: a zone, and a net or a
// node (0:0/0, or an address without its zone, is none).
bool IsNodeAddress(const FidoAddress& a);

bool SameAddress(const FidoAddress& a, const FidoAddress& b);
bool AddressLess(const FidoAddress& a, const FidoAddress& b);

}  // namespace kestrel
