// A move's deletions out of a Squish base, with another program working on
// the base between the copies of a batch and their deletions: an original
// whose header stands as it was read is deleted without being read again;
// one whose header changed in place is read again, and kept when it is no
// longer the message copied.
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
#include "formats/squish/SquishArea.h"
#include "formats/squish/SquishFixture.h"
#include "support/MovedSubjects.h"
#include "support/StatusAssert.h"

using kestrel::testing::BatchSubject;
using kestrel::testing::CountSubjects;
using kestrel::testing::ExpectEachInOnePlace;

namespace kestrel {
namespace {

using testing::Long;
using testing::ReadBytes;

// A Squish source that counts, by message number, the headers it reads.
class CountedSquishReads : public SquishArea {
  public:
    void ReadHeader() override {
        ++reads[GetMsgNum()];
        SquishArea::ReadHeader();
    }
    std::map<uint32_t, int> reads;
};

// A *.MSG target whose commit lets another program work on the source,
// which the move has given up meanwhile.
class CommitWithMeanwhile : public FidoArea {
  public:
    Status FlushCommit() override {
        if (meanwhile) meanwhile();
        meanwhile = nullptr;
        return FidoArea::FlushCommit();
    }
    std::function<void()> meanwhile;
};

struct SourceChange {
    const char* what;
    std::function<void(const std::string& base)> change;
    std::set<uint32_t> readAgain;
    std::set<int> kept;  // originals left in the source, their copies undone
    int othersLeft;      // messages of the other program left in the source
};

constexpr int kBatch = 4;

void WriteBatchMessage(SquishArea& a, const std::string& subject) {
    a.NewMsg();
    a.SetFrom("Sysop");
    a.SetTo("All");
    a.SetSubject(subject);
    a.SetDate("09-06-89");
    a.SetTime("19:16");
    a.PutString("text of " + subject + "\r");
    ASSERT_EQ(a.WriteMsg(), 0);
}

// The .sqd offset of the message header of the nth message, from its index
// record: behind its frame header.
std::size_t MessageHeaderOf(const std::string& base, int n) {
    return Long(ReadBytes(base + ".sqi"), static_cast<std::size_t>(n - 1) * sqidx::kSize) +
           sqframe::kSize;
}

void PatchFile(const std::string& file, std::size_t at, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> all = ReadBytes(file);
    ASSERT_LE(at + bytes.size(), all.size());
    std::copy(bytes.begin(), bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(at));
    testing::WriteBytes(file, all);
}

void WithOther(const std::string& base, const std::function<void(SquishArea&)>& work) {
    SquishArea other;
    other.SetAreaPath(base);
    ASSERT_OK(other.OpenArea());
    work(other);
    ASSERT_OK(other.CloseArea());
}

TEST(SquishMoveBatch, AnOriginalIsReadAgainOnlyWhenItsHeaderMayHaveChanged) {
    const std::vector<SourceChange> changes = {
        {"left alone", [](const std::string&) {}, {}, {}, 0},
        // The old last frame links on to the new one: no header changes.
        {"a message appended",
         [](const std::string& base) {
             WithOther(base,
                       [](SquishArea& other) { WriteBatchMessage(other, "appended meanwhile"); });
         },
         {},
         {},
         1},
        // The one after it stands in its place: that one is read to tell.
        {"a message deleted",
         [](const std::string& base) {
             WithOther(base, [](SquishArea& other) {
                 other.SeekFirst(2);
                 other.ReadHeader();
                 ASSERT_OK(other.DeleteMsg());
             });
         },
         {3},
         {},
         0},
        {"a subject changed in place",
         [](const std::string& base) {
             PatchFile(base + ".sqd", MessageHeaderOf(base, 3) + sqmsg::kSubject, {'B'});
         },
         {3},
         {3},
         0},
        // A reader marking a message private where it stands: the header
        // is read again, and it is still the message copied.
        {"an attribute set in place",
         [](const std::string& base) {
             const std::size_t at = MessageHeaderOf(base, 2) + sqmsg::kAttr;
             const uint32_t attr = Long(ReadBytes(base + ".sqd"), at) | msgattr::kPrivate;
             PatchFile(
                 base + ".sqd", at,
                 {uint8_t(attr), uint8_t(attr >> 8), uint8_t(attr >> 16), uint8_t(attr >> 24)});
         },
         {2},
         {},
         0},
        // Marked received by another program: its header and index record.
        {"marked received",
         [](const std::string& base) {
             WithOther(base, [](SquishArea& other) {
                 ASSERT_TRUE(other.LockArea());
                 other.SeekFirst(4);
                 other.ReadHeader();
                 other.SetReceived(true);
                 ASSERT_OK(other.RewriteHeader());
                 ASSERT_TRUE(other.UnlockArea());
             });
         },
         {4},
         {},
         0},
    };
    for (const SourceChange& c : changes) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const std::string base = dir.path() + "/src/base";
        {
            SquishArea make;
            make.SetAreaPath(base);
            ASSERT_OK(make.CreateArea(0, 0));
            ASSERT_OK(make.OpenArea());
            for (int n = 1; n <= kBatch; ++n)
                ASSERT_NO_FATAL_FAILURE(WriteBatchMessage(make, BatchSubject(n)));
        }
        CountedSquishReads source;
        CommitWithMeanwhile target;
        source.SetAreaPath(base);
        ASSERT_OK(source.OpenArea());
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
        target.meanwhile = [&] { c.change(base); };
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
        ASSERT_NO_FATAL_FAILURE(CountSubjects("S" + base, left));
        ASSERT_NO_FATAL_FAILURE(CountSubjects("F" + dir.path() + "/dst", copied));
        int others = 0;
        for (const auto& [subject, n] : left)
            if (subject == "appended meanwhile") others += n;
        EXPECT_EQ(others, c.othersLeft);
        ExpectEachInOnePlace(kBatch, c.kept, left, copied);
    }
}

}  // namespace
}  // namespace kestrel
