// Deletions of a JAM base that wait in memory under the lock, to be written
// together: each deleted message's header with its deleted bit, and its index
// slot emptied. Headers that follow each other in .jhr go to the file in one
// transfer, with the subfields between them as they stand; slots that follow
// each other in .jdx go in one transfer too. A move out of a base deletes its
// messages in the order they were appended, so a batch is usually one
// transfer to each file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "common/FileShare.h"

namespace kestrel {

class JamPendingDeletions {
  public:
    // The deletion of the message in index slot slot, whose record starts at
    // offset of .jhr: header holds its 76 header bytes with the deleted bit
    // set, subfields its subfield area as it stands in the file (nullptr when
    // it was not read: the record then ends a transfer).
    void Add(int64_t slot, uint64_t offset, const uint8_t* header, const uint8_t* subfields,
             std::size_t subfieldLen);
    // Whether the message in slot is deleted here but not yet in the files.
    bool Holds(int64_t slot) const;
    bool Empty() const { return slots_.empty(); }
    // Bytes held for the headers' transfers.
    std::size_t Bytes() const { return bytes_; }
    // The headers first, then the slots; Clear afterwards.
    void WriteHeaders(File& jhr) const;
    void WriteSlots(File& jdx) const;
    void Clear();

  private:
    // Records that follow each other in .jhr, from the start of the first.
    struct Run {
        std::vector<uint8_t> bytes;
        std::size_t headerEnd = 0;  // the transfer: up to the end of the last header
        bool open = false;          // bytes end where the next record would start
    };
    std::map<uint64_t, Run> headers_;   // by offset of the first record
    std::map<int64_t, int64_t> slots_;  // first slot of a run, and its length
    std::size_t bytes_ = 0;
    // The room of the largest run written last, for the first run of the
    // next pass: a move's batch grows one run to its full size only once.
    std::vector<uint8_t> spare_;
};

}  // namespace kestrel
