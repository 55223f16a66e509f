/*
 * Collects deletions in two maps of runs, one of index slots and one of .jhr bytes, and writes
 * each run with as few transfers as it can. Add merges a deletion into neighbouring runs, and
 * Holds answers from the slot map alone. The write methods leave the maps as they are, so Clear
 * must follow once both files are written.
 */
#include "formats/jam/JamDeletions.h"

#include <algorithm>
#include <iterator>

#include "formats/jam/JamRecords.h"

namespace kestrel {

namespace {

// Slots emptied by one transfer at most, so that its buffer stays small.
constexpr int64_t kSlotsPerTransfer = 8192;

}  // namespace

void JamPendingDeletions::Add(int64_t slot, uint64_t offset, const uint8_t* header,
                              const uint8_t* subfields, std::size_t subfieldLen) {
    if (Holds(slot)) return;
    // The slot joins the run it follows or precedes.
    auto after = slots_.upper_bound(slot);
    // With runs 5-6 and 8, adding slot 7 extends the first to length 3, then absorbs the second:
    // one run from 5, length 4.
    if (after != slots_.begin() && std::prev(after)->first + std::prev(after)->second == slot) {
        auto run = std::prev(after);
        ++run->second;
        if (after != slots_.end() && after->first == slot + 1) {
            run->second += after->second;
            slots_.erase(after);
        }
    } else if (after != slots_.end() && after->first == slot + 1) {
        const int64_t length = after->second + 1;
        slots_.erase(after);
        slots_.emplace(slot, length);
    } else {
        slots_.emplace(slot, 1);
    }

    // Finds the last run starting at or before offset. Headers join a run only at its end; one
    // that lies just before a run starts its own.
    auto next = headers_.upper_bound(offset);
    if (next != headers_.begin()) {
        const uint64_t start = std::prev(next)->first;
        Run& r = std::prev(next)->second;
        const uint64_t end = start + r.bytes.size();
        const std::size_t at = static_cast<std::size_t>(offset - start);
        if (offset < end) {
            // A header inside a run already: two index slots name one record.
            // Its bytes are the same but for the deleted bit, set in both.
            if (at + jam_msg::kSize > r.bytes.size()) {
                bytes_ += at + jam_msg::kSize - r.bytes.size();
                r.bytes.resize(at + jam_msg::kSize);
                r.open = false;
            }
            std::copy_n(header, jam_msg::kSize, r.bytes.begin() + static_cast<std::ptrdiff_t>(at));
            r.headerEnd = std::max(r.headerEnd, at + jam_msg::kSize);
            return;
        }
        // A 76-byte header with 40 bytes of subfields at 1024 ends at 1140, so a record at 1140
        // continues the run. A closed run lacks its last subfields, and its end says nothing about
        // the next record.
        if (offset == end && r.open) {
            r.bytes.insert(r.bytes.end(), header, header + jam_msg::kSize);
            r.headerEnd = r.bytes.size();
            if (subfields != nullptr)
                r.bytes.insert(r.bytes.end(), subfields, subfields + subfieldLen);
            r.open = subfields != nullptr;
            bytes_ += jam_msg::kSize + (subfields != nullptr ? subfieldLen : 0);
            return;
        }
    }
    Run r;
    // Takes over the spare buffer; assign then reuses its capacity.
    r.bytes = std::move(spare_);
    spare_.clear();
    r.bytes.assign(header, header + jam_msg::kSize);
    r.headerEnd = jam_msg::kSize;
    if (subfields != nullptr) r.bytes.insert(r.bytes.end(), subfields, subfields + subfieldLen);
    r.open = subfields != nullptr;
    bytes_ += r.bytes.size();
    headers_.emplace(offset, std::move(r));
}

// Runs do not overlap, so only the last one starting at or before slot can contain it.
bool JamPendingDeletions::Holds(int64_t slot) const {
    auto after = slots_.upper_bound(slot);
    if (after == slots_.begin()) return false;
    auto run = std::prev(after);
    return slot < run->first + run->second;
}

void JamPendingDeletions::WriteHeaders(File& jhr) const {
    // Stops at headerEnd: subfields behind the last header are held only so that another record
    // can join.
    for (const auto& [start, r] : headers_)
        jhr.WriteAt(static_cast<int64_t>(start), r.bytes.data(), r.headerEnd);
}

void JamPendingDeletions::WriteSlots(File& jdx) const {
    uint8_t empty[jam_index::kSize];
    EncodeIndexRecord(JamIndexRecord{}, empty);
    std::vector<uint8_t> bytes;
    for (const auto& [first, length] : slots_) {
        for (int64_t done = 0; done < length;) {
            // A run of 20000 slots goes out as 8192, 8192 and 3616.
            const int64_t n = std::min(length - done, kSlotsPerTransfer);
            bytes.resize(static_cast<std::size_t>(n) * jam_index::kSize);
            for (std::size_t at = 0; at < bytes.size(); at += jam_index::kSize)
                std::copy_n(empty, jam_index::kSize,
                            bytes.begin() + static_cast<std::ptrdiff_t>(at));
            jdx.WriteAt((first + done) * static_cast<int64_t>(jam_index::kSize), bytes.data(),
                        bytes.size());
            done += n;
        }
    }
}

void JamPendingDeletions::Clear() {
    // Keeps the largest buffer before the map is emptied, which would free it.
    for (auto& [start, r] : headers_)
        if (r.bytes.capacity() > spare_.capacity()) spare_ = std::move(r.bytes);
    headers_.clear();
    slots_.clear();
    bytes_ = 0;
}

}  // namespace kestrel
