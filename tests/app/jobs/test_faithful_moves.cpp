// Moves keep what the formats on the way can hold: the reference set moved
// through every pair of formats and back, and the personal copies and bad
// imports that copy messages beside their originals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "support/ReferenceMessages.h"

namespace kestrel {
namespace {

using testing::ExpectHeld;
using testing::FormatHolds;
using testing::FormatTable;
using testing::JobTest;
using testing::ReferenceMessage;
using testing::ReferenceSet;
using testing::Through;
using testing::WriteBytes;

// Seeds message bases of the four formats on a scratch node, runs the real jobs over them and
// compares what arrives, field by field. A test builds records, WriteRecords lays them into a
// source area, Convert or RunJob moves or copies them, and ReadRecords fetches the result. Areas
// are known only by id strings, a format letter followed by a place, so the helpers share no open
// area between calls. The node directory and the settings are shared with the job: the files and
// settings it reads have to be in place before it runs.
class FaithfulMoves : public JobTest {
  protected:
    // The area id of the given format, one per name (Hudson: one board each).
    std::string AreaOf(const FormatHolds& f, const std::string& name, uint16_t board) {
        // Only Hudson uses the board, and only the others use the name. Any letter but H, F and J
        // gives a Squish id.
        switch (f.letter) {
            case 'H': {
                // The board is padded to three digits, so 2 gives H002 and then the path. It must
                // not exceed 999: a fourth digit would make the unsigned padding length wrap.
                std::string b = std::to_string(board);
                return "H" + std::string(3 - b.size(), '0') + b + settings.HudsonPath;
            }
            case 'F':
                return "F" + node / ("msg/" + name);
            case 'J':
                return "J" + node / ("jam/" + name);
            default:
                return "S" + node / ("squish/" + name);
        }
    }

    // The kind is set before the first write and has to match the one ReadRecords is given later.
    // A failed ASSERT here leaves only this helper, and the calling test goes on to its own
    // checks.
    void WriteRecords(const std::string& id, const std::vector<MsgRecord>& records,
                      uint8_t kind = kEchomailArea) {
        AreaPtr area;
        ASSERT_TRUE(OpenOrCreateMsgArea(id, area)) << id;
        area->SetAreaKind(kind);
        ASSERT_TRUE(area->LockArea());
        for (const MsgRecord& r : records) {
            Status st = area->WriteRecord(r);
            ASSERT_TRUE(st.ok()) << st.ToString();
        }
        area->UnlockArea();
        CloseMsgArea(area);
    }

    // An area that does not open gives an empty list, just like one without messages, so an empty
    // result alone does not prove that the base exists. A record that fails to read is reported
    // but still added, which keeps the count and the positions.
    std::vector<MsgRecord> ReadRecords(const std::string& id, uint8_t kind = kEchomailArea) {
        std::vector<MsgRecord> records;
        AreaPtr area;
        if (!OpenMsgArea(id, area)) return records;
        area->SetAreaKind(kind);
        area->SeekFirst(1);
        while (area->SeekFound()) {
            MsgRecord r;
            Status st = area->ReadRecord(r);
            EXPECT_TRUE(st.ok()) << st.ToString();
            records.push_back(r);
            area->SeekNext();
        }
        CloseMsgArea(area);
        return records;
    }

    // All moves go into one configuration and one run, in the order given. A chain such as start
    // to middle, middle to back relies on that order, as the second move takes what the first one
    // delivered.
    void Convert(const std::vector<std::pair<std::string, std::string>>& moves) {
        std::string cfg;
        for (const auto& m : moves) cfg += "CVT " + m.first + " " + m.second + "\n";
        WriteBytes(node / "MsgCvt.Cfg", cfg);
        RunJob(ConvertAreas);
    }
};

// Keeps the order of the set, so that the record at index i can be checked against the entry at i.
std::vector<MsgRecord> Records(const std::vector<ReferenceMessage>& set) {
    std::vector<MsgRecord> records;
    for (const ReferenceMessage& m : set) records.push_back(m.record);
    return records;
}

TEST_F(FaithfulMoves, TheReferenceSetGoesThroughEveryPairOfFormatsAndBack) {
    const std::vector<ReferenceMessage> set = ReferenceSet();
    for (const FormatHolds& a : FormatTable()) {
        for (const FormatHolds& b : FormatTable()) {
            if (a.letter == b.letter) continue;
            SCOPED_TRACE(std::string(a.name) + " > " + b.name + " > " + a.name);
            // The pair in the name gives every round its own directories. Hudson ids carry no
            // name, so there the boards 1, 2 and 3 keep start, middle and back apart within one
            // base.
            const std::string pair = std::string(a.name) + "-" + b.name;
            const std::string start = AreaOf(a, pair + "-start", 1);
            const std::string middle = AreaOf(b, pair + "-middle", 2);
            const std::string back = AreaOf(a, pair + "-back", 3);
            WriteRecords(start, Records(set));
            Convert({{start, middle}, {middle, back}});
            // Both areas the messages left must be empty: a move may not leave copies behind.
            EXPECT_TRUE(ReadRecords(start).empty());
            EXPECT_TRUE(ReadRecords(middle).empty());
            std::vector<MsgRecord> got = ReadRecords(back);
            // Stops before the loop below could index past the end of a short result.
            ASSERT_EQ(got.size(), set.size());
            // The way is a, b, a, so the limits of these two formats are all that may cost a
            // message anything.
            const FormatHolds holds = Through({a, b});
            for (std::size_t i = 0; i < set.size(); ++i) {
                SCOPED_TRACE(set[i].name);
                ExpectHeld(set[i].record, got[i], holds, false);
            }
            // The next pair starts on an empty Hudson base again.
            std::filesystem::remove_all(settings.HudsonPath);
        }
    }
}

// A node's echoes as its tosser wrote them into *.MSG: no zone in the
// header, the author only in the Origin line.
TEST_F(FaithfulMoves, EchomailWithoutHeaderAddressTakesItsAuthorFromTheOriginLine) {
    MsgRecord echo = testing::EchoBase("From the origin");
    // With both header addresses zero, the Origin line in the text is the only place set here that
    // names 2:5020/1.
    echo.orig = FidoAddress{0, 0, 0, 0};
    echo.dest = FidoAddress{0, 0, 0, 0};
    echo.text = "Hi\r * Origin: A node in zone 2 (2:5020/1)\r";
    const std::string msg = "F" + node / "echo";
    const std::string jam = "J" + node / "jam/echo";
    WriteRecords(msg, {echo});
    Convert({{msg, jam}});
    std::vector<MsgRecord> got = ReadRecords(jam);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(FormatAddress(got[0].orig), "2:5020/1");
}

// The zone of a *.MSG message that names none is the node's, not 1.
TEST_F(FaithfulMoves, AMessageWithoutZoneTakesTheZoneOfTheNode) {
    MsgRecord echo = testing::EchoBase("No zone");
    // Replaces the text so that no Origin line can supply the zone, as it does in the test above.
    echo.text = "No origin line here.\r";
    const std::string jam = "J" + node / "jam/echo";
    const std::string msg = "F" + node / "echo";
    const std::string back = "J" + node / "jam/back";
    WriteRecords(jam, {echo});
    Convert({{jam, msg}, {msg, back}});
    std::vector<MsgRecord> got = ReadRecords(back);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(FormatAddress(got[0].orig), "2:5020/1");
    EXPECT_EQ(FormatAddress(got[0].dest), "2:5020/0");
}

// A netmail area that is not the node's NETMAIL still moves as netmail.
TEST_F(FaithfulMoves, ASecondNetmailAreaKeepsItsRouting) {
    std::vector<ReferenceMessage> set = ReferenceSet();
    MsgRecord net;
    // The last netmail of the set wins. Without one, net stays a default record and the address
    // checks below fail.
    for (const ReferenceMessage& m : set)
        if (m.record.netmail) net = m.record;
    const std::string archive = "F" + node / "netarchive";
    const std::string jam = "J" + node / "jam/netarchive";
    const std::string back = "F" + node / "netback";
    // The area is written and read back as kLocalArea, since the helpers would otherwise take it
    // for echomail.
    WriteRecords(archive, {net}, kLocalArea);
    Convert({{archive, jam}, {jam, back}});

    std::vector<MsgRecord> got = ReadRecords(back, kLocalArea);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].netmail);
    EXPECT_EQ(FormatAddress(got[0].orig), "2:5020/1.3");
    EXPECT_EQ(FormatAddress(got[0].dest), "1:234/56.7");
    // Other kludges may be present; only the address lines are compared, and these must match in
    // number and order.
    std::vector<std::string> address;
    for (const std::string& k : got[0].kludges)
        if (IsAddressKludgeLine(k)) address.push_back(k);
    // INTL names the destination first and leaves out the points: 3 of the sender goes into FMPT,
    // 7 of the addressee into TOPT. The FMPT literal is split because F is a hex digit and would
    // be read as part of the escape, giving the byte 0x1F.
    EXPECT_EQ(address, (std::vector<std::string>{"\x01INTL 1:234/56 2:5020/1",
                                                 "\x01"
                                                 "FMPT 3",
                                                 "\x01TOPT 7"}));
}

// Personal copies keep the date to the second and the text bytes, and go out
// no second time.
TEST_F(FaithfulMoves, APersonalCopyKeepsSecondsAndBytesButNoRoutingRequest) {
    MsgRecord mine = testing::EchoBase("To the sysop");
    mine.to = "John Smith";
    // An odd second shows up a date stored in two-second steps, which could not give 3 back.
    mine.written = testing::At(2026, 12, 20, 12, 42, 3);
    // High bytes, a CR LF and bare CRs together show whether the copy recodes characters or
    // normalizes line ends.
    mine.text = "\x8D\xA5\xE2\r\nline\r * Origin: Somewhere (2:5020/1)\r";
    // Crash and hold must be gone from the copy, while private stays; the check below is for
    // equality, so no other flag may appear either.
    mine.attributes = msgattr::kCrash | msgattr::kHold | msgattr::kPrivate;
    const std::string echo = "J" + node / "jam/echo";
    WriteRecords(echo, {mine});
    WriteBytes(node / "Areas.Bbs", "J" + node / "jam/echo" + " RU.ECHO\n");
    settings.PersonalAreaId = "J" + node / "jam/personal";
    RunJob(ScanPersonalMail);

    std::vector<MsgRecord> got = ReadRecords(settings.PersonalAreaId);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(testing::DateText(got[0].written), "2026-12-20 12:42:03");
    EXPECT_EQ(got[0].text, mine.text);
    EXPECT_EQ(got[0].attributes, msgattr::kPrivate);
    ASSERT_FALSE(got[0].kludges.empty());
    // The copy names its echo in its first kludge, with the tag from Areas.Bbs. The literal is
    // split since the A would otherwise join the hex escape.
    EXPECT_EQ(got[0].kludges[0],
              "\x01"
              "AREA:RU.ECHO");
}

// A bad area as a tosser leaves it in *.MSG, converted to JAM: /B still
// finds each message's AREA line first and imports it, bytes and seconds
// whole.
TEST_F(FaithfulMoves, BadMailConvertedFromMsgToJamStillImports) {
    MsgRecord bad = testing::EchoBase("Lost");
    bad.written = testing::At(2026, 12, 20, 12, 42, 3);
    // The control lines go into the text instead, where the import has to find them after the
    // conversion.
    bad.kludges = {};
    bad.text =
        "AREA:RU.UNKNOWN.ECHO\r\x01MSGID: 2:5020/1 0000bad0\rPKTORIG: 2:5020/1\r"
        "ERROR: Unknown area\r\x8D\xA5\xE2.\r * Origin: Somewhere (2:5020/1)\r";
    const std::string msgBad = "F" + node / "bad";
    const std::string jamBad = "J" + node / "jam/bad";
    // Two identical messages, MSGID included: both have to arrive, so neither job may drop the
    // second as a duplicate.
    WriteRecords(msgBad, {bad, bad});
    Convert({{msgBad, jamBad}});
    ASSERT_EQ(ReadRecords(jamBad).size(), 2u);

    // Ties the tag in the AREA line to a JAM base that the test itself never creates.
    WriteBytes(node / "Areas.Bbs", "J" + node / "jam/unknown" + " RU.UNKNOWN.ECHO\n");
    settings.BadAreaId = jamBad;
    std::string out = RunJob(ImportBadMessages);
    EXPECT_NE(out.find("Total of 2 bad MSG imported"), std::string::npos) << out;
    EXPECT_TRUE(ReadRecords(jamBad).empty());
    std::vector<MsgRecord> got = ReadRecords("J" + node / "jam/unknown");
    ASSERT_EQ(got.size(), 2u);
    // Of the lines ahead of the body only MSGID survives, as a kludge; AREA, PKTORIG and ERROR are
    // in neither the kludges nor the text.
    EXPECT_EQ(got[0].kludges, (std::vector<std::string>{"\x01MSGID: 2:5020/1 0000bad0"}));
    EXPECT_EQ(got[0].text, "\x8D\xA5\xE2.\r * Origin: Somewhere (2:5020/1)\r");
    EXPECT_EQ(got[0].seenBy, bad.seenBy);
    EXPECT_EQ(got[0].path, bad.path);
    EXPECT_EQ(testing::DateText(got[0].written), "2026-12-20 12:42:03");
}

}  // namespace
}  // namespace kestrel
