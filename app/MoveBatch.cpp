#include "app/MoveBatch.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/Digest.h"
#include "common/FileShare.h"

namespace kestrel {

bool DeleteNumbered(MsgArea& area, uint32_t num) {
    area.SeekFirst(num);
    if (!area.SeekFound()) return false;
    // Some formats know the number only once the header is read.
    area.ReadHeader();
    return area.GetMsgNum() == num && area.DeleteMsg().ok();
}

LockTurns::LockTurns() : LockTurns(Clock::now() + kLongReleaseEvery) {}

LockTurns::LockTurns(Clock::time_point nextLongRelease)
    : taken_(Clock::now()), nextLongRelease_(nextLongRelease) {}

void LockTurns::Taken() {
    taken_ = Clock::now();
}

LockTurns::Clock::time_point LockTurns::Due() const {
    return std::min(taken_ + kLockedTime, nextLongRelease_);
}

bool LockTurns::Over() const {
    return Clock::now() + kLockedTime / 4 >= Due();
}

LockTurns::Clock::duration LockTurns::Release() const {
    const Clock::time_point now = Clock::now();
    // Once the turn is over, a long release due within what is left of it
    // comes now: the next turn would have to be cut to nothing for it.
    const bool longDue = now + kLockedTime / 4 >= nextLongRelease_;
    const bool overran = now >= taken_ + kLockedTime + kOverrun;
    if (longDue || overran) return kLongRelease;
    return kShortRelease;
}

void LockTurns::GiveWay() {
    const Clock::duration release = Release();
    if (release >= kLongRelease) {
        // Counted from this release's start, whenever the turns between
        // end: a tosser's ten tries always span one.
        nextLongRelease_ = Clock::now() + kLongReleaseEvery;
    }
    SleepMilliseconds(static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(release).count()));
    taken_ = Clock::now();
}

bool LockTurns::WereFree(Clock::duration free) {
    if (free < kShortRelease) return false;
    const Clock::time_point now = Clock::now();
    if (free >= kLongRelease) nextLongRelease_ = now - free + kLongReleaseEvery;
    taken_ = now;
    return true;
}

void BatchLimit::Start() {
    Start(Clock::now() + kLockedTime);
}

void BatchLimit::Start(Clock::time_point due) {
    messages_ = 0;
    started_ = Clock::now();
    due_ = due;
}

bool BatchLimit::Reached() const {
    // A batch takes one message at least: after a slow commit every batch
    // would otherwise end before its first message, and the move never.
    if (messages_ == 0) return false;
    if (messages_ >= kBatchMessages) return true;
    const Clock::time_point now = Clock::now();
    // Before the first batch finished, finishing is taken to cost as much as
    // copying did.
    if (leastFinishing_.count() < 0)
        return messages_ >= kFirstBatchMessages || now + (now - started_) >= due_;
    const auto finishing = leastFinishing_ + finishingEach_ * static_cast<double>(messages_ + 1);
    return now + std::chrono::duration_cast<Clock::duration>(finishing) >= due_;
}

void BatchLimit::Finished(Clock::duration finishing) {
    if (messages_ == 0) return;
    const std::chrono::duration<double> took = finishing;
    if (leastFinishing_.count() < 0 || took < leastFinishing_) leastFinishing_ = took;
    finishingEach_ = took / static_cast<double>(messages_);
}

void MoveBatch::Start(std::chrono::steady_clock::time_point due) {
    copies_.clear();
    due_ = due;
    flushing_ = {};
    newTurn_ = false;
    limit_.Start(due);
}

MoveBatch::Mark MoveBatch::HeaderMark() {
    header_.clear();
    source_.AppendHeaderMark(header_);
    const std::array<uint64_t, 2> d = Digest128(header_.data(), header_.size());
    return Mark{d[0], d[1]};
}

void MoveBatch::Tried(uint32_t sourceNum, uint32_t targetNum) {
    // Room for a whole batch at once: a move's memory is the same however
    // many messages it moves, and never twice that while the batch grows.
    if (copies_.capacity() < kBatchMessages) copies_.reserve(kBatchMessages);
    copies_.push_back(Copy{sourceNum, targetNum, {}, targetNum != 0 ? HeaderMark() : Mark{}});
    limit_.Count();
}

void MoveBatch::DeleteOriginals(std::size_t& next, std::chrono::steady_clock::time_point until,
                                std::vector<uint32_t>& orphans) {
    // One walk through the source from the first original: a seek per
    // message would scan some formats' index from its start each time. The
    // originals come in copy order; one whose header is no longer the one
    // copied (another program renumbered the area while it was not locked)
    // is left where it is.
    auto skipUncopied = [&] {
        while (next < copies_.size() && copies_[next].targetNum == 0) ++next;
    };
    skipUncopied();
    if (next == copies_.size()) return;
    source_.SeekFirst(copies_[next].sourceNum);
    const std::size_t first = next;
    // The current message was read again here: one past the original looked
    // for (that one is gone) is the next original's, already read.
    bool readAgain = false;
    while (source_.SeekFound() && next < copies_.size()) {
        if (next > first && std::chrono::steady_clock::now() >= until) return;
        Copy& c = copies_[next];
        // An original the source can tell unchanged since its copy was read
        // is not read again.
        const bool asRead = !readAgain && source_.UnchangedSinceRead(c.sourceNum);
        if (!asRead && !readAgain) {
            source_.ReadHeader();
            readAgain = true;
        }
        const uint32_t num = asRead ? c.sourceNum : source_.GetMsgNum();
        if (num < c.sourceNum) {
            source_.SeekNext();
            readAgain = false;
            continue;
        }
        // An original another program removed meanwhile needs no deleting.
        if (num == c.sourceNum) {
            if (!asRead && HeaderMark() != c.mark) {
                // A header that could not be read again is said as the
                // failure it was, not taken for another program's change.
                const Status unread =
                    source_.IsReadComplete() ? Status::OK() : source_.LastStatus();
                c.why = !unread.ok() ? unread
                                     : Status::Error(ErrorCode::kInvalid, "delete",
                                                     "msg " + std::to_string(num),
                                                     "another program changed it meanwhile");
            } else {
                c.why = source_.DeleteMsg();
            }
            if (!c.why.ok()) {
                orphans.push_back(c.targetNum);
                c.targetNum = 0;
            }
            source_.SeekNext();
            readAgain = false;
        }
        ++next;
        skipUncopied();
    }
    // The rest were removed by another program meanwhile.
    next = copies_.size();
}

void MoveBatch::KeepOriginals(std::size_t from, const Status& why, std::vector<uint32_t>& orphans) {
    for (std::size_t i = from; i < copies_.size(); ++i) {
        Copy& c = copies_[i];
        if (c.targetNum == 0) continue;
        orphans.push_back(c.targetNum);
        c.targetNum = 0;
        c.why = why;
    }
}

Status MoveBatch::DeleteAllOriginals(std::vector<uint32_t>& orphans) {
    std::size_t next = 0;
    // Without turns to share the lock with, the deletions go on to the end.
    // With them, a flush of the copies long enough to count as a release
    // has started a new turn for them.
    auto until = turns_ == nullptr ? std::chrono::steady_clock::time_point::max()
                 : newTurn_        ? turns_->Due() + kOverrun
                                   : due_ + kOverrun;
    for (;;) {
        DeleteOriginals(next, until, orphans);
        // The deletions are written under the lock and flushed once it is
        // given up: no copy waits for that flush (a deletion that a crash
        // takes back leaves a message in both areas), and a flush writes
        // nothing another program could meet half done.
        Status deleted = CommitUnlocked(source_);
        if (!deleted.ok()) KeepOriginals(next, deleted, orphans);
        if (next == copies_.size() || !deleted.ok()) return deleted;
        // A flush as long as a release has given the locks up already.
        if (!newTurn_) turns_->GiveWay();
        if (!source_.LockArea()) {
            KeepOriginals(next, source_.LastStatus(), orphans);
            source_.UnlockArea();
            return Status::OK();
        }
        turns_->Taken();
        until = turns_->Due() + kOverrun;
    }
}

Status MoveBatch::CommitUnlocked(MsgArea& area) {
    Status written = area.WriteCommit();
    area.UnlockArea();
    if (!written.ok()) return written;
    const auto started = std::chrono::steady_clock::now();
    Status flushed = area.FlushCommit();
    const auto took = std::chrono::steady_clock::now() - started;
    flushing_ += took;
    newTurn_ = turns_ != nullptr && turns_->WereFree(took);
    return flushed;
}

Status MoveBatch::Finish() {
    const auto started = std::chrono::steady_clock::now();
    Status finished = FinishCopies();
    // The flushes keep no lock: the next batch is as large as the time with
    // the locks allows, however slow the disk is to flush.
    limit_.Finished(std::chrono::steady_clock::now() - started - flushing_);
    return finished;
}

Status MoveBatch::FinishCopies() {
    // Flushing the target can take long on a busy disk: neither area is kept
    // locked meanwhile. The copies are in the target's files, indexed and
    // counted, before its lock goes; the source is taken again for the
    // deletions only once they are on the disk.
    source_.UnlockArea();
    if (Status committed = CommitUnlocked(target_); !committed.ok()) {
        for (Copy& c : copies_) c.targetNum = 0;
        return committed;
    }
    std::vector<uint32_t> orphans;
    Status deleted;
    if (source_.LockArea()) {
        deleted = DeleteAllOriginals(orphans);
    } else {
        KeepOriginals(0, source_.LastStatus(), orphans);
        source_.UnlockArea();
    }
    if (!orphans.empty() && target_.LockArea()) {
        for (uint32_t num : orphans) DeleteNumbered(target_, num);
        Status undone = CommitUnlocked(target_);
        if (deleted.ok()) deleted = undone;
    } else if (!orphans.empty()) {
        target_.UnlockArea();
    }
    return deleted;
}

}  // namespace kestrel
