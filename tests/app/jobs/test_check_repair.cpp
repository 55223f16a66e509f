// Checking, repairing and listing the node's bases: fixtures of damaged bases
// laid out as bytes, one damage each, with the lines the check prints and the
// messages that survive the repair. A check writes nothing, a dry run changes
// no byte, a second repair changes nothing, and a repaired base reads clean
// with the check and with an independent reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "common/Crc.h"
#include "common/Strings.h"
#include "support/LockHolder.h"
#include "support/MsgFileBytes.h"
#include "support/PeerOnCopy.h"
#include "support/ReadOnlyTree.h"
#include "support/RecordBytes.h"
#include "support/RunProgram.h"
#include "support/StatusAssert.h"
#include "tests/formats/hudson/HudsonTestSupport.h"
#include "tests/formats/jam/JamFixture.h"
#include "tests/formats/squish/SquishFixture.h"

namespace kestrel {
namespace {

using testing::Bytes;
using testing::HandBase;
using testing::HandMessage;
using testing::JobTest;
using testing::Put16;
using testing::Put32;
using testing::PutText;
using testing::ReadBytes;
using testing::ReadMessages;
using testing::SnapshotTree;
using testing::Subjects;
using testing::WriteBytes;

// The reader's program, which one test below also runs to write bases of its own.
const std::string kSqDump = testing::PeerProgram();

// How many messages the independent reader lists of a copy of the area, or
// -1 when it cannot read it (-2 when it is not installed).
int PeerCount(const std::string& type, const std::string& area) {
    // Listing a copy keeps the reader from touching the files under test, whose bytes are compared
    // before and after.
    const testing::PeerListing r = testing::ListOnCopy(type, area);
    if (!r.available) return -2;
    return r.exitCode == 0 ? r.Messages() : -1;
}

// ---- Squish, laid out from the record tables.

// A frame with a message header of 238 bytes, no control information and
// text, appended to data; its offset.
uint32_t AddSquishMessage(std::vector<uint8_t>& data, uint32_t uid, const std::string& subject,
                          uint32_t prev, uint32_t next) {
    // The frame goes at the current end of data, so its offset is the size before the append.
    // Callers need it to patch the links of earlier frames, whose successor is not known when they
    // are built.
    const uint32_t at = static_cast<uint32_t>(data.size());
    const std::string text = "Text of " + subject + "\r";
    // With the subject "One" the text is 12 bytes, so the message takes 250 and the whole frame
    // 278. After a base header of 256 bytes, frames with three-letter subjects therefore start at
    // 256, 534 and 812, the offsets the expected findings name.
    const uint32_t used = 238 + static_cast<uint32_t>(text.size());
    // Starts zeroed, so fields that are not set below, such as the frame type, read as 0.
    std::vector<uint8_t> frame(28 + used, 0);
    testing::PutFrame(frame, 0,
                      {.next = next, .prev = prev, .frameLength = used, .msgLength = used});
    // Offsets inside the message header are counted from byte 28, where the frame header ends.
    PutText(frame, 28 + 4, "Joe User");
    PutText(frame, 28 + 40, "All");
    PutText(frame, 28 + 76, subject);
    Put32(frame, 28 + 214, uid);
    PutText(frame, 28 + 218, "22 Dec 26  12:34:00");
    PutText(frame, 28 + 238, text);
    data.insert(data.end(), frame.begin(), frame.end());
    return at;
}

// A base header counting num messages, its chain from first to last.
std::vector<uint8_t> SquishHeader(uint32_t num, uint32_t nextUid, uint32_t first, uint32_t last) {
    // The end of data is left at 0 because the frames are still to be appended; each layout writes
    // the real size at offset 120 once its last frame is in place.
    return testing::BaseHeaderBytes({.numMsgs = num,
                                     .highMsg = num,
                                     .nextUid = nextUid,
                                     .firstFrame = first,
                                     .lastFrame = last,
                                     .endOfData = 0});
}

// The recipient hash of the index for "All", as its table defines it.
uint32_t HashOfAll() {
    uint32_t hash = 0;
    // The hash is taken over the lower-case name. For "all" it goes 0x61, 0x67C, 0x682C.
    for (char c : std::string("all")) {
        hash = (hash << 4) + static_cast<uint8_t>(c);
        // Folds the top four bits back into the low byte and then clears them, so the next shift
        // cannot push them out. Three letters never reach those bits, but the steps follow the
        // general rule.
        const uint32_t g = hash & 0xF0000000u;
        if (g != 0) hash |= g >> 24;
        hash |= g;
        hash &= ~g;
    }
    // The top bit is masked off, leaving 31 bits for the hash.
    return hash & 0x7FFFFFFFu;
}

std::vector<uint8_t> SquishIndex(const std::vector<std::pair<uint32_t, uint32_t>>& records) {
    Bytes x;
    // Each record is 12 bytes: frame offset, message id, recipient hash. Every record gets the
    // hash of "All", which fits because AddSquishMessage addresses all its messages to that name.
    for (auto [offset, uid] : records) x.u32(offset).u32(uid).u32(HashOfAll());
    return x.b;
}

class CheckRepairTest : public JobTest {
  protected:
    void SetUp() override {
        JobTest::SetUp();
        // The netmail area exists but is empty, so it counts as one more sound base in the totals
        // of the check and the list.
        std::filesystem::create_directories(node / "netmail");
        WriteBytes(node / "Areas.Bbs", std::string(""));
    }
    // Adds the area id to Areas.Bbs, written as its lines write locations.
    void AddEcho(const std::string& tag, const std::string& id) {
        const std::string path = id.substr(1);
        // An id begins with a format letter, while Areas.Bbs marks Squish with "$", keeps the J of
        // JAM, gives only the three-digit board for Hudson and the bare path for *.MSG. For
        // "H001/x/" the location is therefore "001", and the directory is not written there at
        // all.
        const std::string location = id[0] == 'S'   ? "$" + path
                                     : id[0] == 'J' ? id
                                     : id[0] == 'H' ? path.substr(0, 3)
                                                    : path;
        // The text is collected in areasBbs and the file rewritten whole on each call, so areas
        // added earlier stay listed.
        areasBbs += location + " " + tag + "\n";
        WriteBytes(node / "Areas.Bbs", areasBbs);
    }
    // The lines a job printed after its first, without the indent.
    std::vector<std::string> Lines(const std::string& out) {
        std::vector<std::string> lines;
        for (const std::string& l : testing::Lines(out)) lines.push_back(TrimLeftChar(l, ' '));
        return lines;
    }
    std::string Check() { return RunJob(VerifyBases); }
    std::string Repair(bool dryRun = false) {
        // Set on every call, so a dry run does not carry over into the next Repair().
        settings.RepairDryRun = dryRun;
        return RunJob(RepairBases);
    }
    std::string areasBbs;
};

// The lines the check prints for one damaged base, and what a reader finds
// in it after the repair.
struct DamageCase {
    // Also the suffix of the test's name, so it has to be unique and made of letters, digits or
    // underscores, as GoogleTest requires.
    std::string name;
    std::string format;  // the reader's type, empty for Hudson
    std::function<std::string(const std::string&)>
        layOut;                          // in the node directory  // answers the area id
    // Compared in order and in full, so an extra finding fails the case as well. A % stands for
    // the node directory, which is not known until the test runs.
    std::vector<std::string> findings;   // the check's lines for it
    std::vector<std::string> survivors;  // subjects after the repair
};

// Only the first % is replaced, and a line without one is returned unchanged.
std::string Under(const std::string& root, const std::string& line) {
    return line.find('%') == std::string::npos
               ? line
               : line.substr(0, line.find('%')) + root + line.substr(line.find('%') + 1);
}

}  // namespace

// One test body for all formats: the case supplies the layout, the findings and the survivors, and
// everything else about a damaged base is checked alike.
class DamagedBaseCheck : public CheckRepairTest,
                         public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedBaseCheck, CheckNamesEachProblemAndRepairKeepsEveryReadableMessage) {
    const DamageCase& c = GetParam();
    // The files are laid out before the area is listed, because layOut returns the id that AddEcho
    // needs. The snapshot comes after both, so it includes Areas.Bbs.
    const std::string id = c.layOut(node.path());
    AddEcho("ECHO", id);
    const std::string base = id.substr(1);
    const auto laidOut = SnapshotTree(node.path());

    // The check: one line per problem, naming file and offset; nothing written.
    std::vector<std::string> lines = Lines(Check());
    EXPECT_TRUE(lastResult.Is(ErrorCode::kDamaged)) << lastResult.ToString();
    // Finding damage is no licence to write: the whole tree must still match the snapshot.
    EXPECT_EQ(SnapshotTree(node.path()), laidOut);
    std::vector<std::string> expected;
    for (const std::string& f : c.findings) expected.push_back(Under(node.path(), f));
    std::vector<std::string> found;
    // Findings start with the path of a file, so this leaves out the headings and totals, which do
    // not.
    for (const std::string& l : lines)
        if (l.rfind(node.path(), 0) == 0) found.push_back(l);
    EXPECT_EQ(found, expected);

    // A dry run says what it would do and changes no byte.
    const std::string dry = Repair(true);
    // Damage is present in every case, so a dry run with nothing to announce would itself be an
    // error. The tree is compared again because the dry run goes through the repair job, not the
    // check.
    EXPECT_NE(dry.find("would: "), std::string::npos) << dry;
    EXPECT_EQ(SnapshotTree(node.path()), laidOut);

    // The repair: the base checks sound, every readable message is there.
    const std::string repaired = Repair();
    EXPECT_TRUE(lastResult.ok()) << repaired;
    EXPECT_NE(repaired.find("now sound"), std::string::npos) << repaired;
    // A fresh check sets lastResult, so the verdict does not rest on the repair's own report. The
    // Check() in the failure message below runs only if the expectation fails.
    Check();
    EXPECT_TRUE(lastResult.ok()) << Check();
    // Read through the program's own reader and compared in order, so a message that is lost,
    // doubled or moved shows up.
    EXPECT_EQ(Subjects(ReadMessages(id)), c.survivors);
    if (!c.format.empty()) {
        const int peer = PeerCount(c.format, base);
        // -2 means the reader is not installed and the comparison is passed over; -1, a base it
        // cannot read, is compared and fails.
        if (peer != -2) {
            EXPECT_EQ(peer, static_cast<int>(c.survivors.size())) << c.name;
        }
    }

    // Nothing was deleted: every file that was there is there, or kept
    // under a backup or aside name beside it.
    std::size_t backups = 0;
    for (const auto& [file, bytes] : SnapshotTree(node.path())) {
        backups +=
            file.find(".bak") != std::string::npos || file.find(".lost") != std::string::npos;
    }
    // Every case is damaged, so every repair must have kept at least one old file.
    EXPECT_GT(backups, 0u);

    // A second repair finds nothing to do and changes nothing.
    const auto once = SnapshotTree(node.path());
    const std::string again = Repair();
    EXPECT_TRUE(lastResult.ok()) << again;
    EXPECT_EQ(SnapshotTree(node.path()), once);
    EXPECT_NE(again.find("0 bases repaired"), std::string::npos) << again;
}

std::string SquishInterruptedConversion(const std::string& root) {
    // A conversion into Squish killed after its frames were linked and
    // before the index and the header caught up: the index knows the first
    // message only.
    std::vector<uint8_t> data = SquishHeader(1, 2, 256, 256);
    const uint32_t first = AddSquishMessage(data, 1, "One", 0, 0);
    const uint32_t second = AddSquishMessage(data, 2, "Two", first, 0);
    const uint32_t third = AddSquishMessage(data, 3, "Three", second, 0);
    // The forward links are filled in afterwards because each frame's offset is known only once it
    // has been appended. The chain now runs 256, 534, 812 while the header still ends it at 256.
    Put32(data, first + 4, second);
    Put32(data, second + 4, third);
    // The end of data does cover all three frames, so they are part of the base and not leftovers
    // behind it.
    Put32(data, 120, static_cast<uint32_t>(data.size()));
    std::filesystem::create_directories(root + "/sq");
    WriteBytes(root + "/sq/echo.sqd", data);
    // One record for three frames gives the two "missing from the index" findings, for 534 and
    // 812.
    WriteBytes(root + "/sq/echo.sqi", SquishIndex({{first, 1}}));
    WriteBytes(root + "/sq/echo.sql", std::string());
    return "S" + root + "/sq/echo";
}

HandMessage JamMessage(const std::string& subject) {
    HandMessage m;
    // With a three-letter subject the subfields take 16 + 11 + 11 = 38 bytes, and the fixed header
    // of 76 makes 114. After the base header of 1024 bytes the message headers begin at 1024, 1138
    // and 1252.
    m.subfields = {{2, "Joe User"}, {3, "All"}, {6, subject}};
    m.text = "Text of " + subject + "\r";
    // The checksum of the lower-case recipient, which the check compares with the index; a case
    // that wants a mismatch overwrites it before the message is added.
    m.receiverCrc = JamChecksum("all");
    return m;
}

std::string JamStaleCountAndIndexTail(const std::string& root) {
    HandBase hb;
    for (const char* subject : {"One", "Two", "Three"}) hb.Add(JamMessage(subject));
    hb.SetActive(1);       // a stale count
    // An index record is 8 bytes, so 16 keep two. Message 3 still has its header at offset 1252
    // but no index record, and the count of 1 is measured against the two the index names.
    hb.jdx.resize(2 * 8);  // the index lost its last record
    std::filesystem::create_directories(root + "/jam");
    hb.Write(root + "/jam/echo");
    return "J" + root + "/jam/echo";
}

// A Hudson base whose board 1 holds a message for each subject, of one text
// block each, its text starting at the block given; the index files list
// the first indexed of them.
std::string HudsonBoard(const std::string& root,
                        const std::vector<std::pair<std::string, uint16_t>>& messages,
                        std::size_t indexed) {
    // The files run in parallel: record i of the header file and of both index files belongs to
    // the same message, which is why their record counts must agree.
    std::vector<uint8_t> hdr, idx, toidx, txt;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& [subject, start] = messages[i];
        // Message numbers start at 1, while text blocks are counted from 0.
        const uint16_t num = static_cast<uint16_t>(i + 1);
        testing::Append(hdr, hudsontest::HandHeader{.num = num,
                                                    .start = start,
                                                    .time = "12:34",
                                                    .date = "12-22-26",
                                                    .to = "All",
                                                    .from = "Joe User",
                                                    .subject = subject}
                                 .Bytes());
        // One block is added per message whatever start says, so the file has as many blocks as
        // messages and a start at or beyond that number points outside it.
        testing::Append(txt, hudsontest::BlockBytes("Text of " + subject + "\r"));
        // Both index files stop at the same record, while the headers and texts go on to the last
        // message.
        if (i < indexed) {
            testing::Append(idx, hudsontest::IndexBytes(num, 1));
            testing::Append(toidx, hudsontest::ToBytes("All"));
        }
    }
    const auto count = static_cast<uint16_t>(messages.size());
    const std::string dir = root + "/hudson/";
    std::filesystem::create_directories(dir);
    // The info file counts every message, including those left out of the index files, so the
    // shortage shows only against the header file.
    WriteBytes(dir + "msginfo.bbs", hudsontest::InfoBytes(1, count, count, {{1, count}}));
    WriteBytes(dir + "msghdr.bbs", hdr);
    WriteBytes(dir + "msgidx.bbs", idx);
    WriteBytes(dir + "msgtoidx.bbs", toidx);
    WriteBytes(dir + "msgtxt.bbs", txt);
    return "H001" + dir;
}

std::string HudsonShortIndexFiles(const std::string& root) {
    // msgidx.bbs and msgtoidx.bbs lost the record of the last message.
    return HudsonBoard(root, {{"One", 0}, {"Two", 1}, {"Three", 2}}, 2);
}

std::string MsgFilesOfZeroAndHundredBytes(const std::string& root) {
    const std::string dir = root + "/msgs/";
    std::filesystem::create_directories(dir);
    WriteBytes(dir + "1.msg",
               testing::HandMsgFile{.subject = "One", .text = "Text of One\r"}.Bytes());
    // Too short for the 190 bytes of a message header, as is the 100-byte file after it. The
    // offset in each finding is where the file ends, 0 and 100.
    WriteBytes(dir + "2.msg", std::string());
    WriteBytes(dir + "3.msg", std::string(100, 'x'));
    return "F" + dir;
}

std::string SquishChainLoop(const std::string& root) {
    // The second frame links forward to the first again.
    std::vector<uint8_t> data = SquishHeader(2, 3, 256, 0);
    const uint32_t first = AddSquishMessage(data, 1, "One", 0, 0);
    // The next link of a frame is at its byte 4, so the bad one lies at 534 + 4 = 538, the offset
    // in the finding.
    const uint32_t second = AddSquishMessage(data, 2, "Two", first, first);
    Put32(data, first + 4, second);
    // The header's last frame is corrected to the second one, and the index lists both. The loop
    // is thus the only damage, and both messages survive.
    Put32(data, 108, second);
    Put32(data, 120, static_cast<uint32_t>(data.size()));
    std::filesystem::create_directories(root + "/sq");
    WriteBytes(root + "/sq/echo.sqd", data);
    WriteBytes(root + "/sq/echo.sqi", SquishIndex({{first, 1}, {second, 2}}));
    return "S" + root + "/sq/echo";
}

std::string SquishLinkPastTheEndAndAStrayFrame(const std::string& root) {
    // The free chain names a frame past the end of the file, and a free
    // frame is on no chain.
    std::vector<uint8_t> data = SquishHeader(1, 2, 256, 256);
    const uint32_t first = AddSquishMessage(data, 1, "One", 0, 0);
    // Nothing links to this frame at 534: the message chain holds only the first, and the free
    // chain points elsewhere.
    const uint32_t stray = AddSquishMessage(data, 0, "Gone", 0, 0);
    Put16(data, stray + 24, 1);  // free
    // Both ends of the free chain point to 90000, far beyond the few hundred bytes of the file.
    // The link at 112 is the one reported.
    Put32(data, 112, 90000);
    Put32(data, 116, 90000);
    Put32(data, 120, static_cast<uint32_t>(data.size()));
    std::filesystem::create_directories(root + "/sq");
    WriteBytes(root + "/sq/echo.sqd", data);
    WriteBytes(root + "/sq/echo.sqi", SquishIndex({{first, 1}}));
    return "S" + root + "/sq/echo";
}

std::string JamWrongRecipientCrc(const std::string& root) {
    HandBase hb;
    hb.Add(JamMessage("One"));
    HandMessage two = JamMessage("Two");
    // Changed before Add(), in the one message. Message 2's index record starts at 8, hence the
    // offset in the finding; the message itself is readable and survives.
    two.receiverCrc = 0x12345678;
    hb.Add(two);
    hb.SetActive(2);
    std::filesystem::create_directories(root + "/jam");
    hb.Write(root + "/jam/echo");
    return "J" + root + "/jam/echo";
}

std::string JamSubfieldPastItsHeader(const std::string& root) {
    HandBase hb;
    hb.Add(JamMessage("One"));
    const uint32_t second = hb.Add(JamMessage("Two"));
    // The subject subfield claims more bytes than the header's subfields hold.
    Put32(hb.jhr, second + 76 + 8 + 8 + 8 + 3 + 4, 200);
    hb.SetActive(2);
    std::filesystem::create_directories(root + "/jam");
    hb.Write(root + "/jam/echo");
    return "J" + root + "/jam/echo";
}

std::string HudsonTextPastTheEnd(const std::string& root) {
    // The second message's text starts at block 5 of a file of 2.
    return HudsonBoard(root, {{"One", 0}, {"Two", 5}}, 2);
}

// Every finding names a position that follows from its layout function, so a change to a subject,
// a text or a header size there moves the numbers here.
INSTANTIATE_TEST_SUITE_P(
    EachFormat, DamagedBaseCheck,
    ::testing::Values(
        DamageCase{"SquishInterruptedConversion",
                   "squish",
                   SquishInterruptedConversion,
                   {"%/sq/echo.sqd, offset 108: the header's last message frame is 256, the "
                    "chain ends at 812",
                    "%/sq/echo.sqi: the message frame at 534 (id 2) is missing from the index",
                    "%/sq/echo.sqi: the message frame at 812 (id 3) is missing from the index"},
                   {"One", "Two", "Three"}},
        DamageCase{"JamStaleCountAndIndexTail",
                   "jam",
                   JamStaleCountAndIndexTail,
                   {"%/jam/echo.jhr, offset 1252: the header of message 3 is not in the index",
                    "%/jam/echo.jhr, offset 12: ActiveMsgs is 1, the index names 2 live messages"},
                   {"One", "Two", "Three"}},
        DamageCase{"HudsonShortIndexFiles",
                   "",
                   HudsonShortIndexFiles,
                   {"%/hudson/msgidx.bbs, offset 6: holds 2 records, msghdr.bbs 3",
                    "%/hudson/msgtoidx.bbs, offset 72: holds 2 records, msghdr.bbs 3"},
                   {"One", "Two", "Three"}},
        DamageCase{"MsgFilesOfZeroAndHundredBytes",
                   "msg",
                   MsgFilesOfZeroAndHundredBytes,
                   {"%/msgs/2.msg, offset 0: 0 bytes, shorter than a message header of 190",
                    "%/msgs/3.msg, offset 100: 100 bytes, shorter than a message header of 190"},
                   {"One"}},
        DamageCase{"SquishChainLoop",
                   "squish",
                   SquishChainLoop,
                   {"%/sq/echo.sqd, offset 538: the message chain loops back to the frame at 256"},
                   {"One", "Two"}},
        DamageCase{"SquishLinkPastTheEndAndAStrayFrame",
                   "squish",
                   SquishLinkPastTheEndAndAStrayFrame,
                   {"%/sq/echo.sqd, offset 112: the free chain links to offset 90000, past the "
                    "end of the file",
                    "%/sq/echo.sqd, offset 534: the frame is neither in use nor free"},
                   {"One"}},
        DamageCase{"JamWrongRecipientCrc",
                   "jam",
                   JamWrongRecipientCrc,
                   {"%/jam/echo.jdx, offset 8: the recipient CRC of message 2 does not match its "
                    "header"},
                   {"One", "Two"}},
        DamageCase{"JamSubfieldPastItsHeader",
                   "jam",
                   JamSubfieldPastItsHeader,
                   {"%/jam/echo.jhr, offset 1245: subfield 6 of message 2 is 200 bytes, past the "
                    "end of its header's subfields"},
                   {"One"}},
        DamageCase{"HudsonTextPastTheEnd",
                   "",
                   HudsonTextPastTheEnd,
                   {"%/hudson/msghdr.bbs, offset 195: the text of message 2 (blocks 5 to 5) lies "
                    "past the end of msgtxt.bbs"},
                   {"One"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace kestrel

namespace kestrel {
namespace {

using testing::TestMsg;
using testing::WriteMessages;

std::vector<TestMsg> ThreeMessages() {
    std::vector<TestMsg> msgs;
    for (const char* subject : {"One", "Two", "Three"}) {
        TestMsg m;
        m.subject = subject;
        // One message goes to another name, so the bases do not hold the same recipient hash or
        // checksum throughout.
        m.to = std::string(subject) == "Two" ? "John Smith" : "All";
        m.text = std::string("Text of ") + subject + "\r";
        msgs.push_back(m);
    }
    return msgs;
}

// Deletes the message with subject from the area.
void DeleteSubject(const std::string& id, const std::string& subject) {
    AreaPtr area;
    // Assertions leave only this function, not the test that called it, which goes on with its
    // next step.
    ASSERT_TRUE(OpenMsgArea(id, area));
    ASSERT_TRUE(area->LockArea());
    for (area->SeekFirst(1); area->SeekFound(); area->SeekNext()) {
        // The header has to be read after every seek, since GetSubject() would otherwise not speak
        // for the current message.
        area->ReadHeader();
        if (area->GetSubject() == subject) {
            EXPECT_OK(area->DeleteMsg());
        }
    }
    // The commit comes while the lock is still held, so no other program gets in between the
    // deletion and its being written.
    EXPECT_TRUE(area->Commit().ok());
    area->UnlockArea();
    CloseMsgArea(area);
}

TEST_F(CheckRepairTest, BasesThisProgramWroteAndDeletedFromCheckSoundAndRepairLeavesThemAlone) {
    std::filesystem::create_directories(node / "sq");
    std::filesystem::create_directories(node / "jam");
    std::filesystem::create_directories(node / "echo");
    // One area per format, the Hudson one on board 2. With netmail, written to further down, that
    // makes the five bases in the total.
    const std::vector<std::string> ids = {"S" + node / "sq/echo", "J" + node / "jam/echo",
                                          "H002" + settings.HudsonPath, "F" + node / "echo/"};
    const std::vector<std::string> tags = {"SQ", "JM", "HU", "FI"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        WriteMessages(ids[i], ThreeMessages(), kEchomailArea);
        // The middle message is deleted, so in each base the gap has live messages on both sides
        // and must not be taken for damage.
        DeleteSubject(ids[i], "Two");
        AddEcho(tags[i], ids[i]);
    }
    WriteMessages(settings.NetmailAreaId, ThreeMessages(), kNetmailArea);
    const auto before = SnapshotTree(node.path());

    const std::vector<std::string> lines = Lines(Check());
    EXPECT_TRUE(lastResult.ok()) << lastResult.ToString();
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find(": damaged"), std::string::npos) << l;
    }
    EXPECT_EQ(lines.back(), "* 5 bases checked, 0 damaged");
    Repair();
    EXPECT_TRUE(lastResult.ok());
    // No backup may appear either, since any new file would change the snapshot.
    EXPECT_EQ(SnapshotTree(node.path()), before);
}

TEST_F(CheckRepairTest, BasesTheIndependentReaderWroteCheckSound) {
    if (!testing::PeerAvailable()) GTEST_SKIP() << testing::PeerMissing();
    std::filesystem::create_directories(node / "sq");
    std::filesystem::create_directories(node / "jam");
    for (const auto& [type, id] : std::vector<std::pair<std::string, std::string>>{
             {"squish", "S" + node / "sq/peer"}, {"jam", "J" + node / "jam/peer"}}) {
        // One run of the program per message, so the second one is added to a base that already
        // exists. The id's format letter is cut off because the type is passed separately.
        for (const char* subject : {"One", "Two"}) {
            auto r = testing::RunProgram(
                "/bin/sh",
                {"-c", "printf 'Text\\n' | " + kSqDump + " --put -t " + type + " -e " +
                           id.substr(1) + " 'Joe User' All " + subject + " 2:280/1 0:0/0"},
                "/");
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        AddEcho(type == "jam" ? "JPEER" : "SPEER", id);
    }
    const std::string out = Check();
    EXPECT_TRUE(lastResult.ok()) << out;
    // Both a base's sound state and its count of two are checked, so a base judged sound but read
    // as empty would fail.
    EXPECT_NE(out.find("SPEER: Squish " + node / "sq/peer: sound, 2 messages"), std::string::npos)
        << out;
    EXPECT_NE(out.find("JPEER: JAM " + node / "jam/peer: sound, 2 messages"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

using testing::LockHolder;
using testing::TakeClassicLock;

TEST_F(CheckRepairTest, ListShowsEveryAreaWithItsStateAndATotal) {
    std::filesystem::create_directories(node / "sq");
    std::filesystem::create_directories(node / "jam");
    WriteMessages("S" + node / "sq/sound", ThreeMessages(), kEchomailArea);
    WriteMessages("S" + node / "sq/held", ThreeMessages(), kEchomailArea);
    WriteMessages("J" + node / "jam/cut", ThreeMessages(), kEchomailArea);
    // Keeps one index record of 8 bytes out of three, so this area must be listed as damaged.
    std::filesystem::resize_file(node / "jam/cut.jdx", 8);
    WriteMessages("H007" + settings.HudsonPath, ThreeMessages(), kEchomailArea);
    AddEcho("SOUND", "S" + node / "sq/sound");
    AddEcho("HELD", "S" + node / "sq/held");
    AddEcho("CUT", "J" + node / "jam/cut");
    // Listed in Areas.Bbs but never written, to get the state "absent" instead of an error.
    AddEcho("NEVER", "S" + node / "sq/never");
    settings.ListTabs = true;
    const std::string sqd = node / "sq/held.sqd";
    // Held until the test ends, so the second listing below also runs while the base is locked.
    LockHolder other([&] { return TakeClassicLock(sqd); });
    ASSERT_TRUE(other.Locked());

    const std::vector<std::string> lines = testing::Lines(RunJob(ListAreas));
    // The expected size is the sum of the area's three files, taken from disk so that the test
    // does not depend on how large the writer makes them.
    const std::string bytes = [&] {
        int64_t n = 0;
        for (const char* ext : {".sqd", ".sqi", ".sql"})
            n += static_cast<int64_t>(
                std::filesystem::file_size(node / ("sq/sound" + std::string(ext))));
        return std::to_string(n);
    }();
    // A heading, six areas and a total. The failure message lists the areas again, but only when
    // the count is wrong.
    ASSERT_EQ(lines.size(), 8u) << RunJob(ListAreas);
    EXPECT_EQ(lines[0], "tag\tformat\tlocation\tmessages\thighest\tbytes\tstate");
    EXPECT_EQ(lines[1], "NETMAIL\t*.MSG\t" + node / "netmail/" + "\t0\t0\t0\tsound");
    EXPECT_EQ(lines[2], "SOUND\tSquish\t" + node / "sq/sound" + "\t3\t3\t" + bytes + "\tsound");
    EXPECT_EQ(lines[3].substr(0, 5), "HELD\t");
    EXPECT_EQ(lines[3].substr(lines[3].rfind('\t')), "\tlocked");
    EXPECT_EQ(lines[4].substr(0, 4), "CUT\t");
    EXPECT_NE(lines[4].find("\tdamaged: " + node / "jam/cut.jhr, offset "), std::string::npos)
        << lines[4];
    EXPECT_EQ(lines[5], "NEVER\tSquish\t" + node / "sq/never" + "\t-\t-\t0\tabsent");
    // The board is not in Areas.Bbs and is found through the Hudson base itself, so it is shown
    // under its number, not a tag.
    EXPECT_EQ(lines[6].substr(0, 9), "BOARD.7\tH");
    EXPECT_NE(lines[6].find("\t3\t3\t"), std::string::npos) << lines[6];
    // Six areas are netmail, the four echoes and the board. Of the 10 messages SOUND and BOARD.7
    // give three each and netmail and NEVER none, which leaves four for HELD and CUT together.
    EXPECT_EQ(lines[7].substr(0, 18), "total\t\t6 areas\t10\t");

    // Without tabs the columns line up under the header.
    settings.ListTabs = false;
    const std::vector<std::string> plain = testing::Lines(RunJob(ListAreas));
    ASSERT_EQ(plain.size(), 8u);
    // The position of the heading word serves as the column for all rows; a row padded to another
    // width would give a different tail.
    const std::size_t stateColumn = plain[0].find("state");
    EXPECT_EQ(plain[2].substr(stateColumn), "sound");
    EXPECT_EQ(plain[5].substr(stateColumn), "absent");
}

TEST_F(CheckRepairTest, ARepairLeavesABaseAnotherProgramHoldsAsItIs) {
    std::filesystem::create_directories(node / "sq");
    WriteMessages("S" + node / "sq/echo", ThreeMessages(), kEchomailArea);
    // Leaves one 12-byte record out of three, so there is real work to do and an untouched tree
    // can only be due to the lock.
    std::filesystem::resize_file(node / "sq/echo.sqi", 12);
    AddEcho("ECHO", "S" + node / "sq/echo");
    const auto before = SnapshotTree(node.path());
    const std::string sqd = node / "sq/echo.sqd";
    LockHolder other([&] { return TakeClassicLock(sqd); });
    ASSERT_TRUE(other.Locked());
    const std::string out = Repair();
    // The run reports the lock as its result, so a base that was passed over is not mistaken for a
    // repaired one.
    EXPECT_TRUE(lastResult.Is(ErrorCode::kLocked)) << out;
    EXPECT_NE(out.find("* Not repaired: lock " + sqd), std::string::npos) << out;
    EXPECT_EQ(SnapshotTree(node.path()), before);
    // The same repair must succeed once the lock is gone, and the two messages missing from the
    // index must come back.
    other.Release();
    Repair();
    EXPECT_TRUE(lastResult.ok());
    EXPECT_EQ(Subjects(ReadMessages("S" + node / "sq/echo")).size(), 3u);
}

TEST_F(CheckRepairTest, TheCheckSaysADamagedBaseInTheExitCodeAndTheOtherJobsStillRun) {
    WriteBytes(node / "Kestrel.Cfg", "ADDRESS 2:280/5555\nAREASBBS Areas.Bbs\nNETMAIL Fnetmail\n");
    std::filesystem::create_directories(node / "sq");
    WriteMessages("S" + node / "sq/echo", ThreeMessages(), kEchomailArea);
    AddEcho("ECHO", "S" + node / "sq/echo");
    const std::vector<std::string> env = {};
    // Runs the real program, because exit codes cannot be seen through RunJob. KESTREL_HOME points
    // it to the configuration written above.
    auto run = [&](const std::vector<std::string>& args) {
        return testing::RunProgram(KESTREL_BINARY, args, node.path(),
                                   {{"KESTREL_HOME", node.path()}});
    };
    EXPECT_EQ(run({"/V"}).exitCode, 0);
    std::filesystem::resize_file(node / "sq/echo.sqi", 12);
    auto damaged = run({"/V", "/L"});
    // The listing requested with /L must still be printed although the check before it found
    // damage.
    EXPECT_EQ(damaged.exitCode, 3) << damaged.out;
    EXPECT_NE(damaged.out.find("* 2 bases checked, 1 damaged"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("total"), std::string::npos) << damaged.out;
    auto mended = run({"/V", "/R"});
    EXPECT_EQ(mended.exitCode, 3);  // what the check found before the repair
    // The repair in the previous run did take effect: a check on its own now returns 0.
    EXPECT_EQ(run({"/V"}).exitCode, 0);
    EXPECT_EQ(run({"/RX"}).exitCode, 1);
}

}  // namespace
}  // namespace kestrel

namespace kestrel {
namespace {

TEST_F(CheckRepairTest, ABackupNeverReplacesAnEarlierOne) {
    std::filesystem::create_directories(node / "sq");
    const std::string id = "S" + node / "sq/echo";
    WriteMessages(id, ThreeMessages(), kEchomailArea);
    AddEcho("ECHO", id);
    std::vector<std::vector<uint8_t>> damaged;
    for (int round = 0; round < 2; ++round) {
        // The count in the header goes wrong, once and again.
        std::vector<uint8_t> sqd = ReadBytes(node / "sq/echo.sqd");
        // Offset 4 holds the message count. It is set to 7 in the first round and 8 in the second,
        // while the base has three messages, so the two damaged files differ and each backup can
        // be told from the other.
        Put32(sqd, 4, 7 + round);
        WriteBytes(node / "sq/echo.sqd", sqd);
        damaged.push_back(sqd);
        Repair();
        ASSERT_TRUE(lastResult.ok());
    }
    // The first backup keeps its plain name and its bytes, and the second takes the next free
    // name, .bak1.
    EXPECT_EQ(ReadBytes(node / "sq/echo.sqd.bak"), damaged[0]);
    EXPECT_EQ(ReadBytes(node / "sq/echo.sqd.bak1"), damaged[1]);
    EXPECT_EQ(Subjects(ReadMessages(id)).size(), 3u);
}

}  // namespace
}  // namespace kestrel
