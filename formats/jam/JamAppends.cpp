/*
 * Gathers consecutive appended messages in three byte buffers and writes each buffer with a single
 * call. Add does not check offsets itself: the caller asks Follows first and, when it says no,
 * calls Write before adding.
 */
#include "formats/jam/JamAppends.h"

namespace kestrel {

bool JamPendingAppends::Follows(uint64_t textOffset, uint64_t headerOffset,
                                uint64_t slotOffset) const {
    return Empty() || (textOffset == textStart_ + texts_.size() &&
                       headerOffset == headerStart_ + headers_.size() &&
                       slotOffset == slotStart_ + slots_.size());
}

void JamPendingAppends::Add(uint64_t textOffset, const uint8_t* text, std::size_t textLen,
                            uint64_t headerOffset, const std::vector<uint8_t>& record,
                            uint64_t slotOffset, const uint8_t* index, std::size_t indexLen) {
    // Only the first message sets the starts; later ones are placed by buffer length alone, so a
    // gap would shift them.
    if (Empty()) {
        textStart_ = textOffset;
        headerStart_ = headerOffset;
        slotStart_ = slotOffset;
    }
    texts_.insert(texts_.end(), text, text + textLen);
    headers_.insert(headers_.end(), record.begin(), record.end());
    slots_.insert(slots_.end(), index, index + indexLen);
}

void JamPendingAppends::Write(File& jdt, File& jhr, File& jdx) {
    if (Empty()) return;
    // All texts held may be empty, while headers and slots are not.
    if (!texts_.empty())
        jdt.WriteAt(static_cast<int64_t>(textStart_), texts_.data(), texts_.size());
    jhr.WriteAt(static_cast<int64_t>(headerStart_), headers_.data(), headers_.size());
    jdx.WriteAt(static_cast<int64_t>(slotStart_), slots_.data(), slots_.size());
    texts_.clear();
    headers_.clear();
    slots_.clear();
}

}  // namespace kestrel
