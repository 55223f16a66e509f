// Test support: FTS-0001 type 2+ packets, as mailers hand them to a tosser,
// and a tosser (crashmail, run as a black box) that files them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Address.h"
#include "support/TempDir.h"

namespace kestrel::testing {

struct PacketMsg {
    FidoAddress orig;
    FidoAddress dest;
    std::string from;
    std::string to;
    std::string subject;
    std::string dateTime = "22 Dec 26  12:00:00";  // the packet's 19-character form
    std::string text;                              // CR ends a line; AREA: first for echomail
};

inline void PutWord(std::string& b, uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
}

inline void PutZeroTerminated(std::string& b, const std::string& s) {
    b += s;
    b.push_back('\0');
}

// A type 2+ packet from orig to dest holding msgs.
inline std::string BuildPacket(const FidoAddress& orig, const FidoAddress& dest,
                               const std::vector<PacketMsg>& msgs) {
    std::string b;
    PutWord(b, orig.node);
    PutWord(b, dest.node);
    for (uint16_t v : {2026, 11, 22, 12, 0, 0}) PutWord(b, v);  // year, month 0-11, ...
    PutWord(b, 0);                                              // baud
    PutWord(b, 2);                                              // packet type
    PutWord(b, orig.net);
    PutWord(b, dest.net);
    b.push_back('\xFE');  // product code, low byte
    b.push_back('\0');    // revision
    b.append(8, '\0');    // no password
    PutWord(b, orig.zone);
    PutWord(b, dest.zone);
    PutWord(b, 0);       // aux net
    PutWord(b, 0x0100);  // capability word, byte-swapped copy
    b.push_back('\0');
    b.push_back('\0');
    PutWord(b, 0x0001);  // capability word: type 2+
    PutWord(b, orig.zone);
    PutWord(b, dest.zone);
    PutWord(b, orig.point);
    PutWord(b, dest.point);
    b.append(4, '\0');
    for (const PacketMsg& m : msgs) {
        PutWord(b, 2);
        PutWord(b, m.orig.node);
        PutWord(b, m.dest.node);
        PutWord(b, m.orig.net);
        PutWord(b, m.dest.net);
        PutWord(b, 0);  // attributes
        PutWord(b, 0);  // cost
        PutZeroTerminated(b, m.dateTime);
        PutZeroTerminated(b, m.to);
        PutZeroTerminated(b, m.from);
        PutZeroTerminated(b, m.subject);
        PutZeroTerminated(b, m.text);
    }
    PutWord(b, 0);
    return b;
}

inline bool HaveCrashmail() {
    return std::system("command -v crashmail >/dev/null 2>&1") == 0;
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
    std::string prefs =
        "SYSOP \"Test Sysop\"\n"
        "LOGFILE \"" +
        work / "crashmail.log" +
        "\"\n"
        "LOGLEVEL 5\n"
        "DUPEFILE \"" +
        work / "dupes" +
        "\" 200\n"
        "DUPEMODE IGNORE\n"
        "DEFAULTZONE 2\n"
        "INBOUND \"" +
        work / "inb" +
        "\"\n"
        "OUTBOUND \"" +
        work / "outb" +
        "\"\n"
        "TEMPDIR \"" +
        work / "tmp" +
        "\"\n"
        "CREATEPKTDIR \"" +
        work / "tmp" +
        "\"\n"
        "PACKETDIR \"" +
        work / "outb" +
        "\"\n"
        "STATSFILE \"" +
        work / "stats" +
        "\"\n"
        "IMPORTSEENBY\n"
        "NOROUTE\n"
        "AKA 2:280/5555\n"
        "DOMAIN \"FidoNet\"\n"
        "NODE 2:280/1 \"\" \"\"\n"
        "NETMAIL \"NETMAIL\" 2:280/5555 MSG \"" +
        work / "netmail" +
        "\"\n"
        "AREA \"BAD\" 2:280/5555 " +
        badFormat + " \"" + badDir + "\"\n";
    WriteBytes(work / "crashmail.prefs", prefs);
    for (std::size_t i = 0; i < packets.size(); ++i)
        WriteBytes(work / ("inb/0000000" + std::to_string(i + 1) + ".pkt"), packets[i]);
    std::string cmd = "crashmail SETTINGS '" + work / "crashmail.prefs" + "' TOSS >'" +
                      work / "crashmail.out" + "' 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace kestrel::testing
