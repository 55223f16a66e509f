// Messages posted by kestrel into *.msg areas, exported by a real tosser.
//
// crashmail (the Debian package, run as a black box) shares the node's netmail
// and echo directories with kestrel. kestrel posts, `crashmail SCAN` exports
// into FTS-0001 type 2+ packets, and the packets must carry exactly what we
// wrote: names, subject, date, addresses with zone and point, kludges and text.
//
// What crashmail does, as seen from outside:
// - It never exports 1.msg, in netmail areas as well as in echo areas: that
//   number is its high-water mark. With MSG_HIGHWATER it writes the mark into
//   1.msg after a scan that exported something, over whatever file is there.
// - It reads zones and points of netmail only from INTL, FMPT and TOPT.
// - It only sees lower-case *.msg names.
// - Netmail needs a ROUTE, or it is logged as lost and moved to BAD.
// - It sends packets unpacked when the node's packer name is empty: echomail
//   goes to PACKETDIR as *.pkt, netmail to the outbound as *.out (mail for
//   zone 1 in outbound.001, for a point in the boss's nnnnnnnn.pnt).
// - Netmail gets a ^AVia line appended, echomail an AREA line in front and
//   SEEN-BY and ^APATH lines behind; everything else is passed on as it is.
// - It clears every attribute but private in the packed message, and sets
//   the sent bit in the exported *.msg file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "PacketReader.h"
#include "support/RunProgram.h"

namespace kestrel {
namespace {

using testing::Asciiz;
using testing::PackedMessage;
using testing::Packet;
using testing::PeerAddress;
using testing::ReadBytes;
using testing::ReadPacketsBelow;
using testing::ReadText;
using testing::RunProgram;
using testing::RunResult;
using testing::TempDir;
using testing::Word;
using testing::WriteBytes;

namespace fs = std::filesystem;

const char kPid[] = "KESTREL v1.04-OS2";

// The text file every test posts, and the message lines it must become: CRLF
// and LF ends, an empty line, code-page-437 letters, a tab, a line of the
// longest length we take, and a last line without a line end.
const std::string kLongLine = [] {
    std::string s;
    for (int i = 0; s.size() < 255; ++i) s.push_back(static_cast<char>('!' + i % 94));
    return s;
}();
const std::string kTextFile = "First line\r\n\r\nCode page 437: \x84\x94\x81\xe1\n\tafter a tab\n" +
                              kLongLine + "\nLast line without a line end";
const std::vector<std::string> kBodyLines = {
    "First line",    "",        "Code page 437: \x84\x94\x81\xe1",
    "\tafter a tab", kLongLine, "Last line without a line end"};

std::string FindCrashmail() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/crashmail";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) return "";
        start = colon + 1;
    }
}

// The text of a *.msg file: from byte 190 up to its closing NUL.
std::string MsgText(const std::vector<uint8_t>& b) {
    if (b.size() <= 190) return "";
    std::string text(b.begin() + 190, b.end());
    return text.substr(0, text.find('\0'));
}

std::vector<std::string> SplitLines(const std::string& text) {
    PackedMessage m;
    m.text = text;
    return m.Lines();
}

// The MSGID value of a *.msg file, empty if it has none.
std::string MsgIdOf(const std::vector<uint8_t>& msg) {
    PackedMessage m;
    m.text = MsgText(msg);
    std::string value;
    return m.Kludge("MSGID", value) ? value : "";
}

class CrashmailExportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        crashmail_ = FindCrashmail();
        if (crashmail_.empty()) GTEST_SKIP() << "crashmail is not installed";
        for (const char* dir : {"net", "echo/news", "bad", "inbound", "outbound", "packets", "tmp"})
            fs::create_directories(node / dir);
        WriteBytes(node / "Kestrel.Cfg", InNode("ADDRESS 2:280/5555\n"
                                                "SYSOP john smith\n"
                                                "SYSTEM Test Node\n"
                                                "AREASBBS @/Areas.Bbs\n"
                                                "NETMAIL F@/net\n"));
        WriteBytes(node / "Areas.Bbs", InNode("@/echo/news NEWS 2:280/1\n"));
        WriteBytes(node / "notice.txt", kTextFile);
        // The node 2:280/5555 with one link, 2:280/1, which gets the echo.
        // crashmail wants absolute paths; an empty packer name sends unpacked.
        WriteBytes(node / "crashmail.prefs",
                   InNode("SYSOP \"John Smith\"\n"
                          "LOGFILE \"@/crashmail.log\"\n"
                          "LOGLEVEL 6\n"
                          "DUPEFILE \"@/crashmail.dupes\" 200\n"
                          "DUPEMODE BAD\n"
                          "INBOUND \"@/inbound\"\n"
                          "OUTBOUND \"@/outbound\"\n"
                          "TEMPDIR \"@/tmp\"\n"
                          "CREATEPKTDIR \"@/tmp\"\n"
                          "PACKETDIR \"@/packets\"\n"
                          "STATSFILE \"@/crashmail.stats\"\n"
                          "MSG_HIGHWATER\n"
                          "AKA 2:280/5555.0\n"
                          "DOMAIN \"FidoNet\"\n"
                          "NODE 2:280/1.0 \"\" \"\"\n"
                          "ROUTE \"*:*/*.*\" \"*:*/*.*\" 2:280/5555.0\n"
                          "NETMAIL \"NETMAIL\" 2:280/5555.0 MSG \"@/net\"\n"
                          "AREA \"BAD\" 2:280/5555.0 MSG \"@/bad\"\n"
                          "AREA \"NEWS\" 2:280/5555.0 MSG \"@/echo/news\"\n"
                          "EXPORT 2:280/1.0\n"));
    }

    // text with every "@" replaced by the node's directory.
    std::string InNode(const std::string& text) const {
        std::string out;
        for (char c : text) {
            if (c == '@')
                out += node.path();
            else
                out.push_back(c);
        }
        return out;
    }

    // Posts a text file with kestrel; the number of the new message, 0 if none.
    int Post(const std::vector<std::string>& switches, const std::string& file = "notice.txt") {
        std::vector<std::string> args = {file};
        args.insert(args.end(), switches.begin(), switches.end());
        RunResult r =
            RunProgram(KESTREL_BINARY, args, node.path(), {{"KESTREL_HOME", node.path()}});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const std::string written = " * Written Msg ";
        std::size_t at = r.out.find(written);
        EXPECT_NE(at, std::string::npos) << r.out;
        return at == std::string::npos ? 0 : std::atoi(r.out.c_str() + at + written.size());
    }

    // Runs crashmail's export of every area and reads all packets it made.
    std::vector<Packet> Scan() {
        RunResult r = RunProgram(crashmail_, {"SETTINGS", node / "crashmail.prefs", "SCAN"},
                                 node.path(), {{"CMCONFIGFILE", node / "crashmail.prefs"}});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        std::vector<Packet> packets;
        std::string error;
        EXPECT_TRUE(ReadPacketsBelow(node.path(), packets, error)) << error;
        // A message crashmail could not handle lands in BAD.
        EXPECT_TRUE(fs::is_empty(node / "bad")) << ReadText(node / "crashmail.log");
        return packets;
    }

    // Removes the packets and flow files of an earlier scan.
    void ClearOutbound() {
        for (const auto& entry : fs::directory_iterator(node.path())) {
            std::string name = entry.path().filename().string();
            if (name.rfind("outbound", 0) == 0 || name == "packets") {
                fs::remove_all(entry.path());
            }
        }
        fs::create_directories(node / "outbound");
        fs::create_directories(node / "packets");
    }

    std::string Log() { return ReadText(node / "crashmail.log"); }

    // The one exported message whose MSGID is msgid; fails unless it is
    // exactly one. The packet it travelled in goes to where.
    const PackedMessage* Find(const std::vector<Packet>& packets, const std::string& msgid,
                              const Packet** where = nullptr) {
        const PackedMessage* found = nullptr;
        int count = 0;
        for (const Packet& p : packets) {
            for (const PackedMessage& m : p.messages) {
                std::string v;
                if (m.Kludge("MSGID", v) && v == msgid) {
                    found = &m;
                    if (where) *where = &p;
                    ++count;
                }
            }
        }
        EXPECT_EQ(count, 1) << "messages with MSGID " << msgid << "\n" << Log();
        return count == 1 ? found : nullptr;
    }

    // Checks one exported message against the *.msg file we wrote: the
    // packet's text is our text with only crashmail's own lines before
    // (prefix) and behind it (lines starting with one of trailers).
    void ExpectSameText(const PackedMessage& m, const std::vector<uint8_t>& msg,
                        const std::string& prefix, const std::vector<std::string>& trailers) {
        std::string ours = MsgText(msg);
        ASSERT_FALSE(ours.empty());
        ASSERT_EQ(m.text.substr(0, prefix.size()), prefix);
        ASSERT_GE(m.text.size(), prefix.size() + ours.size());
        EXPECT_EQ(m.text.substr(prefix.size(), ours.size()), ours);
        for (const std::string& line : SplitLines(m.text.substr(prefix.size() + ours.size()))) {
            bool known = std::any_of(trailers.begin(), trailers.end(),
                                     [&](const std::string& t) { return line.rfind(t, 0) == 0; });
            EXPECT_TRUE(known) << "crashmail added the line \"" << line << "\"";
        }
    }

    // The keywords of our kludge lines and the other lines of our text.
    static void SplitOurText(const std::vector<uint8_t>& msg, std::vector<std::string>& kludges,
                             std::vector<std::string>& lines) {
        for (const std::string& line : SplitLines(MsgText(msg))) {
            if (!line.empty() && line[0] == '\x01')
                kludges.push_back(line.substr(1, line.find_first_of(": ") - 1));
            else
                lines.push_back(line);
        }
    }

    std::string crashmail_;
    TempDir node;
};

// Whether a packed message's date field has the one form FTS-0001 allows:
// day, month name, two-digit year, two spaces, hours:minutes:seconds.
bool IsFtsDate(const std::string& field) {
    static const std::regex form(
        "[0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9][0-9]  "
        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
    return std::regex_match(field, form);
}

// The serial of "2:280/5555 1a2b3c4d" after checking its shape.
std::string SerialOf(const std::string& msgid, const std::string& address) {
    EXPECT_EQ(msgid.substr(0, address.size() + 1), address + " ") << msgid;
    std::string serial = msgid.substr(std::min(msgid.size(), address.size() + 1));
    EXPECT_EQ(serial.size(), 8u) << msgid;
    EXPECT_EQ(serial.find_first_not_of("0123456789abcdef"), std::string::npos) << msgid;
    return serial;
}

TEST_F(CrashmailExportTest, NetmailToANodeAndToAPointInAnotherZoneIsExportedExactly) {
    // A running node's netmail area is not empty; crashmail would never
    // export a 1.msg (see the test of an empty area below).
    WriteBytes(node / "net/1.msg", std::string(190, '\0') + "old mail\r" + std::string(1, '\0'));

    int toNode = Post({"/Tjohn o'neill", "/D2:280/1", "/SNet mail to a node"});
    const std::string longSubject =
        "A subject of more than seventy-one characters, which the header cuts short";
    int toPoint = Post({"/O2:280/5555.7", "/D1:2/3.4", "/Fpoint seven",
                        "/Tjane mary elizabeth doe-smith of the hill", "/S" + longSubject});
    ASSERT_EQ(toNode, 2);
    ASSERT_EQ(toPoint, 3);
    std::vector<uint8_t> nodeMsg = ReadBytes(node / "net/2.msg");
    std::vector<uint8_t> pointMsg = ReadBytes(node / "net/3.msg");

    std::vector<Packet> packets = Scan();

    struct Case {
        const char* what;
        const std::vector<uint8_t>& msg;
        PeerAddress orig, dest;
        std::string from, to, subject;
        std::vector<std::string> kludges;
    };
    const Case cases[] = {
        {"netmail to a node",
         nodeMsg,
         {2, 280, 5555, 0},
         {2, 280, 1, 0},
         "John Smith",
         "John O'Neill",
         "Net mail to a node",
         {"INTL", "MSGID", "PID", "TZUTC"}},
        {"netmail to a point",
         pointMsg,
         {2, 280, 5555, 7},
         {1, 2, 3, 4},
         "Point Seven",
         std::string("Jane Mary Elizabeth Doe-Smith Of The Hill").substr(0, 35),
         longSubject.substr(0, 71),
         {"FMPT", "TOPT", "INTL", "MSGID", "PID", "TZUTC"}},
    };
    std::vector<std::string> serials;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string msgid = MsgIdOf(c.msg);
        ASSERT_FALSE(msgid.empty());
        serials.push_back(SerialOf(msgid, c.orig.Text()));
        const Packet* packet = nullptr;
        const PackedMessage* m = Find(packets, msgid, &packet);
        ASSERT_NE(m, nullptr);

        EXPECT_EQ(m->from, c.from);
        EXPECT_EQ(m->to, c.to);
        EXPECT_EQ(m->subject, c.subject);
        // crashmail passes the date field on as it stands in the file.
        EXPECT_EQ(m->dateTime, Asciiz(c.msg, 144, 20));
        EXPECT_TRUE(IsFtsDate(m->dateTime)) << m->dateTime;
        EXPECT_EQ(m->attributes & 0x0001, 0x0001) << "netmail travels private";
        EXPECT_EQ(m->NetmailOrig(), c.orig);
        EXPECT_EQ(m->NetmailDest(), c.dest);
        // crashmail routed it to the very point and zone our kludges name.
        EXPECT_TRUE(packet->header.typeTwoPlus);
        EXPECT_EQ(packet->header.dest, c.dest);

        std::string pid;
        EXPECT_TRUE(m->Kludge("PID", pid));
        EXPECT_EQ(pid, kPid);
        std::vector<std::string> kludges, lines;
        SplitOurText(c.msg, kludges, lines);
        EXPECT_EQ(kludges, c.kludges);
        std::vector<std::string> expected = kBodyLines;
        expected.push_back("---");  // and no origin line in netmail
        EXPECT_EQ(lines, expected);
        ExpectSameText(*m, c.msg, "", {"\x01Via "});
    }
    EXPECT_NE(serials[0], serials[1]);
    // Both are marked sent by crashmail, which tells it found them whole.
    EXPECT_EQ(Word(ReadBytes(node / "net/2.msg"), 186) & 0x0008, 0x0008);
    EXPECT_EQ(Word(ReadBytes(node / "net/3.msg"), 186) & 0x0008, 0x0008);
}

TEST_F(CrashmailExportTest, EchomailIsExportedExactlyAroundTheTossersHighWaterMark) {
    // The first post into an empty echo is 2.msg, above the mark's number.
    ASSERT_EQ(Post({"/Anews", "/SNews of the day", "/TALL"}), 2);
    std::vector<uint8_t> first = ReadBytes(node / "echo/news/2.msg");
    std::vector<Packet> packets = Scan();
    ASSERT_TRUE(fs::exists(node / "echo/news/1.msg")) << "crashmail wrote no high-water mark";

    // The mark is crashmail's file; our next post goes above it, and the next
    // scan exports only that one.
    ClearOutbound();
    ASSERT_EQ(Post({"/Anews", "/O2:280/5555.7", "/Fjane doe", "/Tjohn smith", "/SFrom the point"}),
              3);
    std::vector<uint8_t> second = ReadBytes(node / "echo/news/3.msg");
    std::vector<Packet> later = Scan();

    struct Case {
        const char* what;
        const std::vector<uint8_t>& msg;
        const std::vector<Packet>& packets;
        std::string origin;
        std::string from, to, subject;
    };
    const Case cases[] = {
        {"first post", first, packets, "2:280/5555", "John Smith", "All", "News of the day"},
        {"post from a point", second, later, "2:280/5555.7", "Jane Doe", "John Smith",
         "From the point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t count = 0;
        for (const Packet& p : c.packets) count += p.messages.size();
        EXPECT_EQ(count, 1u) << Log();

        std::string msgid = MsgIdOf(c.msg);
        ASSERT_FALSE(msgid.empty());
        SerialOf(msgid, c.origin);
        const Packet* packet = nullptr;
        const PackedMessage* m = Find(c.packets, msgid, &packet);
        ASSERT_NE(m, nullptr);

        EXPECT_EQ(m->from, c.from);
        EXPECT_EQ(m->to, c.to);
        EXPECT_EQ(m->subject, c.subject);
        EXPECT_EQ(m->dateTime, Asciiz(c.msg, 144, 20));
        EXPECT_TRUE(IsFtsDate(m->dateTime)) << m->dateTime;
        EXPECT_EQ(m->attributes & 0x0001, 0) << "echomail is not private";
        // The header's origin is our node; its destination is the link the
        // tosser sends to, whatever the post's destination was.
        EXPECT_EQ(m->origNet, 280);
        EXPECT_EQ(m->origNode, 5555);
        EXPECT_EQ(packet->header.dest, (PeerAddress{2, 280, 1, 0}));

        std::string pid;
        EXPECT_TRUE(m->Kludge("PID", pid));
        EXPECT_EQ(pid, kPid);
        std::vector<std::string> kludges, lines;
        SplitOurText(c.msg, kludges, lines);
        EXPECT_EQ(kludges, (std::vector<std::string>{"MSGID", "PID", "TZUTC"}));
        std::vector<std::string> expected = kBodyLines;
        expected.push_back("---");
        expected.push_back(" * Origin: Test Node (" + c.origin + ")");
        EXPECT_EQ(lines, expected);
        ExpectSameText(*m, c.msg, "AREA:NEWS\r", {"SEEN-BY: ", "\x01PATH: "});
    }
}

TEST_F(CrashmailExportTest, TextsBeyondThirtyFourThousandBytesAreExportedWhole) {
    WriteBytes(node / "net/1.msg", std::string(190, '\0') + "old mail\r" + std::string(1, '\0'));
    std::string file;
    std::vector<std::string> bodyLines;
    for (int i = 0; i < 600; ++i) {
        std::string line = "Line " + std::to_string(10000 + i) + " ";
        while (line.size() < 70) line += "abcdefghij";
        bodyLines.push_back(line);
        file += line + "\n";
    }
    WriteBytes(node / "long.txt", file);
    ASSERT_EQ(Post({"/D2:280/1"}, "long.txt"), 2);
    ASSERT_EQ(Post({"/Anews"}, "long.txt"), 2);
    std::vector<Packet> packets = Scan();

    struct Case {
        const char* what;
        std::string msgFile, prefix;
        std::vector<std::string> trailers, ending;
    };
    const Case cases[] = {
        {"netmail", "net/2.msg", "", {"\x01Via "}, {"---"}},
        {"echomail",
         "echo/news/2.msg",
         "AREA:NEWS\r",
         {"SEEN-BY: ", "\x01PATH: "},
         {"---", " * Origin: Test Node (2:280/5555)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> msg = ReadBytes(node / c.msgFile);
        ASSERT_GT(MsgText(msg).size(), 40000u);
        const PackedMessage* m = Find(packets, MsgIdOf(msg));
        ASSERT_NE(m, nullptr);
        ExpectSameText(*m, msg, c.prefix, c.trailers);
        std::vector<std::string> kludges, lines;
        SplitOurText(msg, kludges, lines);
        std::vector<std::string> expected = bodyLines;
        expected.insert(expected.end(), c.ending.begin(), c.ending.end());
        EXPECT_EQ(lines, expected);
    }
}

TEST_F(CrashmailExportTest, FirstNetmailInAnEmptyAreaIsExportedAndKept) {
    // crashmail never exports 1.msg and, after a scan that exported anything,
    // writes its high-water mark over it. A netmail posted into an empty
    // netmail area must therefore not be numbered 1, as in an echo.
    int first = Post({"/D2:280/1", "/SFirst netmail"});
    ASSERT_GT(first, 0);
    std::string file = node / ("net/" + std::to_string(first) + ".msg");
    std::string msgid = MsgIdOf(ReadBytes(file));
    ASSERT_FALSE(msgid.empty());
    // A second one makes crashmail export something, and so write its mark.
    int second = Post({"/D2:280/1", "/SSecond netmail"});
    ASSERT_GT(second, first);

    std::vector<Packet> packets = Scan();
    EXPECT_NE(Find(packets, msgid), nullptr) << "message " << first << " was not exported";
    EXPECT_EQ(MsgIdOf(ReadBytes(file)), msgid)
        << "message " << first << " was overwritten; its sender is now "
        << Asciiz(ReadBytes(file), 0, 36);
}

}  // namespace
}  // namespace kestrel
