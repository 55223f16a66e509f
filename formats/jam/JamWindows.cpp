/*
 * Answers reads from memory where it can: a lookup compares the wanted range with the window's
 * start and length, and a miss normally loads a block that begins a little before that range. Only
 * what a read really delivered counts as held, so a short read at the end of a file leaves a
 * shorter window. Index and header windows also take in written data through Update, which must
 * follow each write, or they go on answering with the old contents. No window remembers its file,
 * so it has to be cleared before it serves another one.
 */
#include "formats/jam/JamWindows.h"

#include <algorithm>

namespace kestrel {

bool JamIndexWindow::Get(File& jdx, int64_t idx, JamIndexRecord& out) {
    if (idx < 0) return false;
    int64_t count = static_cast<int64_t>(records_.size());
    if (idx < first_ || idx >= first_ + count) {
        // For idx 100 the window starts at 70 and reaches 569 at most; for idx 30 or less it
        // starts at 0.
        first_ = idx > kLookBehind ? idx - kLookBehind : 0;
        std::vector<uint8_t> raw(kRecords * jam_index::kSize);
        std::size_t got =
            jdx.ReadAt(first_ * static_cast<int64_t>(jam_index::kSize), raw.data(), raw.size());
        records_.clear();
        // A partial record at the end of the file is left out.
        for (std::size_t at = 0; at + jam_index::kSize <= got; at += jam_index::kSize) {
            records_.push_back(DecodeIndexRecord(raw.data() + at));
        }
        count = static_cast<int64_t>(records_.size());
        if (idx >= first_ + count) return false;
    }
    out = records_[static_cast<std::size_t>(idx - first_)];
    return true;
}

void JamIndexWindow::Update(int64_t idx, const JamIndexRecord& r) {
    const int64_t count = static_cast<int64_t>(records_.size());
    if (idx >= first_ && idx < first_ + count) {
        records_[static_cast<std::size_t>(idx - first_)] = r;
    } else if (count > 0 && idx == first_ + count && records_.size() < kRecords) {
        // Appended right behind the window: it joins it while it has room.
        records_.push_back(r);
    } else if (count == 0 || idx < first_ || idx >= first_ + count) {
        // Otherwise the record starts the window afresh, so that reading
        // back what was just written needs no read of the file.
        records_.assign(1, r);
        first_ = idx;
    }
}

bool JamHeaderWindow::Refill(File& jhr, uint64_t offset, std::size_t n) {
    if (buffer_.size() != kBytes) buffer_.resize(kBytes);
    // The look-behind is given up when it would push the wanted bytes out of the buffer. With
    // offset 1000 and n 100, start_ becomes 744 and at least 356 bytes must arrive.
    const uint64_t behind = n + kLookBehind <= kBytes ? std::min(offset, kLookBehind) : 0;
    start_ = offset - behind;
    length_ = jhr.ReadAt(static_cast<int64_t>(start_), buffer_.data(), buffer_.size());
    return behind + n <= length_;
}

bool JamHeaderWindow::Get(File& jhr, uint64_t offset, void* out, std::size_t n) {
    if (offset < start_ || offset + n > start_ + length_) {
        // Too large for the buffer: read straight into out, leaving the window as it was.
        if (n > kBytes) return jhr.ReadAt(static_cast<int64_t>(offset), out, n) == n;
        if (!Refill(jhr, offset, n)) return false;
    }
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(offset - start_), n,
                static_cast<uint8_t*>(out));
    return true;
}

const uint8_t* JamHeaderWindow::View(File& jhr, uint64_t offset, std::size_t n) {
    if (offset < start_ || offset + n > start_ + length_) {
        if (n > kBytes || !Refill(jhr, offset, n)) return nullptr;
    }
    // Points into buffer_, which a later refill or Update overwrites in place.
    return buffer_.data() + (offset - start_);
}

void JamHeaderWindow::Update(uint64_t offset, const void* bytes, std::size_t n) {
    const uint64_t end = start_ + length_;
    // A header appended right behind the window joins it while it has room,
    // so that reading it back needs no read of the file.
    if (length_ > 0 && offset == end && length_ + n <= buffer_.size()) {
        std::copy_n(static_cast<const uint8_t*>(bytes), n,
                    buffer_.begin() + static_cast<std::ptrdiff_t>(length_));
        length_ += n;
        return;
    }
    // A header written outside the window starts it afresh.
    if ((length_ == 0 || offset >= end || offset + n <= start_) && n <= kBytes) {
        if (buffer_.size() != kBytes) buffer_.resize(kBytes);
        std::copy_n(static_cast<const uint8_t*>(bytes), n, buffer_.begin());
        start_ = offset;
        length_ = n;
        return;
    }
    // Otherwise only the part inside the window; bytes past its end are read
    // when wanted.
    const uint64_t from = std::max(offset, start_);
    // With 1000 to 1499 held, 100 bytes written at 1450 change only the 50 up to 1499.
    const uint64_t to = std::min(offset + n, end);
    if (from >= to) return;
    std::copy_n(static_cast<const uint8_t*>(bytes) + (from - offset), to - from,
                buffer_.begin() + static_cast<std::ptrdiff_t>(from - start_));
}

void JamTextWindow::Fill(File& jdt, uint64_t offset) {
    if (buffer_.size() != kBytes) buffer_.resize(kBytes);
    start_ = offset > kLookBehind ? offset - kLookBehind : 0;
    length_ = jdt.ReadAt(static_cast<int64_t>(start_), buffer_.data(), buffer_.size());
}

bool JamTextWindow::Get(File& jdt, uint64_t offset, uint8_t& out) {
    if (!Holds(offset, 1)) {
        Fill(jdt, offset);
        // Checked again because the file may end at or before offset.
        if (!Holds(offset, 1)) return false;
    }
    out = buffer_[offset - start_];
    return true;
}

void JamTextWindow::Cover(File& jdt, uint64_t offset, std::size_t n) {
    // Fill may start 256 bytes early, so n may be at most 65280 for the whole range to fit; a
    // longer text loads nothing here.
    if (n + kLookBehind <= kBytes && !Holds(offset, n)) Fill(jdt, offset);
}

bool JamTextWindow::Copy(File& jdt, uint64_t offset, void* out, std::size_t n) {
    // A miss goes straight to the file and does not move the window.
    if (!Holds(offset, n)) return jdt.ReadAt(static_cast<int64_t>(offset), out, n) == n;
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(offset - start_), n,
                static_cast<uint8_t*>(out));
    return true;
}

}  // namespace kestrel
