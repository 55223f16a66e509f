#include "app/MoveBatch.h"

#include "common/FileShare.h"

namespace kestrel {

bool DeleteNumbered(MsgArea& area, uint32_t num) {
    area.SeekFirst(num);
    if (!area.SeekFound()) return false;
    // Some formats know the number only once the header is read.
    area.ReadHeader();
    return area.GetMsgNum() == num && area.DeleteMsg().ok();
}

void PauseBetweenBatches() {
    // Several times the other program's pause between two tries, so that one
    // of its tries falls into it even when it is slow to be scheduled.
    for (int pause = 0; pause < 3; ++pause) RetryPause();
}

void BatchLimit::Start() {
    messages_ = 0;
    started_ = std::chrono::steady_clock::now();
}

bool BatchLimit::Reached() const {
    // A batch takes one message at least: after a slow commit every batch
    // would otherwise end before its first message, and the move never.
    if (messages_ == 0) return false;
    if (messages_ >= kBatchMessages) return true;
    const auto spent = std::chrono::steady_clock::now() - started_;
    // Before the first batch finished, finishing is taken to cost as much as
    // copying did.
    if (finishingEach_.count() < 0)
        return messages_ >= kFirstBatchMessages || 2 * spent >= kBatchTime;
    return spent + finishingEach_ * static_cast<double>(messages_ + 1) >= kBatchTime;
}

void BatchLimit::Finished(std::chrono::steady_clock::duration finishing) {
    if (messages_ == 0) return;
    finishingEach_ = std::chrono::duration<double>(finishing) / static_cast<double>(messages_);
}

void MoveBatch::Start() {
    copies_.clear();
    limit_.Start();
}

std::string MoveBatch::HeaderMark(MsgArea& area) {
    const char separator = '\0';
    return area.GetFrom() + separator + area.GetTo() + separator + area.GetSubject() + separator +
           area.GetDate() + separator + area.GetTime();
}

void MoveBatch::Tried(uint32_t sourceNum, uint32_t targetNum) {
    copies_.push_back(Copy{sourceNum, targetNum, targetNum != 0 ? HeaderMark(source_) : "", {}});
    limit_.Count();
}

bool MoveBatch::Full() const {
    return limit_.Reached();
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
    while (source_.SeekFound() && next < copies_.size()) {
        Copy& c = copies_[next];
        source_.ReadHeader();
        const uint32_t num = source_.GetMsgNum();
        if (num < c.sourceNum) {
            source_.SeekNext();
            continue;
        }
        // An original another program removed meanwhile needs no deleting.
        if (num == c.sourceNum) {
            if (HeaderMark(source_) != c.mark) {
                c.why = Status::Error(ErrorCode::kInvalid, "delete", "msg " + std::to_string(num),
                                      "another program changed it meanwhile");
            } else {
                c.why = source_.DeleteMsg();
            }
            if (!c.why.ok()) {
                orphans.push_back(c.targetNum);
                c.targetNum = 0;
            }
            source_.SeekNext();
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
