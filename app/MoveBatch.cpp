#include "app/MoveBatch.h"

#include <functional>
#include <string_view>

#include "common/FileShare.h"

namespace kestrel {

bool DeleteNumbered(MsgArea& area, uint32_t num) {
    area.SeekFirst(num);
    if (!area.SeekFound()) return false;
    // Some formats know the number only once the header is read.
    area.ReadHeader();
    return area.GetMsgNum() == num && area.DeleteMsg().ok();
}

LockTurns::LockTurns() : taken_(Clock::now()), lastLongRelease_(taken_) {}

void LockTurns::Taken() {
    taken_ = Clock::now();
}

bool LockTurns::Over() const {
    return Clock::now() + kLockedTime / 4 >= Due();
}

void LockTurns::GiveWay() {
    const Clock::time_point now = Clock::now();
    if (now - lastLongRelease_ < kLongReleaseEvery) {
        SleepMilliseconds(static_cast<unsigned>(kShortRelease.count()));
        return;
    }
    SleepMilliseconds(static_cast<unsigned>(kLongRelease.count()));
    lastLongRelease_ = Clock::now();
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
    limit_.Start(due);
}

namespace {

// FNV-1a, 64 bits, from the offset basis given.
uint64_t Fnv1a(std::string_view text, uint64_t basis) {
    uint64_t h = basis;
    for (const char c : text) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

}  // namespace

MoveBatch::Mark MoveBatch::HeaderMark() {
    const char separator = '\0';
    header_.clear();
    header_ += source_.GetFrom();
    header_ += separator;
    header_ += source_.GetTo();
    header_ += separator;
    header_ += source_.GetSubject();
    header_ += separator;
    header_ += source_.GetDate();
    header_ += separator;
    header_ += source_.GetTime();
    // The second digest is of another function, not of another basis: two
    // texts that collide in one have no reason to collide in the other.
    return Mark{Fnv1a(header_, 0xcbf29ce484222325ULL), std::hash<std::string_view>{}(header_)};
}

void MoveBatch::Tried(uint32_t sourceNum, uint32_t targetNum) {
    // Room for a whole batch at once: a move's memory is the same however
    // many messages it moves, and never twice that while the batch grows.
    if (copies_.capacity() < kBatchMessages) copies_.reserve(kBatchMessages);
    copies_.push_back(Copy{sourceNum, targetNum, {}, targetNum != 0 ? HeaderMark() : Mark{}});
    limit_.Count();
}

std::vector<uint32_t> MoveBatch::DeleteOriginals() {
    // One walk through the source from the first original: a seek per
    // message would scan some formats' index from its start each time. The
    // originals come in copy order; one whose header is no longer the one
    // copied (another program renumbered the area while it was not locked)
    // is left where it is.
    std::vector<uint32_t> orphans;
    std::size_t next = 0;
    auto skipUncopied = [&] {
        while (next < copies_.size() && copies_[next].targetNum == 0) ++next;
    };
    skipUncopied();
    if (next == copies_.size()) return orphans;
    source_.SeekFirst(copies_[next].sourceNum);
    // The current message was read again here: one past the original looked
    // for (that one is gone) is the next original's, already read.
    bool readAgain = false;
    while (source_.SeekFound() && next < copies_.size()) {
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
    return orphans;
}

Status MoveBatch::Finish() {
    const auto started = std::chrono::steady_clock::now();
    Status finished = FinishCopies();
    limit_.Finished(std::chrono::steady_clock::now() - started);
    return finished;
}

Status MoveBatch::FinishCopies() {
    // Flushing the target can take long on a busy disk: the source is not
    // kept locked meanwhile, and is taken again for the deletions.
    source_.UnlockArea();
    Status committed = target_.Commit();
    // Unlocking writes back what a format keeps in memory under the lock, so
    // the copies are in the target's files before any original goes.
    target_.UnlockArea();
    if (!committed.ok()) {
        for (Copy& c : copies_) c.targetNum = 0;
        return committed;
    }
    std::vector<uint32_t> orphans;
    Status deleted;
    if (source_.LockArea()) {
        orphans = DeleteOriginals();
        deleted = source_.Commit();
    } else {
        // The originals stay, so their copies go again.
        for (Copy& c : copies_) {
            if (c.targetNum == 0) continue;
            orphans.push_back(c.targetNum);
            c.targetNum = 0;
            c.why = source_.LastStatus();
        }
    }
    source_.UnlockArea();
    if (!orphans.empty() && target_.LockArea()) {
        for (uint32_t num : orphans) DeleteNumbered(target_, num);
        Status undone = target_.Commit();
        target_.UnlockArea();
        if (deleted.ok()) deleted = undone;
    }
    return deleted;
}

}  // namespace kestrel
