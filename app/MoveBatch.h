// Moving messages between areas in batches. A message leaves its source only
// once its copy is committed in the target (written, indexed, counted and
// flushed to the disk), so a kill at any instruction leaves it in one area
// or in both, never in neither. Committing each message alone would flush
// the disk once per message; a batch commits many at once instead.
//
// The node's tosser, mailer and reader wait for the bases' locks only so
// long. A batch keeps each lock only while it writes into that area, and
// flushes an area's files to the disk only once its lock is given up: the
// target's copies are written, indexed and counted under its lock, flushed
// with neither area locked, and only then are the originals deleted, under
// the source's lock, so that a disk slow to flush keeps no base locked.
// Batch follows batch without a pause for about a second; then the move gives
// both locks up for a while (LockTurns). A move that ends within its first
// second never waits. The long releases come by the clock, and deletions that
// run past their time give the source up too. A flush as long as a release
// counts as one: a slow disk does not make the move pause twice, nor shrink
// its batches to a message each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "area/MsgArea.h"
#include "common/Status.h"

namespace kestrel {

// The most messages one batch copies before it is committed: after a kill,
// at most these are in both areas. Each commit flushes several files, which
// costs milliseconds on a disk, so few large batches are cheaper.
constexpr std::size_t kBatchMessages = 4096;
// The first batch of a move, before the cost of finishing one is known.
constexpr std::size_t kFirstBatchMessages = 16;
// How long batches follow one another without a pause, counting what
// finishing the last of them will take: the node's other programs wait a
// second or so for a lock (this one 20 tries 55 ms apart), and must find it
// free within that time.
constexpr std::chrono::milliseconds kLockedTime{800};
// The locks given up between two turns: two of this program's tries 55 ms
// apart, and the tries of a tosser polling at such a pace, fall into it.
constexpr std::chrono::milliseconds kShortRelease{110};
// A tosser that tries a lock once a second, ten times, before it leaves its
// packet for its next run would miss short releases again and again: every
// few seconds of a long move, by the clock, the locks are given up for longer
// than its pause between two tries. A turn is cut short for it, so that
// batches slower than planned put the next long release off by one batch at
// most rather than by a whole turn of them.
constexpr std::chrono::seconds kLongReleaseEvery{5};
constexpr std::chrono::milliseconds kLongRelease{1200};
// A turn that kept the locks this much past its time (a flush or a deletion
// stalled by a busy disk) is followed by a long release: the tosser has
// missed a try or two already. Turns a little late, as many are on a loaded
// machine, keep their short release, or the move would crawl when the node
// is busiest.
constexpr std::chrono::milliseconds kOverrun{kLongRelease};

// When a job that works on bases for long gives their locks up to the node's
// other programs: a turn of batches lasts kLockedTime, then the locks stay
// free for kShortRelease; for kLongRelease when kLongReleaseEvery has passed
// since the last long one began, or when the turn overran.
class LockTurns {
  public:
    using Clock = std::chrono::steady_clock;

    LockTurns();
    // As above, the first long release due at nextLongRelease.
    explicit LockTurns(Clock::time_point nextLongRelease);
    // The locks were taken after a pause: a turn starts.
    void Taken();
    // When this turn should have finished its work: after kLockedTime, or
    // earlier when the next long release is due first.
    Clock::time_point Due() const;
    // Too little of the turn is left for another batch: the next one waits.
    bool Over() const;
    // How long the locks stay free if the turn ends now.
    Clock::duration Release() const;
    // Waits with the locks given up, before the next turn (which starts
    // when it returns, unless Taken says otherwise).
    void GiveWay();
    // Every lock was free for that long just now (a flush waited for the
    // disk with none held): as good as a release when it lasted as long as
    // one, and the next turn starts now (answers whether it did).
    bool WereFree(Clock::duration free);

  private:
    Clock::time_point taken_;
    Clock::time_point nextLongRelease_;
};

// A failure of the disk under a write or a flush (no space left, an I/O
// error): going on would fail again, so the run stops with a fatal I/O
// error's exit code once the job in hand has left its areas consistent.
inline bool IsDiskFailure(const Status& st) {
    return st.osError() != 0 && (st.Is(ErrorCode::kNoSpace) || st.Is(ErrorCode::kIoError));
}

// Finds the message numbered num in the locked area and deletes it; true
// when it is gone.
bool DeleteNumbered(MsgArea& area, uint32_t num);

// The limits of a batch: its messages, and its time, counting what finishing
// it will take with the locks held (writing the commits, and deleting the
// originals of a move; the flushes keep no lock). Finishing costs a part that
// every batch pays and a part per message. The least a batch took bounds the first part, and the
// time per message the last batch took bounds the second.
class BatchLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // A batch that must be finished kLockedTime from now.
    void Start();
    // A batch that must be finished by due.
    void Start(Clock::time_point due);
    void Count() { ++messages_; }
    bool Reached() const;
    std::size_t Messages() const { return messages_; }
    // The batch just finished after taking finishing for its messages.
    void Finished(Clock::duration finishing);

  private:
    std::size_t messages_ = 0;
    Clock::time_point started_;
    Clock::time_point due_;
    // The least finishing a batch took; negative while none has finished.
    std::chrono::duration<double> leastFinishing_{-1.0};
    // Finishing per message, as the last batch took it.
    std::chrono::duration<double> finishingEach_{0.0};
};

class MoveBatch {
  public:
    MoveBatch(MsgArea& source, MsgArea& target) : source_(source), target_(target) {}
    // As above, and deletions that run past the batch's time (a disk slow
    // to delete) give the source up for the turns' release, then go on.
    MoveBatch(MsgArea& source, MsgArea& target, LockTurns& turns)
        : source_(source), target_(target), turns_(&turns) {}

    // Starts a batch that must be finished by due: no copies yet.
    void Start(std::chrono::steady_clock::time_point due);
    // The source message sourceNum was written into the target as targetNum,
    // or not copied (targetNum 0).
    void Tried(uint32_t sourceNum, uint32_t targetNum);
    // The batch holds its messages or has taken its time.
    bool Full() const { return limit_.Reached(); }

    // Ends the batch, both areas locked, both unlocked on return: unlocks
    // the source, commits the target, its lock given up before the flush
    // (CommitAndUnlock), then locks the source again, deletes the originals
    // of the copies and commits the source the same way (more than once,
    // given turns, when the deletions take too long). When the target's
    // commit fails, no original is deleted. A copy whose
    // original could not be deleted is deleted again from the target (every
    // run would add one more duplicate otherwise), and counts as not copied.
    // Answers the first commit that failed.
    Status Finish();

    // The messages of the batch in the order tried, each with its number in
    // the target once the batch is finished; 0 for one that stayed.
    // The header fields that tell one message from another (HeaderMark),
    // kept as the 128-bit digest of their text (Digest128): 16 bytes a copy
    // instead of the text, and two headers that differ share it only by a
    // chance of about one in 2^128.
    struct Mark {
        uint64_t first = 0;
        uint64_t second = 0;
        bool operator==(const Mark&) const = default;
    };
    struct Copy {
        uint32_t sourceNum;
        uint32_t targetNum;
        Status why;  // why the original stayed after all
        Mark mark;   // of the original's header as copied
    };
    const std::vector<Copy>& Messages() const { return copies_; }

  private:
    // The mark of the current message of the source.
    Mark HeaderMark();
    Status FinishCopies();
    // Deletes the originals of the copies from the next one on, until the
    // time until has passed (one at least); adds to orphans the numbers of
    // the copies whose original could not be deleted (marked not copied).
    void DeleteOriginals(std::size_t& next, std::chrono::steady_clock::time_point until,
                         std::vector<uint32_t>& orphans);
    // Deletes every original, the source locked on entry and given up on
    // return, and between turns when the deletions take long; answers the
    // source's failed commit.
    Status DeleteAllOriginals(std::vector<uint32_t>& orphans);
    // Commits area, its lock given up before the flush, with the other area
    // unlocked too: the flush counts as time the locks were free.
    Status CommitUnlocked(MsgArea& area);
    // The originals of the copies from from on stay, for why: their copies
    // are added to orphans and marked not copied.
    void KeepOriginals(std::size_t from, const Status& why, std::vector<uint32_t>& orphans);

    MsgArea& source_;
    MsgArea& target_;
    std::vector<Copy> copies_;
    std::string header_;  // the text HeaderMark digests, reused
    BatchLimit limit_;
    LockTurns* turns_ = nullptr;
    std::chrono::steady_clock::time_point due_;
    // How long the flushes of the batch took, with no lock held.
    std::chrono::steady_clock::duration flushing_{};
    // The last flush was long enough to start a new turn.
    bool newTurn_ = false;
};

}  // namespace kestrel
