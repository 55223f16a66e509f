// Read caches of a JAM base: a window of index records and a window of text
// bytes, each refilled from its file when a wanted entry lies outside it.
// Memory stays the same however large the base or the message.
#pragma once

#include <cstdint>
#include <vector>

#include "common/FileShare.h"
#include "formats/jam/JamRecords.h"

namespace kestrel {

class JamIndexWindow {
  public:
    static constexpr std::size_t kRecords = 500;
    // Records loaded ahead of the wanted one, so that stepping back a little
    // stays in memory.
    static constexpr int64_t kLookBehind = 30;

    // The record at position idx (0 belongs to the base message number);
    // false when .jdx holds no whole record there.
    bool Get(File& jdx, int64_t idx, JamIndexRecord& out);
    // Keeps a record this program has just written in step with the file.
    void Update(int64_t idx, const JamIndexRecord& r);
    void Clear() { records_.clear(); }

  private:
    std::vector<JamIndexRecord> records_;
    int64_t first_ = 0;
};

class JamTextWindow {
  public:
    static constexpr std::size_t kBytes = 16384;
    // Bytes loaded ahead of the wanted one, so that the line reader's step
    // back to the last space stays in memory.
    static constexpr uint64_t kLookBehind = 256;

    // The byte at offset of .jdt; false when the file ends before it.
    bool Get(File& jdt, uint64_t offset, uint8_t& out);
    void Clear() { length_ = 0; }

  private:
    std::vector<uint8_t> buffer_;
    uint64_t start_ = 0;
    std::size_t length_ = 0;
};

}  // namespace kestrel
