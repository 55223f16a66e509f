// Sharing a base with other processes: the lock on byte 0 of the data file,
// and writers in two processes at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "formats/squish/SquishFixture.h"
#include "support/LockHolder.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::FrameAt;
using testing::IndexOf;
using testing::Long;
using testing::ReadBytes;

class SquishSharingTest : public testing::SquishBaseTest {};

TEST_F(SquishSharingTest, LockHeldByAnotherProcessFailsAfterTheBoundedWait) {
    CreateAndOpen();
    ASSERT_EQ(Post("Bob", "first\r"), 0);
    std::vector<uint8_t> sqd = ReadBytes(Sqd());
    std::vector<uint8_t> sqi = ReadBytes(Sqi());
    {
        testing::LockHolder holder([&] { return testing::TakeClassicLock(Sqd()); });
        ASSERT_TRUE(holder.Locked());
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(area.LockArea());
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GT(waited, 0.5);   // it did wait for the holder
        EXPECT_LT(waited, 30.0);  // and gave up
        EXPECT_EQ(Post("Bob", "second\r"), kSquishLockFailed);
        area.SeekFirst(1);
        EXPECT_EQ(area.DeleteMsg().code(), ErrorCode::kLocked);
        area.ReadHeader();
        area.SetReceived(true);
        EXPECT_EQ(area.RewriteHeader().code(), ErrorCode::kLocked);
        EXPECT_EQ(ReadBytes(Sqd()), sqd);
        EXPECT_EQ(ReadBytes(Sqi()), sqi);
        // Readers are not shut out.
        EXPECT_EQ(area.CountMsgs(), 1u);
        area.SeekFirst(1);
        area.ReadHeader();
        EXPECT_TRUE(area.IsReadComplete());
    }
    EXPECT_TRUE(area.LockArea());
    EXPECT_EQ(Post("Bob", "second\r"), 0);
    EXPECT_TRUE(area.UnlockArea());
    EXPECT_EQ(IndexOf(ReadBytes(Sqi())).size(), 2u);
}

TEST_F(SquishSharingTest, LockedChangesReachTheFilesWhenTheLockIsReleased) {
    CreateAndOpen();
    ASSERT_TRUE(area.LockArea());
    ASSERT_EQ(Post("Bob", "one\r"), 0);
    ASSERT_EQ(Post("Bob", "two\r"), 0);
    // The frames are on disk; header and index wait for the unlock.
    EXPECT_EQ(Long(ReadBytes(Sqd()), 4), 0u);
    EXPECT_TRUE(ReadBytes(Sqi()).empty());
    EXPECT_EQ(area.CountMsgs(), 2u);
    SquishArea other;
    other.SetAreaPath(Base());
    ASSERT_OK(other.OpenArea());
    other.SetRetries(2);  // keep the wait short
    EXPECT_FALSE(other.LockArea());
    other.SetRetries(kDefaultRetryCount);
    ASSERT_TRUE(area.UnlockArea());
    EXPECT_EQ(Long(ReadBytes(Sqd()), 4), 2u);
    EXPECT_EQ(IndexOf(ReadBytes(Sqi())).size(), 2u);
    // The other object sees both once it holds the lock.
    ASSERT_TRUE(other.LockArea());
    other.SeekFirst(1);
    other.SeekNext();
    EXPECT_EQ(other.GetMsgNum(), 2u);
    EXPECT_TRUE(other.UnlockArea());
}

TEST_F(SquishSharingTest, ClosingWhileLockedKeepsWhatWasWrittenAndFreesTheLock) {
    CreateAndOpen();
    ASSERT_TRUE(area.LockArea());
    ASSERT_EQ(Post("Bob", "one\r"), 0);
    EXPECT_OK(area.CloseArea());
    EXPECT_EQ(IndexOf(ReadBytes(Sqi())).size(), 1u);
    EXPECT_EQ(Long(ReadBytes(Sqd()), 4), 1u);
    SquishArea other;
    other.SetAreaPath(Base());
    ASSERT_OK(other.OpenArea());
    other.SetRetries(2);
    EXPECT_TRUE(other.LockArea());
    EXPECT_TRUE(other.UnlockArea());
}

// Posts count messages with subjects "<tag> <n>"; exit code 0 when all went in.
int PostMany(const std::string& base, char tag, int count) {
    SquishArea a;
    a.SetAreaPath(base);
    if (Status st = a.OpenArea(); !st.ok()) {
        std::fprintf(stderr, "%s\n", st.ToString().c_str());
        return 10;
    }
    for (int i = 0; i < count; ++i) {
        a.NewMsg();
        a.SetTo("All");
        a.SetSubject(std::string(1, tag) + " " + std::to_string(i));
        a.PutLine(std::string(static_cast<std::size_t>(i % 70), tag));
        // The other writer may hold the lock longer than one wait.
        uint16_t rc = kSquishLockFailed;
        for (int attempt = 0; attempt < 50 && rc == kSquishLockFailed; ++attempt) rc = a.WriteMsg();
        if (rc != 0) return 11;
    }
    return 0;
}

TEST_F(SquishSharingTest, TwoProcessesPostingIntoOneBase) {
    CreateAndOpen();
    EXPECT_OK(area.CloseArea());
    const char tags[2] = {'a', 'b'};
    testing::Child kids[2] = {testing::Child([&] { return PostMany(Base(), tags[0], 500); }),
                              testing::Child([&] { return PostMany(Base(), tags[1], 500); })};
    for (testing::Child& kid : kids) ASSERT_EQ(kid.Wait(), 0);

    std::vector<uint8_t> d = ReadBytes(Sqd());
    std::vector<testing::IndexView> idx = IndexOf(ReadBytes(Sqi()));
    ASSERT_EQ(idx.size(), 1000u);
    EXPECT_EQ(Long(d, 4), 1000u);
    EXPECT_EQ(Long(d, 20), 1001u);
    EXPECT_EQ(Long(d, 120), d.size());
    // Unique ids 1 to 1000 in index order, and the index follows the chain.
    std::vector<uint32_t> chain;
    std::set<uint32_t> seen;
    for (uint32_t p = Long(d, 104), prev = 0; p != 0 && chain.size() <= 1000;
         p = FrameAt(d, p).next) {
        ASSERT_EQ(FrameAt(d, p).prev, prev);
        ASSERT_TRUE(seen.insert(p).second);
        chain.push_back(p);
        prev = p;
    }
    ASSERT_EQ(chain.size(), 1000u);
    EXPECT_EQ(Long(d, 108), chain.back());
    for (std::size_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(idx[i].uid, i + 1);
        EXPECT_EQ(idx[i].offset, chain[i]);
    }
    // No frame is on the free chain and in the message chain.
    for (uint32_t p = Long(d, 112); p != 0; p = FrameAt(d, p).next) {
        ASSERT_EQ(seen.count(p), 0u);
    }

    // Each writer's messages stand in the order it wrote them, whole.
    ASSERT_OK(area.OpenArea());
    int next[2] = {0, 0};
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        area.ReadHeader();
        ASSERT_TRUE(area.IsReadComplete());
        std::string subject = area.GetSubject();
        int k = subject[0] == 'a' ? 0 : 1;
        ASSERT_EQ(subject, std::string(1, tags[k]) + " " + std::to_string(next[k]));
        EXPECT_EQ(Lines(), std::vector<std::string>{std::string(next[k] % 70, tags[k])});
        ++next[k];
    }
    EXPECT_EQ(next[0], 500);
    EXPECT_EQ(next[1], 500);
}

// Walks the message chain from its head to the tail the header names.
std::vector<uint32_t> ChainToTail(const std::vector<uint8_t>& d) {
    std::vector<uint32_t> chain;
    for (uint32_t p = Long(d, 104); p != 0 && chain.size() <= 6000; p = FrameAt(d, p).next) {
        chain.push_back(p);
        if (p == Long(d, 108)) break;
    }
    return chain;
}

TEST_F(SquishSharingTest, WriterKilledMidJobLeavesAUsableBase) {
    for (int round = 0; round < 8; ++round) {
        // A fresh base each round, killed at another moment of its writing.
        const std::string base = dir / ("killed" + std::to_string(round));
        SquishArea fresh;
        fresh.SetAreaPath(base);
        ASSERT_OK(fresh.CreateArea(0, 0));
        testing::Child kid([&] { return PostMany(base, 'k', 4000); });
        SleepMilliseconds(5 + 7 * round);
        kid.Kill();

        // Whatever the moment of the kill, the base opens and locks, and every
        // message its index holds reads whole. (A header the kill left behind
        // the index is put right by the first write.)
        SquishArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.OpenArea()) << round;
        ASSERT_TRUE(a.LockArea()) << round;
        uint32_t count = a.CountMsgs();
        std::vector<uint8_t> d = ReadBytes(base + ".sqd");
        std::vector<testing::IndexView> idx = IndexOf(ReadBytes(base + ".sqi"));
        ASSERT_EQ(idx.size(), count) << round;
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(idx[i].uid, i + 1) << round;
        int complete = 0;
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            a.ReadHeader();
            complete += a.IsReadComplete();
        }
        EXPECT_EQ(complete, static_cast<int>(count)) << round;
        // Writing goes on where the killed writer stopped.
        a.NewMsg();
        a.SetSubject("after the kill");
        a.PutLine("x");
        ASSERT_EQ(a.WriteMsg(), 0) << round;
        ASSERT_TRUE(a.UnlockArea());
        d = ReadBytes(base + ".sqd");
        idx = IndexOf(ReadBytes(base + ".sqi"));
        std::vector<uint32_t> chain = ChainToTail(d);
        ASSERT_EQ(chain.size(), count + 1) << round;
        ASSERT_EQ(idx.size(), count + 1) << round;
        for (uint32_t i = 0; i <= count; ++i) ASSERT_EQ(idx[i].offset, chain[i]) << round;
        EXPECT_EQ(Long(d, 4), count + 1) << round;
        EXPECT_EQ(FrameAt(d, Long(d, 108)).next, 0u) << round;
    }
}

// What a poster does with a base that may not exist yet, as the area factory
// does it: create it when it is missing, open it, post one message. Exit code
// 0 when the message went in.
int CreateOpenAndPost(const std::string& base, testing::Pipe& start) {
    if (start.Receive().size() != 1) return 20;
    SquishArea a;
    a.SetAreaPath(base);
    // As the area factory does it: a create that fails is the end.
    if (!a.AreaExists() && !a.CreateArea(0, 0).ok()) return 21;
    if (Status st = a.OpenArea(); !st.ok()) {
        std::fprintf(stderr, "%s\n", st.ToString().c_str());
        return 22;
    }
    a.NewMsg();
    a.SetTo("All");
    a.SetSubject("first post");
    a.PutLine("hello");
    uint16_t rc = kSquishLockFailed;
    for (int attempt = 0; attempt < 50 && rc == kSquishLockFailed; ++attempt) rc = a.WriteMsg();
    return rc == 0 ? 0 : 23;
}

TEST_F(SquishSharingTest, PostersThatCreateTheSameNewBaseAllGetTheirMessageIn) {
    // A few posters many times over, and a crowd of them a few times.
    struct Crowd {
        int posters;
        int rounds;
    };
    for (const Crowd crowd : {Crowd{4, 40}, Crowd{30, 6}}) {
        for (int round = 0; round < crowd.rounds; ++round) {
            const int kPosters = crowd.posters;
            const std::string base =
                dir / ("new" + std::to_string(kPosters) + "-" + std::to_string(round));
            testing::Pipe start;
            std::vector<testing::Child> kids;
            kids.reserve(kPosters);
            for (int k = 0; k < kPosters; ++k)
                kids.emplace_back([&] {
                    start.CloseWrite();
                    return CreateOpenAndPost(base, start);
                });
            start.CloseRead();
            // All of them set off at once.
            ASSERT_TRUE(start.Send(std::string(kPosters, '\0')));
            start.CloseWrite();
            for (testing::Child& kid : kids) EXPECT_EQ(kid.Wait(), 0) << kPosters << " " << round;
            // No poster's header went over another's messages.
            std::vector<uint8_t> d = ReadBytes(base + ".sqd");
            ASSERT_GE(d.size(), 256u) << round;
            EXPECT_EQ(Long(d, 4), static_cast<uint32_t>(kPosters)) << round;
            EXPECT_EQ(IndexOf(ReadBytes(base + ".sqi")).size(), static_cast<std::size_t>(kPosters))
                << round;
            EXPECT_EQ(ChainToTail(d).size(), static_cast<std::size_t>(kPosters)) << round;
            testing::PeerReading peer = testing::PeerRead(base);
            if (peer.available) {
                EXPECT_EQ(peer.exitCode, 0) << round << ": " << peer.err;
                EXPECT_EQ(peer.messages, kPosters) << round;
            }
        }
    }
}

// Deletes the first message and writes a new one, over and over, each under
// a lock of its own, so that the index shrinks and grows all the time. Writes
// a byte to ready after the first round; never returns.
[[noreturn]] void DeleteAndRefillForever(const std::string& base, testing::Pipe& ready) {
    SquishArea a;
    a.SetAreaPath(base);
    if (!a.OpenArea().ok()) ::_exit(30);
    for (bool told = false;; told = true) {
        a.SeekFirst(1);
        a.DeleteMsg().IgnoreError();  // refilled below either way
        a.NewMsg();
        a.SetTo("All");
        a.SetSubject("refill");
        a.PutLine("again");
        a.WriteMsg();
        if (!told && !ready.Send("r")) ::_exit(31);
    }
}

TEST_F(SquishSharingTest, AReaderWithoutTheLockNeverSeesAnotherWritersIndexHalfWritten) {
    CreateAndOpen();
    constexpr uint32_t kCount = 50;
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(Post("All", "text\r"), 0);
    EXPECT_OK(area.CloseArea());
    testing::Pipe ready;
    testing::Child kid([&] {
        ready.CloseRead();
        DeleteAndRefillForever(Base(), ready);
    });
    ready.CloseWrite();
    ASSERT_EQ(ready.Receive(), "r");

    // Between its deletion and its refill the base holds one message less;
    // it never looks empty, and no message is listed twice.
    SquishArea reader;
    reader.SetAreaPath(Base());
    // This is about torn reads, not about waiting: a machine loaded by other
    // tests must not turn a slow lock into an empty view.
    reader.SetRetries(400);
    ASSERT_OK(reader.OpenArea());
    int empty = 0, twice = 0, other = 0;
    for (int round = 0; round < 4000; ++round) {
        reader.SeekFirst(1);
        uint32_t seen = 0, last = 0;
        for (; reader.SeekFound(); reader.SeekNext(), ++seen) {
            uint32_t uid = reader.GetMsgNum();
            if (seen > 0 && uid <= last) {
                ++twice;
                break;
            }
            last = uid;
        }
        if (seen == 0) {
            ++empty;
        } else if (seen != kCount && seen != kCount - 1) {
            ++other;
        }
    }
    kid.Kill();
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(other, 0);
}

// Checks that the base's header, index and both chains agree: the message
// chain from the header's head to its tail is the index, in order, and the
// free chain runs from the header's first free frame to its last, linked both
// ways, with no frame on both chains.
void ExpectChainsAgree(const std::string& base, const std::string& what) {
    std::vector<uint8_t> d = ReadBytes(base + ".sqd");
    std::vector<testing::IndexView> idx = IndexOf(ReadBytes(base + ".sqi"));
    std::vector<uint32_t> chain = ChainToTail(d);
    EXPECT_EQ(Long(d, 4), idx.size()) << what;
    ASSERT_EQ(chain.size(), idx.size()) << what;
    for (std::size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(chain[i], idx[i].offset) << what;
    if (!chain.empty()) {
        EXPECT_EQ(FrameAt(d, chain.front()).prev, 0u) << what;
        EXPECT_EQ(FrameAt(d, chain.back()).next, 0u) << what;
    }
    std::set<uint32_t> inChain(chain.begin(), chain.end());
    uint32_t prev = 0;
    for (uint32_t p = Long(d, 112), steps = 0; p != 0 && steps < 100; p = FrameAt(d, p).next) {
        EXPECT_EQ(FrameAt(d, p).prev, prev) << what;
        EXPECT_EQ(inChain.count(p), 0u) << what;
        prev = p;
        ++steps;
    }
    EXPECT_EQ(Long(d, 116), prev) << what;
}

TEST_F(SquishSharingTest, AWriterKilledHoldingTheLockAfterMovingFramesLeavesAWorkingBase) {
    for (int step = 0; step < 2; ++step) {
        const std::string base = dir / ("moved" + std::to_string(step));
        SquishArea fresh;
        fresh.SetAreaPath(base);
        ASSERT_OK(fresh.CreateArea(0, 0));
        ASSERT_OK(fresh.OpenArea());
        for (int i = 0; i < 10; ++i) {
            fresh.NewMsg();
            fresh.SetTo("All");
            fresh.PutLine("message " + std::to_string(i));
            ASSERT_EQ(fresh.WriteMsg(), 0);
        }
        // One free frame to begin with.
        fresh.SeekFirst(5);
        ASSERT_OK(fresh.DeleteMsg());
        EXPECT_OK(fresh.CloseArea());

        testing::LockHolder writer([&] {
            static SquishArea a;  // stays open and locked until the child is killed
            a.SetAreaPath(base);
            if (!a.OpenArea().ok() || !a.LockArea()) return false;
            if (step == 0) {
                // A deletion: its frame joins the free chain.
                a.SeekFirst(2);
                return a.DeleteMsg().ok();
            }
            // A message that takes the free frame out of the free chain.
            a.NewMsg();
            a.SetTo("All");
            a.PutLine("message 4");
            return a.WriteMsg() == 0;
        });
        ASSERT_TRUE(writer.Locked()) << step;
        // Killed while it still holds the lock.
        writer.Kill();

        const std::string what = step == 0 ? "after a deletion" : "after a reused frame";
        ExpectChainsAgree(base, what);
        EXPECT_EQ(IndexOf(ReadBytes(base + ".sqi")).size(), step == 0 ? 8u : 10u) << what;
        // Writing and deleting go on.
        SquishArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.OpenArea()) << what;
        a.NewMsg();
        a.SetTo("All");
        a.PutLine("after the kill");
        EXPECT_EQ(a.WriteMsg(), 0) << what;
        a.SeekFirst(3);
        a.ReadHeader();
        EXPECT_OK(a.DeleteMsg()) << what;
        EXPECT_OK(a.CloseArea());
        ExpectChainsAgree(base, what + ", then a write and a deletion");
    }
}

}  // namespace
}  // namespace kestrel
