#include "formats/msgdir/ReadStamps.h"

#include <algorithm>

namespace kestrel {

void ReadStamps::Remember(int32_t n, const FileStamp& stamp) {
    if (!stamp.trusted || stamp.inode == 0 || stamp.size < 0 || stamp.size > UINT32_MAX) {
        Forget(n);
        return;
    }
    const Entry e{n, static_cast<uint32_t>(stamp.size), stamp.inode, stamp.modifiedNs,
                  stamp.changedNs};
    auto below = [](const Entry& x, int32_t num) { return x.num < num; };
    // A walk reads in ascending order: its next read goes behind the last.
    auto at = entries_.empty() || entries_.back().num < n
                  ? entries_.end()
                  : std::lower_bound(entries_.begin(), entries_.end(), n, below);
    if (at != entries_.end() && at->num == n) {
        *at = e;
        return;
    }
    if (entries_.size() >= kKept) {
        // The forgotten go first. A walk reads in ascending order, so the
        // lowest numbers were read longest ago: when too few were forgotten,
        // the lower half goes at once, and a long walk pays this rarely.
        std::erase_if(entries_, [](const Entry& x) { return x.inode == 0; });
        if (entries_.size() > kKept / 2)
            entries_.erase(entries_.begin(),
                           entries_.end() - static_cast<std::ptrdiff_t>(kKept / 2));
        at = std::lower_bound(entries_.begin(), entries_.end(), n, below);
    }
    if (entries_.capacity() < kKept) {
        // All the room at once: the memory a move takes is the same however
        // many messages it moves, and never twice that while it grows.
        const auto i = at - entries_.begin();
        entries_.reserve(kKept);
        at = entries_.begin() + i;
    }
    entries_.insert(at, e);
}

// Marked rather than erased: deletions come in ascending order, and erasing
// each from the front would move all the others every time.
void ReadStamps::Forget(int32_t n) {
    const std::size_t i = Position(n);
    if (i < entries_.size()) entries_[i].inode = 0;
}

std::optional<FileStamp> ReadStamps::Find(int32_t n) const {
    const std::size_t i = Position(n);
    if (i == entries_.size() || entries_[i].inode == 0) return std::nullopt;
    const Entry& e = entries_[i];
    return FileStamp{e.inode, static_cast<int64_t>(e.size), e.modifiedNs, e.changedNs, true};
}

std::size_t ReadStamps::Position(int32_t n) const {
    // A deletion looks for the stamp, then forgets it: the second look finds
    // it where the first did. The deletions of a batch go in the order of
    // the reads: the next one's entry is the one after.
    if (near_ < entries_.size() && entries_[near_].num == n) return near_;
    if (near_ + 1 < entries_.size() && entries_[near_ + 1].num == n) return ++near_;
    auto below = [](const Entry& x, int32_t num) { return x.num < num; };
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), n, below);
    if (at == entries_.end() || at->num != n) return entries_.size();
    near_ = static_cast<std::size_t>(at - entries_.begin());
    return near_;
}

}  // namespace kestrel
