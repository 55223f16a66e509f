#include "formats/squish/SquishChains.h"

namespace kestrel {

SquishChains::SquishChains(File& data, uint32_t headerLen)
    : data_(data), headerLen_(headerLen), fileSize_(data.Size()) {}

void SquishChains::Refresh() {
    fileSize_ = data_.Size();
}

uint64_t SquishChains::MaxFrames() const {
    if (fileSize_ <= headerLen_) return 0;
    return static_cast<uint64_t>(fileSize_ - headerLen_) / sqframe::kSize;
}

bool SquishChains::ReadFrame(uint32_t offset, SquishFrameHeader& f) {
    if (offset < headerLen_) return false;
    if (static_cast<int64_t>(offset) + static_cast<int64_t>(sqframe::kSize) > fileSize_) {
        return false;
    }
    uint8_t buf[sqframe::kSize];
    if (data_.ReadAt(offset, buf, sizeof buf) != sizeof buf) return false;
    f = DecodeFrameHeader(buf);
    return f.id == sqframe::kFrameId;
}

bool SquishChains::ReadWholeFrame(uint32_t offset, SquishFrameHeader& f) {
    if (!ReadFrame(offset, f)) return false;
    int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(sqframe::kSize) +
                  static_cast<int64_t>(f.frameLength);
    return end <= fileSize_;
}

void SquishChains::WriteFrame(uint32_t offset, const SquishFrameHeader& f) {
    uint8_t buf[sqframe::kSize];
    EncodeFrameHeader(f, buf);
    data_.WriteAt(offset, buf, sizeof buf);
}

bool SquishChains::FindFreeFrame(const ChainEnds& free, uint32_t length, uint32_t& offset,
                                 SquishFrameHeader& found) {
    offset = 0;
    uint32_t best = 0;
    uint32_t expectedPrev = 0;
    uint32_t last = 0;
    uint64_t steps = 0;
    const uint64_t maxSteps = MaxFrames();
    for (uint32_t p = free.head; p != 0;) {
        SquishFrameHeader t;
        // A frame whose back link disagrees with the walk, or more steps than
        // the file has frames, means the chain has been cut or loops.
        if (++steps > maxSteps || !ReadWholeFrame(p, t) || t.prev != expectedPrev) return false;
        if (t.frameLength >= length && (best == 0 || t.frameLength < best)) {
            best = t.frameLength;
            offset = p;
            found = t;
            if (best == length) return true;
        }
        expectedPrev = p;
        last = p;
        p = t.next;
    }
    return last == free.tail;
}

bool SquishChains::CanUnlink(const SquishFrameHeader& f, uint32_t offset, const ChainEnds& chain) {
    if (f.prev == offset || f.next == offset) return false;
    if (f.prev != 0 && f.prev == f.next) return false;
    SquishFrameHeader n;
    if (f.prev != 0) {
        if (!ReadFrame(f.prev, n) || n.next != offset) return false;
    } else if (chain.head != offset) {
        return false;
    }
    if (f.next != 0) {
        if (!ReadFrame(f.next, n) || n.prev != offset) return false;
    } else if (chain.tail != offset) {
        return false;
    }
    return true;
}

void SquishChains::Unlink(const SquishFrameHeader& f, const ChainEnds& chain) {
    SquishFrameHeader n;
    if (f.prev != 0) {
        ReadFrame(f.prev, n);
        n.next = f.next;
        WriteFrame(f.prev, n);
    } else {
        chain.head = f.next;
    }
    if (f.next != 0) {
        ReadFrame(f.next, n);
        n.prev = f.prev;
        WriteFrame(f.next, n);
    } else {
        chain.tail = f.prev;
    }
}

bool SquishChains::CanAppend(const ChainEnds& chain, uint32_t offset) {
    if (chain.head == 0) return chain.tail == 0;
    if (chain.tail == 0 || chain.tail == offset) return false;
    SquishFrameHeader t;
    return ReadFrame(chain.tail, t) && t.next == 0;
}

void SquishChains::Append(SquishFrameHeader& f, uint32_t offset, const ChainEnds& chain) {
    if (chain.head == 0) {
        chain.head = offset;
        f.prev = 0;
    } else {
        SquishFrameHeader t;
        ReadFrame(chain.tail, t);
        t.next = offset;
        WriteFrame(chain.tail, t);
        f.prev = chain.tail;
    }
    chain.tail = offset;
    f.next = 0;
    WriteFrame(offset, f);
}

}  // namespace kestrel
