/*
 * Turns the bytes of packet files into headers and messages that tests can compare.
 * ReadPacketsBelow gathers the files under a directory and hands the bytes of each to ParsePacket,
 * which reads the fixed header by offset and then walks the variable-length messages with a
 * Cursor. The Cursor remembers its first failure, so a group of reads needs only one check at its
 * end. A parsed message keeps its text raw; Lines, Kludge and the two netmail address methods
 * interpret it on request, taking zones and points from control lines in that text.
 */
#include "PacketReader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/ScreenLines.h"

namespace kestrel::testing {

namespace {

constexpr std::size_t kPacketHeaderSize = 58;
// Seven 16-bit words, 7 * 2 = 14 bytes: the message type that ParsePacket reads on its own, then
// the six fields after it.
constexpr std::size_t kMessageHeaderSize = 14;
constexpr std::size_t kDateTimeSize = 20;

// A forward-only reader whose failure is sticky: after the first one each read returns 0 or an
// empty string and the position stays put. The position never passes the end of the bytes, since
// each read checks the room before it advances; left() relies on that, as its unsigned subtraction
// would otherwise wrap.
class Cursor {
  public:
    Cursor(const std::vector<uint8_t>& bytes, std::string& error) : b_(bytes), error_(error) {}

    void Skip(std::size_t n) {
        if (Need(n, "a skipped field")) at_ += n;
    }
    std::size_t left() const { return b_.size() - at_; }
    bool failed() const { return failed_; }

    uint16_t Word() {
        if (!Need(2, "a 16-bit number")) return 0;
        // Low byte first: the bytes 18 01 give 0x0118, which is 280.
        uint16_t v = static_cast<uint16_t>(b_[at_] | (b_[at_ + 1] << 8));
        at_ += 2;
        return v;
    }

    // A NUL-terminated string of at most max bytes, the NUL included.
    std::string Asciiz(std::size_t max, const char* what) {
        std::string s;
        if (failed_) return s;
        // The limit counts the NUL, so max 36 admits at most 35 characters. The position moves
        // only once the NUL is found, so an error reports the offset where the field starts.
        for (std::size_t i = 0; i < max; ++i) {
            if (at_ + i >= b_.size()) {
                Fail(std::string("packet ends inside the ") + what);
                return s;
            }
            if (b_[at_ + i] == 0) {
                at_ += i + 1;
                return s;
            }
            s.push_back(static_cast<char>(b_[at_ + i]));
        }
        Fail(std::string("no NUL within the ") + std::to_string(max) + " bytes of the " + what);
        return s;
    }

    // A field of exactly size bytes whose text stops at its first NUL.
    std::string Fixed(std::size_t size, const char* what) {
        std::string s;
        if (!Need(size, what)) return s;
        for (std::size_t i = 0; i < size && b_[at_ + i] != 0; ++i)
            s.push_back(static_cast<char>(b_[at_ + i]));
        // Steps over the whole field, not just the text, so that bytes after an early NUL are not
        // taken for the next field.
        at_ += size;
        return s;
    }

    // The message text: everything up to its closing NUL, however long.
    std::string Text() {
        std::string s;
        if (failed_) return s;
        auto end = std::find(b_.begin() + static_cast<std::ptrdiff_t>(at_), b_.end(), 0);
        if (end == b_.end()) {
            Fail("message text has no closing NUL");
            return s;
        }
        s.assign(b_.begin() + static_cast<std::ptrdiff_t>(at_), end);
        at_ = static_cast<std::size_t>(end - b_.begin()) + 1;
        return s;
    }

    void Fail(const std::string& why) {
        // Keeps the first reason: later reads fail only as a consequence of it and would hide the
        // real offset.
        if (failed_) return;
        failed_ = true;
        error_ = "at offset " + std::to_string(at_) + ": " + why;
    }

  private:
    bool Need(std::size_t n, const char* what) {
        if (failed_) return false;
        if (left() < n) {
            Fail(std::string("packet ends inside ") + what);
            return false;
        }
        return true;
    }

    // Both references belong to the caller and must outlive the cursor; a failure is written
    // straight into the caller's error string.
    const std::vector<uint8_t>& b_;
    std::string& error_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// Does no bounds check: the caller must know that at + 1 is inside b. ParsePacket checks for 58
// bytes first and reads no word beyond offset 52.
uint16_t WordAt(const std::vector<uint8_t>& b, std::size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The decimal number at the start of text (after spaces), and the rest.
uint16_t Number(const std::string& text, std::size_t& pos) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    unsigned long v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        v = v * 10 + static_cast<unsigned long>(text[pos++] - '0');
    // No digits give 0, and a value above 65535 keeps its low 16 bits: 70000 becomes 4464.
    return static_cast<uint16_t>(v);
}

// "zone:net/node" as it stands in an INTL line.
PeerAddress Address3D(const std::string& text, std::size_t& pos) {
    // Leaves pos just behind the node number, so that a second call can read the next address on
    // the same line; Number skips the space between them.
    PeerAddress a;
    a.zone = Number(text, pos);
    if (pos < text.size() && text[pos] == ':') ++pos;
    a.net = Number(text, pos);
    if (pos < text.size() && text[pos] == '/') ++pos;
    a.node = Number(text, pos);
    return a;
}

}  // namespace

std::string PeerAddress::Text() const {
    std::string s = std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
    if (point != 0) s += "." + std::to_string(point);
    return s;
}

std::vector<std::string> PackedMessage::Lines() const {
    // Qualified because the member's own name hides the free function it calls.
    return testing::Lines(text, '\r');
}

bool PackedMessage::Kludge(const std::string& keyword, std::string& value) const {
    for (const std::string& line : Lines()) {
        // Asks for the ^A, the keyword and at least one character more, so that line[pos] below
        // exists.
        if (line.size() < keyword.size() + 2 || line[0] != '\x01') continue;
        if (line.compare(1, keyword.size(), keyword) != 0) continue;
        std::size_t pos = keyword.size() + 1;
        if (line[pos] == ':') ++pos;
        // A space must follow the keyword or its colon, which keeps a keyword from matching a
        // longer one that starts with it. The size is tested again because the colon may have been
        // the last character. Lines that fail leave value untouched.
        if (pos >= line.size() || line[pos] != ' ') continue;
        value = line.substr(pos + 1);
        return true;
    }
    return false;
}

PeerAddress PackedMessage::NetmailOrig() const {
    PeerAddress a{0, origNet, origNode, 0};
    std::string v;
    if (Kludge("INTL", v)) {
        std::size_t pos = 0;
        // INTL names the destination first and the origin second. This call only moves pos past
        // the destination: in "2:280/1 1:105/7" the next call then reads zone 1. Net and node stay
        // as the message header gave them.
        Address3D(v, pos);
        a.zone = Address3D(v, pos).zone;
    }
    if (Kludge("FMPT", v)) {
        std::size_t pos = 0;
        a.point = Number(v, pos);
    }
    return a;
}

PeerAddress PackedMessage::NetmailDest() const {
    PeerAddress a{0, destNet, destNode, 0};
    std::string v;
    if (Kludge("INTL", v)) {
        std::size_t pos = 0;
        a.zone = Address3D(v, pos).zone;
    }
    if (Kludge("TOPT", v)) {
        std::size_t pos = 0;
        a.point = Number(v, pos);
    }
    return a;
}

bool ParsePacket(const std::vector<uint8_t>& b, Packet& packet, std::string& error) {
    // Clears what an earlier parse left but not packet.file, which ReadPacketsBelow sets before
    // the call.
    packet.header = {};
    packet.messages.clear();
    if (b.size() < kPacketHeaderSize) {
        error = "shorter than the 58-byte packet header";
        return false;
    }
    PacketHeader& h = packet.header;
    if (WordAt(b, 18) != 2) {
        error = "packet type " + std::to_string(WordAt(b, 18)) + ", not 2";
        return false;
    }
    h.orig.node = WordAt(b, 0);
    h.dest.node = WordAt(b, 2);
    h.year = WordAt(b, 4);
    h.month = WordAt(b, 6);  // 0 to 11
    h.day = WordAt(b, 8);
    h.orig.net = WordAt(b, 20);
    h.dest.net = WordAt(b, 22);
    for (std::size_t i = 26; i < 34 && b[i] != 0; ++i)
        h.password.push_back(static_cast<char>(b[i]));
    // Type 2+: the capability word at 44 and its byte-swapped copy at 40
    // agree and announce bit 0; zones and points then stand at 46 to 53.
    uint16_t capWord = WordAt(b, 44);
    // Read high byte first, against WordAt's low byte first: 01 00 at 44 and 00 01 at 40 both give
    // 1, so they agree.
    uint16_t capCopy = static_cast<uint16_t>((b[40] << 8) | b[41]);
    h.typeTwoPlus = capWord == capCopy && (capWord & 1) != 0;
    if (h.typeTwoPlus) {
        h.orig.zone = WordAt(b, 46);
        h.dest.zone = WordAt(b, 48);
        h.orig.point = WordAt(b, 50);
        h.dest.point = WordAt(b, 52);
        // A point sender may put -1 in the net and its boss's net in auxNet.
        if (h.orig.point != 0 && h.orig.net == 0xFFFF) h.orig.net = WordAt(b, 38);
    } else {
        h.orig.zone = WordAt(b, 34);
        h.dest.zone = WordAt(b, 36);
    }

    Cursor c(b, error);
    c.Skip(kPacketHeaderSize);
    for (;;) {
        uint16_t type = c.Word();
        if (c.failed()) return false;
        if (type == 0) break;
        if (type != 2) {
            c.Fail("packed message type " + std::to_string(type) + ", not 2");
            return false;
        }
        // The type word is already consumed, so 14 - 2 + 20 = 32 bytes must remain for the six
        // words and the date.
        if (c.left() < kMessageHeaderSize - 2 + kDateTimeSize) {
            c.Fail("packet ends inside a packed message header");
            return false;
        }
        PackedMessage m;
        m.origNode = c.Word();
        m.destNode = c.Word();
        m.origNet = c.Word();
        m.destNet = c.Word();
        m.attributes = c.Word();
        m.cost = c.Word();
        m.dateTime = c.Fixed(kDateTimeSize, "date field");
        m.to = c.Asciiz(36, "recipient name");
        m.from = c.Asciiz(36, "sender name");
        m.subject = c.Asciiz(72, "subject");
        m.text = c.Text();
        // One check covers all the reads above; a message that broke off is not added, while those
        // before it stay in packet.messages.
        if (c.failed()) return false;
        packet.messages.push_back(std::move(m));
    }
    if (c.left() != 0) {
        c.Fail(std::to_string(c.left()) + " bytes after the packet's terminator");
        return false;
    }
    return true;
}

bool ReadPacketsBelow(const std::string& dir, std::vector<Packet>& packets, std::string& error) {
    namespace fs = std::filesystem;
    // Compared with the dot and in exact case, so "A.PKT" is passed over.
    static const std::vector<std::string> kExtensions = {".pkt", ".out", ".cut", ".hut", ".dut"};
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string ext = it->path().extension().string();
        if (std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end())
            files.push_back(it->path().string());
    }
    // A failed step also ends the loop, so the error is looked at here, before a partial list
    // could pass for a full one.
    if (ec) {
        error = dir + ": " + ec.message();
        return false;
    }
    // Directory iteration has no fixed order; sorting by path makes the order of packets
    // repeatable.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened yields no bytes and is then rejected by ParsePacket as
        // shorter than the header.
        std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        Packet p;
        p.file = file;
        if (!ParsePacket(bytes, p, error)) {
            error = file + " " + error;
            return false;
        }
        packets.push_back(std::move(p));
    }
    return true;
}

}  // namespace kestrel::testing
