// The frames of a Squish data file and the two doubly linked chains through
// them: messages and free frames. Another program, or a crash, may leave links
// that point outside the file or loop back; every link is checked before it is
// followed and every change is checked in full before the first byte of it is
// written, so a damaged base makes an operation fail without changing anything.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/FileShare.h"
#include "formats/squish/SquishRecords.h"

namespace kestrel {

// The data file read through a window: the frames of a walk lie one behind
// the other, so that one transfer serves many of them. The program's own
// writes go through it and are kept in it; the owner drops it whenever
// another program may have written (a lock taken or given up, a fresh look
// of an unlocked reader).
//
// New frames at the end of the data are held and go out together, in one
// transfer, links between them included: space behind the end of data is
// named by nothing in the files until a later write (the old tail's link,
// the index, the header) names it, so every other write made meanwhile is
// held too and goes out behind them, in the order it was made. Whatever a
// kill leaves, a held write never lands before one made ahead of it except
// frames nothing names yet. Reads, writes into the same bytes and the
// owner's Flush send everything out first.
class SquishDataWindow {
  public:
    explicit SquishDataWindow(File& data) : data_(data) {}

    // Up to n bytes at pos; fewer only at the end of the file. Large
    // transfers bypass the window.
    std::size_t ReadAt(int64_t pos, void* buf, std::size_t n);
    // ReadAt without the copy: at points into the window, valid until the
    // next call. n at most half the window.
    std::size_t Peek(int64_t pos, std::size_t n, const uint8_t*& at) {
        // Asked several times for every message a walk passes, and as a
        // rule the window holds the bytes already.
        if (Covers(pos, n)) {
            NoteRead(pos);
            at = bytes_ + (pos - at_);
            return n;
        }
        return PeekFilling(pos, n, at);
    }
    void WriteAt(int64_t pos, const void* buf, std::size_t n);
    // Writes n bytes at pos, at or behind the end of data, held with the
    // frames appended just before them when they follow on from those.
    void Append(int64_t pos, const void* buf, std::size_t n) { Append(pos, {{buf, n}}); }
    // Append of the pieces, one behind the other, as one write.
    struct Piece {
        const void* bytes;
        std::size_t size;
    };
    void Append(int64_t pos, std::initializer_list<Piece> pieces);
    // Sends the held writes to the file, appended frames first.
    void Flush() {
        if (Holding()) SendHeld();
    }
    // Small writes at scattered places, in no order that matters: those
    // close together go out as one write of the stretch of the file they
    // lie in, read first, so that the bytes between them stay as they are.
    struct Patch {
        int64_t pos;
        std::size_t size;  // at most a frame header
        std::array<uint8_t, sqframe::kSize> bytes;
    };
    void WritePatches(std::vector<Patch> patches);
    // How many of the n bytes at pos the file holds (at most n), reading them
    // into the window; -1 when n is too large for the window.
    int64_t Holds(int64_t pos, std::size_t n);
    // Whether the window holds the n bytes at pos as it stands, nothing read.
    bool Covers(int64_t pos, std::size_t n) const {
        return !Holding() && len_ != 0 && pos >= at_ &&
               pos + static_cast<int64_t>(n) <= at_ + static_cast<int64_t>(len_);
    }
    // The stretch of the file the window holds as it stands, nothing read
    // (empty while writes are held): bytes holds the byte at begin.
    struct Stretch {
        int64_t begin = 0;
        int64_t end = 0;
        const uint8_t* bytes = nullptr;
    };
    Stretch HeldStretch() const {
        if (Holding() || len_ == 0) return {};
        return {at_, at_ + static_cast<int64_t>(len_), bytes_};
    }
    // Notes a read at pos that the window held, as Peek does.
    void NoteRead(int64_t pos) {
        const int64_t before = lately_[latest_].pos;
        latest_ = (latest_ + 1) % lately_.size();
        lately_[latest_] = Read{pos, pos < before};
    }
    void Drop() {
        Flush();
        len_ = 0;
    }
    File& file() { return data_; }

    static constexpr std::size_t kSize = 64 * 1024;
    // The most appended bytes held before they go out: a batch of frames,
    // not the whole of a move.
    static constexpr std::size_t kAppendHold = 256 * 1024;
    // The most other writes held behind them.
    static constexpr std::size_t kWritesHeld = 64;
    // Patches further apart than this are written each on its own.
    static constexpr std::size_t kPatchGap = 16 * 1024;

  private:
    struct HeldWrite {
        int64_t pos;
        std::vector<uint8_t> bytes;
    };
    // Reads the window so that it holds the n bytes at pos (n at most kSize).
    void Fill(int64_t pos, std::size_t n);
    // Peek when the window does not hold the bytes as it stands.
    std::size_t PeekFilling(int64_t pos, std::size_t n, const uint8_t*& at);
    void SendHeld();
    // Writes to the file and keeps what the window holds of the bytes in line.
    void WriteThrough(int64_t pos, const void* buf, std::size_t n);
    void Mirror(int64_t pos, const void* buf, std::size_t n);
    bool Holding() const { return !appended_.empty(); }
    File& data_;
    // The bytes from at_ on lie at bytes_, within room_, where their place
    // in a page of the file is their place in a page of memory: the
    // system copies them into it whole pages at a time.
    static constexpr std::size_t kPage = 4096;
    std::unique_ptr<uint8_t[]> room_;  // kSize + kPage bytes, once first read into
    uint8_t* bytes_ = nullptr;
    std::size_t len_ = 0;  // of them read from the file, from at_ on
    int64_t at_ = 0;
    // Where the last few reads through the window began, and whether each
    // looked back behind the one before it.
    struct Read {
        int64_t pos = -1;
        bool back = false;
    };
    std::array<Read, 4> lately_{};
    std::size_t latest_ = 0;
    std::vector<uint8_t> appended_;  // frames held, from appendedAt_ on
    int64_t appendedAt_ = 0;
    std::vector<HeldWrite> held_;  // writes that go out behind them
};

// Reads the frame header at offset of a data file of fileSize bytes whose
// frames start at headerLen; false when no whole frame header with the frame
// id lies there.
bool ReadFrameAt(File& data, uint32_t headerLen, int64_t fileSize, uint32_t offset,
                 SquishFrameHeader& f);
bool ReadFrameAt(SquishDataWindow& data, uint32_t headerLen, int64_t fileSize, uint32_t offset,
                 SquishFrameHeader& f);

// A message frame on its way to the free chain, with its header as it was
// read when its deletion was checked.
struct SquishFreedFrame {
    uint32_t offset;
    SquishFrameHeader f;
};

// Frame offsets (never 0) with a value each, in one array, without a node
// per offset: the free frames of a base are looked up for every deletion,
// a batch of deletions looks up the neighbours of every frame it frees, and
// a base may have thousands of them.
template <typename Value>
class FrameOffsetMap {
  public:
    void Clear() {
        std::fill(slots_.begin(), slots_.end(), 0);
        count_ = 0;
    }
    // nullptr when offset has no value.
    Value* Find(uint32_t offset) {
        const std::size_t i = SlotOf(offset);
        return i == kNone ? nullptr : &values_[i];
    }
    bool Has(uint32_t offset) const { return SlotOf(offset) != kNone; }
    // The value of offset, a fresh one when it had none.
    Value& At(uint32_t offset) {
        // At most half full, so that a look-up stops soon at an empty slot.
        if (2 * (count_ + 1) > slots_.size()) Grow();
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = Home(offset);
        for (; slots_[i] != 0; i = (i + 1) & mask)
            if (slots_[i] == offset) return values_[i];
        slots_[i] = offset;
        values_[i] = Value{};
        ++count_;
        return values_[i];
    }
    void Erase(uint32_t offset) {
        std::size_t hole = SlotOf(offset);
        if (hole == kNone) return;
        const std::size_t mask = slots_.size() - 1;
        // Offsets further on that could not have their own slot because of
        // it move back into the hole, so that every look-up still finds them.
        for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
            const std::size_t home = Home(slots_[j]);
            // The offset may fill the hole when its home is not in (hole, j].
            const bool between =
                hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (!between) {
                slots_[hole] = slots_[j];
                values_[hole] = values_[j];
                hole = j;
            }
        }
        slots_[hole] = 0;
        --count_;
    }
    std::size_t Size() const { return count_; }
    // f(offset, value) for each, in no particular order.
    template <typename F>
    void ForEach(F f) const {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i] != 0) f(slots_[i], values_[i]);
    }

  private:
    static constexpr std::size_t kNone = ~std::size_t{0};
    std::size_t Home(uint32_t offset) const {
        return static_cast<std::size_t>((offset * 2654435761u) >> shift_);
    }
    std::size_t SlotOf(uint32_t offset) const {
        if (offset == 0 || slots_.empty()) return kNone;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = Home(offset);; i = (i + 1) & mask) {
            if (slots_[i] == offset) return i;
            if (slots_[i] == 0) return kNone;
        }
    }
    void Grow() {
        std::vector<uint32_t> oldSlots = std::move(slots_);
        std::vector<Value> oldValues = std::move(values_);
        const std::size_t size = oldSlots.empty() ? 64 : oldSlots.size() * 2;
        slots_.assign(size, 0);
        values_.assign(size, Value{});
        shift_ = 32;
        for (std::size_t n = size; n > 1; n /= 2) --shift_;
        count_ = 0;
        for (std::size_t i = 0; i < oldSlots.size(); ++i)
            if (oldSlots[i] != 0) At(oldSlots[i]) = oldValues[i];
    }
    std::vector<uint32_t> slots_;  // 0 where none; a power of two of them
    std::vector<Value> values_;    // beside them
    unsigned shift_ = 32;          // 32 less the bits of a slot's number
    std::size_t count_ = 0;
};

// A set of frame offsets (never 0): a map to nothing.
class FrameOffsetSet {
  public:
    void Clear() { map_.Clear(); }
    bool Has(uint32_t offset) const { return map_.Has(offset); }
    void Insert(uint32_t offset) {
        if (offset != 0) map_.At(offset);
    }
    void Erase(uint32_t offset) { map_.Erase(offset); }
    std::size_t Size() const { return map_.Size(); }

  private:
    struct Nothing {};
    FrameOffsetMap<Nothing> map_;
};

// The chains of one base while this program holds its lock: nobody else
// changes them meanwhile, so what was checked once (the free chain, the tail
// of the message chain) is kept in memory for the rest of the lock. The chain
// ends live in the base header, which the area writes back once frames have
// moved between the chains, and at the unlock.
class SquishChains {
  public:
    SquishChains(SquishDataWindow& data, uint32_t headerLen, SquishBaseHeader& base);

    bool ReadFrame(uint32_t offset, SquishFrameHeader& f);
    // ReadFrame, and the room the frame announces lies within the file too.
    bool ReadWholeFrame(uint32_t offset, SquishFrameHeader& f);

    // Best fit for length bytes among the free frames: the smallest frame that
    // is large enough, the first of equal ones in chain order. offset is 0
    // when none fits. False when the free chain is damaged.
    bool FindFreeFrame(uint32_t length, uint32_t& offset, uint32_t& frameLength);
    // Takes the frame FindFreeFrame chose out of the free chain.
    void TakeFreeFrame(uint32_t offset);

    // True when a frame at offset can become the last message frame: the
    // chain's tail is a frame that ends the chain. A tail that links to the
    // end of data or beyond counts as ending it: an append cut short (the
    // writer killed before the header was written back) leaves just that.
    bool CanAppendMessage(uint32_t offset);
    // Links the frame at offset, already written with prev = the old tail and
    // next = 0, at the end of the message chain.
    void AppendMessage(uint32_t offset);

    // True when the message frame f at offset can be moved to the free chain:
    // its neighbours link back to it, or the chain ends at it.
    bool CanFree(const SquishFrameHeader& f, uint32_t offset);
    // Moves it: out of the message chain, its header rewritten as the last
    // free frame.
    void Free(SquishFrameHeader f, uint32_t offset);

    // Moves the frames, in order, as Free would one after the other: the
    // chain ends in the base header change first, then beforeWrites is
    // called (to write the header), then the frames are written, each once,
    // a frame that stays on its chain only where its links change.
    void FreeAll(const std::vector<SquishFreedFrame>& frames,
                 const std::function<void()>& beforeWrites);

    int64_t FileSize() const { return fileSize_; }
    // The file grew by a write of ours up to end.
    void NoteWrite(int64_t end);

  private:
    struct FreeFrame {
        uint32_t offset;
        uint32_t length;
    };
    bool LoadFreeChain();
    // The most frames the file can hold: no walk may take more steps.
    uint64_t MaxFrames() const;
    void WriteLink(uint32_t frame, std::size_t field, uint32_t value);

    SquishDataWindow& data_;
    uint32_t headerLen_;
    SquishBaseHeader& base_;
    int64_t fileSize_;
    bool freeLoaded_ = false;
    std::vector<FreeFrame> free_;  // in chain order
    FrameOffsetSet freeOffsets_;
    bool tailChecked_ = false;  // the message tail is known to end the chain
};

}  // namespace kestrel
