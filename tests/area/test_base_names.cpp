// Squish and JAM bases named after dotted echo tags: only a format's own
// extensions are cut from a base path, every other dot belongs to the name.
// Bases are written here and by real peers, and read back both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "area/AreaFactory.h"
#include "common/Strings.h"
#include "support/FtnPacket.h"
#include "support/PeerOnCopy.h"
#include "support/RunProgram.h"

namespace kestrel {
namespace {

using testing::PackedMessage;
using testing::PacketWriter;
using testing::ReadText;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteBytes;

namespace fs = std::filesystem;

const std::string kSqDump = testing::PeerProgram();

bool WriteOne(const std::string& id, const std::string& subject) {
    AreaPtr area;
    if (!OpenOrCreateMsgArea(id, area)) return false;
    bool ok = area->LockArea();
    if (ok) {
        MsgRecord m;
        m.from = "Joe User";
        m.to = "All";
        m.subject = subject;
        m.written = DateTimeOfTexts("12-22-26", "12:34");
        m.orig = {2, 280, 1, 0};
        m.dest = {2, 280, 5555, 0};
        m.text = "Body of " + subject + "\r";
        ok = area->WriteRecord(m).ok();
        area->UnlockArea();
    }
    return CloseMsgArea(area) && ok;
}

std::vector<std::string> Subjects(const std::string& id) {
    std::vector<std::string> subjects;
    AreaPtr area;
    if (!OpenMsgArea(id, area)) return subjects;
    for (area->SeekFirst(1); area->SeekFound(); area->SeekNext()) {
        area->ReadHeader();
        subjects.push_back(area->GetSubject());
    }
    CloseMsgArea(area);
    return subjects;
}

struct NameCase {
    char letter;           // the area id's format letter
    const char* peerType;  // sq-dump's name of the format
    std::string name;      // base name as the tosser makes it from the echo tag
    std::vector<std::string> extensions;
};

const std::vector<std::string> kSquish = {".sqd", ".sqi", ".sql"};
const std::vector<std::string> kJam = {".jhr", ".jdt", ".jdx"};

TEST(BaseNames, DottedNamesKeepEveryDotAndOwnExtensionsAreCut) {
    const NameCase cases[] = {
        {'S', "squish", "ru.linux", kSquish},   {'S', "squish", "sysop.chat", kSquish},
        {'S', "squish", "fido.ger.x", kSquish}, {'J', "jam", "ru.linux", kJam},
        {'J', "jam", "comp.os.unix", kJam},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter) + " " + c.name);
        TempDir dir;
        std::string id = std::string(1, c.letter) + (dir / c.name);
        ASSERT_TRUE(WriteOne(id, "first"));
        for (const std::string& ext : c.extensions)
            EXPECT_TRUE(fs::exists(dir / (c.name + ext))) << ext;
        // Nothing was made under a name cut at its last dot.
        std::string cut = c.name.substr(0, c.name.rfind('.'));
        for (const std::string& ext : c.extensions) EXPECT_FALSE(fs::exists(dir / (cut + ext)));

        // An id naming one of the base's files, in any case, is the same base.
        for (const std::string& ext : c.extensions) {
            EXPECT_EQ(Subjects(std::string(1, c.letter) + (dir / (c.name + ext))),
                      std::vector<std::string>{"first"});
            EXPECT_EQ(Subjects(std::string(1, c.letter) + (dir / (c.name + UpperStr(ext)))),
                      std::vector<std::string>{"first"});
        }

        // A sibling echo whose tag differs after the dot is a base of its own.
        std::string sibling = std::string(1, c.letter) + (dir / (c.name + "x.other"));
        ASSERT_TRUE(WriteOne(sibling, "second"));
        EXPECT_EQ(Subjects(id), std::vector<std::string>{"first"});
        EXPECT_EQ(Subjects(sibling), std::vector<std::string>{"second"});

        const testing::PeerListing r = testing::ListOnCopy(c.peerType, dir / c.name, {"-e"});
        if (!r.available) continue;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("subject: first"), std::string::npos) << r.out;
    }
}

TEST(BaseNames, ABasePeersWroteUnderADottedNameReadsBack) {
    if (!testing::PeerAvailable()) GTEST_SKIP() << testing::PeerMissing();
    for (const char* type : {"squish", "jam"}) {
        SCOPED_TRACE(type);
        TempDir dir;
        std::string base = dir / "ru.linux";
        std::string cmd = kSqDump + " --put -t " + type + " -e " + base +
                          " 'Far Away' All 'From the peer' 2:280/1 0:0/0 </dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string id = std::string(1, type[0] == 's' ? 'S' : 'J') + base;
        EXPECT_EQ(Subjects(id), std::vector<std::string>{"From the peer"});
    }
}

std::string FindCrashmail() {
    for (const char* p : {"/usr/bin/crashmail", "/usr/local/bin/crashmail"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// A tosser configured with a JAM echo at a dotted path, fed one packet.
TEST(BaseNames, ATosserWritesADottedJamBaseThatReadsBack) {
    std::string crashmail = FindCrashmail();
    if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed";
    TempDir dir;
    const std::string d = dir.path();
    for (const char* sub : {"inb", "outb", "tmp", "msg"}) fs::create_directory(dir / sub);
    std::string cfg = "SYSOP \"Test Sysop\"\nLOGFILE \"" + d + "/crashmail.log\"\nLOGLEVEL 3\n";
    cfg += "DUPEFILE \"" + d + "/dupes\" 1000\nDUPEMODE IGNORE\nDEFAULTZONE 2\n";
    cfg += "INBOUND \"" + d + "/inb\"\nOUTBOUND \"" + d + "/outb\"\n";
    cfg += "TEMPDIR \"" + d + "/tmp\"\nCREATEPKTDIR \"" + d + "/tmp\"\n";
    cfg += "PACKETDIR \"" + d + "/outb\"\nSTATSFILE \"" + d + "/stats\"\nNOROUTE\n";
    cfg += "AKA 2:201/329\nDOMAIN \"FidoNet\"\nNODE 2:201/100 \"\" \"\"\n";
    cfg += "NETMAIL \"NETMAIL\" 2:201/329 JAM \"" + d + "/msg/netmail\"\n";
    cfg += "AREA \"BAD\" 2:201/329 JAM \"" + d + "/msg/bad\"\n";
    cfg += "AREA \"RU.LINUX\" 2:201/329 JAM \"" + d + "/msg/ru.linux\"\n";
    cfg += "EXPORT %2:201/100\n";
    WriteBytes(dir / "crashmail.prefs", cfg);

    PacketWriter packet({2, 201, 100, 0}, {2, 201, 329, 0});
    PackedMessage m;
    m.orig = {2, 201, 100, 0};
    m.dest = {2, 201, 329, 0};
    m.from = "Far Away";
    m.to = "All";
    m.subject = "Tossed into a dotted base";
    m.text =
        "AREA:RU.LINUX\r\x01MSGID: 2:201/100 5fe10001\rHello\r--- \r"
        " * Origin: Somewhere (2:201/100)\rSEEN-BY: 201/100 329\r";
    packet.Add(m);
    WriteBytes(dir / "inb/00000001.pkt", packet.Finish());
    std::string toss = crashmail + " SETTINGS " + (dir / "crashmail.prefs") + " TOSS >>" +
                       (dir / "run.log") + " 2>&1";
    ASSERT_EQ(std::system(toss.c_str()), 0) << ReadText(dir / "run.log");
    ASSERT_TRUE(fs::exists(dir / "msg/ru.linux.jhr")) << ReadText(dir / "crashmail.log");

    const std::vector<std::string> want = {"Tossed into a dotted base"};
    EXPECT_EQ(Subjects("J" + (dir / "msg/ru.linux")), want);
    EXPECT_EQ(Subjects("J" + (dir / "msg/ru.linux.jhr")), want);
    // And a message added here lands in the tosser's base, beside its own.
    ASSERT_TRUE(WriteOne("J" + (dir / "msg/ru.linux"), "Added here"));
    EXPECT_EQ(Subjects("J" + (dir / "msg/ru.linux")),
              (std::vector<std::string>{"Tossed into a dotted base", "Added here"}));
    EXPECT_FALSE(fs::exists(dir / "msg/ru.jhr"));
}

}  // namespace
}  // namespace kestrel
