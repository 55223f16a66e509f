#include "formats/jam/JamWindows.h"

namespace kestrel {

bool JamIndexWindow::Get(File& jdx, int64_t idx, JamIndexRecord& out) {
    if (idx < 0) return false;
    int64_t count = static_cast<int64_t>(records_.size());
    if (idx < first_ || idx >= first_ + count) {
        first_ = idx > kLookBehind ? idx - kLookBehind : 0;
        std::vector<uint8_t> raw(kRecords * jam_index::kSize);
        std::size_t got =
            jdx.ReadAt(first_ * static_cast<int64_t>(jam_index::kSize), raw.data(), raw.size());
        records_.clear();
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
    if (idx >= first_ && idx < first_ + static_cast<int64_t>(records_.size())) {
        records_[static_cast<std::size_t>(idx - first_)] = r;
    }
}

bool JamTextWindow::Get(File& jdt, uint64_t offset, uint8_t& out) {
    if (offset < start_ || offset >= start_ + length_) {
        if (buffer_.size() != kBytes) buffer_.resize(kBytes);
        start_ = offset > kLookBehind ? offset - kLookBehind : 0;
        length_ = jdt.ReadAt(static_cast<int64_t>(start_), buffer_.data(), buffer_.size());
        if (offset >= start_ + length_) return false;
    }
    out = buffer_[offset - start_];
    return true;
}

}  // namespace kestrel
