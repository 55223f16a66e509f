/*
 * Loads a base's .jhr and .jdx into one JamImage, with only the size of .jdt, then steps through
 * .jhr header by header and compares the result with the index. CheckJamBase gathers findings in a
 * BaseCheck and writes nothing. RepairJamBase runs that check first without a lock, takes the
 * lock, loads the image again and plans the new index and header bytes in memory. A dry run stops
 * there; otherwise backups and set-aside copies come first, then the marked headers, the index,
 * and last the fixed header and the truncation.
 */
#include "formats/jam/JamCheck.h"

#include <algorithm>
#include <map>

#include "common/Crc.h"
#include "common/FileShare.h"
#include "common/Strings.h"
#include "formats/jam/JamRecords.h"

namespace kestrel {

namespace {

std::string Num(int64_t n) {
    return std::to_string(n);
}

// One header as the walk through .jhr met it.
struct WalkedHeader {
    int64_t offset = 0;
    JamMsgHeader h;
    bool hasReceiver = false;
    std::string receiver;
    bool whole = true;  // its subfields and its text are there
    // The next header starts here: the text lies in .jdt, so the fixed part and the subfields make
    // up the record's length in .jhr. Only a header whose subfields fit the file gets into walked,
    // which keeps End() within the loaded bytes.
    int64_t End() const { return offset + static_cast<int64_t>(jam_msg::kSize) + h.subfieldLen; }
    bool Deleted() const { return (h.attribute & jam_attr::kDeleted) != 0; }
};

struct JamImage {
    std::string jhr, jdt, jdx;
    std::vector<uint8_t> headers;  // the whole .jhr
    int64_t jdtSize = 0;
    std::vector<uint8_t> index;  // the whole .jdx
    JamFixedHeader fixed;
    std::vector<WalkedHeader> walked;
    // Where the walk stopped: the file size when headers fill .jhr to its end, otherwise the start
    // of the tail that RepairJamBase sets aside and cuts off.
    int64_t walkEnd = 0;

    // Binary search, which needs walked sorted by offset; the walk gives that order, since a
    // header ends at least jam_msg::kSize past its start. An offset inside a record or beyond
    // walkEnd yields nullptr.
    const WalkedHeader* At(int64_t offset) const {
        auto it = std::lower_bound(walked.begin(), walked.end(), offset,
                                   [](const WalkedHeader& w, int64_t o) { return w.offset < o; });
        return it != walked.end() && it->offset == offset ? &*it : nullptr;
    }
    // Rounds down, so a partial record at the end is not a slot: with 8-byte records, 20 bytes
    // make 2 slots.
    std::size_t Slots() const { return index.size() / jam_index::kSize; }
    JamIndexRecord Slot(std::size_t i) const {
        return DecodeIndexRecord(index.data() + i * jam_index::kSize);
    }
};

// Steps from subfield to subfield by their stored lengths. The end comes from the header, and the
// caller must already have found that it lies within the file, as nothing here compares it with
// the buffer's size. Clears w.whole when the lengths do not add up exactly.
void WalkSubfields(const JamImage& img, WalkedHeader& w, BaseCheck& out) {
    const int64_t first = w.offset + static_cast<int64_t>(jam_msg::kSize);
    int64_t p = first;
    const int64_t end = w.End();
    while (p + static_cast<int64_t>(jam_subfield::kHeadSize) <= end) {
        const JamSubfieldHead sf = DecodeSubfieldHead(img.headers.data() + p);
        const int64_t data = p + static_cast<int64_t>(jam_subfield::kHeadSize);
        if (data + sf.dataLen > end) {
            out.Add(img.jhr, p + jam_subfield::kDataLen,
                    "subfield " + Num(sf.id) + " of message " + Num(w.h.msgNum) + " is " +
                        Num(sf.dataLen) + " bytes, past the end of its header's subfields");
            w.whole = false;
            return;
        }
        // A repeated receiver subfield replaces the earlier one, so the last name is what
        // ReceiverCrc sees.
        if (sf.id == kSfReceiverName) {
            w.hasReceiver = true;
            w.receiver.assign(reinterpret_cast<const char*>(img.headers.data() + data), sf.dataLen);
        }
        p = data + sf.dataLen;
    }
    if (p != end) {
        out.Add(img.jhr, p,
                "the subfields of message " + Num(w.h.msgNum) + " end in part of a subfield");
        w.whole = false;
    }
}

void WalkHeaders(JamImage& img, BaseCheck& out) {
    const int64_t size = static_cast<int64_t>(img.headers.size());
    int64_t p = jam_fixed::kSize;
    while (p < size) {
        if (p + static_cast<int64_t>(jam_msg::kSize) > size) {
            out.Add(img.jhr, p, Num(size - p) + " bytes at the end hold no whole message header");
            break;
        }
        WalkedHeader w;
        w.offset = p;
        w.h = DecodeMsgHeader(img.headers.data() + p);
        const JamHeaderFault fault = FaultOfHeader(w.h, p, size, img.jdtSize);
        if (fault == JamHeaderFault::kNoSignature) {
            out.Add(img.jhr, p, "no message header signature where a header must begin");
            // Without a header here there is no length to find the next one by, so the rest of the
            // file counts as tail.
            break;
        }
        // Must stop before WalkSubfields, which would read past img.headers with such a length.
        if (fault == JamHeaderFault::kSubfieldsPastEnd) {
            out.Add(img.jhr, p + jam_msg::kSubfieldLen,
                    "the subfields of message " + Num(w.h.msgNum) + " (" + Num(w.h.subfieldLen) +
                        " bytes) run past the end of the file");
            break;
        }
        // A deleted message is no reader's business: what is wrong inside
        // it is not the base's damage.
        BaseCheck ignored;
        // w.whole is still cleared for a deleted message; the repair passes over those before it
        // looks at the flag.
        BaseCheck& report = w.Deleted() ? ignored : out;
        WalkSubfields(img, w, report);
        // Text beyond .jdt does not end the walk, since the step to the next header depends on
        // subfieldLen alone.
        if (fault == JamHeaderFault::kTextPastEnd) {
            report.Add(img.jhr, p + jam_msg::kTextOffset,
                       "the text of message " + Num(w.h.msgNum) + " (offset " +
                           Num(w.h.textOffset) + ", " + Num(w.h.textLen) +
                           " bytes) lies past the end of " + img.jdt + " (" + Num(img.jdtSize) +
                           " bytes)");
            w.whole = false;
        }
        img.walked.push_back(w);
        p = w.End();
    }
    img.walkEnd = p;
}

// Lowercases the name before the checksum. The check and the repair share this function, so a
// rebuilt index matches when it is checked again.
uint32_t ReceiverCrc(const WalkedHeader& w) {
    return JamChecksum(LowerStr(w.receiver));
}

// Reads the base and checks it; false when not even the fixed header can be
// read.
bool CheckImage(JamImage& img, BaseCheck& out) {
    if (img.headers.size() < jam_fixed::kSize) {
        out.Add(img.jhr, 0,
                "the header file is " + Num(static_cast<int64_t>(img.headers.size())) +
                    " bytes, shorter than its fixed header");
        return false;
    }
    img.fixed = DecodeFixedHeader(img.headers.data());
    if (img.fixed.signature != kJamSignature) {
        out.Add(img.jhr, jam_fixed::kSignature, "no JAM signature");
        return false;
    }
    WalkHeaders(img, out);
    if (img.index.size() % jam_index::kSize != 0)
        out.Add(img.jdx,
                static_cast<int64_t>(img.index.size() / jam_index::kSize * jam_index::kSize),
                "the index ends in part of a record");
    // Offsets of headers that a slot names correctly; only the keys are used, to find headers the
    // index lost.
    std::map<int64_t, std::size_t> slotOf;
    uint32_t live = 0, highest = 0;
    for (std::size_t i = 0; i < img.Slots(); ++i) {
        const JamIndexRecord r = img.Slot(i);
        if (IsEmptySlot(r)) continue;
        const int64_t at = static_cast<int64_t>(i * jam_index::kSize);
        // A slot's place gives its number: with base number 1, slot 4 is message 5.
        const int64_t msg = static_cast<int64_t>(img.fixed.baseMsgNum) + static_cast<int64_t>(i);
        const WalkedHeader* w = img.At(r.headerOffset);
        if (w == nullptr) {
            out.Add(img.jdx, at + jam_index::kHeaderOffset,
                    "message " + Num(msg) + " points at offset " + Num(r.headerOffset) +
                        ", where no header begins");
            continue;
        }
        if (w->h.msgNum != msg) {
            out.Add(img.jdx, at + jam_index::kHeaderOffset,
                    "message " + Num(msg) + " points at the header of message " + Num(w->h.msgNum));
            continue;
        }
        slotOf[w->offset] = i;
        // A slot may name a deleted header: that header counts as indexed, but neither as live nor
        // for the highest number.
        if (w->Deleted()) continue;
        ++live;
        highest = std::max(highest, w->h.msgNum);
        if (w->hasReceiver && r.receiverCrc != ReceiverCrc(*w))
            out.Add(img.jdx, at + jam_index::kReceiverCrc,
                    "the recipient CRC of message " + Num(msg) + " does not match its header");
    }
    for (const WalkedHeader& w : img.walked)
        if (!w.Deleted() && slotOf.count(w.offset) == 0)
            out.Add(img.jhr, w.offset,
                    "the header of message " + Num(w.h.msgNum) + " is not in the index");
    // Measured against live slots, not headers, so a message the index lost lowers the expected
    // number too.
    if (img.fixed.activeMsgs != live)
        out.Add(img.jhr, jam_fixed::kActiveMsgs,
                "ActiveMsgs is " + Num(img.fixed.activeMsgs) + ", the index names " + Num(live) +
                    " live messages");
    out.messages = live;
    out.highest = highest;
    return true;
}

// A .jhr that cannot be read ends the load. Without .jdt or .jdx the check goes on, and the
// missing file is one finding among others.
bool LoadImage(const std::string& basePath, JamImage& img, BaseCheck& out) {
    img.jhr = basePath + ".jhr";
    img.jdt = basePath + ".jdt";
    img.jdx = basePath + ".jdx";
    if (!ReadWholeFile(img.jhr, out.retries, img.headers)) {
        out.Add(img.jhr, -1, "cannot be opened");
        return false;
    }
    if (!FileExists(img.jdt)) out.Add(img.jdt, -1, "the text file is missing");
    img.jdtSize = SizeOnDisk(img.jdt);
    if (!ReadWholeFile(img.jdx, out.retries, img.index))
        out.Add(img.jdx, -1, "the index cannot be opened");
    return CheckImage(img, out);
}

}  // namespace

void CheckJamBase(const std::string& basePath, BaseCheck& out) {
    out.bytes = SizeOnDisk(basePath + ".jhr") + SizeOnDisk(basePath + ".jdt") +
                SizeOnDisk(basePath + ".jdx") + SizeOnDisk(basePath + ".jlr");
    if (!FileExists(basePath + ".jhr")) {
        if (FileExists(basePath + ".jdx") || FileExists(basePath + ".jdt"))
            out.Add(basePath + ".jhr", -1, "the header file is missing beside the base's others");
        else
            out.absent = true;
        return;
    }
    JamImage img;
    LoadImage(basePath, img, out);
}

Status RepairJamBase(const std::string& basePath, BaseRepair& repair) {
    BaseCheck found;
    found.retries = repair.retries;
    CheckJamBase(basePath, found);
    if (found.absent || found.Sound()) return Status::OK();
    const std::string jhrName = basePath + ".jhr";
    File jhr, jdx;
    if (Status st = OpenForRepair(jhrName, repair, jhr); !st) return st;
    if (Status st = LockForRepair(jhr, 0, 1, repair); !st) return st;
    // Read again under the lock.
    JamImage img;
    BaseCheck locked;
    locked.retries = repair.retries;
    // Without a readable fixed header there is no base number to build an index from.
    if (!LoadImage(basePath, img, locked)) return UnreadableBase(jhrName, locked);
    if (locked.Sound()) return Status::OK();

    // The index as the headers make it: one slot per number from the base
    // number up to the highest header, each naming the last header of its
    // number; a header whose text is gone is given up (kept aside).
    std::vector<uint8_t> headers = img.headers;
    // These pointers, and those in byNumber, point into img.walked, so img must not change until
    // the repair ends.
    std::vector<const WalkedHeader*> givenUp;
    std::map<uint32_t, const WalkedHeader*> byNumber;
    // No number lies further past the base than the index and the headers
    // could reach: a header numbered beyond is damage, not a message to make
    // room for.
    const uint64_t reach = img.Slots() + img.walked.size();
    for (const WalkedHeader& w : img.walked) {
        if (w.Deleted()) continue;
        // The test against the base number comes first, so the subtraction after it cannot go
        // below zero. With base 1, 10 slots and 2 headers, reach is 12: number 12 is kept and 13
        // is given up.
        if (!w.whole || w.h.msgNum < img.fixed.baseMsgNum ||
            w.h.msgNum - img.fixed.baseMsgNum >= reach) {
            givenUp.push_back(&w);
            continue;
        }
        // Two headers of one number: the later one is the message, the
        // earlier one what a rewrite left behind.
        auto [it, fresh] = byNumber.emplace(w.h.msgNum, &w);
        // With whole headers of message 7 at offsets 1024 and 5000, the slot names 5000 and the
        // one at 1024 is given up. Had the later one not been whole, it would have been given up
        // above and the earlier one would keep the slot.
        if (!fresh) {
            givenUp.push_back(it->second);
            it->second = &w;
        }
    }
    // Base 1 and highest number 5 give 5 slots; with no message left the index becomes empty.
    const std::size_t slots =
        byNumber.empty() ? 0 : byNumber.rbegin()->first - img.fixed.baseMsgNum + 1;
    std::vector<uint8_t> index(slots * jam_index::kSize);
    // Numbers without a header need an encoded empty record: the vector's zero fill would stand
    // for offset 0, where the fixed header lies.
    for (std::size_t i = 0; i < slots; ++i)
        EncodeIndexRecord(JamIndexRecord{}, index.data() + i * jam_index::kSize);
    for (const auto& [num, w] : byNumber) {
        JamIndexRecord r;
        r.headerOffset = static_cast<uint32_t>(w->offset);
        r.receiverCrc = ReceiverCrc(*w);
        EncodeIndexRecord(r, index.data() + (num - img.fixed.baseMsgNum) * jam_index::kSize);
    }
    JamFixedHeader fixed = img.fixed;
    fixed.activeMsgs = static_cast<uint32_t>(byNumber.size());
    // The deleted bit goes into the copy, while img.headers keeps the old bytes for MoveAside. The
    // header keeps its place and length, so a later walk still steps over it.
    for (const WalkedHeader* w : givenUp) {
        JamMsgHeader h = w->h;
        h.attribute |= jam_attr::kDeleted;
        EncodeMsgHeader(h, headers.data() + w->offset);
    }
    const bool tail = img.walkEnd < static_cast<int64_t>(img.headers.size());
    // Compared byte for byte, so a partial last record or a slot naming a deleted header also
    // counts as a change.
    const bool indexChanges = index != img.index;
    bool headerChanges = fixed.activeMsgs != img.fixed.activeMsgs || !givenUp.empty() || tail;
    if (headerChanges) ++fixed.modCounter;
    EncodeFixedHeader(fixed, headers.data());

    if (indexChanges)
        repair.Did(img.jdx + ": rebuilt from the headers, " +
                   Num(static_cast<int64_t>(byNumber.size())) + " messages");
    if (fixed.activeMsgs != img.fixed.activeMsgs)
        repair.Did(jhrName + ": ActiveMsgs " + Num(img.fixed.activeMsgs) + " becomes " +
                   Num(fixed.activeMsgs));
    for (const WalkedHeader* w : givenUp)
        repair.Did(jhrName + ", offset " + Num(w->offset) + ": message " + Num(w->h.msgNum) +
                   " cannot be read whole; kept aside and marked deleted");
    if (tail)
        repair.Did(jhrName + ", offset " + Num(img.walkEnd) + ": " +
                   Num(static_cast<int64_t>(img.headers.size()) - img.walkEnd) +
                   " bytes without a whole header set aside");
    // The reports above are made in a dry run too; backups, set-aside copies and writes all come
    // below.
    if (repair.dryRun) return Status::OK();

    if (headerChanges) {
        if (Status st = BackUpFile(jhrName, repair); !st) return st;
    }
    if (indexChanges && FileExists(img.jdx)) {
        if (Status st = BackUpFile(img.jdx, repair); !st) return st;
    }
    // Taken from img.headers, so each copy shows the attribute as it was found, followed by the
    // subfields.
    for (const WalkedHeader* w : givenUp) {
        std::vector<uint8_t> remains(img.headers.begin() + w->offset,
                                     img.headers.begin() + w->End());
        if (Status st = MoveAside(jhrName, remains, repair); !st) return st;
    }
    if (tail) {
        std::vector<uint8_t> remains(img.headers.begin() + img.walkEnd, img.headers.end());
        if (Status st = MoveAside(jhrName, remains, repair); !st) return st;
    }
    // The marks are synced ahead of the index, and the fixed header and truncation follow after
    // it. When the tail is cut, no slot names an offset inside it any more.
    for (const WalkedHeader* w : givenUp)
        jhr.WriteAt(w->offset, headers.data() + w->offset, jam_msg::kSize);
    jhr.Sync();
    if (indexChanges) {
        const OpenOptions options{kModeReadWriteDenyNone, repair.retries};
        if (!OpenExisting(jdx, img.jdx, options)) {
            if (const IoResult r = CreateExclusive(jdx, img.jdx, repair.retries); !r)
                return r.ToStatus("create", img.jdx);
        }
        if (!index.empty()) jdx.WriteAt(0, index.data(), index.size());
        // Cuts what a longer old index leaves behind: 10 slots rebuilt as 5 would otherwise keep 5
        // old ones at the end.
        jdx.Truncate(static_cast<int64_t>(index.size()));
        jdx.Sync();
    }
    if (headerChanges) jhr.WriteAt(0, headers.data(), jam_fixed::kSize);
    if (tail) jhr.Truncate(img.walkEnd);
    jhr.Sync();
    // Released after the sync, so the next holder of the lock meets the new index and headers
    // together.
    UnlockRegion(jhr, 0, 1);
    return Status::OK();
}

}  // namespace kestrel
