// A writer killed with SIGKILL right after each one of its writes in turn:
// the next lock finds a base it can use, every message committed before the
// kill (and not being deleted) reads whole, none stands twice, and once the
// next writer has written, the header, index and chains agree again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "formats/squish/SquishFixture.h"
#include "support/LockHolder.h"
#include "support/StatusAssert.h"
#include "support/WriteTracer.h"

namespace kestrel {
namespace {

using testing::IndexOf;
using testing::ReadBytes;

// One step of the killed writer's job: post or delete the message of that
// subject, or commit.
struct Step {
    char what;  // 'p' post, 'd' delete, 'c' commit
    const char* subject;
};

// Olds are in the base before the job; news are what it brings. The texts
// of "new 3" and the olds are as long, so that it reuses a freed frame.
const Step kJob[] = {
    {'p', "new 1"}, {'p', "new 2"}, {'c', ""},      {'d', "old 2"}, {'d', "old 4"}, {'p', "new 3"},
    {'c', ""},      {'d', "old 1"}, {'d', "new 3"}, {'d', "old 6"}, {'p', "new 4"}, {'c', ""},
};
constexpr int kOlds = 6;

std::string TextOf(const std::string& subject) {
    return "text of " + subject + "\r";
}

void Compose(SquishArea& a, const std::string& subject) {
    a.NewMsg();
    a.SetFrom("Sysop");
    a.SetTo("All");
    a.SetSubject(subject);
    a.SetDate("12-24-26");
    a.SetTime("08:00");
    a.PutKludge("\x01MSGID: 2:5/7 " + subject);
    a.PutString(TextOf(subject));
}

bool SeekSubject(SquishArea& a, const std::string& subject) {
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        a.ReadHeader();
        if (a.GetSubject() == subject) return true;
    }
    return false;
}

// How the killed writer holds the base.
struct JobKind {
    const char* name;
    bool locked;       // the lock for the whole job, as a move; else per call, as a poster
    uint32_t maxMsgs;  // the base's maximum: posts past it purge the oldest
};

// The killed writer: every step announced on markFd before it begins ('a' +
// its number), and 'C' after each Commit that returned OK. A message to
// delete that a purge took already is passed over.
int RunJob(const std::string& base, int markFd, const JobKind& kind) {
    const bool locked = kind.locked;
    SquishArea a;
    a.SetAreaPath(base);
    if (!a.OpenArea().ok() || (locked && !a.LockArea())) return 10;
    for (std::size_t i = 0; i < std::size(kJob); ++i) {
        const char step = static_cast<char>('a' + i);
        if (::write(markFd, &step, 1) != 1) return 11;
        const Step& s = kJob[i];
        if (s.what == 'p') {
            Compose(a, s.subject);
            if (a.WriteMsg() != 0) return 12;
        } else if (s.what == 'd') {
            if (!SeekSubject(a, s.subject)) {
                if (kind.maxMsgs == 0) return 13;
            } else if (!a.DeleteMsg().ok()) {
                return 13;
            }
        } else {
            if (!a.Commit().ok()) return 14;
            if (::write(markFd, "C", 1) != 1) return 15;
        }
    }
    return a.UnlockArea() ? 0 : 16;
}

// Which messages must be in the base after a kill that came once the child
// had announced the steps in markers: the olds (unless a purge may take
// them) and every news committed since its post, unless their deletion had
// begun.
std::set<std::string> MustHold(const std::string& markers, bool purging) {
    std::set<std::string> must;
    for (int k = 1; k <= kOlds && !purging; ++k) must.insert("old " + std::to_string(k));
    std::set<std::string> posted;
    for (char m : markers) {
        if (m == 'C') {
            must.insert(posted.begin(), posted.end());
            posted.clear();
            continue;
        }
        const Step& s = kJob[m - 'a'];
        if (s.what == 'p') posted.insert(s.subject);
        if (s.what == 'd') must.erase(s.subject);
    }
    return must;
}

class SquishKilledTest : public testing::SquishBaseTest {
  protected:
    void MakeOlds(const std::string& base, uint32_t maxMsgs = 0) {
        SquishArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.CreateArea(static_cast<uint16_t>(maxMsgs), 0));
        ASSERT_OK(a.OpenArea());
        for (int k = 1; k <= kOlds; ++k) {
            Compose(a, "old " + std::to_string(k));
            ASSERT_EQ(a.WriteMsg(), 0);
        }
    }
};

class SquishKilledAfterEachWrite : public SquishKilledTest,
                                   public ::testing::WithParamInterface<JobKind> {};

TEST_P(SquishKilledAfterEachWrite, LosesNothingCommitted) {
    const JobKind kind = GetParam();
    // The tracer takes the markers from the calls; the pipe only has to hold
    // them (a few bytes a run).
    int marks[2];
    ASSERT_EQ(::pipe(marks), 0);
    auto runJob = [&](const std::string& base, int killAfter) {
        testing::TracedRun run = testing::RunKilledAfterWrite(
            [&] { return RunJob(base, marks[1], kind); }, killAfter, marks[1]);
        char drain[256];
        while (::read(marks[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
        }
        return run;
    };
    ASSERT_EQ(::fcntl(marks[0], F_SETFL, O_NONBLOCK), 0);
    const std::string whole = dir / "whole";
    MakeOlds(whole, kind.maxMsgs);
    testing::TracedRun all = runJob(whole, 0);
    if (!all.traced) GTEST_SKIP() << "this system does not let a test follow a child's calls";
    ASSERT_EQ(all.exitCode, 0) << "the job runs to its end when it is not killed";
    ASSERT_GT(all.writes, 10);

    for (int n = 1; n <= all.writes; ++n) {
        const std::string base = dir / ("killed" + std::to_string(n));
        const std::string what = "killed after write " + std::to_string(n);
        MakeOlds(base, kind.maxMsgs);
        testing::TracedRun run = runJob(base, n);
        ASSERT_TRUE(run.killed) << what;

        SquishArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.OpenArea()) << what;
        ASSERT_TRUE(a.LockArea()) << what << ": " << a.LastStatus().ToString();
        std::map<std::string, int> held;
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            a.ReadHeader();
            ASSERT_TRUE(a.IsReadComplete()) << what;
            const std::string subject = a.GetSubject();
            ++held[subject];
            a.RewindText();
            std::string line;
            a.GetLine(line, 78);
            EXPECT_EQ(line, "\x01MSGID: 2:5/7 " + subject) << what;
            a.GetLine(line, 78);
            EXPECT_EQ(line + "\r", TextOf(subject)) << what;
        }
        for (const std::string& subject : MustHold(run.markers, kind.maxMsgs != 0)) {
            EXPECT_EQ(held[subject], 1) << what << ": " << subject;
        }
        for (const auto& [subject, times] : held) EXPECT_LE(times, 1) << what << ": " << subject;
        EXPECT_EQ(a.CountMsgs(), held.size()) << what;

        // The next writer goes on: a post and a deletion, and the base agrees
        // with itself and reads clean to the peer.
        Compose(a, "after");
        ASSERT_EQ(a.WriteMsg(), 0) << what << ": " << a.LastStatus().ToString();
        a.SeekFirst(1);
        a.ReadHeader();
        ASSERT_OK(a.DeleteMsg()) << what << ": " << a.LastStatus().ToString();
        ASSERT_TRUE(a.Commit().ok()) << what;
        const uint32_t count = a.CountMsgs();
        if (kind.maxMsgs == 0) {
            EXPECT_EQ(count, held.size()) << what;
        }
        ASSERT_TRUE(a.UnlockArea()) << what;
        testing::ExpectBaseHolds(base, count, what);
    }
    ::close(marks[0]);
    ::close(marks[1]);
}

INSTANTIATE_TEST_SUITE_P(Jobs, SquishKilledAfterEachWrite,
                         ::testing::Values(JobKind{"HoldingTheLock", true, 0},
                                           JobKind{"LockingEachCall", false, 0},
                                           JobKind{"PostingIntoAFullBase", false, kOlds + 1}),
                         [](const ::testing::TestParamInfo<JobKind>& p) { return p.param.name; });

// Posts of one lock too large to be held together: frames at the end of
// data go out in batches, each in one write with the links between its
// frames, the old tail's link behind it.
constexpr int kLargePosts = 9;
constexpr int kFirstCommitAfter = 7;       // posts before the first Commit
constexpr std::size_t kLargeLines = 2500;  // about 50 KB a message

std::string LargeText(const std::string& subject) {
    std::string text;
    for (std::size_t k = 0; k < kLargeLines; ++k)
        text += subject + " line " + std::to_string(k) + "\r";
    return text;
}

// Announces post k as 'a' + k, and 'C' after each Commit that returned OK.
int PostLarge(const std::string& base, int markFd) {
    SquishArea a;
    a.SetAreaPath(base);
    if (!a.OpenArea().ok() || !a.LockArea()) return 10;
    for (int k = 0; k < kLargePosts; ++k) {
        const char step = static_cast<char>('a' + k);
        if (::write(markFd, &step, 1) != 1) return 11;
        const std::string subject = "large " + std::to_string(k + 1);
        Compose(a, subject);
        a.PutString(LargeText(subject));
        if (a.WriteMsg() != 0) return 12;
        if (k + 1 == kFirstCommitAfter || k + 1 == kLargePosts) {
            if (!a.Commit().ok()) return 14;
            if (::write(markFd, "C", 1) != 1) return 15;
        }
    }
    return a.UnlockArea() ? 0 : 16;
}

TEST_F(SquishKilledTest, LargeBatchesOfPostsKilledAfterAnyWriteLoseNothingCommitted) {
    int marks[2];
    ASSERT_EQ(::pipe(marks), 0);
    ASSERT_EQ(::fcntl(marks[0], F_SETFL, O_NONBLOCK), 0);
    auto run = [&](const std::string& base, int killAfter) {
        testing::TracedRun r = testing::RunKilledAfterWrite(
            [&] { return PostLarge(base, marks[1]); }, killAfter, marks[1]);
        char drain[256];
        while (::read(marks[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
        }
        return r;
    };
    const std::string whole = dir / "whole";
    MakeOlds(whole);
    testing::TracedRun all = run(whole, 0);
    if (!all.traced) GTEST_SKIP() << "this system does not let a test follow a child's calls";
    ASSERT_EQ(all.exitCode, 0);
    testing::ExpectBaseHolds(whole, kOlds + kLargePosts, "not killed");

    for (int n = 1; n <= all.writes; ++n) {
        const std::string base = dir / ("large" + std::to_string(n));
        const std::string what = "killed after write " + std::to_string(n);
        MakeOlds(base);
        testing::TracedRun r = run(base, n);
        ASSERT_TRUE(r.killed) << what;
        const std::size_t commits = std::count(r.markers.begin(), r.markers.end(), 'C');
        const int mustHold = commits == 0 ? 0 : commits == 1 ? kFirstCommitAfter : kLargePosts;

        SquishArea a;
        a.SetAreaPath(base);
        ASSERT_OK(a.OpenArea()) << what;
        ASSERT_TRUE(a.LockArea()) << what << ": " << a.LastStatus().ToString();
        std::map<std::string, int> held;
        for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
            a.ReadHeader();
            ASSERT_TRUE(a.IsReadComplete()) << what;
            const std::string subject = a.GetSubject();
            ++held[subject];
            MsgRecord m;
            ASSERT_OK(a.ReadRecord(m)) << what << ": " << subject;
            const bool large = subject.rfind("large ", 0) == 0;
            EXPECT_EQ(m.text, TextOf(subject) + (large ? LargeText(subject) : "")) << what;
        }
        for (int k = 1; k <= kOlds; ++k) EXPECT_EQ(held["old " + std::to_string(k)], 1) << what;
        for (int k = 1; k <= mustHold; ++k)
            EXPECT_EQ(held["large " + std::to_string(k)], 1) << what << ": large " << k;
        for (const auto& [subject, times] : held) EXPECT_LE(times, 1) << what << ": " << subject;

        Compose(a, "after");
        ASSERT_EQ(a.WriteMsg(), 0) << what << ": " << a.LastStatus().ToString();
        ASSERT_TRUE(a.Commit().ok()) << what;
        const uint32_t count = a.CountMsgs();
        EXPECT_EQ(count, held.size() + 1) << what;
        ASSERT_TRUE(a.UnlockArea()) << what;
        testing::ExpectBaseHolds(base, count, what);
    }
    ::close(marks[0]);
    ::close(marks[1]);
}

TEST_F(SquishKilledTest, WhatCommitReturnedForSurvivesAKillWhileTheLockIsHeld) {
    MakeOlds(Base());
    testing::LockHolder writer([&] {
        static SquishArea a;  // stays open and locked until the child is killed
        a.SetAreaPath(Base());
        if (!a.OpenArea().ok() || !a.LockArea()) return false;
        for (int k = 1; k <= 50; ++k) {
            Compose(a, "new " + std::to_string(k));
            if (a.WriteMsg() != 0) return false;
        }
        if (!a.Commit().ok()) return false;
        // Written after the Commit: may be lost, must not do harm.
        Compose(a, "uncommitted");
        return a.WriteMsg() == 0;
    });
    ASSERT_TRUE(writer.Locked());
    // The header and index are in the files before any unlock.
    EXPECT_EQ(IndexOf(ReadBytes(Sqi())).size(), kOlds + 50u);
    EXPECT_EQ(testing::Long(ReadBytes(Sqd()), 4), kOlds + 50u);
    writer.Kill();

    area.SetAreaPath(Base());
    ASSERT_OK(area.OpenArea());
    std::set<std::string> held;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        area.ReadHeader();
        ASSERT_TRUE(area.IsReadComplete());
        held.insert(area.GetSubject());
    }
    EXPECT_EQ(held.size(), kOlds + 50u);
    EXPECT_EQ(held.count("new 50"), 1u);
    EXPECT_EQ(held.count("uncommitted"), 0u);
    Compose(area, "after");
    ASSERT_EQ(area.WriteMsg(), 0);
    testing::ExpectBaseAgrees(Base(), "after the kill");
}

}  // namespace
}  // namespace kestrel
