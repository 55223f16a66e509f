// The text of the message being composed: held in memory up to a block, and
// beyond that moved to a spill file, so that composing a long message needs
// no more memory than a short one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/FileShare.h"

namespace kestrel {

class JamTextSpool {
  public:
    static constexpr std::size_t kBlockSize = 4000;

    JamTextSpool();
    ~JamTextSpool();
    JamTextSpool(const JamTextSpool&) = delete;
    JamTextSpool& operator=(const JamTextSpool&) = delete;

    void Put(uint8_t b);
    // The same as putting the n bytes one by one, a block at a time.
    void Put(const uint8_t* bytes, std::size_t n);
    // Takes the n bytes at bytes, already in the caller's memory, as the
    // whole text without copying them, so that a text held whole is written
    // straight from there and never spilled. They must stay as they are
    // until the text is cleared. Behind other bytes they are put instead.
    void Refer(const uint8_t* bytes, std::size_t n);
    uint64_t Size() const {
        return referred_ != nullptr ? referredLen_ : spilled_ + buffer_.size();
    }
    // The whole text while none of it went to the spill file, else null.
    const uint8_t* InMemory() const {
        if (referred_ != nullptr) return referred_;
        return spilled_ == 0 ? buffer_.data() : nullptr;
    }
    // Appends every byte given so far to out at its current position.
    void CopyTo(File& out);
    // Drops the text. A spill file without a name is kept open, empty, for
    // the next long message; one that still has a name is removed.
    void Clear();

    bool IsSpilling() const { return spilled_ > 0; }

  private:
    void Spill();
    // Copies a text taken by Refer into the spool, before more is put.
    void TakeReferred();

    std::vector<uint8_t> buffer_;
    File spill_;
    std::string spillName_;
    uint64_t spilled_ = 0;
    const uint8_t* referred_ = nullptr;
    std::size_t referredLen_ = 0;
};

// The directory for temporary files: $TMPDIR, or /tmp.
std::string TemporaryDirectory();

}  // namespace kestrel
