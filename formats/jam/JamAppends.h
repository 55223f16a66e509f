// Messages appended under the lock that wait in memory, to go to the files
// together: their texts in one transfer to .jdt, their headers with their
// subfields in one to .jhr, then their index records in one to .jdx, so that
// no index record reaches its file before the header and text it names. Each
// of the three follows on from where the one before it was put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/FileShare.h"

namespace kestrel {

class JamPendingAppends {
  public:
    bool Empty() const { return slots_.empty(); }
    // Bytes held for the texts and headers.
    std::size_t Bytes() const { return texts_.size() + headers_.size(); }
    // Whether a message at these offsets follows on from those held (always
    // when none is held).
    bool Follows(uint64_t textOffset, uint64_t headerOffset, uint64_t slotOffset) const;
    void Add(uint64_t textOffset, const uint8_t* text, std::size_t textLen, uint64_t headerOffset,
             const std::vector<uint8_t>& record, uint64_t slotOffset, const uint8_t* index,
             std::size_t indexLen);
    // The texts, then the headers, then the index records; nothing is held
    // afterwards.
    void Write(File& jdt, File& jhr, File& jdx);

  private:
    uint64_t textStart_ = 0, headerStart_ = 0, slotStart_ = 0;
    std::vector<uint8_t> texts_, headers_, slots_;
};

}  // namespace kestrel
