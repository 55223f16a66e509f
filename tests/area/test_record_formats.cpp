// Every format stores a whole message and reads it back with what the
// format holds of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "area/AreaFactory.h"
#include "support/ReferenceMessages.h"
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

INSTANTIATE_TEST_SUITE_P(EveryFormat, RecordFormats, ::testing::ValuesIn(FormatTable()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel
