#include "formats/squish/SquishChains.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "common/Coding.h"

namespace kestrel {

void SquishDataWindow::Fill(int64_t pos, std::size_t n) {
    const int64_t end = at_ + static_cast<int64_t>(len_);
    // A deletion checks the frames on both sides of each one it frees: a
    // walk moving on keeps the places it lately looked back at as well, when
    // the window holds them with the n bytes at pos, or the next frame's look
    // back would read the window again from there. A walk that only goes
    // forward keeps nothing behind pos.
    int64_t from = pos;
    if (len_ == kSize)
        for (const Read& r : lately_)
            if (r.back && r.pos >= at_ && r.pos < from &&
                pos + static_cast<int64_t>(n) <= r.pos + static_cast<int64_t>(kSize))
                from = r.pos;
    // A walk moving on past the end of the window: the bytes of it from
    // there on move to its front and the file is read on from where the
    // window ended, so that a walk reads each byte once.
    // The room is read into, never cleared: only the bytes read count.
    if (!room_) room_.reset(new uint8_t[kSize + 2 * kPage]);
    uint8_t* const page =
        room_.get() + (kPage - reinterpret_cast<std::uintptr_t>(room_.get()) % kPage);
    uint8_t* const into = page + static_cast<std::size_t>(from % static_cast<int64_t>(kPage));
    std::size_t kept = 0;
    if (len_ == kSize && from > at_ && from < end) {
        kept = static_cast<std::size_t>(end - from);
        std::memmove(into, bytes_ + (kSize - kept), kept);
    }
    at_ = from;
    bytes_ = into;
    len_ = kept + data_.ReadAt(from + static_cast<int64_t>(kept), bytes_ + kept, kSize - kept);
}

std::size_t SquishDataWindow::PeekFilling(int64_t pos, std::size_t n, const uint8_t*& at) {
    Flush();
    const int64_t end = pos + static_cast<int64_t>(n);
    if (len_ == 0 || pos < at_ || end > at_ + static_cast<int64_t>(len_)) Fill(pos, n);
    NoteRead(pos);
    at = nullptr;
    if (pos < at_ || pos >= at_ + static_cast<int64_t>(len_)) return 0;
    const std::size_t from = static_cast<std::size_t>(pos - at_);
    at = bytes_ + from;
    return std::min(n, len_ - from);
}

std::size_t SquishDataWindow::ReadAt(int64_t pos, void* buf, std::size_t n) {
    Flush();
    if (n > kSize / 2) return data_.ReadAt(pos, buf, n);
    const uint8_t* at = nullptr;
    const std::size_t got = Peek(pos, n, at);
    std::copy_n(at, got, static_cast<uint8_t*>(buf));
    return got;
}

int64_t SquishDataWindow::Holds(int64_t pos, std::size_t n) {
    if (n > kSize) return -1;
    Flush();
    const int64_t end = pos + static_cast<int64_t>(n);
    if (len_ == 0 || pos < at_ || end > at_ + static_cast<int64_t>(len_)) Fill(pos, n);
    NoteRead(pos);
    return std::clamp<int64_t>(at_ + static_cast<int64_t>(len_) - pos, 0, static_cast<int64_t>(n));
}

void SquishDataWindow::Mirror(int64_t pos, const void* buf, std::size_t n) {
    const int64_t from = std::max(pos, at_);
    const int64_t to = std::min(pos + static_cast<int64_t>(n), at_ + static_cast<int64_t>(len_));
    if (from < to) {
        std::copy_n(static_cast<const uint8_t*>(buf) + (from - pos), to - from,
                    bytes_ + (from - at_));
    }
}

void SquishDataWindow::WriteThrough(int64_t pos, const void* buf, std::size_t n) {
    data_.WriteAt(pos, buf, n);
    // What the window holds of the bytes written changes with them.
    Mirror(pos, buf, n);
}

void SquishDataWindow::WriteAt(int64_t pos, const void* buf, std::size_t n) {
    if (!Holding()) {
        WriteThrough(pos, buf, n);
        return;
    }
    const int64_t end = pos + static_cast<int64_t>(n);
    const int64_t heldEnd = appendedAt_ + static_cast<int64_t>(appended_.size());
    if (pos >= appendedAt_ && end <= heldEnd) {
        // A link between frames held: they go out with it.
        std::copy_n(static_cast<const uint8_t*>(buf), n,
                    appended_.data() + static_cast<std::size_t>(pos - appendedAt_));
        return;
    }
    if ((pos < heldEnd && end > appendedAt_) || held_.size() >= kWritesHeld) {
        Flush();
        WriteThrough(pos, buf, n);
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(buf);
    held_.push_back(HeldWrite{pos, std::vector<uint8_t>(bytes, bytes + n)});
}

void SquishDataWindow::Append(int64_t pos, std::initializer_list<Piece> pieces) {
    std::size_t n = 0;
    for (const Piece& p : pieces) n += p.size;
    if (Holding() && (pos != appendedAt_ + static_cast<int64_t>(appended_.size()) ||
                      appended_.size() + n > kAppendHold)) {
        Flush();
    }
    if (!Holding()) {
        appendedAt_ = pos;
        // Room for a whole batch once: the buffer does not outgrow it.
        if (n <= kAppendHold) appended_.reserve(kAppendHold);
    }
    for (const Piece& p : pieces) {
        const auto* bytes = static_cast<const uint8_t*>(p.bytes);
        appended_.insert(appended_.end(), bytes, bytes + p.size);
    }
}

void SquishDataWindow::SendHeld() {
    WriteThrough(appendedAt_, appended_.data(), appended_.size());
    appended_.clear();
    for (const HeldWrite& w : held_) WriteThrough(w.pos, w.bytes.data(), w.bytes.size());
    held_.clear();
}

void SquishDataWindow::WritePatches(std::vector<Patch> patches) {
    Flush();
    const auto byPos = [](const Patch& a, const Patch& b) { return a.pos < b.pos; };
    // As a rule they come as two runs in the order of the file (a batch's
    // freed frames, then the neighbours whose links change): merged, they
    // stand as a stable sort would put them.
    const auto run = std::is_sorted_until(patches.begin(), patches.end(), byPos);
    if (run != patches.end()) {
        if (std::is_sorted(run, patches.end(), byPos)) {
            std::inplace_merge(patches.begin(), run, patches.end(), byPos);
        } else {
            std::stable_sort(patches.begin(), patches.end(), byPos);
        }
    }
    // The stretches are read before they are written: no need to clear them.
    std::unique_ptr<uint8_t[]> stretch;
    std::size_t room = 0;
    for (std::size_t first = 0; first < patches.size();) {
        // The patches from first up to last lie close enough together.
        int64_t end = patches[first].pos + static_cast<int64_t>(patches[first].size);
        std::size_t last = first + 1;
        for (; last < patches.size(); ++last) {
            const int64_t nextEnd = patches[last].pos + static_cast<int64_t>(patches[last].size);
            if (patches[last].pos > end + static_cast<int64_t>(kPatchGap) ||
                nextEnd - patches[first].pos > static_cast<int64_t>(kAppendHold))
                break;
            end = std::max(end, nextEnd);
        }
        const int64_t start = patches[first].pos;
        const std::size_t length = static_cast<std::size_t>(end - start);
        if (length > room) {
            stretch.reset(new uint8_t[length]);
            room = length;
        }
        if (last - first == 1 || data_.ReadAt(start, stretch.get(), length) != length) {
            for (std::size_t k = first; k < last; ++k)
                WriteThrough(patches[k].pos, patches[k].bytes.data(), patches[k].size);
        } else {
            for (std::size_t k = first; k < last; ++k)
                std::copy_n(patches[k].bytes.begin(), patches[k].size,
                            stretch.get() + (patches[k].pos - start));
            WriteThrough(start, stretch.get(), length);
        }
        first = last;
    }
}

namespace {

// The frame header's bytes at offset: read into buf from a file, looked at
// where the window holds them; nullptr when the file does not hold them all.
const uint8_t* FrameBytes(File& data, uint32_t offset, uint8_t* buf) {
    return data.ReadAt(offset, buf, sqframe::kSize) == sqframe::kSize ? buf : nullptr;
}
const uint8_t* FrameBytes(SquishDataWindow& data, uint32_t offset, uint8_t*) {
    const uint8_t* at = nullptr;
    return data.Peek(offset, sqframe::kSize, at) == sqframe::kSize ? at : nullptr;
}

template <typename Source>
bool ReadFrameFrom(Source& data, uint32_t headerLen, int64_t fileSize, uint32_t offset,
                   SquishFrameHeader& f) {
    if (offset < headerLen) return false;
    if (static_cast<int64_t>(offset) + static_cast<int64_t>(sqframe::kSize) > fileSize) {
        return false;
    }
    uint8_t buf[sqframe::kSize];
    const uint8_t* bytes = FrameBytes(data, offset, buf);
    if (bytes == nullptr) return false;
    f = DecodeFrameHeader(bytes);
    return f.id == sqframe::kFrameId;
}

}  // namespace

bool ReadFrameAt(File& data, uint32_t headerLen, int64_t fileSize, uint32_t offset,
                 SquishFrameHeader& f) {
    return ReadFrameFrom(data, headerLen, fileSize, offset, f);
}

bool ReadFrameAt(SquishDataWindow& data, uint32_t headerLen, int64_t fileSize, uint32_t offset,
                 SquishFrameHeader& f) {
    return ReadFrameFrom(data, headerLen, fileSize, offset, f);
}

SquishChains::SquishChains(SquishDataWindow& data, uint32_t headerLen, SquishBaseHeader& base)
    : data_(data), headerLen_(headerLen), base_(base), fileSize_(data.file().Size()) {}

void SquishChains::NoteWrite(int64_t end) {
    fileSize_ = std::max(fileSize_, end);
}

uint64_t SquishChains::MaxFrames() const {
    if (fileSize_ <= headerLen_) return 0;
    return static_cast<uint64_t>(fileSize_ - headerLen_) / sqframe::kSize;
}

bool SquishChains::ReadFrame(uint32_t offset, SquishFrameHeader& f) {
    return ReadFrameAt(data_, headerLen_, fileSize_, offset, f);
}

bool SquishChains::ReadWholeFrame(uint32_t offset, SquishFrameHeader& f) {
    if (!ReadFrame(offset, f)) return false;
    int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(sqframe::kSize) +
                  static_cast<int64_t>(f.frameLength);
    return end <= fileSize_;
}

void SquishChains::WriteLink(uint32_t frame, std::size_t field, uint32_t value) {
    uint8_t buf[4];
    EncodeFixed32(buf, value);
    data_.WriteAt(static_cast<int64_t>(frame) + static_cast<int64_t>(field), buf, sizeof buf);
}

bool SquishChains::LoadFreeChain() {
    if (freeLoaded_) return true;
    free_.clear();
    freeOffsets_.Clear();
    uint32_t expectedPrev = 0;
    uint64_t steps = 0;
    const uint64_t maxSteps = MaxFrames();
    for (uint32_t p = base_.firstFree; p != 0;) {
        SquishFrameHeader t;
        // A frame whose back link disagrees with the walk, or more steps than
        // the file has frames, means the chain has been cut or loops.
        if (++steps > maxSteps || !ReadWholeFrame(p, t) || t.prev != expectedPrev) return false;
        free_.push_back(FreeFrame{p, t.frameLength});
        freeOffsets_.Insert(p);
        expectedPrev = p;
        p = t.next;
    }
    if (expectedPrev != base_.lastFree) return false;
    freeLoaded_ = true;
    return true;
}

bool SquishChains::FindFreeFrame(uint32_t length, uint32_t& offset, uint32_t& frameLength) {
    offset = 0;
    frameLength = 0;
    if (!LoadFreeChain()) return false;
    for (const FreeFrame& f : free_) {
        if (f.length >= length && (offset == 0 || f.length < frameLength)) {
            offset = f.offset;
            frameLength = f.length;
            if (frameLength == length) break;
        }
    }
    return true;
}

void SquishChains::TakeFreeFrame(uint32_t offset) {
    auto it = std::find_if(free_.begin(), free_.end(),
                           [offset](const FreeFrame& f) { return f.offset == offset; });
    if (it == free_.end()) return;
    uint32_t prev = it == free_.begin() ? 0 : (it - 1)->offset;
    uint32_t next = it + 1 == free_.end() ? 0 : (it + 1)->offset;
    if (prev != 0) {
        WriteLink(prev, sqframe::kNext, next);
    } else {
        base_.firstFree = next;
    }
    if (next != 0) {
        WriteLink(next, sqframe::kPrev, prev);
    } else {
        base_.lastFree = prev;
    }
    free_.erase(it);
    freeOffsets_.Erase(offset);
}

bool SquishChains::CanAppendMessage(uint32_t offset) {
    if (tailChecked_) return base_.lastFrame != offset;
    if (base_.firstFrame == 0) {
        tailChecked_ = base_.lastFrame == 0;
        return tailChecked_;
    }
    if (base_.lastFrame == 0 || base_.lastFrame == offset) return false;
    SquishFrameHeader t;
    tailChecked_ = ReadFrame(base_.lastFrame, t) && (t.next == 0 || t.next >= base_.endOfData);
    // A free frame must not be the tail: it would be linked into both chains.
    if (tailChecked_ && LoadFreeChain()) tailChecked_ = !freeOffsets_.Has(base_.lastFrame);
    return tailChecked_;
}

void SquishChains::AppendMessage(uint32_t offset) {
    if (base_.firstFrame == 0) {
        base_.firstFrame = offset;
    } else {
        WriteLink(base_.lastFrame, sqframe::kNext, offset);
    }
    base_.lastFrame = offset;
}

bool SquishChains::CanFree(const SquishFrameHeader& f, uint32_t offset) {
    if (f.prev == offset || f.next == offset) return false;
    if (f.prev != 0 && f.prev == f.next) return false;
    SquishFrameHeader n;
    if (f.prev != 0) {
        if (!ReadFrame(f.prev, n) || n.next != offset) return false;
    } else if (base_.firstFrame != offset) {
        return false;
    }
    if (f.next != 0) {
        if (!ReadFrame(f.next, n) || n.prev != offset) return false;
    } else if (base_.lastFrame != offset) {
        return false;
    }
    if (!LoadFreeChain()) return false;
    // A frame already free, or a neighbour that is, means the chains overlap.
    return !freeOffsets_.Has(offset) && !freeOffsets_.Has(f.prev) && !freeOffsets_.Has(f.next);
}

void SquishChains::Free(SquishFrameHeader f, uint32_t offset) {
    if (f.prev != 0) {
        WriteLink(f.prev, sqframe::kNext, f.next);
    } else {
        base_.firstFrame = f.next;
    }
    if (f.next != 0) {
        WriteLink(f.next, sqframe::kPrev, f.prev);
    } else {
        // The new tail's next link is the 0 just written.
        base_.lastFrame = f.prev;
    }
    f.type = sqframe::kTypeFree;
    f.prev = base_.lastFree;
    f.next = 0;
    uint8_t buf[sqframe::kSize];
    EncodeFrameHeader(f, buf);
    data_.WriteAt(offset, buf, sizeof buf);
    if (base_.lastFree != 0) {
        WriteLink(base_.lastFree, sqframe::kNext, offset);
    } else {
        base_.firstFree = offset;
    }
    base_.lastFree = offset;
    free_.push_back(FreeFrame{offset, f.frameLength});
    freeOffsets_.Insert(offset);
}

void SquishChains::FreeAll(const std::vector<SquishFreedFrame>& frames,
                           const std::function<void()>& beforeWrites) {
    struct Links {
        std::optional<uint32_t> prev, next;
    };
    // Frees the frames one after the other as Free does, on the chain ends
    // in ends. Links of frames that stay on their chain are kept until the
    // end (a frame may change twice), a freed frame's header until the next
    // one fixes its next link: each frame is written once.
    FrameOffsetMap<Links> relinked;
    std::optional<SquishFreedFrame> lastFreed;  // its header not written yet
    std::vector<SquishDataWindow::Patch> writes;
    writes.reserve(frames.size() + 2);
    auto writeFreed = [&] {
        if (!lastFreed) return;
        SquishDataWindow::Patch& p = writes.emplace_back();
        p.pos = lastFreed->offset;
        p.size = sqframe::kSize;
        EncodeFrameHeader(lastFreed->f, p.bytes.data());
    };
    SquishBaseHeader ends = base_;
    for (const SquishFreedFrame& x : frames) {
        // Its links as earlier frames of the batch left them.
        uint32_t prev = x.f.prev;
        uint32_t next = x.f.next;
        if (const Links* known = relinked.Find(x.offset); known != nullptr) {
            prev = known->prev.value_or(prev);
            next = known->next.value_or(next);
            relinked.Erase(x.offset);
        }
        if (prev != 0) {
            relinked.At(prev).next = next;
        } else {
            ends.firstFrame = next;
        }
        if (next != 0) {
            relinked.At(next).prev = prev;
        } else {
            ends.lastFrame = prev;
        }
        if (lastFreed && lastFreed->offset == ends.lastFree) {
            lastFreed->f.next = x.offset;
        } else if (ends.lastFree != 0) {
            relinked.At(ends.lastFree).next = x.offset;
        } else {
            ends.firstFree = x.offset;
        }
        writeFreed();
        SquishFrameHeader f = x.f;
        f.type = sqframe::kTypeFree;
        f.prev = ends.lastFree;
        f.next = 0;
        lastFreed = SquishFreedFrame{x.offset, f};
        ends.lastFree = x.offset;
    }
    writeFreed();
    // The frames that stay on their chain, in the order of the file.
    std::vector<std::pair<uint32_t, Links>> stay;
    stay.reserve(relinked.Size());
    relinked.ForEach(
        [&](uint32_t offset, const Links& links) { stay.emplace_back(offset, links); });
    std::sort(stay.begin(), stay.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [offset, links] : stay) {
        // The next link comes just before the previous one: both in one write.
        const std::size_t field = links.next ? sqframe::kNext : sqframe::kPrev;
        SquishDataWindow::Patch& p = writes.emplace_back();
        p.pos = static_cast<int64_t>(offset) + static_cast<int64_t>(field);
        p.size = 0;
        for (const std::optional<uint32_t>& link : {links.next, links.prev}) {
            if (!link) continue;
            EncodeFixed32(p.bytes.data() + p.size, *link);
            p.size += 4;
        }
    }
    base_.firstFrame = ends.firstFrame;
    base_.lastFrame = ends.lastFrame;
    base_.firstFree = ends.firstFree;
    base_.lastFree = ends.lastFree;
    beforeWrites();
    // The frames of a batch lie close together: the window writes them a
    // stretch of the file at a time.
    data_.WritePatches(std::move(writes));
    for (const SquishFreedFrame& x : frames) {
        free_.push_back(FreeFrame{x.offset, x.f.frameLength});
        freeOffsets_.Insert(x.offset);
    }
}

}  // namespace kestrel
