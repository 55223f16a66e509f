// Test support: addresses written the short way, and compared and printed in
// the tests' assertions.
#pragma once

#include <cstdint>
#include <ostream>

#include "common/Address.h"

namespace kestrel {

inline bool operator==(const FidoAddress& a, const FidoAddress& b) {
    return SameAddress(a, b);
}

inline std::ostream& operator<<(std::ostream& os, const FidoAddress& a) {
    return os << FormatAddress(a);
}

namespace testing {

inline FidoAddress Addr(uint16_t zone, uint16_t net, uint16_t node, uint16_t point = 0) {
    return FidoAddress{zone, net, node, point};
}

}  // namespace testing

}  // namespace kestrel
