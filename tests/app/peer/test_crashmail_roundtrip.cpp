// Areas a real tosser wrote, moved by kestrel through the other formats and
// back, must export as they did before the move.
//
// crashmail (the Debian package, run as a black box) tosses echomail into
// *.MSG and JAM; kestrel's /C moves the areas through the other formats and
// back into *.MSG; crashmail's RESCAN then sends the echo to the uplink, and
// every packed message must be byte for byte what the same rescan sent before
// the move (Hudson keeps minutes, so through Hudson the seconds of the date
// field are the one difference). Netmail waiting to go out, written by
// sq-dump (an independent library), must be routed the same way after it
// went through JAM, Squish and Hudson: the same outbound files, the same 4D
// addresses, attributes and kludges.
//
// What crashmail does, as seen from outside: it cannot rescan a JAM echo
// ("Failed to read message #1"), so the moved echo is rescanned as *.MSG; it
// sets the sent bit on what it tosses, so tossed netmail is never scanned
// again; it stamps exported netmail with a ^AVia line of the moment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "PacketReader.h"
#include "support/PeerOnCopy.h"
#include "support/RunProgram.h"

namespace kestrel {
namespace {

using testing::Packet;
using testing::ReadPacketsBelow;
using testing::ReadText;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDir;
using testing::WriteBytes;

namespace fs = std::filesystem;

std::string FindProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

const std::string kSqDump = testing::PeerProgram();

// A packed message to toss, as the uplink 2:201/100 sends it to 2:201/329.
struct Outgoing {
    std::string dateTime, to, from, subject, text;
    uint16_t origNet = 201, origNode = 100, destNet = 201, destNode = 329, attribute = 0;
};

void Word(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// A type 2+ packet from 2:201/100 to 2:201/329 holding msgs.
std::string PacketOf(const std::vector<Outgoing>& msgs) {
    std::string p;
    for (uint16_t v : {100, 329, 2020, 11, 31, 12, 0, 0, 0, 2, 201, 201}) Word(p, v);
    p += std::string("\xFE\x01", 2) + std::string(8, '\0');
    for (uint16_t v : {2, 2, 0, 0x0100}) Word(p, v);
    p += std::string(2, '\0');
    for (uint16_t v : {1, 2, 2, 0, 0}) Word(p, v);
    p += std::string(4, '\0');
    for (const Outgoing& m : msgs) {
        for (uint16_t v :
             {uint16_t(2), m.origNode, m.destNode, m.origNet, m.destNet, m.attribute, uint16_t(0)})
            Word(p, v);
        std::string dt = m.dateTime;
        dt.resize(19, ' ');
        p += dt + '\0' + m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.text + '\0';
    }
    Word(p, 0);
    return p;
}

// The echo as it arrives: seconds odd and even, CP866 text with 0x8D, line
// feeds in the text, kludges far longer than a line, SEEN-BY and PATH, a
// point of another zone.
std::vector<Outgoing> EchoPacketMessages() {
    std::vector<Outgoing> msgs;
    std::string via = "\x01Via 2:201/100 @20210301.124203.UTC Tosser";
    while (via.size() < 300) via += " and more";
    std::string seenBy = "SEEN-BY:";
    for (int n = 1; n <= 40; ++n) seenBy += " " + std::to_string(100 + n);
    const char* seconds[] = {"02", "03", "58", "59"};
    for (int i = 0; i < 4; ++i) {
        Outgoing m;
        m.dateTime = "01 Mar 21  12:4" + std::to_string(i) + ":" + seconds[i];
        m.from = "Writer " + std::to_string(i);
        m.to = i == 0 ? "All" : "Reader " + std::to_string(i);
        m.subject = "Subject " + std::to_string(i);
        std::string origin = i == 3 ? "3:633/267.5" : "2:201/100";
        m.text = "AREA:KESTREL.TEST\r\x01MSGID: " + origin + " 5fe1000" + std::to_string(i) +
                 "\r\x01PID: Packer\r\x01"
                 "CHRS: CP866 2\r" +
                 (i == 1 ? via + "\r" : std::string()) + "\x8D\xA5\xE2, \x8D\xA0\xAC.\r" +
                 (i == 2 ? "line\r\nwith feeds\nhere\r" : "") + "--- \r * Origin: Somewhere (" +
                 origin + ")\r" + (i == 1 ? seenBy + "\r" : std::string()) +
                 "SEEN-BY: 201/100\r\x01PATH: 201/100\r";
        msgs.push_back(m);
    }
    return msgs;
}

class CrashmailRoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        crashmail_ = FindProgram("crashmail");
        if (crashmail_.empty()) GTEST_SKIP() << "crashmail is not installed";
        for (const char* d : {"inbound", "outbound", "packets", "tmp", "echo", "net"})
            fs::create_directories(node / d);
        WriteBytes(node / "Kestrel.Cfg", InNode("ADDRESS 2:201/329\n"
                                                "SYSOP Test Sysop\n"
                                                "SYSTEM Test Node\n"
                                                "HUDSON @/hudson/\n"
                                                "AREASBBS @/Areas.Bbs\n"
                                                "NETMAIL F@/kestrelnet\n"));
        WriteBytes(node / "Areas.Bbs", "");
        WriteConfig("MSG \"@/echo\"");
    }

    // crashmail's settings, the echo stored as given.
    void WriteConfig(const std::string& echo) {
        WriteBytes(node / "crashmail.prefs",
                   InNode("SYSOP \"Test Sysop\"\n"
                          "LOGFILE \"@/crashmail.log\"\n"
                          "LOGLEVEL 3\n"
                          "DUPEFILE \"@/crashmail.dupes\" 200\n"
                          "DUPEMODE IGNORE\n"
                          "DEFAULTZONE 2\n"
                          "INBOUND \"@/inbound\"\n"
                          "OUTBOUND \"@/outbound\"\n"
                          "TEMPDIR \"@/tmp\"\n"
                          "CREATEPKTDIR \"@/tmp\"\n"
                          "PACKETDIR \"@/packets\"\n"
                          "STATSFILE \"@/crashmail.stats\"\n"
                          "IMPORTSEENBY\n"
                          "AKA 2:201/329.0\n"
                          "DOMAIN \"FidoNet\"\n"
                          "NODE 2:201/100.0 \"\" \"\"\n"
                          "ROUTE \"1:*/*.*\" \"1:234/1.0\" 2:201/329.0\n"
                          "ROUTE \"*:*/*.*\" \"2:201/100.0\" 2:201/329.0\n"
                          "NETMAIL \"NETMAIL\" 2:201/329.0 MSG \"@/net\"\n"
                          "AREA \"BAD\" 2:201/329.0 MSG \"@/bad\"\n"
                          "AREA \"KESTREL.TEST\" 2:201/329.0 " +
                          echo + "\nEXPORT %2:201/100.0\n"));
    }

    std::string InNode(const std::string& text) const {
        std::string out;
        for (char c : text) out += c == '@' ? node.path() : std::string(1, c);
        return out;
    }

    void Crashmail(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"SETTINGS", node / "crashmail.prefs"};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = RunProgram(crashmail_, all, node.path(), {});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    void Toss(const std::vector<Outgoing>& msgs) {
        WriteBytes(node / "inbound/00000001.pkt", PacketOf(msgs));
        Crashmail({"TOSS"});
        ASSERT_TRUE(fs::is_empty(node / "inbound")) << Log();
    }

    // The messages crashmail sends out, by outbound file; the outbound is
    // emptied for the next export.
    std::map<std::string, std::vector<testing::PackedMessage>> Sent(
        const std::vector<std::string>& how) {
        Crashmail(how);
        std::vector<Packet> packets;
        std::string error;
        EXPECT_TRUE(ReadPacketsBelow(node.path(), packets, error)) << error;
        std::map<std::string, std::vector<testing::PackedMessage>> out;
        for (const Packet& p : packets) {
            std::string file = fs::relative(p.file, node.path()).string();
            // Echo bundles are named by the moment; netmail by its route.
            if (file.rfind("packets/", 0) == 0) file = "packets";
            auto& list = out[file];
            list.insert(list.end(), p.messages.begin(), p.messages.end());
        }
        for (const char* d : {"outbound", "packets"}) {
            fs::remove_all(node / d);
            fs::create_directories(node / d);
        }
        for (const auto& e : fs::directory_iterator(node.path()))
            if (e.path().filename().string().rfind("outbound.", 0) == 0) fs::remove_all(e.path());
        return out;
    }

    // kestrel /C with these moves in MsgCvt.Cfg.
    void Move(const std::vector<std::pair<std::string, std::string>>& moves) {
        std::string cfg;
        for (const auto& m : moves) cfg += "CVT " + InNode(m.first) + " " + InNode(m.second) + "\n";
        WriteBytes(node / "MsgCvt.Cfg", cfg);
        RunResult r =
            RunProgram(KESTREL_BINARY, {"/C"}, node.path(), {{"KESTREL_HOME", node.path()}});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // A message that stayed behind shows the new number 0.
        ASSERT_EQ(r.out.find(" >     0"), std::string::npos) << r.out;
    }

    std::string Log() { return ReadText(node / "crashmail.log"); }

    // The messages of a JAM echo as the independent reader lists them (from
    // a copy, which its listing may mend), without the message numbers and
    // the raw fields that say where in the files a message lies.
    std::string Dump(const std::string& base) {
        const testing::PeerListing r = testing::ListOnCopy("jam", node / base, {"-e"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string out;
        std::size_t at = 0;
        while (at < r.out.size()) {
            std::size_t nl = r.out.find('\n', at);
            std::size_t next = nl == std::string::npos ? r.out.size() : nl + 1;
            std::string line = r.out.substr(at, next - at);
            if (line.rfind("number:", 0) != 0 && line.rfind("x-", 0) != 0) out += line;
            at = next;
        }
        return out;
    }

    std::string crashmail_;
    TempDir node;
};

void ExpectSameMessages(const std::vector<testing::PackedMessage>& before,
                        const std::vector<testing::PackedMessage>& after, std::size_t dateChars) {
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        const auto& a = before[i];
        const auto& b = after[i];
        EXPECT_EQ(b.origNet, a.origNet);
        EXPECT_EQ(b.origNode, a.origNode);
        EXPECT_EQ(b.destNet, a.destNet);
        EXPECT_EQ(b.destNode, a.destNode);
        EXPECT_EQ(b.attributes, a.attributes);
        EXPECT_EQ(b.cost, a.cost);
        EXPECT_EQ(b.dateTime.substr(0, dateChars), a.dateTime.substr(0, dateChars));
        EXPECT_EQ(b.from, a.from);
        EXPECT_EQ(b.to, a.to);
        EXPECT_EQ(b.subject, a.subject);
        EXPECT_EQ(b.text, a.text);
    }
}

const std::vector<std::string> kRescan = {"RESCAN", "KESTREL.TEST", "RESCANNODE", "2:201/100.0"};

TEST_F(CrashmailRoundTrip, EchomailTossedIntoMsgExportsTheSameBytesAfterEveryFormat) {
    Toss(EchoPacketMessages());
    auto before = Sent(kRescan);
    ASSERT_EQ(before["packets"].size(), 4u) << Log();
    struct Via {
        const char* id;
        std::size_t dateChars;  // of "DD Mon YY  HH:MM:SS"
    };
    for (const Via& via :
         {Via{"J@/jam/echo", 19}, Via{"S@/squish/echo", 19}, Via{"H001@/hudson/", 17}}) {
        SCOPED_TRACE(via.id);
        Move({{"F@/echo", via.id}, {via.id, "F@/echo"}});
        auto after = Sent(kRescan);
        ExpectSameMessages(before["packets"], after["packets"], via.dateChars);
    }
}

// crashmail's JAM echo cannot be rescanned: what an independent reader
// finds in it is compared instead, before and after the move.
TEST_F(CrashmailRoundTrip, EchomailTossedIntoJamReadsTheSameAfterEveryFormat) {
    if (!testing::PeerAvailable()) GTEST_SKIP() << testing::PeerMissing();
    fs::create_directories(node / "jam");
    WriteConfig("JAM \"@/jam/echo\"");
    Toss(EchoPacketMessages());
    const std::string before = Dump("jam/echo");
    ASSERT_NE(before.find("== message 4"), std::string::npos) << before << Log();
    Move({{"J@/jam/echo", "F@/msg/echo"},
          {"F@/msg/echo", "S@/squish/echo"},
          {"S@/squish/echo", "J@/jam/echo"}});
    EXPECT_EQ(Dump("jam/echo"), before);
}

// The ^AVia line crashmail stamps on exported netmail says when.
std::string WithoutVia(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t cr = text.find('\r', at);
        std::size_t next = cr == std::string::npos ? text.size() : cr + 1;
        if (text.compare(at, 4, "\x01Via") != 0) out += text.substr(at, next - at);
        at = next;
    }
    return out;
}

TEST_F(CrashmailRoundTrip, NetmailIsRoutedAlikeAfterJamSquishAndHudson) {
    if (!testing::PeerAvailable()) GTEST_SKIP() << testing::PeerMissing();
    struct Put {
        std::string from, to, subject, orig, dest, msgid;
    };
    // The first message (to us) stands where crashmail keeps its high-water
    // mark and is never exported.
    const Put puts[] = {
        {"Remote", "Test Sysop", "To us", "2:201/100", "2:201/329", "00000000"},
        {"Test Sysop", "Remote Point", "Zone 1 point", "2:201/329", "1:234/56.7", "00000001"},
        {"Our Point", "Uplink Point", "Point to point", "2:201/329.3", "2:201/100.5", "00000002"},
        {"Test Sysop", "Far Node", "Zone 3", "2:201/329", "3:633/267", "00000003"},
        {"Test Sysop", "Uplink", "Same zone", "2:201/329", "2:201/100", "00000004"},
    };
    for (const Put& p : puts) {
        RunResult r = RunProgram(
            "/bin/sh",
            {"-c", "printf 'Hello\\nthere\\n' | " + kSqDump + " --put -t msg -k 'MSGID: " + p.orig +
                       " " + p.msgid + "' " + (node / "net") + " '" + p.from + "' '" + p.to +
                       "' '" + p.subject + "' " + p.orig + " " + p.dest},
            node.path(), {});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // Crash mail goes straight to its destination, not along the route.
    {
        std::string name = node / "net/4.msg";
        std::string bytes = ReadText(name);
        ASSERT_GT(bytes.size(), 190u);
        bytes[186] = static_cast<char>(bytes[186] | 0x02);
        WriteBytes(name, bytes);
    }
    fs::copy(node / "net", node / "net.saved", fs::copy_options::recursive);

    // Not the NETMAIL of Kestrel.Cfg: the address kludges make it netmail.
    Move({{"F@/net", "J@/jam/net"},
          {"J@/jam/net", "S@/squish/net"},
          {"S@/squish/net", "H001@/hudson/"},
          {"H001@/hudson/", "F@/net"}});
    auto after = Sent({"SCAN"});

    fs::remove_all(node / "net");
    fs::rename(node / "net.saved", node / "net");
    auto before = Sent({"SCAN"});
    ASSERT_FALSE(before.empty()) << Log();

    ASSERT_EQ(after.size(), before.size()) << Log();
    for (const auto& [file, msgs] : before) {
        SCOPED_TRACE(file);
        ASSERT_EQ(after.count(file), 1u);
        const auto& moved = after[file];
        ASSERT_EQ(moved.size(), msgs.size());
        for (std::size_t i = 0; i < msgs.size(); ++i) {
            EXPECT_EQ(moved[i].NetmailOrig(), msgs[i].NetmailOrig());
            EXPECT_EQ(moved[i].NetmailDest(), msgs[i].NetmailDest());
            EXPECT_EQ(moved[i].origNet, msgs[i].origNet);
            EXPECT_EQ(moved[i].origNode, msgs[i].origNode);
            EXPECT_EQ(moved[i].destNet, msgs[i].destNet);
            EXPECT_EQ(moved[i].destNode, msgs[i].destNode);
            EXPECT_EQ(moved[i].attributes, msgs[i].attributes);
            EXPECT_EQ(moved[i].to, msgs[i].to);
            EXPECT_EQ(moved[i].subject, msgs[i].subject);
            EXPECT_EQ(WithoutVia(moved[i].text), WithoutVia(msgs[i].text));
        }
    }
}

}  // namespace
}  // namespace kestrel
