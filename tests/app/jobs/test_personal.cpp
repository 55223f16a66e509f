/*
 * Runs the personal mail scan on small message bases built on disk and checks three results: the
 * lines on the console, the copies in the personal area and the size of MsgDupes.dat. The fixture
 * writes Areas.Bbs and points the settings at a personal area; a test then fills the areas, scans,
 * and often scans again. State carries over between scans only through the files in the node
 * directory, so a second scan shows what the first one recorded. Retry counts and the Hudson path
 * are set outside the settings, and tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "area/DupeBase.h"
#include "common/FileShare.h"
#include "support/LockHolder.h"
#include "support/ReadOnlyTree.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::Addr;
using testing::Entry;
using testing::JobTest;
using testing::ReadMessages;
using testing::ScreenLines;
using testing::Subjects;
using testing::TestMsg;
using testing::WriteBytes;
using testing::WriteMessages;

// An empty msgId leaves the message with no MSGID kludge at all, which is not the same as a MSGID
// line with nothing after it. The body is derived from the subject, so a copy's full text can be
// predicted.
TestMsg Msg(const std::string& from, const std::string& to, const std::string& subject,
            const std::string& msgId = "") {
    TestMsg m;
    m.from = from;
    m.to = to;
    m.subject = subject;
    if (!msgId.empty()) m.kludges = {"\x01MSGID: " + msgId};
    m.text = "Body of " + subject + "\r";
    return m;
}

// Returns -1 when the file cannot be measured, for instance because it is missing, so a result of
// 0 means the file exists and holds no records.
int64_t DupeFileSize(const testing::TempDir& node) {
    std::error_code ec;
    auto size = std::filesystem::file_size(node / "MsgDupes.dat", ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

// Directories standing where the next message files of a *.MSG area would go:
// every number WriteMsg tries is taken, so the write fails.
void BlockWrites(const std::string& dir) {
    for (int n = 1; n <= 40; ++n)
        std::filesystem::create_directories(dir + "/" + std::to_string(n) + ".msg");
}

// The range must match BlockWrites, or leftover directories would still occupy message numbers.
// Each directory is empty, which is what lets a plain remove delete it.
void UnblockWrites(const std::string& dir) {
    for (int n = 1; n <= 40; ++n) std::filesystem::remove(dir + "/" + std::to_string(n) + ".msg");
}

class PersonalTest : public JobTest {
  protected:
    // The base SetUp runs first because the node directory and the settings used below belong to
    // it. Areas.Bbs lists a *.MSG area by its bare path, while the settings take the id that Fid
    // makes.
    void SetUp() override {
        JobTest::SetUp();
        settings.PersonalAreaId = Fid("personal");
        WriteBytes(node / "Areas.Bbs", node / "news" + " NEWS\n" + node / "chat" + " CHAT\n");
    }

    // Returns the console text; the status of the same run is left in lastResult.
    std::string Scan() { return RunJob(ScanPersonalMail); }

    // A netmail message to the sysop, two echo messages to him under other
    // spellings, his own sent and unsent posts, and mail for others.
    void FillNode() {
        // Of the eight messages written here a first scan should copy four: one from netmail and
        // three from NEWS. The unsent post stays out until its flag is cleared, and CHAT has
        // nothing personal.
        WriteMessages(settings.NetmailAreaId,
                      {Msg("Joe User", "John Smith", "Netmail for John", "2:280/1 0000aa01"),
                       Msg("Joe User", "Someone Else", "Not for John", "2:280/1 0000aa02")});
        // The upper case name checks that the sender is matched without regard to case, as the
        // swapped name in NEWS does for the addressee.
        TestMsg sent = Msg("JOHN SMITH", "All", "Sent by John", "2:280/5555 0000bb01");
        TestMsg unsent = Msg("John Smith", "All", "Unsent by John", "2:280/5555 0000bb02");
        unsent.unsent = true;
        WriteMessages(Fid("news"),
                      {Msg("Ann", "SMITH JOHN", "Swapped name"), Msg("Ann", "All", "For all"), sent,
                       unsent, Msg("Bob", "sysop", "To the sysop", "2:280/2 0000cc01")},
                      kEchomailArea);
        WriteMessages(Fid("chat"), {Msg("Ann", "All", "Chat")}, kEchomailArea);
    }
};

TEST_F(PersonalTest, FindsPersonalMailOnceAndPrintsTheTree) {
    FillNode();
    std::vector<std::string> screen = ScreenLines(Scan());
    EXPECT_TRUE(lastResult.ok()) << lastResult.ToString();
    // Entry takes true for the last area and for an area with lines of its own below it, otherwise
    // false. The new area line appears once, under the area that gave the first copy, and the
    // found numbers run on from one area to the next.
    std::vector<std::string> expected = {
        " * Search personal MSG",
        Entry(true, 0, "Netmail"),
        " * Created new area " + Fid("personal"),
        " * Found MSG   1 \"Netmail for John\"",
        "   From: Joe User",
        "     To: John Smith",
        Entry(true, 1, "NEWS"),
        " * Found MSG   2 \"Swapped name\"",
        "   From: Ann",
        "     To: SMITH JOHN",
        " * Found MSG   3 \"Sent by John\"",
        "   From: JOHN SMITH",
        "     To: All",
        " * Found MSG   4 \"To the sysop\"",
        "   From: Bob",
        "     To: sysop",
        Entry(true, 2, "CHAT"),
        " * Total of 4 personal MSG found",
    };
    EXPECT_EQ(screen, expected);

    std::vector<TestMsg> copies = ReadMessages(Fid("personal"));
    ASSERT_EQ(Subjects(copies), (std::vector<std::string>{"Netmail for John", "Swapped name",
                                                          "Sent by John", "To the sysop"}));
    // Echo copies say where they came from, first of all kludges; netmail copies do not.
    EXPECT_EQ(copies[0].text, "\x01MSGID: 2:280/1 0000aa01\rBody of Netmail for John\r");
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // written in one piece, the A of AREA would join it and give byte 0x1A followed by "REA:NEWS".
    EXPECT_EQ(copies[1].text,
              "\x01"
              "AREA:NEWS\rBody of Swapped name\r");
    EXPECT_EQ(copies[3].text,
              "\x01"
              "AREA:NEWS\r\x01MSGID: 2:280/2 0000cc01\rBody of To the sysop\r");
    // One record of 12 bytes for each of the four copies, 48 in all. Messages without a MSGID are
    // recorded too, while those passed over, the unsent post among them, leave nothing.
    EXPECT_EQ(DupeFileSize(node), 4 * 12);

    // The sources are only read.
    EXPECT_EQ(ReadMessages(Fid("news")).size(), 5u);
}

TEST_F(PersonalTest, EveryFormatFindsTheSameMailAndSaysWhatItCannotRead) {
    // Most messages of a base are passed by their names alone, where the
    // format can tell them without loading the message; what is found and
    // said must be what a scan reading every header finds and says. The
    // last message, for all, is damaged in the JAM base: only a scan that
    // reads it can say so.
    struct Format {
        const char* name;
        std::string id;
        std::string areasBbs;  // how Areas.Bbs names the area
    };
    // The id that opens a base and its spelling in Areas.Bbs differ by format: Squish is S in the
    // id but $ in the list, and Hudson is H001 with a path but just board 1 in the list.
    const Format formats[] = {
        {"*.MSG", Fid("fnews"), node / "fnews"},
        {"JAM", "J" + node / "jnews", "J" + node / "jnews"},
        {"Squish", "S" + node / "snews", "$" + node / "snews"},
        {"Hudson", "H001" + settings.HudsonPath, "1"},
    };
    // This test writes no netmail, so the directory is made by hand to let the netmail entry stand
    // as a bare line with no error under it.
    std::filesystem::create_directories(node / "netmail");
    for (const Format& f : formats) {
        SCOPED_TRACE(f.name);
        // Each format gets the same messages with the same MSGIDs. If the dupe file stayed, the
        // second format would report nothing new; if the personal area stayed, the line about
        // creating it would be absent.
        std::filesystem::remove(node / "MsgDupes.dat");
        std::filesystem::remove_all(node / "personal");
        TestMsg sent = Msg("JOHN SMITH", "All", "Sent by John", "2:280/5555 0000bb01");
        TestMsg unsent = Msg("John Smith", "All", "Unsent by John", "2:280/5555 0000bb02");
        unsent.unsent = true;
        // Messages 1, 3 and 5 are personal. Number 6 is a near miss, a longer surname that starts
        // like the sysop's, and number 7 is the one damaged below.
        std::vector<TestMsg> news = {Msg("Ann", "SMITH JOHN", "Swapped name"),
                                     Msg("Ann", "All", "For all"),
                                     sent,
                                     unsent,
                                     Msg("Bob", "sysop", "To the sysop", "2:280/2 0000cc01"),
                                     Msg("Cy", "John Smithers", "Almost"),
                                     Msg("Dee", "All", "Damaged", "2:280/3 0000dd01")};
        WriteMessages(f.id, news, kEchomailArea);
        const bool damaged = f.id[0] == 'J';
        if (damaged) {
            // The last header loses its signature.
            std::vector<uint8_t> jhr = testing::ReadBytes(node / "jnews.jhr");
            const std::string bytes(jhr.begin(), jhr.end());
            // The length 4 keeps the zero byte in the search string, which a plain literal would
            // lose. Searching from the end finds the last message header; searching from the start
            // would hit the signature of the base's own file header.
            jhr[bytes.rfind(std::string("JAM\0", 4))] = 'X';
            WriteBytes(node / "jnews.jhr", jhr);
        }
        WriteBytes(node / "Areas.Bbs", f.areasBbs + " NEWS\n");

        std::vector<std::string> screen = ScreenLines(Scan());
        std::vector<std::string> expected = {
            " * Search personal MSG",
            Entry(false, 0, "Netmail"),
            Entry(true, 1, "NEWS"),
            " * Created new area " + Fid("personal"),
            " * Found MSG   1 \"Swapped name\"",
            "   From: Ann",
            "     To: SMITH JOHN",
            " * Found MSG   2 \"Sent by John\"",
            "   From: JOHN SMITH",
            "     To: All",
            " * Found MSG   3 \"To the sysop\"",
            "   From: Bob",
            "     To: sysop",
        };
        expected.push_back(" * Total of 3 personal MSG found");
        // This has to stop the test on a mismatch, since screen[13] is read next. The count is 14
        // lines, or 15 with the damaged message.
        ASSERT_EQ(screen.size(), expected.size() + (damaged ? 1 : 0));
        if (damaged) {
            EXPECT_EQ(screen[13].rfind(" * Unable to read MSG 7", 0), 0u) << screen[13];
            screen.erase(screen.begin() + 13);
            // One unreadable message makes the whole run report failure, although the three copies
            // were still made.
            EXPECT_FALSE(lastResult.ok());
        }
        EXPECT_EQ(screen, expected);
    }
}

// Every message found by the first scan must be recognised, including the one without a MSGID.
// With no finds, Netmail and NEWS have no lines below them, so their entries turn to false.
TEST_F(PersonalTest, ASecondRunCopiesNothingAndTheDupeFileDoesNotGrow) {
    FillNode();
    Scan();
    const int64_t size = DupeFileSize(node);
    const std::size_t copies = ReadMessages(Fid("personal")).size();

    std::vector<std::string> screen = ScreenLines(Scan());
    std::vector<std::string> expected = {" * Search personal MSG", Entry(false, 0, "Netmail"),
                                         Entry(false, 1, "NEWS"), Entry(true, 2, "CHAT"),
                                         " * Total of 0 personal MSG found"};
    EXPECT_EQ(screen, expected);
    EXPECT_EQ(DupeFileSize(node), size);
    EXPECT_EQ(ReadMessages(Fid("personal")).size(), copies);
}

// This works only if the first scan leaves the unsent post out of the dupe file; had it been
// recorded there, it would be taken for a duplicate once sent.
TEST_F(PersonalTest, TheSysopsOwnMessageCountsOnceItIsSent) {
    FillNode();
    Scan();
    {
        // The tosser sends John's post out.
        AreaPtr news;
        ASSERT_TRUE(OpenMsgArea(Fid("news"), news));
        news->SeekFirst(1);
        // The header must be read before the subject can be compared, and the continue still goes
        // through SeekNext. The area is closed before the next scan opens it.
        for (; news->SeekFound(); news->SeekNext()) {
            news->ReadHeader();
            if (news->GetSubject() != "Unsent by John") continue;
            news->SetUnsent(false);
            ASSERT_OK(news->RewriteHeader());
        }
        CloseMsgArea(news);
    }
    std::vector<std::string> screen = ScreenLines(Scan());
    EXPECT_EQ(screen[3], " * Found MSG   1 \"Unsent by John\"");
    EXPECT_EQ(screen.back(), " * Total of 1 personal MSG found");
}

// Without a MSGID the subject does not count: the second message shares origin, date and time with
// the first and is dropped as a duplicate, so three of four are copied.
TEST_F(PersonalTest, MessagesWithoutMsgIdAreToldApartByOriginDateAndTime) {
    TestMsg a = Msg("Ann", "Sysop", "First");
    TestMsg sameStamp = Msg("Ann", "Sysop", "Same origin, date and time");
    TestMsg otherTime = Msg("Ann", "Sysop", "Other time");
    otherTime.time = "12:35";
    TestMsg otherOrigin = Msg("Ann", "Sysop", "Other origin");
    otherOrigin.orig = Addr(2, 280, 9);
    WriteMessages(Fid("news"), {a, sameStamp, otherTime, otherOrigin}, kEchomailArea);
    Scan();
    EXPECT_EQ(Subjects(ReadMessages(Fid("personal"))),
              (std::vector<std::string>{"First", "Other time", "Other origin"}));
}

TEST_F(PersonalTest, DamagedMsgIdsNeitherCrashNorHideOtherMessages) {
    // Each of these MSGIDs is broken; none may make its message look like
    // the message before it.
    const std::string broken[] = {
        "",
        "2:280/1",
        "2:280/1 ",
        "2:280/1 0000xyz1",
        "garbage 00000001",
        std::string(300, '9') + " 00000001",
        "2:280/1 00000001 trailing words",
    };
    std::vector<TestMsg> msgs = {Msg("Ann", "Sysop", "Good one", "2:280/1 00000001")};
    for (std::size_t i = 0; i < std::size(broken); ++i) {
        TestMsg m = Msg("Ann", "Sysop", "Broken " + std::to_string(i));
        // The kludge is set by hand because Msg would leave it out for the empty id.
        m.kludges = {"\x01MSGID: " + broken[i]};
        // The times run from 10:10 to 10:16, so the broken messages still differ in their stamps
        // when the MSGID cannot tell them apart.
        m.time = "10:" + std::to_string(10 + i);
        msgs.push_back(m);
    }
    WriteMessages(Fid("news"), msgs, kEchomailArea);
    Scan();
    EXPECT_EQ(ReadMessages(Fid("personal")).size(), msgs.size());
    // And the next run knows every one of them.
    std::vector<std::string> screen = ScreenLines(Scan());
    EXPECT_EQ(screen.back(), " * Total of 0 personal MSG found");
}

// A message may enter the dupe file only after its copy is written. If it were recorded first, the
// failed copy would look like a duplicate in the next run and be lost.
TEST_F(PersonalTest, ACopyThatCouldNotBeWrittenIsTriedAgainNextRun) {
    WriteMessages(Fid("news"), {Msg("Ann", "Sysop", "Keep me", "2:280/1 00000001")}, kEchomailArea);
    std::filesystem::create_directories(node / "personal");
    BlockWrites(node / "personal");
    SetRunRetries(2);
    std::vector<std::string> screen = ScreenLines(Scan());
    SetRunRetries(kDefaultRetryCount);
    EXPECT_EQ(screen.back(), " * Total of 0 personal MSG found");
    // Zero rather than -1: the scan did create the dupe file, but put no record in it.
    EXPECT_EQ(DupeFileSize(node), 0);

    UnblockWrites(node / "personal");
    screen = ScreenLines(Scan());
    EXPECT_EQ(screen.back(), " * Total of 1 personal MSG found");
    EXPECT_EQ(Subjects(ReadMessages(Fid("personal"))), std::vector<std::string>{"Keep me"});
}

TEST_F(PersonalTest, ADupeFileHeldByAnotherRunIsNeitherEmptiedNorIgnored) {
    FillNode();
    Scan();
    const std::string before = testing::ReadText(node / "MsgDupes.dat");
    WriteMessages(Fid("chat"), {Msg("Ann", "Sysop", "Arrived later")}, kEchomailArea);

    // The file is static so that it outlives the lambda; a local one would close on return and
    // give up the lock before the scan starts.
    testing::LockHolder holder([&] {
        static File f;  // stays open until the child exits
        return OpenExisting(f, node / "MsgDupes.dat", OpenOptions{}).ok();
    });
    ASSERT_TRUE(holder.Locked());
    SetRunRetries(2);
    std::vector<std::string> screen = ScreenLines(Scan());
    SetRunRetries(kDefaultRetryCount);
    holder.Release();

    std::vector<std::string> expected = {
        " * Search personal MSG",
        " * Unable to open MsgDupes.dat, no personal MSG copied: " + node / "MsgDupes.dat" +
            ": another program has it open (given up after 110 ms)"};
    // Without its dupe file the scan stops before the first area: no entry and no total are
    // printed, and the new message in CHAT waits for a later run.
    EXPECT_EQ(screen, expected);
    EXPECT_EQ(testing::ReadText(node / "MsgDupes.dat"), before);
    EXPECT_EQ(ReadMessages(Fid("personal")).size(), 4u);
}

TEST_F(PersonalTest, AreasThatCannotBeOpenedAreReportedInTheTree) {
    WriteBytes(node / "Areas.Bbs", node / "missing" + " GONE\n" + "201 BADBOARD\n");
    settings.NetmailAreaId = "";
    std::vector<std::string> screen = ScreenLines(Scan());
    const std::string noId =
        " * Unable to open input message base: no area id (a Hudson board outside 1-200 or "
        "without HUDSON, a base format this program does not read, or none set)";
    // An area that fails to open gets its error under its own entry and the scan goes on to the
    // next. Board 201 lies outside 1-200 and so yields no id, whereas GONE has a valid id and
    // fails with the system's message.
    std::vector<std::string> expected = {
        " * Search personal MSG",
        Entry(true, 0, "Netmail"),
        noId,
        Entry(true, 1, "GONE"),
        " * Unable to open input message base: " + node / "missing" + ": No such file or directory",
        Entry(true, 2, "BADBOARD"),
        noId,
        " * Total of 0 personal MSG found"};
    EXPECT_EQ(screen, expected);

    // Netmail is handled before Areas.Bbs is opened, so its entry still appears; the missing list
    // then ends the output without a total.
    std::filesystem::remove(node / "Areas.Bbs");
    screen = ScreenLines(Scan());
    expected = {" * Search personal MSG", Entry(true, 0, "Netmail"), noId,
                " * Areas.Bbs not found: " + node / "Areas.Bbs" + ": No such file or directory"};
    EXPECT_EQ(screen, expected);
}

TEST_F(PersonalTest, ThePersonalAreaIsNotScannedIntoItself) {
    // The bare path names the same area as the PersonalAreaId setting. The message in it is
    // addressed to the sysop and has never been recorded, so it would be copied if the area were
    // scanned.
    WriteBytes(node / "Areas.Bbs", node / "personal" + " PERSONAL\n");
    // Mail to the sysop that reached the personal area some other way.
    WriteMessages(Fid("personal"), {Msg("Ann", "Sysop", "Already here", "2:280/1 00000001")},
                  kEchomailArea);
    std::vector<std::string> screen = ScreenLines(Scan());
    EXPECT_EQ(screen.back(), " * Total of 0 personal MSG found");
    EXPECT_EQ(Subjects(ReadMessages(Fid("personal"))), std::vector<std::string>{"Already here"});
}

// The scan only reads the areas it scans: a node that keeps its echo bases
// writable for the tosser alone (here: the bases and their directories
// read-only, the scan run as an unprivileged user) has its personal mail
// copied all the same, from every format, and no byte of the bases changes.
TEST_F(PersonalTest, AreasItMayOnlyReadAreScannedAndLeftAsTheyWere) {
    const std::string ro = node / "ro";
    SetHudsonBasePath(ro + "/hudson/");
    const std::vector<std::pair<std::string, std::string>> areas = {
        {"MSGECHO", "F" + ro + "/msg"},
        {"HUDECHO", "H001" + ro + "/hudson/"},
        {"JAMECHO", "J" + ro + "/jam/echo"},
        {"SQECHO", "S" + ro + "/sq/echo"},
    };
    std::string areasBbs;
    for (const auto& [tag, id] : areas) {
        WriteMessages(id,
                      {Msg("Ann", "John Smith", "Personal in " + tag,
                           "2:280/1 " + std::to_string(10000000 + areasBbs.size()))},
                      kEchomailArea);
        const std::string where = id[0] == 'F'   ? id.substr(1)
                                  : id[0] == 'H' ? "1"
                                  : id[0] == 'J' ? "J" + id.substr(1)
                                                 : "$" + id.substr(1);
        areasBbs += where + " " + tag + "\n";
    }
    WriteBytes(node / "Areas.Bbs", areasBbs);
    // The *.MSG echo also serves as the netmail area and so is named twice in one scan, yet its
    // message must be copied once.
    settings.NetmailAreaId = areas[0].second;
    const auto before = testing::SnapshotTree(ro);
    testing::SetTreeWritable(ro, false);
    // The unprivileged user writes the personal area and the program's own
    // files in the node directory, and reads the rest.
    std::filesystem::permissions(node.path(), std::filesystem::perms(0777));
    // Root ignores permission bits, so the read-only tree would prove nothing without dropping
    // privileges. The outcome comes back as a number, 0 for success, and the reason for a failure
    // goes to stderr.
    const int code = testing::RunUnprivileged([&] {
        ConsoleBuffer console;
        Status st = ScanPersonalMail(settings, console);
        if (!st.ok()) std::fprintf(stderr, "%s\n%s", st.ToString().c_str(), console.Text().c_str());
        return st.ok() ? 0 : 1;
    });
    // Write permission and the Hudson path are restored before the skip, which returns from the
    // test at once.
    testing::SetTreeWritable(ro, true);
    SetHudsonBasePath(settings.HudsonPath);
    if (code == testing::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop root's privileges";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(testing::SnapshotTree(ro), before);
    std::vector<std::string> copied = Subjects(ReadMessages(Fid("personal")));
    // Sorted because the order of copying follows the areas, with netmail first, and is not what
    // is checked here.
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"Personal in HUDECHO", "Personal in JAMECHO",
                                                "Personal in MSGECHO", "Personal in SQECHO"}));
}

}  // namespace
}  // namespace kestrel
