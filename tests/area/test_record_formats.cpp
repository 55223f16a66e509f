// Every format stores a whole message and reads it back with what the
// format holds of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "area/AreaFactory.h"
#include "support/PeerOnCopy.h"
#include "support/ReferenceMessages.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::ExpectHeld;
using testing::FormatHolds;
using testing::FormatTable;
using testing::ReferenceSet;
using testing::TempDir;

std::string AreaIdIn(const TempDir& dir, const FormatHolds& f) {
    switch (f.letter) {
        case 'H':
            SetHudsonBasePath(dir / "hudson/");
            return "H001" + dir / "hudson/";
        case 'F':
            return "F" + dir / "msg";
        default:
            return std::string(1, f.letter) + dir / "base";
    }
}

class RecordFormats : public ::testing::TestWithParam<FormatHolds> {
  protected:
    void SetUp() override { SetDefaultZone(2); }
    void TearDown() override {
        SetDefaultZone(1);
        SetHudsonBasePath("");
    }
    TempDir dir;
};

TEST_P(RecordFormats, AMessageWrittenWholeReadsBackWithWhatTheFormatHolds) {
    const FormatHolds& f = GetParam();
    const std::string id = AreaIdIn(dir, f);
    auto set = ReferenceSet();
    set[0].record.replyTo = 7;
    set[0].record.nextReply = 9;
    {
        AreaPtr area;
        ASSERT_TRUE(OpenOrCreateMsgArea(id, area));
        area->SetAreaKind(kEchomailArea);
        ASSERT_TRUE(area->LockArea());
        for (const auto& m : set) {
            Status st = area->WriteRecord(m.record);
            ASSERT_TRUE(st.ok()) << m.name << ": " << st.ToString();
        }
        ASSERT_TRUE(area->Commit().ok());
        area->UnlockArea();
        CloseMsgArea(area);
    }
    AreaPtr area;
    ASSERT_TRUE(OpenMsgArea(id, area));
    area->SetAreaKind(kEchomailArea);
    area->SeekFirst(1);
    for (const auto& m : set) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(area->SeekFound());
        MsgRecord got;
        Status st = area->ReadRecord(got);
        ASSERT_TRUE(st.ok()) << st.ToString();
        EXPECT_TRUE(area->IsReadComplete());
        ExpectHeld(m.record, got, f, true);
        area->SeekNext();
    }
    EXPECT_FALSE(area->SeekFound());
    CloseMsgArea(area);
}

// The sent state as other readers of the format test it.
TEST_P(RecordFormats, ASentMessageReadsAsSentThroughTheFieldViewToo) {
    const FormatHolds& f = GetParam();
    const std::string id = AreaIdIn(dir, f);
    AreaPtr area;
    ASSERT_TRUE(OpenOrCreateMsgArea(id, area));
    area->SetAreaKind(kEchomailArea);
    ASSERT_TRUE(area->LockArea());
    MsgRecord sent = testing::EchoBase("Sent");
    sent.attributes = msgattr::kSent;
    MsgRecord waiting = testing::EchoBase("Waiting");
    ASSERT_TRUE(area->WriteRecord(sent).ok());
    ASSERT_TRUE(area->WriteRecord(waiting).ok());
    area->UnlockArea();
    area->SeekFirst(1);
    area->ReadHeader();
    EXPECT_FALSE(area->IsUnsent());
    area->SeekNext();
    area->ReadHeader();
    EXPECT_TRUE(area->IsUnsent());
    CloseMsgArea(area);
}

// A Hudson echo message waits for export while its unsent-echo bit is set;
// the tosser that scans it out clears that bit and sets nothing else, and the
// message then reads as sent, in the record and in the field view alike.
TEST(HudsonSentState, AMessageScannedOutByATosserReadsAsSent) {
    TempDir dir;
    SetHudsonBasePath(dir / "hudson/");
    const std::string id = "H001" + dir / "hudson/";
    {
        AreaPtr area;
        ASSERT_TRUE(OpenOrCreateMsgArea(id, area));
        area->SetAreaKind(kEchomailArea);
        ASSERT_TRUE(area->WriteRecord(testing::EchoBase("Waiting")).ok());
        CloseMsgArea(area);
    }
    auto sentState = [&](bool& unsentView, bool& sentRecord) {
        AreaPtr area;
        ASSERT_TRUE(OpenMsgArea(id, area));
        area->SeekFirst(1);
        area->ReadHeader();
        unsentView = area->IsUnsent();
        MsgRecord r;
        ASSERT_TRUE(area->ReadRecord(r).ok());
        sentRecord = r.Has(msgattr::kSent);
        CloseMsgArea(area);
    };
    bool unsent = false, sent = true;
    sentState(unsent, sent);
    EXPECT_TRUE(unsent);
    EXPECT_FALSE(sent);
    // The tosser's scan: MsgAttr (byte 24 of the header record) loses 0x20.
    std::string hdr = testing::ReadText(dir / "hudson/msghdr.bbs");
    ASSERT_GE(hdr.size(), 187u);
    ASSERT_TRUE(hdr[24] & 0x20);
    hdr[24] = static_cast<char>(hdr[24] & ~0x20);
    testing::WriteBytes(dir / "hudson/msghdr.bbs", hdr);
    sentState(unsent, sent);
    EXPECT_FALSE(unsent);
    EXPECT_TRUE(sent);
    SetHudsonBasePath("");
}

// An independent reader of Squish, JAM and *.MSG sees what a record wrote:
// the sent state as the sent bit, the hold and crash requests, the date to the
// second its reading takes (the packed stamps of Squish, two-second steps of
// its JAM dates), the text bytes.
TEST(RecordsSecondOpinion, AnotherReaderSeesSentStateDatesAndBytes) {
    if (!testing::PeerAvailable()) GTEST_SKIP() << testing::PeerMissing();
    SetDefaultZone(2);
    struct Case {
        const char* peerType;
        std::string id;
        std::string path;
        const char* date;
    };
    TempDir dir;
    const Case cases[] = {
        {"squish", "S" + dir / "sq", dir / "sq", "date: 2026-12-20 12:42:02"},
        {"jam", "J" + dir / "jam", dir / "jam", "date: 2026-12-20 12:42:02"},
        {"msg", "F" + dir / "msg", dir / "msg", "date: 2026-12-20 12:42:02"},
    };
    MsgRecord sent = testing::EchoBase("Sent");
    sent.written = testing::At(2026, 12, 20, 12, 42, 3);
    sent.attributes = msgattr::kSent | msgattr::kHold | msgattr::kCrash;
    sent.text = "\x8D\xA5\xE2\r\nline\r * Origin: Somewhere (2:5020/1)\r";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peerType);
        AreaPtr area;
        ASSERT_TRUE(OpenOrCreateMsgArea(c.id, area));
        area->SetAreaKind(kEchomailArea);
        ASSERT_TRUE(area->LockArea());
        // *.MSG keeps message 1 for a tosser's high-water mark.
        ASSERT_TRUE(area->WriteRecord(sent).ok());
        area->UnlockArea();
        CloseMsgArea(area);
        const testing::PeerListing r = testing::ListOnCopy(c.peerType, c.path, {"-e"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.date), std::string::npos) << r.out;
        // The date text beside the stamps keeps the odd second.
        if (std::string(c.peerType) != "jam") {
            EXPECT_NE(r.out.find("ftscdate=\"20 Dec 26  12:42:03\""), std::string::npos) << r.out;
        }
        std::string attr = r.out.substr(r.out.find("attr:"));
        attr = attr.substr(0, attr.find('\n'));
        EXPECT_NE(attr.find("SENT"), std::string::npos) << attr;
        EXPECT_NE(attr.find("CRASH"), std::string::npos) << attr;
        EXPECT_NE(attr.find("HOLD"), std::string::npos) << attr;
        EXPECT_NE(r.out.find("text: \\x8d\\xa5\\xe2\\n\\x0aline\\n"), std::string::npos) << r.out;
    }
    SetDefaultZone(1);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, RecordFormats, ::testing::ValuesIn(FormatTable()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel
