// The messages of a *.MSG area read lately, each with the stamp its file had
// when it was read: a job that deletes what it copied can then tell an
// unchanged original by one look at its file instead of reading it again.
// Bounded: a move reads a batch of messages and then deletes them, so the
// last few thousand reads are all it needs; older ones are forgotten (and
// read again if asked for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/platform/DirectoryHandle.h"

namespace kestrel {

class ReadStamps {
  public:
    // More than a move's batch reads before it deletes (4096): the reads of
    // one batch are all still there when its deletions look for them, the
    // deleted ones of the batch before making room.
    static constexpr std::size_t kKept = 5120;

    // Message n was read from a file with stamp (forgotten when the stamp is
    // not trusted).
    void Remember(int32_t n, const FileStamp& stamp);
    void Forget(int32_t n);
    void Clear() { entries_.clear(); }
    // The trusted stamp of message n's read, if one is remembered.
    std::optional<FileStamp> Find(int32_t n) const;
    // Entries held, forgotten ones included until room is made.
    std::size_t Held() const { return entries_.size(); }

  private:
    // A stamp in 32 bytes: message files are far below 4 GB (a larger one
    // is not remembered), and a forgotten entry has no inode.
    struct Entry {
        int32_t num;
        uint32_t size;
        uint64_t inode;
        int64_t modifiedNs;
        int64_t changedNs;
    };
    // The position of the entry of message n (entries_.size() when none).
    std::size_t Position(int32_t n) const;

    std::vector<Entry> entries_;    // ascending by number
    mutable std::size_t near_ = 0;  // the position last found
};

}  // namespace kestrel
