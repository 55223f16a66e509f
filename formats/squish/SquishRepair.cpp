/*
 * Works out a consistent index, header and set of frame links from what a Squish base's files
 * hold, and hands the results back to the caller. CleanIndex turns raw index records into the list
 * that PlanRepair takes as its measure. PlanRepair walks the data file once, checks the header's
 * end of data and each record against the frames found, and only then derives both chains and the
 * header. IndexFromChain goes the other way: it trusts the header's message chain and picks the
 * index records that match it.
 */
#include "formats/squish/SquishRepair.h"

#include <algorithm>
#include <map>
#include <set>

#include "formats/squish/SquishChains.h"

namespace kestrel {

bool IndexIsTidy(const std::vector<SquishIndexRecord>& raw) {
    // Starts at the second record, so an empty index or a single record is tidy.
    for (std::size_t i = 1; i < raw.size(); ++i)
        if (!FollowsTidily(raw[i - 1], raw[i])) return false;
    return true;
}

IndexCleanup CleanIndex(const std::vector<SquishIndexRecord>& raw) {
    IndexCleanup out;
    // As a rule: an index read whole, as its writer left it.
    if (IndexIsTidy(raw)) {
        out.records = raw;
        return out;
    }
    out.records.reserve(raw.size());
    bool cutRecordSeen = false;  // one transfer is cut once
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const SquishIndexRecord& r = raw[i];
        // This test must come before the order check. Take (uid, offset) records (2, 600), (2,
        // 900), (3, 900): the middle one shares its offset with a higher uid behind it and is
        // dropped here. Further down it would be reported as out of order, since its uid repeats
        // and its offset differs.
        if (!cutRecordSeen && i + 1 < raw.size() && raw[i + 1].offset == r.offset &&
            raw[i + 1].uid > r.uid) {
            // The first part of the record that follows over the rest of an
            // old one: the record that follows is whole.
            cutRecordSeen = true;
            out.dropped = true;
            continue;
        }
        if (!out.records.empty() && r.uid <= out.records.back().uid) {
            SquishIndexRecord& last = out.records.back();
            if (r.uid == last.uid && r.offset == last.offset) {
                // The seam of a transfer cut short: the old copy of a record
                // the new index moved. The later copy carries the newer hash.
                last.hash = r.hash;
                out.dropped = true;
                continue;
            }
            // Kept, so that a reader still finds every message; no writer
            // works on such an index.
            if (out.damage.empty()) {
                out.damage = "index entry " + std::to_string(i + 1) + " (message " +
                             std::to_string(r.uid) + ") is out of order";
            }
        }
        out.records.push_back(r);
    }
    return out;
}

namespace {

using Walked = SquishWalkedFrame;

}  // namespace

// Each frame is found from the length of the one before, so the offsets ascend, which the binary
// search in Find depends on. A frame whose body runs past the end of the file is left out, and
// walkEnd then stays at its start.
std::vector<Walked> WalkFrames(File& data, uint32_t headerLen, int64_t& walkEnd) {
    std::vector<Walked> frames;
    const int64_t size = data.Size();
    int64_t p = headerLen;
    // The sums are made in 64 bits so they cannot wrap, and the INT32_MAX limit keeps the cast of
    // p to uint32_t below lossless.
    while (p + static_cast<int64_t>(sqframe::kSize) <= size && p <= INT32_MAX) {
        uint8_t buf[sqframe::kSize];
        if (data.ReadAt(p, buf, sizeof buf) != sizeof buf) break;
        SquishFrameHeader f = DecodeFrameHeader(buf);
        const int64_t end = p + static_cast<int64_t>(sqframe::kSize) + f.frameLength;
        if (f.id != sqframe::kFrameId || end > size) break;
        frames.push_back(Walked{static_cast<uint32_t>(p), f});
        p = end;
    }
    walkEnd = p;
    return frames;
}

namespace {

// Null unless a frame begins exactly at offset; an offset inside a frame does not count. The
// pointer refers into frames and lives only as long as that vector is unchanged.
const Walked* Find(const std::vector<Walked>& frames, uint32_t offset) {
    auto it = std::lower_bound(frames.begin(), frames.end(), offset,
                               [](const Walked& w, uint32_t o) { return w.offset < o; });
    return it != frames.end() && it->offset == offset ? &*it : nullptr;
}

int64_t EndOf(const Walked& w) {
    return static_cast<int64_t>(w.offset) + static_cast<int64_t>(sqframe::kSize) + w.f.frameLength;
}

}  // namespace

bool PlanRepair(File& data, uint32_t headerLen, const SquishBaseHeader& header,
                const std::vector<SquishIndexRecord>& records, SquishRepair& out,
                std::string& damage) {
    int64_t walkEnd = 0;
    const std::vector<Walked> frames = WalkFrames(data, headerLen, walkEnd);
    const int64_t end = header.endOfData;
    // An end of data at the start of a walked frame is accepted as well, because whole frames may
    // lie behind it.
    if (end != walkEnd && Find(frames, header.endOfData) == nullptr) {
        // The first frame that ends beyond the end of data tells the two cases apart. With frames
        // at 256 to 600 and 600 to 900 and an end of 700, it is the one at 600, which begins
        // before 700, so the end lies inside it.
        auto inside = std::find_if(frames.begin(), frames.end(),
                                   [end](const Walked& w) { return EndOf(w) > end; });
        damage =
            "end of data " + std::to_string(end) +
            (inside != frames.end() && inside->offset < end
                 ? " lies inside the frame at " + std::to_string(inside->offset)
                 : " lies past the last whole frame, which ends at " + std::to_string(walkEnd));
        return false;
    }

    // Only grows. With an end of 1000, a header count of 3 and a fourth record whose frame runs
    // from 1000 to 1300, it becomes 1300. It must be final before the free list is built, which
    // takes in frames up to it.
    int64_t newEnd = end;
    std::set<uint32_t> indexed;
    uint32_t maxUid = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Walked* w = Find(frames, records[i].offset);
        if (w == nullptr) {
            damage = "index entry " + std::to_string(i + 1) + " points at offset " +
                     std::to_string(records[i].offset) + ", where no frame begins";
            return false;
        }
        // A frame has one pair of links, so it can stand only once in the message chain.
        if (!indexed.insert(w->offset).second) {
            damage = "two index entries name the frame at " + std::to_string(w->offset);
            return false;
        }
        // Only messages the header does not count yet may lie beyond its end
        // of data: appends whose index was written and whose header was not.
        if (EndOf(*w) > end && i < header.numMsgs) {
            damage = "end of data " + std::to_string(end) +
                     " lies before the end of the frame at " + std::to_string(w->offset) +
                     ", which the header counts";
            return false;
        }
        newEnd = std::max(newEnd, EndOf(*w));
        maxUid = std::max(maxUid, records[i].uid);
    }

    // The free chain: its old order as far as it still holds, then every
    // other frame before the end of data that no message uses.
    std::vector<uint32_t> freeList;
    std::set<uint32_t> taken;
    // The walk stops at the first link that does not hold. If 600 leads to 900 and 900 back to
    // 600, taken or the size limit ends it after two entries. Free frames behind a broken link are
    // not lost: the sweep below adds them in file order.
    for (uint32_t p = header.firstFree; p != 0 && freeList.size() < frames.size();) {
        const Walked* w = Find(frames, p);
        if (w == nullptr || indexed.count(p) != 0 || taken.count(p) != 0 || EndOf(*w) > newEnd) {
            break;
        }
        freeList.push_back(p);
        taken.insert(p);
        p = w->f.next;
    }
    for (const Walked& w : frames) {
        if (EndOf(w) <= newEnd && indexed.count(w.offset) == 0 && taken.count(w.offset) == 0) {
            freeList.push_back(w.offset);
        }
    }

    // Reset only after the last check, so out keeps its old content when false is returned.
    out = SquishRepair{};
    auto link = [&](uint32_t offset, uint32_t prev, uint32_t next, uint16_t type) {
        // Find cannot give null here, since every offset linked was found among the frames before.
        // Working on a copy of the header keeps its other fields, and a frame that already agrees
        // is not listed for rewriting.
        SquishFrameHeader f = Find(frames, offset)->f;
        if (f.prev == prev && f.next == next && f.type == type) return;
        f.prev = prev;
        f.next = next;
        f.type = type;
        out.frames.emplace_back(offset, f);
    };
    // Links follow the order of the index, not of the file: for records at 256, 900 and 600, the
    // frame at 900 gets prev 256 and next 600. Zero marks either end of a chain.
    for (std::size_t i = 0; i < records.size(); ++i) {
        link(records[i].offset, i > 0 ? records[i - 1].offset : 0,
             i + 1 < records.size() ? records[i + 1].offset : 0, sqframe::kTypeMessage);
    }
    for (std::size_t i = 0; i < freeList.size(); ++i) {
        link(freeList[i], i > 0 ? freeList[i - 1] : 0,
             i + 1 < freeList.size() ? freeList[i + 1] : 0, sqframe::kTypeFree);
    }

    // Starts from the old header so that fields not set below keep their values.
    out.base = header;
    const uint32_t count = static_cast<uint32_t>(records.size());
    out.base.numMsgs = count;
    out.base.highMsg = count;
    out.base.firstFrame = records.empty() ? 0 : records.front().offset;
    out.base.lastFrame = records.empty() ? 0 : records.back().offset;
    out.base.firstFree = freeList.empty() ? 0 : freeList.front();
    out.base.lastFree = freeList.empty() ? 0 : freeList.back();
    out.base.endOfData = static_cast<uint32_t>(newEnd);
    // Raised but never lowered, so ids already given out are not used again: a highest uid of 41
    // with nextUid 41 gives 42.
    if (maxUid >= out.base.nextUid) out.base.nextUid = maxUid + 1;
    return true;
}

bool IndexFromChain(File& data, uint32_t headerLen, const SquishBaseHeader& header,
                    const std::vector<SquishIndexRecord>& raw,
                    std::vector<SquishIndexRecord>& out) {
    const int64_t size = data.Size();
    const uint64_t maxFrames =
        size > headerLen ? static_cast<uint64_t>(size - headerLen) / sqframe::kSize : 0;
    std::vector<uint32_t> chain;
    uint32_t prev = 0;
    for (uint32_t p = header.firstFrame; p != 0;) {
        SquishFrameHeader f;
        // The count is tested before the next frame is read, so a chain that loops or runs longer
        // than the header says ends in a refusal, not an endless walk. Each frame must also link
        // back to the one just left.
        if (chain.size() >= header.numMsgs || chain.size() >= maxFrames ||
            !ReadFrameAt(data, headerLen, size, p, f) || f.type != sqframe::kTypeMessage ||
            f.prev != prev) {
            return false;
        }
        chain.push_back(p);
        prev = p;
        p = f.next;
    }
    // An empty base passes when firstFrame, numMsgs and lastFrame are all zero.
    if (chain.size() != header.numMsgs || prev != header.lastFrame) return false;

    std::map<uint32_t, std::size_t> lastNaming;
    // Later entries overwrite earlier ones, which leaves the last position naming each offset.
    for (std::size_t i = 0; i < raw.size(); ++i) lastNaming[raw[i].offset] = i;
    std::vector<bool> used(raw.size(), false);
    std::vector<SquishIndexRecord> records;
    for (uint32_t p : chain) {
        auto it = lastNaming.find(p);
        if (it == lastNaming.end()) return false;
        const SquishIndexRecord& r = raw[it->second];
        if (!records.empty() && r.uid <= records.back().uid) return false;
        records.push_back(r);
        used[it->second] = true;
    }
    const std::set<uint32_t> onChain(chain.begin(), chain.end());
    int cut = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (used[i] || onChain.count(raw[i].offset) != 0) continue;
        SquishFrameHeader f;
        // A record whose frame can be read must name a free frame; a message frame off the chain
        // would be a message lost without notice. A record with no readable frame counts as the
        // cut one, and a second such record is refused.
        if (ReadFrameAt(data, headerLen, size, raw[i].offset, f)) {
            if (f.type == sqframe::kTypeFree) continue;
            return false;  // a message the chain does not hold
        }
        if (++cut > 1) return false;
    }
    out = std::move(records);
    return true;
}

}  // namespace kestrel
