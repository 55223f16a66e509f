// A move out of a Hudson board deletes each original without reading it again
// when its header in msghdr.bbs is still, byte for byte, the one read when it
// was copied; any other original is read again and compared as before.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/MoveBatch.h"
#include "area/AreaFactory.h"
#include "formats/msgdir/FidoArea.h"
#include "support/MovedSubjects.h"
#include "support/StatusAssert.h"
#include "tests/formats/hudson/HudsonTestSupport.h"

using kestrel::testing::BatchSubject;
using kestrel::testing::CountSubjects;
using kestrel::testing::ExpectEachInOnePlace;

namespace kestrel {
namespace {

using namespace hudsontest;
using hudson::kHeaderSize;
using hudson::kIndexSize;

// Counts the reads of each message's header, by the number read.
class CountedHudsonReads : public HudsonArea {
  public:
    void ReadHeader() override {
        HudsonArea::ReadHeader();
        ++reads[GetMsgNum()];
    }
    std::map<uint32_t, int> reads;
};

// A *.MSG target whose commit lets another program work on the source, which
// the move has given up meanwhile: while the commit flushes, with no base
// locked.
class CommitWithMeanwhile : public FidoArea {
  public:
    Status FlushCommit() override {
        if (meanwhile) meanwhile();
        meanwhile = nullptr;
        return FidoArea::FlushCommit();
    }
    std::function<void()> meanwhile;
};

// What another program does to the source between the copies and the
// deletions of a move's batch, and which originals the deletions read again.
struct SourceChange {
    const char* what;
    std::function<void(const std::string& dir)> change;
    std::set<uint32_t> readAgain;
    std::set<int> kept;  // originals left in the source, their copies undone
};

constexpr int kBatch = 4;

// One byte of record `record` of file, at `at` within the record, changed.
void PatchRecordByte(const std::string& file, std::size_t size, int record, std::size_t at,
                     const std::function<uint8_t(uint8_t)>& change) {
    std::vector<uint8_t> all = ReadBytes(file);
    const std::size_t offset = static_cast<std::size_t>(record) * size + at;
    ASSERT_LT(offset, all.size());
    all[offset] = change(all[offset]);
    WriteBytes(file, all);
}

TEST(HudsonMoveBatch, AnOriginalIsReadAgainOnlyWhenItsHeaderChanged) {
    const std::vector<SourceChange> changes = {
        {"left alone", [](const std::string&) {}, {}, {}},
        // The first letter of message 3's subject, where it stands.
        {"a subject changed in place",
         [](const std::string& dir) {
             PatchRecordByte(dir + "/msghdr.bbs", kHeaderSize, 2, hudson::hdr::kSubject + 1,
                             [](uint8_t) { return uint8_t('B'); });
         },
         {3},
         {3}},
        // A byte past the end of message 3's subject, which no field reaches:
        // the header is still the one read, field for field.
        {"a byte past a string changed",
         [](const std::string& dir) {
             PatchRecordByte(dir + "/msghdr.bbs", kHeaderSize, 2,
                             hudson::hdr::kSubject + hudson::hdr::kSubjectCap,
                             [](uint8_t b) { return uint8_t(b ^ 0x5A); });
         },
         {},
         {}},
        // A reader marking message 2 received: read again, and still the
        // message copied by its names and dates.
        {"an attribute set in place",
         [](const std::string& dir) {
             PatchRecordByte(dir + "/msghdr.bbs", kHeaderSize, 1, hudson::hdr::kMsgAttr,
                             [](uint8_t a) { return uint8_t(a | hudson::kAttrReceived); });
         },
         {2},
         {}},
        // Another program deleting message 2: the walk passes over it, and
        // message 3, met where 2 was looked for, is read again.
        {"a message deleted",
         [](const std::string& dir) {
             PatchRecordByte(dir + "/msghdr.bbs", kHeaderSize, 1, hudson::hdr::kMsgAttr,
                             [](uint8_t a) { return uint8_t(a | hudson::kAttrDeleted); });
             PatchRecordByte(dir + "/msgidx.bbs", kIndexSize, 1, 0,
                             [](uint8_t) { return uint8_t(0xFF); });
             PatchRecordByte(dir + "/msgidx.bbs", kIndexSize, 1, 1,
                             [](uint8_t) { return uint8_t(0xFF); });
         },
         {3},
         {}},
    };
    for (const SourceChange& c : changes) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = dir.path() + "/src";
        {
            HudsonArea make;
            make.SetAreaPath(BoardPath(1, src));
            ASSERT_OK(make.CreateArea(0, 0));
            ASSERT_OK(make.OpenArea());
            for (int n = 1; n <= kBatch; ++n) {
                Post p;
                p.subject = BatchSubject(n);
                p.text = "text of " + p.subject + "\r";
                ASSERT_EQ(WritePost(make, p), 0);
            }
        }
        CountedHudsonReads source;
        CommitWithMeanwhile target;
        ASSERT_OK(OpenBoard(source, 1, src));
        ASSERT_TRUE(source.LockArea());
        target.SetAreaPath(dir.path() + "/dst");
        ASSERT_OK(target.CreateArea(0, 0));
        ASSERT_OK(target.OpenArea());
        ASSERT_TRUE(target.LockArea());
        MoveBatch batch(source, target);
        batch.Start(std::chrono::steady_clock::now() + std::chrono::hours(1));
        for (source.SeekFirst(1); source.SeekFound(); source.SeekNext()) {
            MsgRecord r;
            ASSERT_OK(source.ReadRecord(r));
            ASSERT_OK(target.WriteRecord(r));
            batch.Tried(source.GetMsgNum(), target.GetMsgNum());
        }
        target.meanwhile = [&] { c.change(src); };
        source.reads.clear();
        ASSERT_OK(batch.Finish());
        ASSERT_OK(source.CloseArea());
        ASSERT_OK(target.CloseArea());

        std::set<uint32_t> read;
        for (const auto& [num, times] : source.reads)
            if (times > 0) read.insert(num);
        EXPECT_EQ(read, c.readAgain);
        // Every message in one place; the subject changed meanwhile is the
        // one kept, under its new name.
        std::map<std::string, int> left, copied;
        ASSERT_NO_FATAL_FAILURE(CountSubjects("H001" + src + "/", left));
        ASSERT_NO_FATAL_FAILURE(CountSubjects("F" + dir.path() + "/dst", copied));
        ExpectEachInOnePlace(kBatch, c.kept, left, copied);
    }
}

}  // namespace
}  // namespace kestrel
