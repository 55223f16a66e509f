// Test support: the messages of a base as the independent peers read them.
// sq-dump (an independent library, support/PeerMsgIds.h) reads Squish, JAM
// and *.MSG; crashmail's rescan reads *.MSG. Each peer reads a copy of the
// base, never the base itself: both write into the areas they open, and a
// peer must not heal or spoil what the next run of ours is to find.
//
// What crashmail does, as seen from outside: its rescan never sends 1.msg
// (the number it keeps its high-water mark in), so the copy carries that
// message under the next free number; and its JAM reading in this version
// loses messages of bases that read whole elsewhere (of five messages it
// rescans three, one of them empty and dated 1970), so it is not asked to
// read JAM.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/peer/PacketReader.h"
#include "support/PeerMsgIds.h"
#include "support/RunProgram.h"  // RunResult
#include "support/TempDir.h"

namespace kestrel::testing {

// crashmail's rescan of a *.MSG echo, sent unpacked to a link and read back
// from the packet, in a node of its own under a scratch directory.
class CrashmailReader {
  public:
    static std::string Program() {
        for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
            std::string p = std::string(dir) + "/crashmail";
            if (::access(p.c_str(), X_OK) == 0) return p;
        }
        return {};
    }
    static bool Available() { return !Program().empty(); }

    explicit CrashmailReader(std::string home) : home_(std::move(home)) {}

    // Reads a copy of the *.MSG directory dir.
    PeerReading Read(const std::string& dir) {
        namespace fs = std::filesystem;
        PeerReading r;
        fs::remove_all(home_);
        for (const char* d : {"area", "inbound", "outbound", "packets", "tmp", "net", "bad"})
            fs::create_directories(home_ + "/" + d);
        CopyFilesOf(dir, home_ + "/area");
        // The rescan passes over 1.msg: it goes under the next free number.
        if (fs::exists(home_ + "/area/1.msg")) {
            long highest = 1;
            for (const auto& entry : fs::directory_iterator(home_ + "/area"))
                highest = std::max(highest, std::atol(entry.path().filename().c_str()));
            fs::rename(home_ + "/area/1.msg",
                       home_ + "/area/" + std::to_string(highest + 1) + ".msg");
        }
        const std::string& h = home_;
        WriteBytes(h + "/crashmail.prefs",
                   "SYSOP \"Peer Sysop\"\nLOGFILE \"" + h + "/crashmail.log\"\nLOGLEVEL 3\n" +
                       "DUPEFILE \"" + h + "/crashmail.dupes\" 200\nDUPEMODE IGNORE\n" +
                       "DEFAULTZONE 2\nINBOUND \"" + h + "/inbound\"\nOUTBOUND \"" + h +
                       "/outbound\"\nTEMPDIR \"" + h + "/tmp\"\nCREATEPKTDIR \"" + h +
                       "/tmp\"\nPACKETDIR \"" + h + "/packets\"\nSTATSFILE \"" + h +
                       "/crashmail.stats\"\nAKA 2:201/329.0\nDOMAIN \"FidoNet\"\n" +
                       "NODE 2:201/100.0 \"\" \"\"\nNETMAIL \"NETMAIL\" 2:201/329.0 MSG \"" + h +
                       "/net\"\nAREA \"BAD\" 2:201/329.0 MSG \"" + h + "/bad\"\n" +
                       "AREA \"PEER.CHECK\" 2:201/329.0 MSG \"" + h + "/area\"\n" +
                       "EXPORT %2:201/100.0\n");
        RunResult run = RunPeer(Program(), {"SETTINGS", h + "/crashmail.prefs", "RESCAN",
                                            "PEER.CHECK", "RESCANNODE", "2:201/100.0"});
        if (run.exitCode != 0) {
            r.error = "crashmail exit " + std::to_string(run.exitCode) + ": " + run.out + run.err;
            return r;
        }
        std::vector<Packet> packets;
        if (!ReadPacketsBelow(h + "/packets", packets, r.error)) return r;
        for (const Packet& p : packets) {
            for (const PackedMessage& m : p.messages) {
                std::string value;
                ++r.msgIds[m.Kludge("MSGID", value) ? value : ""];
            }
        }
        r.read = true;
        return r;
    }

  private:
    std::string home_;
};

}  // namespace kestrel::testing
