/*
 * Loads a base's header, frames and index into one in-memory image, compares them with each other,
 * and on request writes back a layout derived from the frames. The check opens the files, loads
 * the image and adds findings to the caller's BaseCheck. The repair runs that check once without a
 * lock and again under it, then plans the new chains, index and header in memory before it writes.
 * What it will change is reported first, so a dry run can stop there. Backups and set-aside bytes
 * come before the first write, and the lock is held until the last sync.
 */
#include "formats/squish/SquishCheck.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/Coding.h"
#include "common/FileShare.h"
#include "common/Strings.h"
#include "formats/squish/SquishRecords.h"
#include "formats/squish/SquishRepair.h"

namespace kestrel {

namespace {

std::string Num(int64_t n) {
    return std::to_string(n);
}

// File position just past the frame. The sum is made in 64 bits, since a 32-bit offset plus a
// large frameLength could wrap. A frame at 256 with 300 bytes of room ends at 256 + 28 + 300 =
// 584.
int64_t EndOf(const SquishWalkedFrame& w) {
    return static_cast<int64_t>(w.offset) + static_cast<int64_t>(sqframe::kSize) + w.f.frameLength;
}

// A message frame a reader can use: room for the message header, and the
// control information inside what the frame says it uses.
bool ReadableMessage(const SquishFrameHeader& f) {
    // The lower bound on msgLength has to be tested first: the subtraction is unsigned and would
    // wrap for a shorter message. With 300 bytes used, 300 - 238 = 62 bytes are left, so
    // ctrlLength may be at most 62.
    return f.msgLength >= sqmsg::kSize && f.msgLength <= f.frameLength &&
           f.ctrlLength <= f.msgLength - sqmsg::kSize;
}

// The base as its files hold it, read once for the check and the repair.
struct SquishImage {
    std::string dataName;
    std::string indexName;
    int64_t dataSize = 0;
    uint16_t headerLen = 0;
    SquishBaseHeader base;
    std::vector<SquishWalkedFrame> frames;
    // Where the walk of whole frames stopped. Bytes from here to dataSize belong to no frame; the
    // check reports them and the repair cuts them off.
    int64_t walkEnd = 0;
    std::vector<SquishIndexRecord> raw;  // the whole records of the index file
    int64_t indexSize = 0;

    // Finds the frame that begins exactly at offset, or null, also for an offset inside a frame.
    // The binary search needs frames in ascending order of offset. The pointer refers into frames,
    // so it holds only while that vector is unchanged.
    const SquishWalkedFrame* At(uint32_t offset) const {
        auto it =
            std::lower_bound(frames.begin(), frames.end(), offset,
                             [](const SquishWalkedFrame& w, uint32_t o) { return w.offset < o; });
        return it != frames.end() && it->offset == offset ? &*it : nullptr;
    }
};

// Reads the base; false (the finding added) when not even its header can be
// read, so that there is nothing to compare.
bool LoadImage(File& data, File& index, SquishImage& img, BaseCheck& out) {
    img.dataSize = data.Size();
    if (img.dataSize < static_cast<int64_t>(sqbase::kSize)) {
        out.Add(img.dataName, 0,
                "the data file is " + Num(img.dataSize) + " bytes, shorter than its header");
        return false;
    }
    uint8_t buf[sqbase::kMaxSize] = {};
    // The length field is read alone first, because it decides how many header bytes to read and
    // where the frames begin.
    data.ReadAt(0, buf, 2);
    uint16_t len = DecodeFixed16(buf);
    // A declared length of 0 is taken as the plain 256-byte header.
    if (len == 0) len = sqbase::kSize;
    if (len < sqbase::kSize || len > sqbase::kMaxSize || len > img.dataSize) {
        out.Add(img.dataName, sqbase::kLength,
                "header length " + Num(len) + " is outside 256 to " +
                    Num(std::min<int64_t>(356, img.dataSize)));
        return false;
    }
    data.ReadAt(0, buf, len);
    img.headerLen = len;
    img.base = DecodeBaseHeader(buf, len);
    img.frames = WalkFrames(data, len, img.walkEnd);
    // Without an open index the image still loads, with indexSize 0 and no records, so that the
    // frames can be checked and the index rebuilt from them.
    if (index.IsOpen()) {
        img.indexSize = index.Size();
        std::vector<uint8_t> bytes(static_cast<std::size_t>(img.indexSize));
        const std::size_t got = bytes.empty() ? 0 : index.ReadAt(0, bytes.data(), bytes.size());
        // Only records that were read whole are decoded. An index of 30 bytes gives two records,
        // and the 6 bytes left over are reported by CheckImage.
        for (std::size_t i = 0; i + sqidx::kSize <= got; i += sqidx::kSize)
            img.raw.push_back(DecodeSquishIndexRecord(bytes.data() + i));
    }
    return true;
}

// Follows one chain from first; the frames on it in order. Every link that
// leads nowhere, loops, or disagrees is a finding.
std::vector<uint32_t> FollowChain(const SquishImage& img, uint32_t first, uint32_t last,
                                  uint16_t type, const char* chain, std::size_t firstField,
                                  std::size_t lastField, BaseCheck& out) {
    std::vector<uint32_t> onChain;
    std::set<uint32_t> seen;
    // File position of the field that holds the link being followed: first the header field, then
    // the next field of the frame just passed. A bad link is thus reported where it is stored, not
    // where it points.
    int64_t linkAt = static_cast<int64_t>(firstField);
    uint32_t prev = 0;
    for (uint32_t p = first; p != 0;) {
        const SquishWalkedFrame* w = img.At(p);
        if (w == nullptr) {
            out.Add(img.dataName, linkAt,
                    std::string("the ") + chain + " chain links to offset " + Num(p) +
                        (static_cast<int64_t>(p) >= img.dataSize ? ", past the end of the file"
                                                                 : ", where no frame begins"));
            return onChain;
        }
        // Each pass adds a new frame or returns, so even a looping chain ends after at most as
        // many steps as there are frames.
        if (!seen.insert(p).second) {
            out.Add(img.dataName, linkAt,
                    std::string("the ") + chain + " chain loops back to the frame at " + Num(p));
            return onChain;
        }
        // A wrong type or back link is reported but does not end the walk, since the forward link
        // can still be followed.
        if (w->f.type != type)
            out.Add(img.dataName, p + sqframe::kType,
                    std::string("a frame on the ") + chain + " chain is marked " +
                        (w->f.type == sqframe::kTypeFree ? "free" : "in use"));
        if (w->f.prev != prev)
            out.Add(img.dataName, p + sqframe::kPrev,
                    "links back to " + Num(w->f.prev) + " instead of " + Num(prev));
        onChain.push_back(p);
        prev = p;
        linkAt = p + sqframe::kNext;
        p = w->f.next;
    }
    // Reached only when the chain ended in a 0 link; after a broken link or a loop the true end is
    // unknown and the last frame is not judged. For an empty chain prev is still 0, so the
    // header's last frame must be 0 too.
    if (last != prev)
        out.Add(img.dataName, static_cast<int64_t>(lastField),
                std::string("the header's last ") + chain + " frame is " + Num(last) +
                    ", the chain ends at " + Num(prev));
    return onChain;
}

// Reads the message header behind the frame header at the given offset. The buffer starts zeroed,
// so bytes the read does not fill decode as 0.
SquishMsgHeader ReadMsgHeader(File& data, uint32_t frame) {
    uint8_t buf[sqmsg::kSize] = {};
    data.ReadAt(static_cast<int64_t>(frame) + sqframe::kSize, buf, sizeof buf);
    return DecodeSquishMsgHeader(buf);
}

// " (id N)" for a frame whose header carries its id, else nothing.
std::string IdNote(File& data, uint32_t frame) {
    const uint32_t id = ReadMsgHeader(data, frame).umsgId;
    return id != 0 ? " (id " + Num(id) + ")" : std::string();
}

// Computes what the index should hold for this message: at most 35 characters of the recipient's
// name, with the top bit added when the message is received.
uint32_t HashOf(const SquishMsgHeader& h) {
    return IndexHash(AsciizToStr(h.to.data(), sqmsg::kNameReadChars),
                     (h.attr & msgattr::kReceived) != 0);
}

// Compares the parts of the image with each other and adds a finding for each mismatch. The chains
// come first, because the later steps judge frames and index records by what is on them. The data
// file is read again only for message headers.
void CheckImage(File& data, const SquishImage& img, BaseCheck& out) {
    const SquishBaseHeader& b = img.base;
    const int64_t end = b.endOfData;
    if (end < img.headerLen || end > img.dataSize)
        out.Add(img.dataName, sqbase::kEndOfData,
                "end of data " + Num(end) + " lies outside the file of " + Num(img.dataSize) +
                    " bytes");
    if (img.walkEnd < img.dataSize)
        out.Add(img.dataName, img.walkEnd,
                Num(img.dataSize - img.walkEnd) + " bytes here hold no whole frame");

    const std::vector<uint32_t> messages =
        FollowChain(img, b.firstFrame, b.lastFrame, sqframe::kTypeMessage, "message",
                    sqbase::kFirstFrame, sqbase::kLastFrame, out);
    const std::vector<uint32_t> freeFrames =
        FollowChain(img, b.firstFree, b.lastFree, sqframe::kTypeFree, "free", sqbase::kFirstFree,
                    sqbase::kLastFree, out);
    // Both chains go into one set, so a walked frame absent from it can be reached from neither
    // end of the header.
    std::set<uint32_t> chained(messages.begin(), messages.end());
    chained.insert(freeFrames.begin(), freeFrames.end());
    for (const SquishWalkedFrame& w : img.frames) {
        if (chained.count(w.offset) != 0) continue;
        if (w.f.type == sqframe::kTypeMessage && ReadableMessage(w.f))
            out.Add(img.dataName, w.offset,
                    "the message frame" + IdNote(data, w.offset) + " is on no chain");
        else
            out.Add(img.dataName, w.offset, "the frame is neither in use nor free");
    }
    for (uint32_t m : messages) {
        const SquishWalkedFrame* w = img.At(m);
        if (w != nullptr && !ReadableMessage(w->f))
            out.Add(img.dataName, m,
                    "the message frame's lengths (" + Num(w->f.msgLength) + " used, " +
                        Num(w->f.ctrlLength) + " control) do not fit its room of " +
                        Num(w->f.frameLength));
    }

    // With 12-byte records an index of 30 bytes has a remainder of 6, and the finding is placed at
    // 24, where the partial record begins.
    if (img.indexSize % static_cast<int64_t>(sqidx::kSize) != 0)
        out.Add(img.indexName, img.indexSize - img.indexSize % static_cast<int64_t>(sqidx::kSize),
                "the index ends in part of a record");
    // The cleaned records serve for these two findings and the message count below. The
    // comparisons that follow use the raw records, so that positions match the file.
    const IndexCleanup clean = CleanIndex(img.raw);
    if (clean.dropped) out.Add(img.indexName, -1, "holds records of a rewrite that was cut short");
    if (!clean.damage.empty()) out.Add(img.indexName, -1, clean.damage);
    std::set<uint32_t> indexed;
    uint32_t maxUid = 0;
    for (std::size_t i = 0; i < img.raw.size(); ++i) {
        const SquishIndexRecord& r = img.raw[i];
        const int64_t at = static_cast<int64_t>(i * sqidx::kSize);
        // Taken before the record is judged, so that an id on a record that points nowhere also
        // counts when the header's next id is checked.
        maxUid = std::max(maxUid, r.uid);
        const SquishWalkedFrame* w = img.At(r.offset);
        if (w == nullptr) {
            out.Add(img.indexName, at,
                    "message " + Num(r.uid) + " points at offset " + Num(r.offset) +
                        ", where no frame begins");
            continue;
        }
        // Noted before the next test, so that a chained frame with the wrong type is not also
        // reported as missing from the index.
        indexed.insert(r.offset);
        if (chained.count(r.offset) == 0 || w->f.type != sqframe::kTypeMessage) {
            out.Add(img.indexName, at,
                    "message " + Num(r.uid) + " names the frame at " + Num(r.offset) +
                        ", which is not on the message chain");
            continue;
        }
        // Such a frame has no usable message header, so there is no name to hash.
        if (!ReadableMessage(w->f)) continue;
        const SquishMsgHeader h = ReadMsgHeader(data, r.offset);
        // The received bit is masked off on both sides: a stored 0x80000672 matches a computed
        // 0x00000672.
        if ((r.hash & sqidx::kHashMask) != (HashOf(h) & sqidx::kHashMask))
            out.Add(img.indexName, at + sqidx::kHash,
                    "the recipient hash of message " + Num(r.uid) + " does not match its frame");
    }
    // Record i must name the i-th frame of the chain. If the chain is A, B, C and the index A, C,
    // then B is missing, and C is reported out of order at 24 because no record 2 exists.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (indexed.count(messages[i]) == 0)
            out.Add(img.indexName, -1,
                    "the message frame at " + Num(messages[i]) + IdNote(data, messages[i]) +
                        " is missing from the index");
        else if (i >= img.raw.size() || img.raw[i].offset != messages[i])
            out.Add(img.indexName, static_cast<int64_t>(i * sqidx::kSize),
                    "the index is not in the order of the message chain");
    }
    if (b.numMsgs != img.raw.size())
        out.Add(img.dataName, sqbase::kNumMsgs,
                "the header counts " + Num(b.numMsgs) + " messages, the index holds " +
                    Num(static_cast<int64_t>(img.raw.size())));
    if (b.highMsg != b.numMsgs)
        out.Add(img.dataName, sqbase::kHighMsg,
                "the highest message " + Num(b.highMsg) + " is not the count " + Num(b.numMsgs));
    // A new message takes its id from the header, so the next id must be above the highest one in
    // use. With id 7 in the index it must be at least 8; an empty index sets no bound.
    if (!img.raw.empty() && b.nextUid <= maxUid)
        out.Add(img.dataName, sqbase::kNextUid,
                "the next id " + Num(b.nextUid) + " is not above message " + Num(maxUid));
    out.messages = static_cast<uint32_t>(clean.records.size());
    out.highest = maxUid;
}

// Opens the data file and then the index. A data file that does not open is an error in both
// modes. An index that does not open is not one when only reading: the File stays closed, and
// CheckOpen turns that into a finding.
IoResult OpenFiles(const std::string& basePath, bool write, uint16_t retries, File& data,
                   File& index) {
    const OpenOptions options{write ? kModeReadWriteDenyNone : kModeReadDenyNone, retries};
    if (const IoResult r = OpenExisting(data, basePath + ".sqd", options); !r) return r;
    if (!OpenExisting(index, basePath + ".sqi", options) && write) {
        // A repair lays out the index afresh; a missing one is created.
        return CreateExclusive(index, basePath + ".sqi", retries);
    }
    return IoResult{};
}

// Loads and checks files that are already open, shared by the check and the locked pass of the
// repair. The names are set first because the findings use them. When loaded comes back false, img
// must not be used for planning.
void CheckOpen(File& data, File& index, const std::string& basePath, SquishImage& img,
               BaseCheck& out, bool& loaded) {
    img.dataName = basePath + ".sqd";
    img.indexName = basePath + ".sqi";
    if (!index.IsOpen()) out.Add(img.indexName, -1, "the index cannot be opened");
    loaded = LoadImage(data, index, img, out);
    if (loaded) CheckImage(data, img, out);
}

}  // namespace

void CheckSquishBase(const std::string& basePath, BaseCheck& out) {
    const std::string dataName = basePath + ".sqd";
    out.bytes =
        SizeOnDisk(dataName) + SizeOnDisk(basePath + ".sqi") + SizeOnDisk(basePath + ".sql");
    // Only a base with neither data file nor index counts as absent. An index left alone is a
    // finding, and a last-read file by itself does not make a base.
    if (!FileExists(dataName)) {
        if (FileExists(basePath + ".sqi"))
            out.Add(dataName, -1, "the data file is missing beside its index");
        else
            out.absent = true;
        return;
    }
    File data, index;
    if (const IoResult r = OpenFiles(basePath, false, out.retries, data, index); !r) {
        out.Add(dataName, -1, "cannot be opened: " + r.ToStatus("open", dataName).detail());
        return;
    }
    SquishImage img;
    bool loaded = false;
    CheckOpen(data, index, basePath, img, out, loaded);
}

namespace {

// The base as the repair lays it out: every readable message frame in the
// message chain and the index, in the order of their ids, every other frame
// free.
struct SquishLayout {
    SquishBaseHeader base;
    std::vector<SquishIndexRecord> records;
    std::vector<std::pair<uint32_t, SquishFrameHeader>> frames;  // changed frame headers
    std::vector<uint32_t> unreadable;                            // message frames given up
};

// Decides the new layout without writing. Ids are given out in order of preference: the index's,
// then the frame's own, then new ones. The frames are then sorted by id and linked. The plan's
// frame pointers refer into img.frames, which must stay unchanged meanwhile.
SquishLayout PlanLayout(File& data, const SquishImage& img) {
    SquishLayout plan;
    // Each message keeps the id the index gave it; a second frame under an
    // id already given is numbered afresh, like one the index lost.
    std::map<uint32_t, uint32_t> uidOfFrame;
    std::set<uint32_t> taken;
    // The order of the tests matters: an id is taken only if its frame has none yet. From the
    // records (256, 5), (256, 6), (600, 5), frame 256 gets id 5, id 6 stays unused, and frame 600
    // is left to the later steps.
    for (const SquishIndexRecord& r : CleanIndex(img.raw).records)
        if (r.uid != 0 && uidOfFrame.count(r.offset) == 0 && taken.insert(r.uid).second)
            uidOfFrame.emplace(r.offset, r.uid);
    // Counted wide: an id at the top of the range leaves no next one.
    uint64_t nextUid = std::max<uint64_t>(img.base.nextUid, 1);
    for (uint32_t uid : taken) nextUid = std::max<uint64_t>(nextUid, uint64_t{uid} + 1);
    std::vector<std::pair<uint64_t, const SquishWalkedFrame*>> messages;
    std::vector<const SquishWalkedFrame*> freeFrames;
    std::vector<const SquishWalkedFrame*> unnumbered;
    for (const SquishWalkedFrame& w : img.frames) {
        // A type other than the message type, known or not, makes the frame free.
        if (w.f.type != sqframe::kTypeMessage) {
            freeFrames.push_back(&w);
            continue;
        }
        // The frame goes into both lists: its bytes are set aside by the repair, and its room
        // joins the free chain.
        if (!ReadableMessage(w.f)) {
            plan.unreadable.push_back(w.offset);
            freeFrames.push_back(&w);
            continue;
        }
        auto known = uidOfFrame.find(w.offset);
        if (known != uidOfFrame.end()) {
            messages.emplace_back(known->second, &w);
            continue;
        }
        // A frame the index lost keeps the id its header carries, unless
        // another message has it already.
        const uint32_t own = ReadMsgHeader(data, w.offset).umsgId;
        if (own != 0 && taken.insert(own).second) {
            messages.emplace_back(own, &w);
            nextUid = std::max<uint64_t>(nextUid, uint64_t{own} + 1);
        } else {
            unnumbered.push_back(&w);
        }
    }
    // New ids are given only after the whole walk, when nextUid is above every id taken. Given out
    // during the walk, one could collide with an id carried by a later frame.
    for (const SquishWalkedFrame* w : unnumbered) messages.emplace_back(nextUid++, w);
    // The ids are unique by now, so the order is fully determined. It may differ from the order of
    // the frames in the file.
    std::sort(messages.begin(), messages.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (nextUid > UINT32_MAX) {
        // No id would be left for the next message: all are numbered
        // afresh from 1, in the order they had.
        for (std::size_t i = 0; i < messages.size(); ++i) messages[i].first = i + 1;
        nextUid = messages.size() + 1;
    }

    // Keeps a header only if its links or type change, so frames that are already right are not
    // written. The lengths and the remaining fields are carried over as they were.
    auto link = [&](const SquishWalkedFrame& w, uint32_t prev, uint32_t next, uint16_t type) {
        SquishFrameHeader f = w.f;
        f.prev = prev;
        f.next = next;
        f.type = type;
        if (f.prev != w.f.prev || f.next != w.f.next || f.type != w.f.type)
            plan.frames.emplace_back(w.offset, f);
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const SquishWalkedFrame& w = *messages[i].second;
        link(w, i > 0 ? messages[i - 1].second->offset : 0,
             i + 1 < messages.size() ? messages[i + 1].second->offset : 0, sqframe::kTypeMessage);
        // The hash is computed again from the message header rather than copied from the old
        // index.
        plan.records.push_back(SquishIndexRecord{w.offset, static_cast<uint32_t>(messages[i].first),
                                                 HashOf(ReadMsgHeader(data, w.offset))});
    }
    for (std::size_t i = 0; i < freeFrames.size(); ++i) {
        link(*freeFrames[i], i > 0 ? freeFrames[i - 1]->offset : 0,
             i + 1 < freeFrames.size() ? freeFrames[i + 1]->offset : 0, sqframe::kTypeFree);
    }
    plan.base = img.base;
    // A header that declared length 0 was read as 256 bytes, and is now written with 256.
    plan.base.length = img.headerLen;
    plan.base.numMsgs = static_cast<uint32_t>(plan.records.size());
    plan.base.highMsg = plan.base.numMsgs;
    plan.base.firstFrame = messages.empty() ? 0 : messages.front().second->offset;
    plan.base.lastFrame = messages.empty() ? 0 : messages.back().second->offset;
    plan.base.firstFree = freeFrames.empty() ? 0 : freeFrames.front()->offset;
    plan.base.lastFree = freeFrames.empty() ? 0 : freeFrames.back()->offset;
    plan.base.endOfData = static_cast<uint32_t>(img.walkEnd);
    // Fits in 32 bits, since the messages were renumbered above if it did not.
    plan.base.nextUid = static_cast<uint32_t>(nextUid);
    return plan;
}

std::vector<uint8_t> IndexBytes(const std::vector<SquishIndexRecord>& records) {
    std::vector<uint8_t> bytes(records.size() * sqidx::kSize);
    for (std::size_t i = 0; i < records.size(); ++i)
        EncodeIndexRecord(records[i], bytes.data() + i * sqidx::kSize);
    return bytes;
}

// Returns only the bytes actually read, and nothing when to is not above from. An empty range does
// not touch the file, which lets a dry run ask for an index that was never opened.
std::vector<uint8_t> ReadRange(File& f, int64_t from, int64_t to) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(std::max<int64_t>(0, to - from)));
    if (!bytes.empty()) bytes.resize(f.ReadAt(from, bytes.data(), bytes.size()));
    return bytes;
}

}  // namespace

Status RepairSquishBase(const std::string& basePath, BaseRepair& repair) {
    const std::string dataName = basePath + ".sqd";
    const std::string indexName = basePath + ".sqi";
    BaseCheck found;
    found.retries = repair.retries;
    CheckSquishBase(basePath, found);
    // This first look takes no lock, so a sound or absent base is left without disturbing other
    // programs.
    if (found.absent || found.Sound()) return Status::OK();
    File data, index;
    if (const IoResult r = OpenFiles(basePath, !repair.dryRun, repair.retries, data, index); !r)
        return r.ToStatus("open", dataName);
    if (Status st = LockForRepair(data, 0, 1, repair); !st) return st;
    // Read again under the lock: the base as no writer changes it now.
    SquishImage img;
    BaseCheck locked;
    locked.retries = repair.retries;
    bool loaded = false;
    CheckOpen(data, index, basePath, img, locked, loaded);
    // Without a readable header there is no image to plan from, so the repair gives up before it
    // changes anything.
    if (!loaded) return UnreadableBase(dataName, locked);
    if (locked.Sound()) return Status::OK();

    const SquishLayout plan = PlanLayout(data, img);
    const std::vector<uint8_t> newIndex = IndexBytes(plan.records);
    // The old file is compared as bytes, not as records, so a partial record at its end also
    // counts as a change.
    const bool indexChanges = ReadRange(index, 0, img.indexSize) != newIndex;
    uint8_t oldHeader[sqbase::kMaxSize] = {}, newHeader[sqbase::kMaxSize] = {};
    data.ReadAt(0, oldHeader, img.headerLen);
    EncodeBaseHeader(plan.base, newHeader, img.headerLen);
    const bool headerChanges = !std::equal(oldHeader, oldHeader + img.headerLen, newHeader);
    const bool tail = img.walkEnd < img.dataSize;
    const bool dataChanges = headerChanges || tail || !plan.frames.empty();

    std::size_t recovered = 0;
    std::set<uint32_t> wasIndexed;
    for (const SquishIndexRecord& r : img.raw) wasIndexed.insert(r.offset);
    // Adds 1 for each planned record whose offset no old index record named.
    for (const SquishIndexRecord& r : plan.records) recovered += wasIndexed.count(r.offset) == 0;
    if (recovered > 0)
        repair.Did(indexName + ": " + Num(static_cast<int64_t>(recovered)) +
                   " messages found in their frames go back into the index");
    if (indexChanges)
        repair.Did(indexName + ": rebuilt from the frames, " +
                   Num(static_cast<int64_t>(plan.records.size())) + " messages");
    if (!plan.frames.empty())
        repair.Did(dataName + ": " + Num(static_cast<int64_t>(plan.frames.size())) +
                   " frame headers relinked");
    for (uint32_t u : plan.unreadable)
        repair.Did(dataName + ", offset " + Num(u) + ": an unreadable message frame becomes free");
    if (tail)
        repair.Did(dataName + ", offset " + Num(img.walkEnd) + ": " +
                   Num(img.dataSize - img.walkEnd) + " bytes without a whole frame set aside");
    if (headerChanges) repair.Did(dataName + ": header counts and chain ends recounted");
    if (repair.dryRun) return Status::OK();

    // The backups come before the first write, and a failure here returns with the base's contents
    // unchanged.
    if (dataChanges) {
        if (Status st = BackUpFile(dataName, repair); !st) return st;
    }
    // An index that was empty or has just been created holds nothing to keep.
    if (indexChanges && img.indexSize > 0) {
        if (Status st = BackUpFile(indexName, repair); !st) return st;
    }
    // The bytes must be read while the frame is still intact, since free room may be used again
    // later. The offsets come from img.frames, so At finds each of them.
    for (uint32_t u : plan.unreadable) {
        const SquishWalkedFrame* w = img.At(u);
        if (Status st = MoveAside(basePath + ".sqd", ReadRange(data, u, EndOf(*w)), repair); !st)
            return st;
    }
    if (tail) {
        if (Status st = MoveAside(dataName, ReadRange(data, img.walkEnd, img.dataSize), repair);
            !st)
            return st;
    }
    for (const auto& [offset, f] : plan.frames) {
        uint8_t buf[sqframe::kSize];
        EncodeFrameHeader(f, buf);
        data.WriteAt(offset, buf, sizeof buf);
    }
    // The frames first, the index that names them next, the header last: a
    // kill in between leaves what the next lock or repair puts right.
    data.Sync();
    if (indexChanges) {
        // Written first, then cut to size: going from 10 records to 8, the first 96 bytes are
        // replaced and the truncation drops the remaining 24.
        if (!newIndex.empty()) index.WriteAt(0, newIndex.data(), newIndex.size());
        index.Truncate(static_cast<int64_t>(newIndex.size()));
        index.Sync();
    }
    if (headerChanges) data.WriteAt(0, newHeader, img.headerLen);
    // The tail was set aside above, and the header just written already ends the data at walkEnd.
    if (tail) data.Truncate(img.walkEnd);
    // The header goes to disk before the lock is released to the next program.
    data.Sync();
    UnlockRegion(data, 0, 1);
    return Status::OK();
}

}  // namespace kestrel
