// Test support: a small writer of FidoNet type 2+ packets (a 58-byte packet
// header, packed messages, a closing zero word), enough to feed a tosser, and a
// tosser (crashmail, run as a black box) that files them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Address.h"
#include "support/TempDir.h"

namespace kestrel::testing {

struct PackedMessage {
    FidoAddress orig, dest;  // only net and node travel in a packed message
    uint16_t attribute = 0;
    uint16_t cost = 0;
    std::string dateTime = "31 Dec 20  12:34:56";  // exactly 19 characters
    std::string to, from, subject;
    std::string text;  // lines ended by CR, kludges and AREA line included
};

class PacketWriter {
  public:
    PacketWriter(const FidoAddress& orig, const FidoAddress& dest) {
        Word(orig.node);
        Word(dest.node);
        for (uint16_t v : {2020, 11, 31, 12, 0, 0}) Word(v);  // year, month 0-11, day, h, m, s
        Word(0);                                              // baud
        Word(2);                                              // packet type
        Word(orig.net);
        Word(dest.net);
        Byte(0xFE);  // product code, low byte
        Byte(1);     // revision, major
        Zeros(8);    // password
        Word(orig.zone);
        Word(dest.zone);
        Word(0);       // auxiliary net
        Word(0x0100);  // capability word, byte-swapped copy
        Byte(0);       // product code, high byte
        Byte(0);       // revision, minor
        Word(0x0001);  // capability word: type 2+
        Word(orig.zone);
        Word(dest.zone);
        Word(orig.point);
        Word(dest.point);
        Zeros(4);  // product data
    }

    void Add(const PackedMessage& m) {
        Word(2);
        Word(m.orig.node);
        Word(m.dest.node);
        Word(m.orig.net);
        Word(m.dest.net);
        Word(m.attribute);
        Word(m.cost);
        std::string dt = m.dateTime;
        dt.resize(19, ' ');
        Text(dt);
        Text(m.to);
        Text(m.from);
        Text(m.subject);
        Text(m.text);
    }

    std::vector<uint8_t> Finish() {
        std::vector<uint8_t> out = bytes_;
        out.push_back(0);
        out.push_back(0);
        return out;
    }

    static constexpr std::size_t kHeaderSize = 58;

  private:
    void Byte(uint8_t v) { bytes_.push_back(v); }
    void Word(uint16_t v) {
        bytes_.push_back(uint8_t(v));
        bytes_.push_back(uint8_t(v >> 8));
    }
    void Zeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }
    void Text(const std::string& s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        bytes_.push_back(0);
    }

    std::vector<uint8_t> bytes_;
};

using PacketMsg = PackedMessage;

// A type 2+ packet from orig to dest holding msgs.
inline std::string BuildPacket(const FidoAddress& orig, const FidoAddress& dest,
                               const std::vector<PacketMsg>& msgs) {
    PacketWriter writer(orig, dest);
    for (const PacketMsg& m : msgs) writer.Add(m);
    std::vector<uint8_t> bytes = writer.Finish();
    return std::string(bytes.begin(), bytes.end());
}

inline bool HaveCrashmail() {
    return std::system("command -v crashmail >/dev/null 2>&1") == 0;
}

// The settings of a crashmail node, 2:280/5555 fed by 2:280/1, that keeps its
// inbound, outbound, temporary, log, dupe and statistics files in dir and its
// netmail in netmailDir; areas holds its AREA lines (its bad area among them)
// and any line to follow.
inline std::string CrashmailPrefs(const std::string& dir, const std::string& netmailDir,
                                  const std::string& areas, int logLevel = 3,
                                  int dupesKept = 1000) {
    std::string cfg;
    cfg += "SYSOP \"Test Sysop\"\nLOGFILE \"" + dir + "/crashmail.log\"\nLOGLEVEL " +
           std::to_string(logLevel) + "\n";
    cfg += "DUPEFILE \"" + dir + "/dupes\" " + std::to_string(dupesKept) +
           "\nDUPEMODE IGNORE\nDEFAULTZONE 2\n";
    cfg += "INBOUND \"" + dir + "/inb\"\nOUTBOUND \"" + dir + "/outb\"\n";
    cfg += "TEMPDIR \"" + dir + "/tmp\"\nCREATEPKTDIR \"" + dir + "/tmp\"\n";
    cfg += "PACKETDIR \"" + dir + "/outb\"\nSTATSFILE \"" + dir + "/stats\"\n";
    cfg += "IMPORTSEENBY\nNOROUTE\nAKA 2:280/5555\nDOMAIN \"FidoNet\"\n";
    cfg += "NODE 2:280/1 \"\" \"\"\n";
    cfg += "NETMAIL \"NETMAIL\" 2:280/5555 MSG \"" + netmailDir + "\"\n";
    return cfg + areas;
}

// Tosses packets with crashmail into a bad area of *.MSG files in badDir. The
// tosser knows no echo but its bad area, so every echomail message lands there.
// badFormat is crashmail's name of the bad area's format: MSG (badDir is a
// directory) or JAM (badDir is the base path without extension).
inline bool TossIntoBadArea(const TempDir& work, const std::string& badDir,
                            const std::vector<std::string>& packets,
                            const std::string& badFormat = "MSG") {
    for (const char* d : {"inb", "outb", "tmp", "netmail"})
        std::system(("mkdir -p '" + (work / d) + "'").c_str());
    std::string dir = badFormat == "MSG" ? badDir : badDir.substr(0, badDir.rfind('/'));
    std::system(("mkdir -p '" + dir + "'").c_str());
    const std::string prefs =
        CrashmailPrefs(work.path(), work / "netmail",
                       "AREA \"BAD\" 2:280/5555 " + badFormat + " \"" + badDir + "\"\n", 5, 200);
    WriteBytes(work / "crashmail.prefs", prefs);
    for (std::size_t i = 0; i < packets.size(); ++i)
        WriteBytes(work / ("inb/0000000" + std::to_string(i + 1) + ".pkt"), packets[i]);
    std::string cmd = "crashmail SETTINGS '" + work / "crashmail.prefs" + "' TOSS >'" +
                      work / "crashmail.out" + "' 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace kestrel::testing
