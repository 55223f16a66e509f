// Bringing a base's header and chains back in line with its index after a
// writer was stopped between two of its writes.
//
// The index is what decides which messages a base holds: a writer changes it
// in one transfer, and a message counts as stored once its record is there
// (and as deleted once it is gone). Appends write the index before the
// header; deletions write the header (counting fewer) and the frames first
// and the index last, so that a header that disagrees with the index always
// tells the next lock to look. The header's counts and
// chain ends, and the links of the frames, are derived from it. After a kill
// they may lag behind: a count one short, a frame half moved between the
// chains, a tail that links to an append that never completed. The repair
// works out from the frames in the data file what the header and the links
// must say, and refuses what no interrupted writer leaves behind.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/FileShare.h"
#include "formats/squish/SquishRecords.h"

namespace kestrel {

// The index as a writer cut short may have left it: the records of one
// transfer that stopped part way (records of the new index followed by those
// of the old, so that one record may stand twice, or half of one record next
// to half of another). Those are dropped; what remains must ascend.
struct IndexCleanup {
    std::vector<SquishIndexRecord> records;
    bool dropped = false;  // the file holds more than the records kept
    // Empty, or what is wrong beyond a cut transfer: records out of order,
    // which are kept in records all the same.
    std::string damage;
};
IndexCleanup CleanIndex(const std::vector<SquishIndexRecord>& raw);
// Whether CleanIndex has nothing to drop and nothing to say of raw: every id
// rises and no two neighbours share an offset (each record follows the one
// before it tidily). Then its records are raw.
inline bool FollowsTidily(const SquishIndexRecord& before, const SquishIndexRecord& r) {
    return r.uid > before.uid && r.offset != before.offset;
}
bool IndexIsTidy(const std::vector<SquishIndexRecord>& raw);

// A frame of the data file and where it begins.
struct SquishWalkedFrame {
    uint32_t offset;
    SquishFrameHeader f;
};
// The frames of the data file, one behind the other from the end of the base
// header, as far as whole frames with the frame id go; walkEnd is where the
// walk stopped.
std::vector<SquishWalkedFrame> WalkFrames(File& data, uint32_t headerLen, int64_t& walkEnd);

struct SquishRepair {
    SquishBaseHeader base;  // the header as it must be
    // Frame headers to rewrite, with their offsets: links and frame types
    // that disagree with the index.
    std::vector<std::pair<uint32_t, SquishFrameHeader>> frames;
};

// Plans the repair of a base whose header (header, headerLen) disagrees with
// its index (records, already cleaned). False with damage set when the data
// file cannot be explained by an interrupted writer: an index record that
// points at no frame, an end of data inside a frame or before a frame the
// header already counts, frames that do not follow one another.
bool PlanRepair(File& data, uint32_t headerLen, const SquishBaseHeader& header,
                const std::vector<SquishIndexRecord>& records, SquishRepair& out,
                std::string& damage);

// The index as the message chain says it must be, when the index file
// cannot be used as it stands (records out of order, or naming what is not
// there) because a batch of deletions was cut in its last write: the header
// and the chains were written first, so the chain from the header's first
// frame is whole, of the header's count and ending at its last frame. Each
// of its frames takes the last record of raw (the index file's records) that
// names it, the one a cut transfer did not reach; their ids must ascend.
// Every other record must be one the deletions left behind: an older copy of
// a chain frame's record, a record of a frame now free, or the one record
// the cut went through. False when the files are anything else.
bool IndexFromChain(File& data, uint32_t headerLen, const SquishBaseHeader& header,
                    const std::vector<SquishIndexRecord>& raw, std::vector<SquishIndexRecord>& out);

}  // namespace kestrel
