// Test support: reads FTS-0001 packets (type 2, with the type 2+ extension of
// zone and point in the header) as a tosser writes them into its outbound.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kestrel::testing {

// A 4D address as the test compares it; text form zone:net/node[.point].
struct PeerAddress {
    uint16_t zone = 0, net = 0, node = 0, point = 0;

    std::string Text() const;
    bool operator==(const PeerAddress&) const = default;
};

inline void PrintTo(const PeerAddress& a, std::ostream* os) {
    *os << a.Text();
}

struct PacketHeader {
    PeerAddress orig, dest;  // zone and point only from a type 2+ header
    bool typeTwoPlus = false;
    uint16_t year = 0, month = 0, day = 0;
    std::string password;
};

// One packed message. The header carries only net and node: zones and points
// of netmail travel in the INTL, FMPT and TOPT kludges of the text.
struct PackedMessage {
    uint16_t origNode = 0, destNode = 0, origNet = 0, destNet = 0;
    uint16_t attributes = 0, cost = 0;
    std::string dateTime;  // the 20-byte field up to its NUL
    std::string to, from, subject;
    std::string text;  // up to the closing NUL; CR ends each line

    // The lines of the text, without their CRs.
    std::vector<std::string> Lines() const;
    // The value of the first ^A kludge with this keyword ("MSGID" finds
    // "^AMSGID: x" and "INTL" finds "^AINTL x"), and whether there was one.
    bool Kludge(const std::string& keyword, std::string& value) const;
    // Origin and destination with zone and point taken from INTL, FMPT and
    // TOPT (zone 0 when there is no INTL line, point 0 without FMPT/TOPT).
    PeerAddress NetmailOrig() const;
    PeerAddress NetmailDest() const;
};

struct Packet {
    std::string file;
    PacketHeader header;
    std::vector<PackedMessage> messages;
};

// Parses a whole packet. On malformed input returns false and says where and
// why in error; a packet must end with its two-byte terminator.
bool ParsePacket(const std::vector<uint8_t>& bytes, Packet& packet, std::string& error);

// Every packet file below dir: bundles the tosser sends unpacked (*.pkt) and
// the unpacked netmail of a BinkleyTerm-style outbound (*.out, *.cut, *.hut,
// *.dut). A file that does not parse makes the result false, error says which.
bool ReadPacketsBelow(const std::string& dir, std::vector<Packet>& packets, std::string& error);

}  // namespace kestrel::testing
