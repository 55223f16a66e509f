// HudsonArea in one process: the files it creates and writes, byte for byte
// against the record tables; a base laid out by hand read back; damaged bases;
// the text and number limits; two objects of one process on one base.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HudsonTestSupport.h"
#include "common/FileShare.h"
#include "support/ReadOnlyTree.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using namespace hudsontest;
namespace fs = std::filesystem;

// Drives HudsonArea through opening, writing, reading, deleting and locking, and compares the
// files with records assembled by hand, so a writer and reader that share a mistake still fail. A
// message is one record at the same index in the header, index and recipient files, plus blocks in
// the text file; msginfo.bbs counts for the whole base and per board. WritePost calls NewMsg, the
// setters and WriteMsg in that order. Reading goes from SeekFirst through SeekFound to ReadHeader,
// then to the getters. FileNames sorts because directory order is not fixed.
std::vector<std::string> FileNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HudsonCreate, OpeningAnEmptyDirectoryCreatesTheFiveFiles) {
    // Declared first and so destroyed last: the directory outlives the area that works in it.
    TempDir dir;
    HudsonArea area;
    // The comma expression sets the path and then asks. This has to come before OpenBoard, which
    // creates the missing files.
    EXPECT_FALSE((area.SetAreaPath(BoardPath(1, dir.path())), area.AreaExists()));
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    EXPECT_TRUE(area.AreaExists());
    EXPECT_EQ(FileNames(dir.path()),
              (std::vector<std::string>{"msghdr.bbs", "msgidx.bbs", "msginfo.bbs", "msgtoidx.bbs",
                                        "msgtxt.bbs"}));
    // An empty base has low 1 and high 0, so the first message gets high + 1, which is 1.
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 0, 0, {}));
    for (const char* f : {"msghdr.bbs", "msgidx.bbs", "msgtoidx.bbs", "msgtxt.bbs"})
        EXPECT_TRUE(ReadBytes(dir / f).empty()) << f;
    EXPECT_EQ(area.HighestNum(), 0u);
    EXPECT_EQ(area.LowestNum(), 1);
    area.SeekFirst(1);
    EXPECT_FALSE(area.SeekFound());
}

TEST(HudsonCreate, CreateAreaNeverTruncatesABaseThatIsThere) {
    TempDir dir;
    {
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        ASSERT_EQ(WritePost(area, {}), 0);
    }
    // The first area is destroyed by now, so this is what it left on the disk.
    const auto hdr = ReadBytes(dir / "msghdr.bbs");
    HudsonArea again;
    again.SetAreaPath(BoardPath(1, dir.path()));
    EXPECT_OK(again.CreateArea(0, 0));
    EXPECT_EQ(ReadBytes(dir / "msghdr.bbs"), hdr);
    // The word at offset 2 is the highest number. It is still 1, where a fresh record would have
    // put 0.
    EXPECT_EQ(Word(ReadBytes(dir / "msginfo.bbs"), 2), 1);
}

// A program killed while it created a base leaves some of the files, all of
// them empty. Such a base holds nothing: opening it completes it, where it
// used to be refused as damaged on every run from then on.
TEST(HudsonCreate, CreationCutShortIsCompletedByTheNextOpen) {
    // The last row has all five files, so an msginfo.bbs of zero bytes must be treated like a
    // missing one.
    const std::vector<std::vector<const char*>> leftovers = {
        {"msgidx.bbs"},
        {"msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs"},
        {"msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs", "msgtxt.bbs"},
        {"msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs", "msgtxt.bbs", "msginfo.bbs"},
    };
    for (const auto& files : leftovers) {
        TempDir dir;
        for (const char* f : files) WriteBytes(dir / f, "");
        const std::string what = std::to_string(files.size()) + " empty files";
        HudsonArea area;
        area.SetAreaPath(BoardPath(1, dir.path()));
        // Files that are all empty do not make an area: the answer stays false until the open has
        // completed the base.
        EXPECT_FALSE(area.AreaExists()) << what;
        ASSERT_OK(OpenBoard(area, 1, dir.path())) << what;
        EXPECT_EQ(FileNames(dir.path()),
                  (std::vector<std::string>{"msghdr.bbs", "msgidx.bbs", "msginfo.bbs",
                                            "msgtoidx.bbs", "msgtxt.bbs"}))
            << what;
        EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 0, 0, {})) << what;
        ASSERT_EQ(WritePost(area, {}), 0) << what;
        EXPECT_EQ(area.GetMsgNum(), 1u) << what;
        EXPECT_OK(area.CloseArea());
        // Read after CloseArea, when the counters are on the disk: low, high and total are 1, and
        // so is the count of board 1.
        EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 1, 1, {{1, 1}})) << what;
    }
}

// Only files that hold nothing are taken for a creation cut short.
TEST(HudsonCreate, MissingCountersBesideMessagesStayDamaged) {
    TempDir dir;
    WriteBytes(dir / "msgidx.bbs", "");
    WriteBytes(dir / "msgtoidx.bbs", "");
    WriteBytes(dir / "msghdr.bbs", "");
    // One block of text shows that the base held something. Writing new counters beside it would
    // hide the loss and declare the base empty.
    WriteBytes(dir / "msgtxt.bbs", std::string(256, 'x'));
    WriteBytes(dir / "msginfo.bbs", "");
    HudsonArea area;
    area.SetAreaPath(BoardPath(1, dir.path()));
    area.SetRetries(2);
    EXPECT_TRUE(area.AreaExists());
    EXPECT_EQ(area.OpenArea().code(), ErrorCode::kDamaged);
    // A refused open may not repair anything: the file stays at 0 bytes instead of growing to 406.
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs").size(), 0u);
    EXPECT_EQ(ReadBytes(dir / "msgtxt.bbs").size(), 256u);
}

TEST(HudsonCreate, EmptyDirectoryOrBadBoardIsRefused) {
    HudsonArea noDir;
    // A board number with no directory behind it leaves no place for the files.
    noDir.SetAreaPath("001");
    EXPECT_FALSE(noDir.CreateArea(0, 0).ok());

    TempDir dir;
    // Boards run from 1 to 200, so 0 and 201 lie just outside. The number has to be checked before
    // a file is created, which is why the directory must still be empty after the loop.
    for (int board : {0, 201, 999}) {
        HudsonArea area;
        EXPECT_FALSE(OpenBoard(area, board, dir.path()).ok()) << board;
    }
    EXPECT_TRUE(FileNames(dir.path()).empty());
}

TEST(HudsonCreate, ExistingUpperCaseFilesAreUsed) {
    TempDir dir;
    // Names are matched without regard to case, even the mixed MsgTxt.Bbs. On a case-sensitive
    // file system a second set in lower case would split the base in two, so the count must stay
    // at five files.
    WriteBytes(dir / "MSGINFO.BBS", InfoBytes(1, 0, 0, {}));
    for (const char* f : {"MSGHDR.BBS", "MSGIDX.BBS", "MSGTOIDX.BBS", "MsgTxt.Bbs"})
        WriteBytes(dir / f, std::string());
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 3, dir.path()));
    ASSERT_EQ(WritePost(area, {}), 0);
    EXPECT_OK(area.CloseArea());
    EXPECT_EQ(FileNames(dir.path()).size(), 5u);
    EXPECT_EQ(ReadBytes(dir / "MSGHDR.BBS").size(), 187u);
    EXPECT_EQ(ReadBytes(dir / "MsgTxt.Bbs").size(), 256u);
    // The count of board n is the word at 4 + 2 * n, because the total at offset 4 comes before
    // board 1. Board 3 is at offset 10.
    EXPECT_EQ(Word(ReadBytes(dir / "MSGINFO.BBS"), 4 + 2 * 3), 1);
}

TEST(HudsonWrite, FirstMessageOfBoardFiveByteForByte) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 5, dir.path()));
    area.NewMsg();
    area.SetFrom("Joe Sender");
    area.SetTo("Sysop");
    area.SetSubject("Subject");
    area.SetDate("03-05-94");
    // The time field holds five characters, so the seconds are cut and 09:05 is stored.
    area.SetTime("09:05:06");
    // Zone, net, node and point. Both addresses have point 0, and the stored text carries no point
    // kludges.
    area.SetOrig({2, 250, 7, 0});
    area.SetDest({1, 123, 4, 0});
    area.SetCost(9);
    area.SetReplyTo(3);
    area.SetPrivate(true);
    area.SetCrash(true);
    area.PutString("0123456789");  // no line end: WriteMsg adds one
    ASSERT_EQ(area.WriteMsg(), 0);
    EXPECT_EQ(area.GetMsgNum(), 1u);
    EXPECT_OK(area.CloseArea());

    HandHeader h;
    h.num = 1;
    // The number given to SetReplyTo is stored in the word at offset 2.
    h.prev = 3;
    h.start = 0;
    h.blocks = 1;
    h.destZone = 1;
    h.destNet = 123;
    h.destNode = 4;
    h.origZone = 2;
    h.origNet = 250;
    h.origNode = 7;
    h.cost = 9;
    h.msgAttr = 0x08;         // private; a local board keeps no unsent bit
    h.netAttr = 0x08 | 0x00;  // crash; Sent clear while unsent
    h.board = 5;
    EXPECT_EQ(ReadBytes(dir / "msghdr.bbs"), h.Bytes());
    EXPECT_EQ(ReadBytes(dir / "msgidx.bbs"), IndexBytes(1, 5));
    EXPECT_EQ(ReadBytes(dir / "msgtoidx.bbs"), ToBytes("Sysop"));
    // Ten characters and the added line end give a length byte of 11. The unused rest of the 256
    // bytes must be zero, not leftover memory.
    EXPECT_EQ(ReadBytes(dir / "msgtxt.bbs"), BlockBytes("0123456789\r"));
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 1, 1, {{5, 1}}));
    // The message is unsent, but a local board has no export log, so neither file may appear.
    EXPECT_FALSE(fs::exists(dir / "echomail.bbs"));
    EXPECT_FALSE(fs::exists(dir / "netmail.bbs"));
}

TEST(HudsonWrite, NewMessageDefaultsAndFieldCuts) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    area.NewMsg();
    // Both texts are too long on purpose: the names keep 35 characters and the subject 72. The
    // subject starts at offset 114, so its length byte and 72 characters end exactly at 187, the
    // end of the record.
    area.SetTo(std::string(40, 'T'));
    area.SetSubject(std::string(80, 'S'));
    ASSERT_EQ(area.WriteMsg(), 0);
    const auto hdr = ReadBytes(dir / "msghdr.bbs");
    HandHeader h;
    // SetFrom, SetDate and SetTime were not called, so these are the values an untouched message
    // is stored with.
    h.from = "* Blank *";
    h.to = std::string(35, 'T');
    h.subject = std::string(72, 'S');
    h.time = "00:00";
    h.date = "00-00-00";
    EXPECT_EQ(hdr, h.Bytes());
    EXPECT_EQ(ReadBytes(dir / "msgtxt.bbs"), BlockBytes("\r"));  // an empty text is one line end
}

TEST(HudsonWrite, DateAndTimeForms) {
    const std::vector<std::pair<std::string, std::string>> dates = {
        {"03-05-94", "03-05-94"}, {"3-05-94", "03-05-94"}, {"03/05/94", "03-05-94"}};
    const std::vector<std::pair<std::string, std::string>> times = {
        {"09:05", "09:05"}, {"09:05:06", "09:05"}, {"9:05", "09:05"}, {"0905", "00:05"}};
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    for (auto [in, out] : dates) {
        // NewMsg starts each row from a blank header, so a value left by the row before cannot
        // pass for a correct result.
        area.NewMsg();
        area.SetDate(in);
        EXPECT_EQ(area.GetDate(), out) << in;
    }
    for (auto [in, out] : times) {
        area.NewMsg();
        area.SetTime(in);
        EXPECT_EQ(area.GetTime(), out) << in;
    }
}

TEST(HudsonWrite, ThreeMessagesGiveRecordSizedFiles) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    Post p;
    p.text = std::string(300, 'x');
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WritePost(area, p), 0);
    // Three records in each file: 3 * 187, 3 * 3 and 3 * 36 bytes.
    EXPECT_EQ(ReadBytes(dir / "msghdr.bbs").size(), 561u);
    EXPECT_EQ(ReadBytes(dir / "msgidx.bbs").size(), 9u);
    EXPECT_EQ(ReadBytes(dir / "msgtoidx.bbs").size(), 108u);
    // 301 characters with the line end: 2 blocks each; the third starts at 4.
    const auto hdr = ReadBytes(dir / "msghdr.bbs");
    // The third record begins at byte 374. Offset 8 in it is the first text block, counted from 0,
    // and offset 10 the number of blocks.
    EXPECT_EQ(Word(hdr, 2 * 187 + 8), 4);
    EXPECT_EQ(Word(hdr, 2 * 187 + 10), 2);
    const auto txt = ReadBytes(dir / "msgtxt.bbs");
    ASSERT_EQ(txt.size(), 6u * 256);
    EXPECT_EQ(txt[256], 46);  // 45 characters and the line end
}

TEST(HudsonWrite, EchomailUnsentIsLoggedAndExportedIsNot) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 2, dir.path(), kEchomailArea));
    ASSERT_EQ(WritePost(area, {}), 0);  // NewMsg leaves it unsent
    area.NewMsg();
    // This message counts as exported already: it gets the Sent bit in the second attribute byte
    // and no entry in the log.
    area.SetUnsent(false);
    ASSERT_EQ(area.WriteMsg(), 0);
    ASSERT_EQ(WritePost(area, {}), 0);
    const auto hdr = ReadBytes(dir / "msghdr.bbs");
    EXPECT_EQ(hdr[24], 0x20);  // UnsentEcho
    EXPECT_EQ(hdr[25], 0x00);
    EXPECT_EQ(hdr[187 + 24], 0x00);
    EXPECT_EQ(hdr[187 + 25], 0x02);  // Sent
    // Record indexes 0 and 2, not message numbers.
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs"), (std::vector<uint8_t>{0, 0, 2, 0}));
    EXPECT_FALSE(fs::exists(dir / "netmail.bbs"));
}

TEST(HudsonWrite, TheExportLogIsTakenAfreshWithEachLock) {
    // A tosser that exports the logged messages erases the log while it has
    // the base locked; the next writer logs into a new one.
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 2, dir.path(), kEchomailArea));
    // The lock spans all three posts, so the locking that WriteMsg needs has to nest inside it.
    ASSERT_TRUE(area.LockArea());
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WritePost(area, {}), 0);
    ASSERT_TRUE(area.UnlockArea());
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs"), (std::vector<uint8_t>{0, 0, 1, 0, 2, 0}));
    // Plays the tosser. Had the area kept the log open from its first lock, a POSIX system would
    // let it go on writing into the removed file, and the next entry would be lost.
    fs::remove(dir / "echomail.bbs");
    ASSERT_TRUE(area.LockArea());
    ASSERT_EQ(WritePost(area, {}), 0);
    ASSERT_TRUE(area.Commit().ok());
    ASSERT_TRUE(area.UnlockArea());
    // One entry, record index 3. The three erased entries must not come back from memory, and
    // Commit followed by UnlockArea must not write the new one twice.
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs"), (std::vector<uint8_t>{3, 0}));
}

const std::string kA = "\x01";  // starts a kludge line

TEST(HudsonNetmail, OwnPointKludgesReplaceTheCallersAndIntlStays) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 9, dir.path(), kNetmailArea));
    area.NewMsg();
    // The header has one byte for a zone and no field for a point. Zone 300 and the points 3 and 5
    // therefore survive in the text alone, in INTL, FMPT and TOPT.
    area.SetOrig({300, 250, 7, 3});  // FMPT 3 written here
    area.SetDest({1, 123, 4, 5});    // TOPT 5
    area.PutKludge(kA + "INTL 1:123/4 300:250/7");
    // The points from SetOrig and SetDest win. If both pairs were kept, the text would name two
    // different points for one address.
    area.PutKludge(kA + "FMPT 9");  // the caller's, contradicting: dropped
    area.PutKludge(kA + "TOPT 8");
    area.PutKludge(kA + "MSGID: 300:250/7.3 12345678");
    area.PutLine("Body");
    ASSERT_EQ(area.WriteMsg(), 0);
    const auto hdr = ReadBytes(dir / "msghdr.bbs");
    EXPECT_EQ(hdr[24], 0x04 | 0x02);  // Netmail, UnsentNet
    EXPECT_EQ(hdr[20], 1);            // DestZone
    // 300 is 0x12C, so the byte holds 0x2C, or 44. A reader that trusted the header alone would
    // report zone 44.
    EXPECT_EQ(hdr[21], 300 & 0xFF);   // OrigZone: the low 8 bits
    EXPECT_EQ(ReadBytes(dir / "netmail.bbs"), (std::vector<uint8_t>{0, 0}));
    const std::string written = kA + "FMPT 3\r" + kA + "TOPT 5\r" + kA +
                                "INTL 1:123/4 300:250/7\r" + kA +
                                "MSGID: 300:250/7.3 12345678\rBody\r";
    EXPECT_EQ(ReadBytes(dir / "msgtxt.bbs"), BlockBytes(written));

    // Reading back joins two sources: net and node come from the header, the full zones from INTL,
    // and the points from FMPT and TOPT.
    area.SeekFirst(1);
    ASSERT_TRUE(area.SeekFound());
    area.ReadHeader();
    FidoAddress o, d;
    area.GetOrig(o);
    area.GetDest(d);
    EXPECT_EQ(FormatAddress(o), "300:250/7.3");
    EXPECT_EQ(FormatAddress(d), "1:123/4.5");
}

// A message copied into a board of another kind keeps its address kludges,
// and the reader takes zones and points from them whatever the board's kind.
TEST(HudsonNetmail, AddressKludgesSurviveOnOtherKindsAndGiveFullAddresses) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path(), kEchomailArea));
    area.NewMsg();
    // The points are 0 here, so the area has none of its own to write, and the caller's three
    // kludges must pass unchanged and in their order.
    area.SetOrig({300, 250, 7, 0});  // zone 300 does not fit the header byte
    area.SetDest({1, 123, 4, 0});
    area.PutKludge(kA + "INTL 1:123/4 300:250/7");
    area.PutKludge(kA + "FMPT 3");
    area.PutKludge(kA + "TOPT 12");
    area.PutLine("Body");
    ASSERT_EQ(area.WriteMsg(), 0);
    EXPECT_EQ(ReadAllText(area),
              kA + "INTL 1:123/4 300:250/7\r" + kA + "FMPT 3\r" + kA + "TOPT 12\rBody\r");

    // The kind is set on the object when it opens the board, so the same stored message can be
    // read as each of the three.
    for (uint8_t kind : {kLocalArea, kEchomailArea, kNetmailArea}) {
        HudsonArea reader;
        ASSERT_OK(OpenBoard(reader, 1, dir.path(), kind));
        reader.SeekFirst(1);
        reader.ReadHeader();
        FidoAddress o, d;
        reader.GetOrig(o);
        reader.GetDest(d);
        EXPECT_EQ(FormatAddress(o), "300:250/7.3") << int(kind);
        EXPECT_EQ(FormatAddress(d), "1:123/4.12") << int(kind);
    }
}

TEST(HudsonText, LongTextsAreStoredAndReadWhole) {
    struct Case {
        std::size_t chars;
        bool endsWithCr;
        std::size_t blocks;
    };
    // A block holds 255 characters behind its length byte, so the number of blocks is the stored
    // length divided by 255, rounded up. For 40960 characters the line end makes 40961, and 160
    // full blocks hold only 40800, which leaves a 161st.
    const std::vector<Case> cases = {
        {10, false, 1},       // 11 with the line end
        {254, false, 1},      // 255 with the line end
        {255, false, 2},      // the added line end opens a block
        {765, true, 3},       // three full blocks
        {20000, true, 79},    // beyond 64 blocks
        {40960, false, 161},  // a 40 KB message
    };
    for (const Case& c : cases) {
        TempDir dir;
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        std::string text;
        // With endsWithCr the loop stops one character short to leave room for the final line end.
        // Line ends also fall on each 61st character, but none of the lengths marked false happens
        // to finish on one.
        for (std::size_t i = 0; i + (c.endsWithCr ? 1 : 0) < c.chars; ++i)
            text.push_back(i % 61 == 60 ? '\r' : static_cast<char>('A' + i % 26));
        if (c.endsWithCr) text.push_back('\r');
        Post p;
        p.text = text;
        ASSERT_EQ(WritePost(area, p), 0) << c.chars;
        // A line end is added only where the text lacks one. Adding it regardless would push the
        // 765-character text into a fourth block.
        const std::string stored = c.endsWithCr ? text : text + "\r";
        EXPECT_EQ(ReadBytes(dir / "msgtxt.bbs").size(), c.blocks * 256) << c.chars;
        EXPECT_EQ(Word(ReadBytes(dir / "msghdr.bbs"), 10), c.blocks) << c.chars;

        // A second object never had this text in its message, so it has to fetch it from the base.
        HudsonArea reader;
        ASSERT_OK(OpenBoard(reader, 1, dir.path()));
        reader.SeekFirst(1);
        reader.ReadHeader();
        EXPECT_TRUE(reader.IsReadComplete());
        EXPECT_EQ(ReadAllText(reader), stored) << c.chars;
    }
}

// A base whose sizes agree but whose text file is nearly full, made sparse.
void FillTextFile(const std::string& dir, int64_t blocks) {
    // Where the file system supports it, the growth is a hole that reads as zeros, so 65280
    // blocks, about 16 MB, take hardly any time or space.
    fs::resize_file(dir + "/msgtxt.bbs", static_cast<uintmax_t>(blocks) * 256);
}

TEST(HudsonText, TextThatCannotBeStoredWholeIsRefusedWritingNothing) {
    struct Case {
        int64_t blocksInFile;
        std::size_t chars;
        uint16_t expected;
    };
    // The start block and the block count are 16-bit words in the header. A text of 256 blocks
    // starting at 65280 ends on 65280 + 256 - 1 = 65535, the highest number a word can hold.
    const std::vector<Case> cases = {
        {65280, 10, 0},                       // at the limit: still written
        {65281, 10, kHudsonTextFull},         // beyond it
        {65280, 256 * 255, 0},                // ends on block 65535
        {65280, 257 * 255, kHudsonTextFull},  // would need block 65536
    };
    for (const Case& c : cases) {
        TempDir dir;
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        FillTextFile(dir.path(), c.blocksInFile);
        std::vector<std::vector<uint8_t>> before;
        for (const char* f : {"msghdr.bbs", "msgidx.bbs", "msgtoidx.bbs", "msginfo.bbs"})
            before.push_back(ReadBytes(dir / f));
        Post p;
        // The line end is part of c.chars, so WriteMsg adds nothing and 256 * 255 characters fill
        // exactly 256 blocks.
        p.text = std::string(c.chars - 1, 'q') + "\r";
        EXPECT_EQ(WritePost(area, p), c.expected) << c.blocksInFile << " " << c.chars;
        if (c.expected != 0) {
            int i = 0;
            for (const char* f : {"msghdr.bbs", "msgidx.bbs", "msgtoidx.bbs", "msginfo.bbs"})
                EXPECT_EQ(ReadBytes(dir / f), before[i++]) << f;
            // The size is enough to show that no block was appended, so the space must be checked
            // before the first write.
            EXPECT_EQ(fs::file_size(dir / "msgtxt.bbs"), uintmax_t(c.blocksInFile) * 256);
        } else {
            // The new text starts at the old number of blocks, directly behind what was there.
            EXPECT_EQ(Word(ReadBytes(dir / "msghdr.bbs"), 8), c.blocksInFile);
        }
    }
}

TEST(HudsonText, TextBeyondWhatOneHeaderDescribesIsRefused) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    area.NewMsg();
    // The block count is a word, so one header describes at most 65535 * 255 = 16,711,425
    // characters. The 256 chunks already exceed that. The files must still be empty afterwards, so
    // the length is judged before anything is stored.
    const std::string chunk(65535, 'z');
    for (int i = 0; i < 256; ++i) area.PutString(chunk);  // 16,776,960 characters
    area.PutChar('!');
    EXPECT_EQ(area.WriteMsg(), kHudsonTextFull);
    EXPECT_EQ(fs::file_size(dir / "msgtxt.bbs"), 0u);
    EXPECT_EQ(fs::file_size(dir / "msghdr.bbs"), 0u);
}

TEST(HudsonNumbers, MessageNumber65535IsNeverGiven) {
    // 65535 is 0xFFFF, the number an index entry gets when its message is deleted, so a live
    // message must not carry it. After 65533 there is one number left, 65534; with 65534 or 65535
    // as the highest there is none.
    for (uint16_t high : {65533, 65534, 65535}) {
        TempDir dir;
        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        EXPECT_OK(area.CloseArea());
        // Planted while the area is closed, so the reopened area has to take the highest number
        // from the disk.
        WriteBytes(dir / "msginfo.bbs", InfoBytes(1, high, 0, {}));
        ASSERT_OK(OpenBoard(area, 1, dir.path()));
        const uint16_t e = WritePost(area, {});
        if (high == 65533) {
            EXPECT_EQ(e, 0);
            EXPECT_EQ(area.GetMsgNum(), 65534u);
        } else {
            EXPECT_EQ(e, kHudsonNumbersUsedUp) << high;
            EXPECT_EQ(fs::file_size(dir / "msghdr.bbs"), 0u);
            EXPECT_EQ(fs::file_size(dir / "msgtxt.bbs"), 0u);
            // The counter stays where it was. Wrapping round to 0 would hand out numbers that were
            // used before.
            EXPECT_EQ(Word(ReadBytes(dir / "msginfo.bbs"), 2), high);
        }
    }
}

TEST(HudsonDelete, DeletionMarksAllThreeRecordsAndCounts) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 4, dir.path(), kEchomailArea));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(WritePost(area, {}), 0);
    // Deleting changes neither the text nor the export log. The log holds record indexes, and
    // these stay valid because the deleted record keeps its slot.
    const auto txtBefore = ReadBytes(dir / "msgtxt.bbs");
    const auto logBefore = ReadBytes(dir / "echomail.bbs");

    // Moves to the middle message, so a live one remains on either side for the reader to visit.
    area.SeekFirst(1);
    area.SeekNext();
    area.ReadHeader();
    ASSERT_EQ(area.GetMsgNum(), 2u);
    ASSERT_OK(area.DeleteMsg());
    area.SeekNext();  // the message after the deleted one
    ASSERT_TRUE(area.SeekFound());
    area.ReadHeader();
    EXPECT_EQ(area.GetMsgNum(), 3u);
    EXPECT_OK(area.CloseArea());

    const auto hdr = ReadBytes(dir / "msghdr.bbs");
    EXPECT_EQ(hdr[187 + 24], 0x20 | 0x01);  // UnsentEcho kept, Deleted set
    const auto idx = ReadBytes(dir / "msgidx.bbs");
    // Record 1 of the index begins at byte 3, and record 1 of the recipient file at byte 36. The
    // index entry keeps its board and loses the number.
    EXPECT_EQ(std::vector<uint8_t>(idx.begin() + 3, idx.begin() + 6), IndexBytes(0xFFFF, 4));
    const auto to = ReadBytes(dir / "msgtoidx.bbs");
    EXPECT_EQ(std::vector<uint8_t>(to.begin() + 36, to.begin() + 72), ToBytes("* Deleted *"));
    // The total and the count of board 4 drop to 2, while the highest number stays 3.
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 3, 2, {{4, 2}}));
    EXPECT_EQ(ReadBytes(dir / "msgtxt.bbs"), txtBefore);
    EXPECT_EQ(ReadBytes(dir / "echomail.bbs"), logBefore);

    HudsonArea reader;
    ASSERT_OK(OpenBoard(reader, 4, dir.path()));
    EXPECT_EQ(VisitNumbers(reader), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(reader.CountMsgs(), 2u);
}

TEST(HudsonDelete, DeletingTwiceCountsOnce) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 6, dir.path()));
    ASSERT_EQ(WritePost(area, {}), 0);
    area.NewMsg();  // the header in memory no longer names the board
    ASSERT_OK(area.DeleteMsg());
    // The second call succeeds without counting again. Lowering a 16-bit total of 0 would turn it
    // into 65535.
    ASSERT_OK(area.DeleteMsg());
    // The highest number stays 1 although no message is left, so the next one will not reuse it.
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 1, 0, {}));
    EXPECT_EQ(ReadBytes(dir / "msgidx.bbs"), IndexBytes(0xFFFF, 6));
}

// A deletion killed after it marked the header, before the index entry and
// the counters: the message is still listed, and deleting it again takes it
// off the counters.
TEST(HudsonDelete, DeletionCutShortAfterTheHeaderCountsWhenDoneAgain) {
    TempDir dir;
    HandHeader h;
    h.num = 1;
    h.board = 2;
    // The header says Deleted while the index still lists number 1. The counters have to drop in
    // this state, so the header bit alone must not make DeleteMsg believe that its work is done.
    h.msgAttr = 0x01;  // Deleted, as the cut deletion wrote it
    WriteBytes(dir / "msghdr.bbs", h.Bytes());
    WriteBytes(dir / "msgidx.bbs", IndexBytes(1, 2));
    WriteBytes(dir / "msgtoidx.bbs", ToBytes("Sysop"));
    WriteBytes(dir / "msgtxt.bbs", BlockBytes("Hello\r"));
    WriteBytes(dir / "msginfo.bbs", InfoBytes(1, 1, 1, {{2, 1}}));

    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 2, dir.path()));
    area.SeekFirst(1);
    ASSERT_TRUE(area.SeekFound());
    area.ReadHeader();
    ASSERT_OK(area.DeleteMsg());
    EXPECT_OK(area.CloseArea());
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 1, 0, {}));
    EXPECT_EQ(ReadBytes(dir / "msgidx.bbs"), IndexBytes(0xFFFF, 2));
}

TEST(HudsonRewrite, ReceivedHeaderMarksTheRecipientIndex) {
    TempDir dir;
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    ASSERT_EQ(WritePost(area, {}), 0);
    // RewriteHeader stores the header at the current position, so the message must be found and
    // read before its flag is changed.
    area.SeekFirst(1);
    area.ReadHeader();
    area.SetReceived(true);
    ASSERT_OK(area.RewriteHeader());
    // With the mark in place of the name, this record no longer matches a search for Sysop.
    EXPECT_EQ(ReadBytes(dir / "msgtoidx.bbs"), ToBytes("* Received *"));
    EXPECT_EQ(ReadBytes(dir / "msghdr.bbs")[24], 0x10);
    // A received message is still live, so its index entry keeps number and board.
    EXPECT_EQ(ReadBytes(dir / "msgidx.bbs"), IndexBytes(1, 1));
}

TEST(HudsonLastRead, RecordsPerUserWordPerBoard) {
    TempDir dir;
    HudsonArea board3;
    ASSERT_OK(OpenBoard(board3, 3, dir.path()));
    EXPECT_EQ(board3.GetLastRead(0), 0u);  // no file yet
    board3.SetLastRead(2, 77);
    auto lr = ReadBytes(dir / "lastread.bbs");
    // A user's record has 200 words, one per board, or 400 bytes. User 2 starts at byte 800 and
    // board 3 is the third word, hence 804. The file now holds three records, and those of users 0
    // and 1 must be filled with zeros.
    std::vector<uint8_t> expected(1200, 0);
    Put16(expected, 800 + 4, 77);
    EXPECT_EQ(lr, expected);
    EXPECT_EQ(board3.GetLastRead(2), 77u);
    EXPECT_EQ(board3.GetLastRead(1), 0u);
    EXPECT_EQ(board3.GetLastRead(3), 0u);  // beyond the end of the file

    HudsonArea board1;
    ASSERT_OK(OpenBoard(board1, 1, dir.path()));
    // The two bytes differ, so a swapped byte order would show.
    board1.SetLastRead(0, 0x1234);
    Put16(expected, 0, 0x1234);  // user 0, board 1: the first word of the file
    EXPECT_EQ(ReadBytes(dir / "lastread.bbs"), expected);
}

TEST(HudsonLastRead, ExistingFileOfOtherCaseIsExtendedNotReplaced) {
    TempDir dir;
    std::vector<uint8_t> old(400, 0);
    Put16(old, 2 * 4, 9);  // user 0, board 5
    WriteBytes(dir / "LASTREAD.BBS", old);
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 5, dir.path()));
    EXPECT_EQ(area.GetLastRead(0), 9u);
    // User 1 lies behind the end of the 400-byte file, which grows by one record. Board 5 is the
    // fifth word, at offset 8, so the value goes to 400 + 8.
    area.SetLastRead(1, 10);
    const auto lr = ReadBytes(dir / "LASTREAD.BBS");
    ASSERT_EQ(lr.size(), 800u);
    EXPECT_EQ(Word(lr, 8), 9);
    EXPECT_EQ(Word(lr, 408), 10);
    // A second file in lower case would leave two sets of marks, and it would depend on the
    // program which one is read.
    EXPECT_FALSE(fs::exists(dir / "lastread.bbs"));
}

// A base written out record by record from the tables, with the faults other
// programs leave behind: a short block in the middle of a text, a deleted
// entry, a board number no board has, a header pointing past msgtxt.bbs.
class HudsonFixture : public ::testing::Test {
  protected:
    // The appends must keep step: record i of hdr, idx and to describes one message, and start is
    // the number of blocks already in txt. Two blocks for message 1 and one each for messages 2, 3
    // and 4 put message 5 at block 5.
    void SetUp() override {
        std::vector<uint8_t> hdr, idx, to, txt;
        HandHeader m1;  // board 1, two blocks, the first one short
        m1.num = 1;
        m1.start = 0;
        m1.blocks = 2;
        m1.from = "Alice";
        m1.to = "Bob";
        m1.subject = "First";
        // These two attribute bytes are what the board 1 test later reads as not unsent and as
        // local.
        m1.netAttr = 0x02;
        m1.msgAttr = 0x40;
        m1.origZone = 2;
        m1.origNet = 250;
        m1.origNode = 7;
        Append(hdr, m1.Bytes());
        Append(idx, IndexBytes(1, 1));
        Append(to, ToBytes("Bob"));
        // The length byte is 6, and the text goes on in the next block. A reader that took all 255
        // characters would put 249 zeros between Hello and world.
        Append(txt, BlockBytes("Hello "));
        Append(txt, BlockBytes("world\r"));

        HandHeader m2;  // board 2
        m2.num = 2;
        m2.start = 2;
        m2.board = 2;
        m2.to = "Sysop";
        Append(hdr, m2.Bytes());
        Append(idx, IndexBytes(2, 2));
        Append(to, ToBytes("Sysop"));
        Append(txt, BlockBytes("Board two\r"));

        HandHeader m3;  // board 1, deleted
        m3.num = 3;
        m3.start = 3;
        m3.msgAttr = 0x01;
        Append(hdr, m3.Bytes());
        // The index has lost the number, but the header still says 3 and board 1, so a walk that
        // went by the headers would list this message.
        Append(idx, IndexBytes(0xFFFF, 1));
        Append(to, ToBytes("* Deleted *"));
        Append(txt, BlockBytes("gone\r"));

        HandHeader m4;  // a board number outside 1-200
        m4.num = 4;
        m4.start = 4;
        // 250 fits in the byte, but no area can be opened for it. The message therefore counts in
        // the total and in no board.
        m4.board = 250;
        Append(hdr, m4.Bytes());
        Append(idx, IndexBytes(4, 250));
        Append(to, ToBytes("Sysop"));
        Append(txt, BlockBytes("stray\r"));

        HandHeader m5;  // board 1, three blocks claimed, one and a bit there
        m5.num = 5;
        m5.start = 5;
        m5.blocks = 3;
        m5.to = "Sysop";
        m5.subject = "Cut";
        Append(hdr, m5.Bytes());
        Append(idx, IndexBytes(5, 1));
        Append(to, ToBytes("Sysop"));
        Append(txt, BlockBytes(std::string(255, 'a')));
        std::vector<uint8_t> partial = BlockBytes(std::string(255, 'b'));
        // Cuts block 6 to 100 bytes. Its length byte still claims 255 characters, but 99 are
        // there, and block 7 is absent altogether.
        partial.resize(100);
        Append(txt, partial);

        WriteBytes(dir / "msghdr.bbs", hdr);
        WriteBytes(dir / "msgidx.bbs", idx);
        WriteBytes(dir / "msgtoidx.bbs", to);
        WriteBytes(dir / "msgtxt.bbs", txt);
        // The total of 4 covers messages 1, 2, 4 and 5. The board counts add up to 3, because
        // message 4 belongs to no valid board.
        WriteBytes(dir / "msginfo.bbs", InfoBytes(1, 5, 4, {{1, 2}, {2, 1}}));
    }

    TempDir dir;
};

TEST_F(HudsonFixture, BoardOneReadsItsLiveMessages) {
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    // HighestNum and TotalCount speak for the whole base, CountMsgs for the open board.
    EXPECT_EQ(area.HighestNum(), 5u);
    EXPECT_EQ(area.CountMsgs(), 2u);
    EXPECT_EQ(area.TotalCount(), 4);

    area.SeekFirst(1);
    ASSERT_TRUE(area.SeekFound());
    area.ReadHeader();
    EXPECT_TRUE(area.IsReadComplete());
    EXPECT_EQ(area.GetMsgNum(), 1u);
    EXPECT_EQ(area.GetFrom(), "Alice");
    EXPECT_EQ(area.GetTo(), "Bob");
    EXPECT_EQ(area.GetSubject(), "First");
    EXPECT_EQ(area.GetDate(), "03-05-94");
    EXPECT_EQ(area.GetTime(), "09:05");
    EXPECT_EQ(area.GetBoard(), 1);
    EXPECT_TRUE(area.IsLocal());
    EXPECT_FALSE(area.IsUnsent());
    FidoAddress o;
    area.GetOrig(o);
    EXPECT_EQ(FormatAddress(o), "2:250/7");
    // The text of the two blocks joins without a gap, as the length byte of the short block
    // demands.
    EXPECT_EQ(ReadAllText(area), "Hello world\r");
    std::string line;
    // ReadAllText ended behind the last character, so GetLine needs the text rewound. The line
    // comes back without its line end.
    area.RewindText();
    area.GetLine(line, 78);
    EXPECT_EQ(line, "Hello world");

    // From message 1 the walk passes 2 on another board, 3 as deleted and 4 as stray, and stops at
    // 5.
    area.SeekNext();
    ASSERT_TRUE(area.SeekFound());
    area.ReadHeader();
    EXPECT_EQ(area.GetMsgNum(), 5u);
    EXPECT_FALSE(area.IsReadComplete());  // its text runs past msgtxt.bbs
    EXPECT_EQ(area.GetSubject(), "Cut");
    // An incomplete text still gives what is there: 255 characters of block 5 and the 99 left of
    // block 6. Reading must stop at the end of the file, whatever the length byte says.
    EXPECT_EQ(ReadAllText(area), std::string(255, 'a') + std::string(99, 'b'));

    area.SeekNext();
    EXPECT_FALSE(area.SeekFound());

    area.SeekFirst(1);
    area.SeekNext();
    // Going back passes over the same three records. A step before the first message ends with
    // SeekFound false, just as at the other end.
    area.SeekPrior();
    ASSERT_TRUE(area.SeekFound());
    area.ReadHeader();
    EXPECT_EQ(area.GetMsgNum(), 1u);
    area.SeekPrior();
    EXPECT_FALSE(area.SeekFound());

    // The argument is a message number. Message 2 is on another board, so the search settles on
    // the next higher live number of this board, 5.
    area.SeekFirst(2);
    area.ReadHeader();
    EXPECT_EQ(area.GetMsgNum(), 5u);
}

TEST_F(HudsonFixture, OtherBoardsAndStrayEntries) {
    HudsonArea board2;
    ASSERT_OK(OpenBoard(board2, 2, dir.path()));
    EXPECT_EQ(VisitNumbers(board2), (std::vector<uint32_t>{2}));
    board2.SeekFirst(1);
    board2.ReadHeader();
    EXPECT_EQ(ReadAllText(board2), "Board two\r");
    // Element n - 1 belongs to board n. Boards 1 and 2 fill two of the 200 elements, which leaves
    // 198 zeros. The stray board 250 has no element and must be left out, not written past the
    // end.
    const std::vector<uint16_t> high = board2.HighestPerBoard();
    EXPECT_EQ(high[0], 5);
    EXPECT_EQ(high[1], 2);
    EXPECT_EQ(std::count(high.begin(), high.end(), 0), 198);

    HudsonArea empty;
    ASSERT_OK(OpenBoard(empty, 200, dir.path()));
    EXPECT_TRUE(VisitNumbers(empty).empty());
}

TEST_F(HudsonFixture, RecipientSearchCoversAllBoardsAndSkipsMarks) {
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    std::vector<std::pair<uint32_t, uint16_t>> found;  // number, board
    // The search ignores case and outer spaces and crosses all boards, whichever one is open.
    // Message 3 does not turn up, because its recipient record holds the deletion mark. The loop
    // calls no ReadHeader, so the search itself must supply number and board.
    for (area.SeekFirstFor("  sysop ", ""); area.FoundFor(); area.SeekNextFor())
        found.push_back({area.GetMsgNum(), area.GetBoard()});
    EXPECT_EQ(found, (std::vector<std::pair<uint32_t, uint16_t>>{{2, 2}, {4, 250}, {5, 1}}));

    // A match on either name is enough: bob finds message 1, stored as Bob, although nobody
    // matches no record.
    area.SeekFirstFor("nobody", "bob");
    ASSERT_TRUE(area.FoundFor());
    EXPECT_EQ(area.GetMsgNum(), 1u);
    area.SeekNextFor();
    EXPECT_FALSE(area.FoundFor());
}

TEST_F(HudsonFixture, HeaderPastTheLastRecordReadsEmpty) {
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 1, dir.path()));
    // Positions are record indexes from 0, and this base has records 0 to 4. Reading at 99 must
    // clear the message, or the fields of one read earlier could be taken for it.
    area.RestorePosition(99);
    area.ReadHeader();
    EXPECT_FALSE(area.IsReadComplete());
    EXPECT_EQ(area.GetMsgNum(), 0u);
    EXPECT_EQ(area.GetFrom(), "");
    EXPECT_EQ(ReadAllText(area), "");
    // Writing at this position would stretch msghdr.bbs far beyond the other record files, so it
    // has to fail.
    EXPECT_FALSE(area.RewriteHeader().ok());
}

// Message 5 claims blocks 5 to 7 of a text file cut inside block 6: a new
// text would go to block 7, which message 5 says is its own. Nothing is
// written, and the messages still read as they did.
TEST_F(HudsonFixture, WritingAfterACutTextFileIsRefused) {
    // Taken before the open, so a change made by the open itself would show as well as one made by
    // the refused write.
    const auto files = testing::SnapshotTree(dir.path());
    HudsonArea area;
    ASSERT_OK(OpenBoard(area, 3, dir.path()));
    // Board 3 has no messages, but the text file is common to all boards, so a fault in a message
    // of board 1 stops the write here too.
    EXPECT_EQ(WritePost(area, {}), kHudsonDamaged);
    EXPECT_TRUE(area.LastStatus().Is(ErrorCode::kDamaged));
    EXPECT_EQ(testing::SnapshotTree(dir.path()), files);
    HudsonArea reader;
    ASSERT_OK(OpenBoard(reader, 3, dir.path()));
    reader.SeekFirst(1);
    reader.ReadHeader();
    EXPECT_TRUE(reader.IsReadComplete());
    EXPECT_EQ(ReadAllText(reader), "Hello world\r");
}

// Damaged bases: OpenArea answers kDamaged and leaves every file as it was.
TEST(HudsonDamaged, RefusedAndLeftUntouched) {
    struct Case {
        const char* what;
        void (*damage)(const TempDir&);
    };
    // Two messages are stored first, so emptying a record file leaves it two records short. One
    // record of difference passes for an interrupted append; two do not. The size of msginfo.bbs
    // must be exactly 406, and a missing file beside stored messages is damage, not an unfinished
    // creation.
    const std::vector<Case> cases = {
        {"index two records short", [](const TempDir& d) { fs::resize_file(d / "msgidx.bbs", 0); }},
        {"recipient index two records long",
         [](const TempDir& d) { fs::resize_file(d / "msgtoidx.bbs", 4 * 36); }},
        {"headers two records short",
         [](const TempDir& d) { fs::resize_file(d / "msghdr.bbs", 0); }},
        {"msginfo.bbs 405 bytes",
         [](const TempDir& d) { fs::resize_file(d / "msginfo.bbs", 405); }},
        {"msginfo.bbs 408 bytes",
         [](const TempDir& d) { fs::resize_file(d / "msginfo.bbs", 408); }},
        {"msgtxt.bbs missing", [](const TempDir& d) { fs::remove(d / "msgtxt.bbs"); }},
        {"msginfo.bbs missing", [](const TempDir& d) { fs::remove(d / "msginfo.bbs"); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        {
            HudsonArea area;
            ASSERT_OK(OpenBoard(area, 1, dir.path()));
            ASSERT_EQ(WritePost(area, {}), 0);
            ASSERT_EQ(WritePost(area, {}), 0);
        }
        // The writing area is gone by now, so its closing cannot overwrite the damage.
        c.damage(dir);
        std::vector<std::pair<std::string, std::vector<uint8_t>>> before;
        for (const std::string& f : FileNames(dir.path()))
            before.push_back({f, ReadBytes(dir / f)});

        HudsonArea area;
        area.SetAreaPath(BoardPath(1, dir.path()));
        area.SetRetries(2);  // the wait for a writer to finish, kept short
        // Damaged is not absent: a caller must not take this base for one that is still to be
        // created.
        EXPECT_TRUE(area.AreaExists()) << c.what;
        EXPECT_EQ(area.OpenArea().code(), ErrorCode::kDamaged) << c.what;
        EXPECT_EQ(area.CreateArea(0, 0).code(), ErrorCode::kDamaged) << c.what;
        // Posting through an object whose open failed has to fail as well and must not create
        // files on the way.
        EXPECT_NE(WritePost(area, {}), 0) << c.what;
        // The names are compared along with the contents, so a new file in place of a missing one
        // would be noticed too.
        std::vector<std::pair<std::string, std::vector<uint8_t>>> after;
        for (const std::string& f : FileNames(dir.path())) after.push_back({f, ReadBytes(dir / f)});
        EXPECT_EQ(after, before) << c.what;
    }
}

// A writer killed between the three record files of its message leaves one
// record more in some of them: the base is the messages all three hold, and
// the next message takes the slot of the lost one.
TEST(HudsonInterruptedAppend, LeftoverRecordIsNoMessageAndItsSlotIsReused) {
    struct Case {
        const char* what;
        bool header, toIndex, index;
    };
    const std::vector<Case> cases = {
        {"header only", true, false, false},
        {"header and recipient", true, true, false},
        {"index entry only", false, false, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        {
            HudsonArea area;
            ASSERT_OK(OpenBoard(area, 1, dir.path()));
            ASSERT_EQ(WritePost(area, {}), 0);
            ASSERT_EQ(WritePost(area, {}), 0);
        }
        HandHeader lost;
        // The number and block an interrupted writer would have used: the two texts before it take
        // blocks 0 and 1.
        lost.num = 3;
        lost.start = 2;
        lost.to = "Lost";
        auto append = [&](const char* file, const std::vector<uint8_t>& bytes) {
            auto b = ReadBytes(dir / file);
            Append(b, bytes);
            WriteBytes(dir / file, b);
        };
        // The text is there in each row, while the record files differ. msginfo.bbs is left alone
        // and still speaks of two messages.
        append("msgtxt.bbs", BlockBytes("lost\r"));
        if (c.header) append("msghdr.bbs", lost.Bytes());
        if (c.toIndex) append("msgtoidx.bbs", ToBytes("Lost"));
        if (c.index) append("msgidx.bbs", IndexBytes(3, 1));

        HudsonArea area;
        ASSERT_OK(OpenBoard(area, 1, dir.path())) << c.what;
        EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 2})) << c.what;
        // In the second row the recipient record did reach the disk, so the search must stop at
        // the two messages that all three files hold.
        area.SeekFirstFor("Lost", "");
        EXPECT_FALSE(area.FoundFor()) << c.what;
        // Index 2 is the leftover. In the first two rows its header is complete on the disk and
        // must still not read as a message.
        area.RestorePosition(2);
        area.ReadHeader();
        EXPECT_FALSE(area.IsReadComplete()) << c.what;

        Post p;
        p.to = "Next";
        ASSERT_EQ(WritePost(area, p), 0) << c.what;
        // Number 3 is free because the counters never learned of the lost message. Position 2
        // shows that the new record went over the leftover; appending at the end of each file
        // would give one message different indexes in the three files.
        EXPECT_EQ(area.GetMsgNum(), 3u) << c.what;
        EXPECT_EQ(area.SavePosition(), 2u) << c.what;
        EXPECT_EQ(ReadBytes(dir / "msghdr.bbs").size(), 3u * 187) << c.what;
        EXPECT_EQ(ReadBytes(dir / "msgidx.bbs").size(), 3u * 3) << c.what;
        EXPECT_EQ(ReadBytes(dir / "msgtoidx.bbs").size(), 3u * 36) << c.what;
        // The lost text keeps block 2, and the new one begins behind it at block 3.
        EXPECT_EQ(Word(ReadBytes(dir / "msghdr.bbs"), 2 * 187 + 8), 3) << c.what;  // after "lost"
        EXPECT_EQ(VisitNumbers(area), (std::vector<uint32_t>{1, 2, 3})) << c.what;
        EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 3, 3, {{1, 3}})) << c.what;
    }
}

TEST(HudsonSharedBase, TwoObjectsNestTheirLocksAndShareCounters) {
    TempDir dir;
    HudsonArea a, b;
    ASSERT_OK(OpenBoard(a, 1, dir.path()));
    // The same base spelt another way: no trailing separator.
    b.SetAreaPath("002" + dir.path());
    ASSERT_OK(b.OpenArea());
    // A lock that did not nest would fail quickly.
    a.SetRetries(2);
    b.SetRetries(2);
    ASSERT_TRUE(a.LockArea());
    // Both objects run in one thread, so b could never get the lock by waiting for a. They must
    // share one lock that counts its holders.
    EXPECT_TRUE(b.LockArea());
    // The writes alternate, so each object has to see the number the other has just given: 1, 2
    // and 3.
    ASSERT_EQ(WritePost(a, {}), 0);
    ASSERT_EQ(WritePost(b, {}), 0);
    ASSERT_EQ(WritePost(a, {}), 0);
    EXPECT_EQ(b.GetMsgNum(), 2u);
    EXPECT_EQ(a.GetMsgNum(), 3u);
    EXPECT_TRUE(a.UnlockArea());
    // One level is still held by b after a has let go, and message 4 is written under it.
    ASSERT_EQ(WritePost(b, {}), 0);
    EXPECT_TRUE(b.UnlockArea());
    // After the last unlock the disk shows four messages, two for each board.
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 4, 4, {{1, 2}, {2, 2}}));
    EXPECT_EQ(a.HighestNum(), 4u);
    EXPECT_EQ(a.CountMsgs(), 2u);
    EXPECT_EQ(b.CountMsgs(), 2u);
}

TEST(HudsonSharedBase, ObjectClosedWhileLockedGivesItsLevelBack) {
    TempDir dir;
    // Keeps the base open throughout, so it is the end of other that must release the lock, not
    // the closing of the whole base.
    HudsonArea keeper;
    ASSERT_OK(OpenBoard(keeper, 1, dir.path()));
    {
        HudsonArea other;
        ASSERT_OK(OpenBoard(other, 2, dir.path()));
        ASSERT_TRUE(other.LockArea());
        ASSERT_EQ(WritePost(other, {}), 0);
    }  // destroyed without UnlockArea
    // The counters reached the disk and the base is no longer locked: a new
    // handle on msginfo.bbs can take the lock at once.
    EXPECT_EQ(ReadBytes(dir / "msginfo.bbs"), InfoBytes(1, 1, 1, {{2, 1}}));
    File info;
    ASSERT_TRUE(OpenExisting(info, dir / "msginfo.bbs", OpenOptions{kModeReadWriteDenyNone, 1}));
    // The lock covers bytes 406 and 407, just behind the 406 bytes of data. A result of 0 means it
    // was obtained.
    EXPECT_EQ(LockRegion(info, 406, 2, 1), 0);
    UnlockRegion(info, 406, 2);
}

TEST(HudsonIdentity, SameBoardOfOneBaseAlone) {
    TempDir dir, other;
    HudsonArea a, b, c, d;
    ASSERT_OK(OpenBoard(a, 1, dir.path()));
    // b is never opened, so its identity comes from the path alone. The doubled slash at the end
    // must not make it a different base.
    b.SetAreaPath("001" + dir.path() + "//");
    ASSERT_OK(OpenBoard(c, 2, dir.path()));
    ASSERT_OK(OpenBoard(d, 1, other.path()));
    // Two empty identities would compare equal too, so the next check means something only after
    // this one.
    EXPECT_FALSE(a.GetIdentity().empty());
    EXPECT_EQ(a.GetIdentity(), b.GetIdentity());
    EXPECT_NE(a.GetIdentity(), c.GetIdentity());
    EXPECT_NE(a.GetIdentity(), d.GetIdentity());
}

TEST(HudsonAreaPath, BoardNumberAndDirectory) {
    TempDir dir;
    struct Case {
        std::string path;
        int board;
    };
    // In the second row the number takes in four digits. A fixed cut after three would read board
    // 0 and a directory name that begins with 5.
    const std::vector<Case> cases = {
        {"005" + dir.path(), 5},
        {"0005" + dir.path(), 5},  // padded beyond three digits
        {"200" + dir.path(), 200},
    };
    for (const Case& c : cases) {
        HudsonArea area;
        area.SetAreaPath(c.path);
        ASSERT_OK(area.OpenArea()) << c.path;
        ASSERT_EQ(WritePost(area, {}), 0) << c.path;
        EXPECT_EQ(area.GetBoard(), c.board) << c.path;
    }
    // Three boards were opened and written, yet there is one set of five files, because all boards
    // of a base share them.
    EXPECT_EQ(FileNames(dir.path()).size(), 5u);
}

}  // namespace
}  // namespace kestrel
