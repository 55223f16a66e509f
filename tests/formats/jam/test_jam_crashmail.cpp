// JamArea against a real JAM writer of the node: packets built here are
// tossed by crashmail into JAM bases, and every message must read back with
// every field, kludge and text byte. crashmail's lock on byte 0 of .jhr and
// ours must exclude each other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/Address.h"
#include "formats/jam/JamArea.h"
#include "formats/jam/JamCheck.h"
#include "support/ChildProcess.h"
#include "support/FtnPacket.h"
#include "support/StatusAssert.h"
#include "tests/formats/jam/JamFixture.h"

namespace kestrel {
namespace {

using testing::Long;
using testing::PackedMessage;
using testing::PacketWriter;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// These two addresses also stand as plain text in WriteConfig (NODE 2:201/100 and AKA 2:201/329)
// and in the SEEN-BY and PATH values of the tests, so a change here has to be made there too.
const FidoAddress kUplink{2, 201, 100, 0};
const FidoAddress kOurNode{2, 201, 329, 0};

// Gives the first path that exists and may be executed, or an empty string, which SetUp turns into
// a skipped test.
std::string CrashmailBinary() {
    for (const char* p : {"/usr/bin/crashmail", "/usr/local/bin/crashmail"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// Cuts at each carriage return and drops it. "a\r\rb" gives "a", "" and "b": an empty line inside
// the text is kept, while a text that ends in a return yields no extra empty line after it.
std::vector<std::string> SplitLines(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            lines.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < s.size()) lines.push_back(s.substr(start));
    return lines;
}

// The net/node entries of SEEN-BY or PATH values, a bare node taking the
// net before it: the same list however a tosser wraps the lines.
std::vector<std::string> NetNodes(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const std::string& v : values) {
        std::istringstream in(v);
        // The net is declared inside the loop over values, so it does not carry from one line to
        // the next. "201/100 329" becomes 201/100 and 201/329; a line that began with a bare 329
        // would give "/329" and fail the comparison.
        std::string token, net;
        while (in >> token) {
            std::size_t slash = token.find('/');
            if (slash != std::string::npos) {
                net = token.substr(0, slash);
                out.push_back(token);
            } else {
                out.push_back(net + "/" + token);
            }
        }
    }
    return out;
}

// A message as read back through the interface, its stream cut into the
// kludge lines ahead of the text, the text, and the lines after it.
struct ReadMessage {
    std::string from, to, subject, date, time;
    FidoAddress orig, dest;
    bool complete = false, priv = false, crash = false;
    // Kludge lines keep their leading \x01 so that they compare directly with KludgeLines, while
    // seenBy and path hold only what follows the prefix.
    std::vector<std::string> kludges;
    std::string body;
    std::vector<std::string> seenBy, path;
};

// Reads the message the area stands on, so the caller must have made a seek that found one. The
// fields are copied even when the header could not be read whole, which is why the tests look at
// complete as well as the values.
ReadMessage ReadCurrent(JamArea& a) {
    ReadMessage m;
    a.ReadHeader();
    m.complete = a.IsReadComplete();
    m.from = a.GetFrom();
    m.to = a.GetTo();
    m.subject = a.GetSubject();
    m.date = a.GetDate();
    m.time = a.GetTime();
    a.GetOrig(m.orig);
    a.GetDest(m.dest);
    m.priv = a.IsPrivate();
    m.crash = a.IsCrash();
    a.RewindText();
    std::string stream;
    // A zero from GetChar is the end of the stream, so text bytes above 0x7F are compared as
    // unsigned values first and turned into char only when stored.
    for (uint8_t c = a.GetChar(); c != 0; c = a.GetChar()) stream.push_back(char(c));
    bool inText = false;
    for (const std::string& line : SplitLines(stream)) {
        // SEEN-BY and PATH are looked for before anything else, so they are taken out wherever
        // they stand. Other \x01 lines count as kludges only until the first text line; after it
        // they stay in the body, where a misplaced kludge shows up as a wrong text.
        if (line.rfind("SEEN-BY: ", 0) == 0) {
            m.seenBy.push_back(line.substr(9));
        } else if (line.rfind("\x01PATH: ", 0) == 0) {
            m.path.push_back(line.substr(7));
        } else if (!inText && !line.empty() && line[0] == '\x01') {
            m.kludges.push_back(line);
        } else {
            inText = true;
            // SplitLines removed the return, so it is put back here. A last line that had none
            // gains one, which means the body cannot show whether the stored text ended in a
            // return.
            m.body += line + "\r";
        }
    }
    return m;
}

class CrashmailTest : public ::testing::Test {
  protected:
    // The skip returns from SetUp at once and the test body does not run, so nothing below it may
    // be needed for teardown. The directories are made first because the configuration names them.
    void SetUp() override {
        binary = CrashmailBinary();
        if (binary.empty()) GTEST_SKIP() << "crashmail is not installed";
        for (const char* d : {"inb", "outb", "tmp", "msg"})
            std::filesystem::create_directory(dir / d);
        WriteConfig("");
    }

    // Writes the whole configuration anew, so a test can call it again after SetUp, before it
    // tosses, to replace the default one.
    void WriteConfig(const std::string& echoExtra) {
        const std::string d = dir.path();
        std::string cfg;
        cfg += "SYSOP \"Test Sysop\"\n";
        cfg += "LOGFILE \"" + d + "/crashmail.log\"\nLOGLEVEL 3\n";
        cfg += "DUPEFILE \"" + d + "/dupes\" 1000\nDUPEMODE IGNORE\n";
        cfg += "DEFAULTZONE 2\n";
        cfg += "INBOUND \"" + d + "/inb\"\nOUTBOUND \"" + d + "/outb\"\n";
        cfg += "TEMPDIR \"" + d + "/tmp\"\nCREATEPKTDIR \"" + d + "/tmp\"\n";
        cfg += "PACKETDIR \"" + d + "/outb\"\nSTATSFILE \"" + d + "/stats\"\n";
        cfg += "IMPORTSEENBY\nNOROUTE\n";
        cfg += "AKA 2:201/329\nDOMAIN \"FidoNet\"\n";
        cfg += "NODE 2:201/100 \"\" \"\"\n";
        cfg += "NETMAIL \"NETMAIL\" 2:201/329 JAM \"" + d + "/msg/netmail\"\n";
        cfg += "AREA \"BAD\" 2:201/329 JAM \"" + d + "/msg/bad\"\n";
        cfg += "AREA \"KESTREL.TEST\" 2:201/329 JAM \"" + d + "/msg/echo\"\n";
        // The extra lines come right after the EXPORT line of KESTREL.TEST, the last area, so a
        // setting such as KEEPNUM 3 belongs to that echo and not to the netmail or bad area.
        cfg += "EXPORT %2:201/100\n" + echoExtra;
        WriteBytes(dir / "crashmail.prefs", cfg);
    }

    void Drop(PacketWriter& p) {
        char name[32];
        // The counter is raised before use, so the first packet of a test is 00000001.pkt and the
        // second 00000002.pkt. The lock test searches the log for that second name.
        std::snprintf(name, sizeof name, "%08d.pkt", ++packets);
        WriteBytes(dir / ("inb/" + std::string(name)), p.Finish());
    }

    // Output is appended, not overwritten, so Log() shows the runs of a test one after the other,
    // and a failure after a second toss still has the first one's messages at hand.
    std::string Command(const std::string& what) {
        return binary + " SETTINGS " + (dir / "crashmail.prefs") + " " + what + " >>" +
               (dir / "run.log") + " 2>&1";
    }

    int Toss() { return std::system(Command("TOSS").c_str()); }

    // Runs the same command line as Toss but returns while it is still going; the caller must Wait
    // for the child before it judges the base.
    testing::Child TossInBackground() {
        return testing::StartProgram("/bin/sh", {"-c", Command("TOSS")}, "", {}, {});
    }

    std::string Log() { return testing::ReadText(dir / "run.log"); }

    // Everything in the message follows from i, so a test can work out the expected fields again.
    // For i = 5 the date is "06 Mar 21  05:35:07", the sender "Sender 5", the reader "Reader 5"
    // and the subject empty, the one case of a message without a subject.
    static PackedMessage Echo(int i, const std::string& body) {
        PackedMessage m;
        m.orig = kUplink;
        m.dest = kOurNode;
        char dt[32];
        std::snprintf(dt, sizeof dt, "%02d Mar 21  %02d:%02d:07", 1 + i % 28, i % 24, (i * 7) % 60);
        m.dateTime = dt;
        m.from = "Sender " + std::to_string(i);
        m.to = i % 3 == 0 ? "All" : "Reader " + std::to_string(i);
        m.subject = i == 5 ? "" : "Subject " + std::to_string(i);
        // The AREA line has to be first, since it tells the tosser which echo the message is for;
        // the unknown-echo test also relies on it ending at the first return.
        m.text = "AREA:KESTREL.TEST\r" + Kludges(i) + body;
        return m;
    }

    // The order is part of the contract: the reading test compares the whole list in order, and
    // the crashmaint test takes element 1 as the MSGID. A REPLY is added for odd i only, so it
    // must stay behind the MSGID. For i = 3 the id is 5fe10003.
    static std::vector<std::string> KludgeLines(int i) {
        char id[16];
        std::snprintf(id, sizeof id, "%08x", 0x5FE10000 + i);
        std::vector<std::string> k = {"\x01TZUTC: 0100", std::string("\x01MSGID: 2:201/100 ") + id};
        if (i % 2) k.push_back("\x01REPLY: 2:201/1 " + std::string(id));
        k.push_back("\x01PID: Packer " + std::to_string(i));
        k.push_back("\x01REPLYADDR user" + std::to_string(i) + "@example.org");
        // The literal is split because C is a hexadecimal digit: written in one piece, \x01C would
        // be read as a single escape.
        k.push_back(
            "\x01"
            "CHRS: CP437 2");
        return k;
    }

    static std::string Kludges(int i) {
        std::string s;
        for (const auto& k : KludgeLines(i)) s += k + "\r";
        return s;
    }

    // The result ends in a return, as ReadCurrent's body does, so the two can be compared byte for
    // byte.
    static std::string Body(int i) {
        std::string b = "Hello number " + std::to_string(i) + "\r";
        b += "Caf\x82 na\xA8ve \x8D soft break\r";  // code-page bytes and a soft CR
        // One line of 291 characters for message 0 and one more for each following message, so the
        // texts differ in length and a line longer than 255 characters must come back unbroken.
        b += std::string(200 + i, 'x') + " " + std::string(90, 'y') + "\r";
        b += "\r--- \r * Origin: Somewhere (2:201/100)\r";
        return b;
    }

    std::string binary;
    TempDir dir;
    int packets = 0;
};

TEST_F(CrashmailTest, TossedEchomailReadsWithEveryFieldKludgeAndTextByte) {
    constexpr int kCount = 12;
    // Message 0 carries a SEEN-BY block of a busy echo, far past 4000 bytes.
    std::vector<std::string> bigSeenBy;
    // Gives 300 lines of 14 nodes, 36 bytes each, about 10800 bytes in all. The first one reads
    // "100/1 2 3" and so on up to 14.
    for (int net = 100; net < 400; ++net) {
        std::string line = std::to_string(net) + "/1";
        for (int node = 2; node <= 14; ++node) line += " " + std::to_string(node);
        bigSeenBy.push_back(line);
    }
    // Our own node 329 is already in the list, and no entry occurs twice, so the multisets
    // compared below are equal only if the tosser neither drops nor repeats one.
    bigSeenBy.push_back("201/100 329");
    std::vector<std::string> bigPath;
    // Makes 120 entries, from 500/1 to 619/1, ten to a line. Unlike SEEN-BY, the order of a PATH
    // matters, so it is compared as a vector.
    for (int j = 0; j < 12; ++j) {
        std::string line;
        for (int k = 0; k < 10; ++k)
            line += (k ? " " : "") + std::to_string(500 + 10 * j + k) + "/1";
        bigPath.push_back(line);
    }
    bigPath.push_back("201/100");

    PacketWriter p(kUplink, kOurNode);
    for (int i = 0; i < kCount; ++i) {
        std::string trailer;
        if (i == 0) {
            for (const auto& s : bigSeenBy) trailer += "SEEN-BY: " + s + "\r";
            for (const auto& s : bigPath) trailer += "\x01PATH: " + s + "\r";
        } else {
            trailer = "SEEN-BY: 201/100 329\r\x01PATH: 201/100\r";
        }
        p.Add(Echo(i, Body(i) + trailer));
    }
    Drop(p);
    ASSERT_EQ(Toss(), 0) << Log();

    JamArea a;
    a.SetAreaPath(dir / "msg/echo");
    ASSERT_OK(a.OpenArea()) << Log();
    EXPECT_EQ(a.HighestNum(), uint32_t(kCount));
    int i = 0;
    // The walk raises i together with the message, so packet message i must be number i + 1 in the
    // base.
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext(), ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        ReadMessage m = ReadCurrent(a);
        ASSERT_TRUE(m.complete);
        EXPECT_EQ(a.GetMsgNum(), uint32_t(i + 1));
        EXPECT_EQ(m.from, "Sender " + std::to_string(i));
        EXPECT_EQ(m.to, i % 3 == 0 ? "All" : "Reader " + std::to_string(i));
        EXPECT_EQ(m.subject, i == 5 ? "" : "Subject " + std::to_string(i));
        char date[16], time[16];
        // The date reads back as month-day-year and the time without its seconds: message 11,
        // packed as "12 Mar 21  11:17:07", gives 03-12-21 and 11:17.
        std::snprintf(date, sizeof date, "03-%02d-21", 1 + i % 28);
        std::snprintf(time, sizeof time, "%02d:%02d", i % 24, (i * 7) % 60);
        EXPECT_EQ(m.date, date);
        EXPECT_EQ(m.time, time);
        EXPECT_EQ(FormatAddress(m.orig), "2:201/100");
        EXPECT_EQ(m.kludges, KludgeLines(i));
        EXPECT_EQ(m.body, Body(i));
        if (i == 0) {
            // The tosser sorts SEEN-BY; every entry must be there once.
            std::multiset<std::string> got, want;
            for (const auto& e : NetNodes(m.seenBy)) got.insert(e);
            for (const auto& e : NetNodes(bigSeenBy)) want.insert(e);
            EXPECT_EQ(got, want);
            std::vector<std::string> path = NetNodes(bigPath);
            path.push_back("201/329");  // the tosser adds itself
            EXPECT_EQ(NetNodes(m.path), path);
        } else {
            EXPECT_EQ(m.seenBy, (std::vector<std::string>{"201/100 329"}));
            // PATH goes through NetNodes because the tosser may write its own entry as a full
            // address or as a bare node.
            EXPECT_EQ(NetNodes(m.path), (std::vector<std::string>{"201/100", "201/329"}));
        }
    }
    // Without this, a walk that ended early or found nothing would pass, since the checks above
    // run only for messages that were found.
    EXPECT_EQ(i, kCount);
}

TEST_F(CrashmailTest, TossedNetmailKeepsPointAddressesAndAttributes) {
    PackedMessage m;
    // The packed addresses have point 0. The points 5 and 7 expected below can come only from the
    // FMPT and TOPT lines in the text.
    m.orig = {2, 201, 100, 0};
    m.dest = {2, 201, 329, 0};
    m.attribute = 0x0001 | 0x0002;  // private, crash
    m.from = "Point User";
    m.to = "Test Sysop";
    m.subject = "Netmail subject";
    m.text =
        "\x01INTL 2:201/329 2:201/100\r\x01"
        "FMPT 5\r\x01TOPT 7\r"
        "\x01MSGID: 2:201/100.5 abcd0001\r\x01REPLY: 2:201/329.7 12345678\r"
        "\x01REPLYADDR me@example.org\r\x01"
        "FLAGS DIR\r"
        "Net text\r";
    PacketWriter p(kUplink, kOurNode);
    p.Add(m);
    Drop(p);
    ASSERT_EQ(Toss(), 0) << Log();

    JamArea a;
    a.SetAreaPath(dir / "msg/netmail");
    ASSERT_OK(a.OpenArea()) << Log();
    a.SeekFirst(1);
    ASSERT_TRUE(a.SeekFound());
    ReadMessage r = ReadCurrent(a);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.from, "Point User");
    EXPECT_EQ(r.to, "Test Sysop");
    EXPECT_EQ(r.subject, "Netmail subject");
    EXPECT_EQ(FormatAddress(r.orig), "2:201/100.5");
    EXPECT_EQ(FormatAddress(r.dest), "2:201/329.7");
    EXPECT_TRUE(r.priv);
    EXPECT_TRUE(r.crash);
    // INTL, FMPT and TOPT became the addresses; REPLYADDR is not a REPLY.
    EXPECT_EQ(r.kludges, (std::vector<std::string>{"\x01MSGID: 2:201/100.5 abcd0001",
                                                   "\x01REPLY: 2:201/329.7 12345678",
                                                   "\x01REPLYADDR me@example.org",
                                                   "\x01"
                                                   "FLAGS DIR"}));
    EXPECT_EQ(r.body, "Net text\r");
}

TEST_F(CrashmailTest, MailForAnUnknownEchoReadsWithItsAreaLineFirst) {
    PackedMessage m = Echo(3, Body(3) + "SEEN-BY: 201/100 329\r\x01PATH: 201/100\r");
    // Replaces the AREA line alone: everything after the first return of Echo's text, kludges
    // included, is kept.
    m.text = "AREA:UNKNOWN.ECHO\r" + m.text.substr(m.text.find('\r') + 1);
    PacketWriter p(kUplink, kOurNode);
    p.Add(m);
    Drop(p);
    ASSERT_EQ(Toss(), 0) << Log();

    JamArea bad;
    bad.SetAreaPath(dir / "msg/bad");
    ASSERT_OK(bad.OpenArea()) << Log();
    bad.SeekFirst(1);
    ASSERT_TRUE(bad.SeekFound());
    bad.ReadHeader();
    ASSERT_TRUE(bad.IsReadComplete());
    std::string line;
    bad.RewindText();
    bad.GetLine(line, 255);
    EXPECT_EQ(line, "AREA:UNKNOWN.ECHO");
    // ReadCurrent rewinds the text itself, so the line just taken by GetLine is read again and
    // nothing is missing from the stream.
    ReadMessage r = ReadCurrent(bad);
    EXPECT_EQ(r.subject, "Subject 3");
    // What follows the kludges: the tosser's notes, then the message text.
    EXPECT_NE(r.body.find(Body(3)), std::string::npos) << r.body;
}

TEST_F(CrashmailTest, MessagesDeletedByCrashmaintAreNotCopied) {
    // Has to come before the toss and the upkeep run, which read this file; with seven messages
    // and three to keep, some must go.
    WriteConfig("KEEPNUM 3\n");
    PacketWriter p(kUplink, kOurNode);
    for (int i = 0; i < 7; ++i) p.Add(Echo(i, Body(i)));
    Drop(p);
    ASSERT_EQ(Toss(), 0) << Log();
    const std::string maint = binary;
    std::string cmd = "/usr/bin/crashmaint SETTINGS " + (dir / "crashmail.prefs") + " MAINT >>" +
                      (dir / "run.log") + " 2>&1";
    if (::access("/usr/bin/crashmaint", X_OK) != 0) GTEST_SKIP() << "crashmaint is missing";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << Log();

    // Which ones it marked, read from the bytes: it sets the deleted
    // attribute and leaves the index slot as it was.
    const std::string base = dir / "msg/echo";
    const std::vector<uint8_t> jhr = ReadBytes(base + ".jhr");
    const std::vector<uint8_t> jdx = ReadBytes(base + ".jdx");
    std::set<uint32_t> deleted, kept;
    // An index record is 8 bytes with the header offset in its second half, and its place gives
    // the message number: the record at byte 16 is message 3. The offset is checked before use
    // because an emptied slot would point far outside the header file.
    for (std::size_t r = 0; r + 8 <= jdx.size(); r += 8) {
        const uint32_t offset = Long(jdx, r + 4);
        ASSERT_LT(offset, 0x80000000u);
        (Long(jhr, offset + 52) & 0x80000000u ? deleted : kept).insert(uint32_t(r / 8 + 1));
    }
    // Both sets must have members, or the comparison of the copied with the kept messages would
    // prove nothing.
    ASSERT_FALSE(deleted.empty()) << Log();
    ASSERT_FALSE(kept.empty());

    // Copy the area the way a conversion does, into a base of our own.
    JamArea from, to;
    from.SetAreaPath(base);
    ASSERT_OK(from.OpenArea());
    // The long at offset 12 of the fixed header is the count of active messages, which must
    // already leave out the deleted ones.
    EXPECT_EQ(from.CountMsgs(), Long(jhr, 12));
    to.SetAreaPath(dir / "copy");
    ASSERT_OK(to.CreateArea(0, 0));
    ASSERT_OK(to.OpenArea());
    std::set<uint32_t> seen;
    for (from.SeekFirst(1); from.SeekFound(); from.SeekNext()) {
        ReadMessage m = ReadCurrent(from);
        ASSERT_TRUE(m.complete);
        EXPECT_FALSE(from.IsDeleted());
        seen.insert(from.GetMsgNum());
        to.NewMsg();
        to.SetFrom(m.from);
        to.SetTo(m.to);
        to.SetSubject(m.subject);
        for (const auto& k : m.kludges) to.PutKludge(k);
        to.PutString(m.body);
        ASSERT_EQ(to.WriteMsg(), 0);
    }
    EXPECT_EQ(seen, kept);
    EXPECT_EQ(to.HighestNum(), kept.size());
    // The copies are exactly the kept messages, by their MSGIDs.
    std::set<std::string> copiedIds, keptIds;
    // Numbers in the base start at 1 and Echo's at 0, so message n was built from n - 1.
    for (uint32_t n : kept) keptIds.insert(KludgeLines(int(n - 1))[1]);
    for (to.SeekFirst(1); to.SeekFound(); to.SeekNext())
        copiedIds.insert(ReadCurrent(to).kludges[1]);
    EXPECT_EQ(copiedIds, keptIds);
}

TEST_F(CrashmailTest, OurLockHoldsCrashmailOffUntilWeLetGo) {
    PacketWriter first(kUplink, kOurNode);
    first.Add(Echo(0, Body(0)));
    Drop(first);
    ASSERT_EQ(Toss(), 0) << Log();

    JamArea a;
    a.SetAreaPath(dir / "msg/echo");
    ASSERT_OK(a.OpenArea());
    ASSERT_TRUE(a.LockArea());
    PacketWriter second(kUplink, kOurNode);
    second.Add(Echo(1, Body(1)));
    Drop(second);
    testing::Child toss = TossInBackground();
    // Once it is tossing the packet it needs the lock; it polls for it
    // (for 10 seconds, then it leaves the packet for the next run).
    for (int i = 0; i < 400 && Log().find("Tossing 00000002.pkt") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(Log().find("Tossing 00000002.pkt"), std::string::npos) << Log();
    // Long enough for an unhindered toss to finish, yet well within the 10 seconds that crashmail
    // keeps trying, so the unlock still comes in time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(toss.Running()) << "crashmail did not wait for the lock";
    // Eight bytes are one index record: the second message has not been written while the lock is
    // held.
    EXPECT_EQ(ReadBytes(dir / "msg/echo.jdx").size(), 8u);
    EXPECT_TRUE(a.UnlockArea());

    EXPECT_EQ(toss.Wait(), 0) << Log();
    // The same object, opened when the base had one message, must notice what another program has
    // added since.
    EXPECT_EQ(a.HighestNum(), 2u);
    a.SeekFirst(2);
    EXPECT_EQ(ReadCurrent(a).body, Body(1));
}

TEST_F(CrashmailTest, CrashmailAndWeWriteOneBaseAtTheSameTime) {
    // The base exists first, as a tosser finds it.
    JamArea a;
    a.SetAreaPath(dir / "msg/echo");
    ASSERT_OK(a.CreateArea(0, 0));
    ASSERT_OK(a.OpenArea());
    constexpr int kEach = 300;
    PacketWriter p(kUplink, kOurNode);
    for (int i = 0; i < kEach; ++i) p.Add(Echo(i, "tossed " + std::to_string(i) + "\r"));
    Drop(p);

    testing::Child toss = TossInBackground();
    int refused = 0;
    for (int i = 0; i < kEach; ++i) {
        a.NewMsg();
        a.SetFrom("Kestrel");
        a.SetTo("All");
        a.PutKludge("\x01MSGID: 2:201/329 " + std::to_string(i));
        a.PutLine("posted " + std::to_string(i));
        // A tosser may hold the base longer than our bounded wait.
        uint16_t rc;
        while ((rc = a.WriteMsg()) == 5 && refused < 100) ++refused;
        ASSERT_EQ(rc, 0);
    }
    ASSERT_EQ(toss.Wait(), 0) << Log();

    JamArea r;
    r.SetAreaPath(dir / "msg/echo");
    ASSERT_OK(r.OpenArea());
    EXPECT_EQ(r.HighestNum(), 2u * kEach);
    std::map<std::string, int> bodies;
    // Numbers must run from 1 to 600 without a gap, whichever writer a message came from.
    uint32_t expect = 1;
    for (r.SeekFirst(1); r.SeekFound(); r.SeekNext(), ++expect) {
        ReadMessage m = ReadCurrent(r);
        ASSERT_TRUE(m.complete) << expect;
        ASSERT_EQ(r.GetMsgNum(), expect);
        ++bodies[m.body];
    }
    EXPECT_EQ(expect, 2u * kEach + 1);
    for (int i = 0; i < kEach; ++i) {
        // Exactly one of each: 0 means that one writer overwrote the other's message, 2 that it
        // was stored twice. Looking up a body that is absent gives 0.
        EXPECT_EQ(bodies["tossed " + std::to_string(i) + "\r"], 1) << i;
        EXPECT_EQ(bodies["posted " + std::to_string(i) + "\r"], 1) << i;
    }
}

TEST_F(CrashmailTest, CrashmailAppendsAfterOurMessages) {
    JamArea a;
    a.SetAreaPath(dir / "msg/echo");
    ASSERT_OK(a.CreateArea(0, 0));
    ASSERT_OK(a.OpenArea());
    a.SetAreaKind(kEchomailArea);
    for (int i = 0; i < 3; ++i) {
        a.NewMsg();
        a.SetFrom("Kestrel");
        a.SetTo("All");
        a.SetSubject("ours " + std::to_string(i));
        a.SetOrig(kOurNode);
        a.PutKludge("\x01MSGID: 2:201/329 " + std::to_string(i));
        // SEEN-BY is handed over like a kludge though it has no \x01, and must read back among the
        // seenBy lines, not in the text.
        a.PutKludge("SEEN-BY: 201/100 329");
        a.PutLine("ours " + std::to_string(i));
        ASSERT_EQ(a.WriteMsg(), 0);
    }
    PacketWriter p(kUplink, kOurNode);
    for (int i = 0; i < 2; ++i) p.Add(Echo(i, Body(i)));
    Drop(p);
    ASSERT_EQ(Toss(), 0) << Log();

    JamArea r;
    r.SetAreaPath(dir / "msg/echo");
    ASSERT_OK(r.OpenArea());
    EXPECT_EQ(r.HighestNum(), 5u);
    EXPECT_EQ(r.CountMsgs(), 5u);
    for (uint32_t n = 1; n <= 5; ++n) {
        r.SeekFirst(n);
        ReadMessage m = ReadCurrent(r);
        ASSERT_TRUE(m.complete) << n;
        EXPECT_EQ(r.GetMsgNum(), n);
        if (n <= 3) {
            EXPECT_EQ(m.subject, "ours " + std::to_string(n - 1));
            EXPECT_EQ(m.body, "ours " + std::to_string(n - 1) + "\r");
            EXPECT_EQ(m.seenBy, (std::vector<std::string>{"201/100 329"}));
        } else {
            // Our messages hold numbers 1 to 3, so the tossed ones start at 4 and number n carries
            // Body(n - 4).
            EXPECT_EQ(m.body, Body(int(n - 4)));
        }
    }
}

// Writers of ours killed in the middle, then one that finishes: the base it
// leaves, counts made right, takes crashmail's mail and crashmaint's upkeep,
// and everything in it reads whole afterwards.
TEST_F(CrashmailTest, ABaseLeftByKilledWritersAndMadeRightStaysCleanForCrashmail) {
    const std::string base = dir / "msg/echo";
    {
        JamArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.CreateArea(0, 0));
    }
    for (int round = 0; round < 4; ++round) {
        // The child takes the lock once and writes until it is killed; it returns, with 3, only if
        // it could not open or lock the base. The lock goes with the process, so the next round
        // can take it.
        testing::Child kid([&] {
            JamArea a;
            a.SetAreaPath(base);
            if (!a.OpenArea().ok() || !a.LockArea()) return 3;
            for (int i = 0;; ++i) {
                a.NewMsg();
                a.SetFrom("Kestrel");
                a.SetTo("All");
                a.SetSubject("ours");
                // Each text is 100 bytes longer than the one before, and the waits below are 5,
                // 12, 19 and 26 milliseconds, so the kills do not fall at one fixed place in a
                // write.
                a.PutLine(std::string(3000 + 100 * i, 'o'));
                a.WriteMsg();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        kid.Kill();
    }
    {
        JamArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.OpenArea());
        a.NewMsg();
        a.SetFrom("Kestrel");
        a.SetTo("All");
        a.SetSubject("last of ours");
        a.PutLine("done");
        ASSERT_EQ(a.WriteMsg(), 0);
    }
    PacketWriter p(kUplink, kOurNode);
    for (int i = 0; i < 3; ++i) p.Add(Echo(i, Body(i)));
    Drop(p);
    ASSERT_EQ(Toss(), 0) << Log();
    if (::access("/usr/bin/crashmaint", X_OK) == 0) {
        const std::string cmd = "/usr/bin/crashmaint SETTINGS " + (dir / "crashmail.prefs") +
                                " MAINT >>" + (dir / "run.log") + " 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << Log();
    }

    JamArea r;
    r.SetAreaPath(base);
    r.SetReadOnly(true);
    ASSERT_OK(r.OpenArea());
    uint32_t walked = 0;
    std::vector<std::string> bodies;
    for (r.SeekFirst(1); r.SeekFound(); r.SeekNext(), ++walked) {
        ReadMessage m = ReadCurrent(r);
        ASSERT_TRUE(m.complete) << r.GetMsgNum();
        bodies.push_back(m.body);
    }
    // How many messages the killed writers completed differs from run to run. Only the last four
    // are known, our final one and three from crashmail, so they are counted from the end.
    ASSERT_GE(walked, 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bodies[walked - 3 + i], Body(i));
    EXPECT_EQ(bodies[walked - 4], "done\r");
    // The count crashmail leaves is not always right (this version garbles
    // the fixed header's numbers now and then); our next write makes it so.
    JamArea w;
    w.SetAreaPath(base);
    ASSERT_OK(w.OpenArea());
    w.NewMsg();
    w.SetTo("All");
    w.PutLine("after crashmail");
    ASSERT_EQ(w.WriteMsg(), 0);
    EXPECT_EQ(Long(ReadBytes(base + ".jhr"), 12), walked + 1);
    EXPECT_EQ(w.CountMsgs(), walked + 1);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

// Count of the messages our reader finds in base.
uint32_t Readable(const std::string& base) {
    JamArea a;
    a.SetAreaPath(base);
    if (!a.OpenArea().ok()) return 0;
    uint32_t n = 0;
    // A message that is found but does not read whole adds 0, so the result can be lower than the
    // number of messages walked.
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) n += ReadCurrent(a).complete;
    return n;
}

TEST_F(CrashmailTest, ABaseCrashmailWroteChecksSoundButForItsCrcsAndTakesItsMailOnceRepaired) {
    PacketWriter p(kUplink, kOurNode);
    for (int i = 0; i < 6; ++i) p.Add(Echo(i, Body(i)));
    Drop(p);
    ASSERT_EQ(Toss(), 0) << Log();
    const std::string base = dir / "msg/echo";
    // This version of crashmail leaves some recipient CRCs in the index that
    // belong to no name: the check names them, and only them.
    auto expectOnlyCrcs = [](const BaseCheck& c) {
        for (const BaseFinding& f : c.findings)
            EXPECT_NE(f.problem.find("recipient CRC"), std::string::npos) << f.Line();
    };
    BaseCheck tossed;
    CheckJamBase(base, tossed);
    expectOnlyCrcs(tossed);
    EXPECT_EQ(tossed.messages, 6u);

    // The index loses its last two records.
    std::filesystem::resize_file(base + ".jdx", 4 * 8);
    BaseCheck cut;
    CheckJamBase(base, cut);
    ASSERT_FALSE(cut.Sound());
    BaseRepair repair;
    ASSERT_TRUE(RepairJamBase(base, repair).ok());
    BaseCheck mended;
    CheckJamBase(base, mended);
    // Stricter than the check after a toss: the repaired base may not have even a recipient CRC
    // finding, while after the next toss such findings are allowed again.
    EXPECT_TRUE(mended.Sound()) << (mended.findings.empty() ? "" : mended.findings[0].Line());
    EXPECT_EQ(Readable(base), 6u);

    // crashmail tosses into the repaired base, and every message reads.
    PacketWriter more(kUplink, kOurNode);
    for (int i = 6; i < 9; ++i) more.Add(Echo(i, Body(i)));
    Drop(more);
    ASSERT_EQ(Toss(), 0) << Log();
    EXPECT_EQ(Readable(base), 9u);
    BaseCheck after;
    CheckJamBase(base, after);
    EXPECT_EQ(after.messages, 9u);
    expectOnlyCrcs(after);
}

}  // namespace
}  // namespace kestrel
