// Read caches of a JAM base: a window of index records, one of header bytes
// and one of text bytes, each refilled from its file when a wanted entry lies
// outside it. Memory stays the same however large the base or the message.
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
    // Keeps a record this program has just written in step with the file;
    // it is in the window afterwards.
    void Update(int64_t idx, const JamIndexRecord& r);
    void Clear() { records_.clear(); }

  private:
    std::vector<JamIndexRecord> records_;
    int64_t first_ = 0;
};

// Headers and their subfields follow each other in .jhr in the order they
// were appended, so reading the messages in turn meets them one after the
// other: one read of the file serves many messages.
class JamHeaderWindow {
  public:
    static constexpr std::size_t kBytes = 32768;
    // Bytes loaded ahead of the wanted ones: a header's subfields that run
    // past the window refill it, and the header itself, read again when the
    // message is deleted, is then still in it.
    static constexpr uint64_t kLookBehind = 256;

    // The n bytes at offset of .jhr; false when the file ends before them.
    bool Get(File& jhr, uint64_t offset, void* out, std::size_t n);
    // The same bytes in place, valid until the window is next used; null
    // when the file ends before them or they are more than the window holds.
    const uint8_t* View(File& jhr, uint64_t offset, std::size_t n);
    // Keeps bytes this program has just written in step with the file; a
    // header of up to kBytes outside the window is in it afterwards.
    void Update(uint64_t offset, const void* bytes, std::size_t n);
    void Clear() { length_ = 0; }

  private:
    // Reads the window again for the n bytes at offset (at most kBytes),
    // kLookBehind before them where there is room; false when the file ends
    // before them.
    bool Refill(File& jhr, uint64_t offset, std::size_t n);

    std::vector<uint8_t> buffer_;
    uint64_t start_ = 0;
    std::size_t length_ = 0;
};

class JamTextWindow {
  public:
    // The texts of a few dozen messages of ordinary size: reading them in
    // turn costs one read of the file for all of them.
    static constexpr std::size_t kBytes = 65536;
    // Bytes loaded ahead of the wanted one, so that the line reader's step
    // back to the last space stays in memory.
    static constexpr uint64_t kLookBehind = 256;

    // The byte at offset of .jdt; false when the file ends before it.
    bool Get(File& jdt, uint64_t offset, uint8_t& out);
    // Loads the n bytes at offset in one read unless they are in the window
    // already, when they fit in it: the checks of a text's first and last
    // bytes and the reading of the whole text then share that read.
    void Cover(File& jdt, uint64_t offset, std::size_t n);
    // The n bytes at offset, from the window when they are in it; false when
    // the file ends before them.
    bool Copy(File& jdt, uint64_t offset, void* out, std::size_t n);
    // The n bytes at offset where the window holds them, without a copy;
    // null otherwise.
    const uint8_t* View(uint64_t offset, std::size_t n) const {
        return Holds(offset, n) ? buffer_.data() + (offset - start_) : nullptr;
    }
    void Clear() { length_ = 0; }

  private:
    bool Holds(uint64_t offset, std::size_t n) const {
        return offset >= start_ && offset + n <= start_ + length_;
    }
    void Fill(File& jdt, uint64_t offset);

    std::vector<uint8_t> buffer_;
    uint64_t start_ = 0;
    std::size_t length_ = 0;
};

}  // namespace kestrel
