/*
 * Finds damage in the five files of a Hudson message base and repairs it, with the message headers
 * as the authority for the rest. The check loads four files whole and the text file's size into a
 * HudsonImage, compares sizes and record counts, then walks the headers against both index files
 * and a fresh count of the messages. The repair runs that check first and leaves an absent or
 * sound base alone. Otherwise it locks msginfo.bbs, loads a new image, works out every file's new
 * content in memory, reports the differences, and writes only after that, so a dry run can stop in
 * between.
 */
#include "formats/hudson/HudsonCheck.h"

#include <algorithm>
#include <vector>

#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

using namespace hudson;

namespace {

std::string Num(int64_t n) {
    return std::to_string(n);
}

// Holds one reading of the base; nothing here is refreshed from disk. HeaderCount rounds down, so
// a part record at the end is not counted, and Header does no range check: i must stay below
// HeaderCount().
struct HudsonImage {
    std::string dir;
    std::vector<uint8_t> info, headers, index, toIndex;
    int64_t textSize = 0;
    std::string Path(const char* file) const { return dir + file; }
    std::size_t HeaderCount() const { return headers.size() / kHeaderSize; }
    HeaderRecord Header(std::size_t i) const {
        return DecodeHeader(headers.data() + i * kHeaderSize);
    }
};

bool Deleted(const HeaderRecord& h) {
    return (h.msgAttr & kAttrDeleted) != 0;
}

// A deleted header accepts either the deleted mark or the name it had. The received mark passes
// only when the header carries the received attribute too. Otherwise the header's name is cut to
// kToNameCap before comparing, since the index entry may hold less of a long name than the header
// does.
bool ToNameFits(const HeaderRecord& h, const std::string& name) {
    if (Deleted(h)) return name == kToDeleted || SameTextIgnoreCase(name, h.whoTo);
    if ((h.msgAttr & kAttrReceived) != 0 && name == kToReceived) return true;
    return SameTextIgnoreCase(name, CutTo(h.whoTo, kToNameCap));
}

// A text that ends exactly at the end of the file still fits.
bool TextFits(const HudsonImage& img, const HeaderRecord& h) {
    return TextEnd(h) <= img.textSize;
}

// Findings are only collected here and do not stop the check, so CheckRecords still runs on
// whatever whole records there are.
void CheckSizes(const HudsonImage& img, BaseCheck& out) {
    if (img.info.size() != kInfoSize)
        out.Add(
            img.Path(kInfoFile), -1,
            "is " + Num(static_cast<int64_t>(img.info.size())) + " bytes, not " + Num(kInfoSize));
    // The finding points at where the part record begins: with records of 3 bytes, a file of 3001
    // bytes leaves 1 over and is reported at offset 3000.
    auto whole = [&](const char* file, int64_t size, std::size_t record) {
        if (size % static_cast<int64_t>(record) != 0)
            out.Add(img.Path(file), size - size % static_cast<int64_t>(record),
                    "ends in part of a record of " + Num(static_cast<int64_t>(record)) + " bytes");
    };
    whole(kHeaderFile, static_cast<int64_t>(img.headers.size()), kHeaderSize);
    whole(kIndexFile, static_cast<int64_t>(img.index.size()), kIndexSize);
    whole(kToIndexFile, static_cast<int64_t>(img.toIndex.size()), kToIndexSize);
    whole(kTextFile, img.textSize, kBlockSize);
    const RecordCounts counts = CountRecords(static_cast<int64_t>(img.headers.size()),
                                             static_cast<int64_t>(img.index.size()),
                                             static_cast<int64_t>(img.toIndex.size()));
    // Where the first record that has no header, or the first header that
    // has no record, begins.
    auto same = [&](const char* file, int64_t n, std::size_t bytes, std::size_t record) {
        // Against 10 headers, a file of 8 records is reported at its own end, where the ninth is
        // lacking, and one of 12 at the start of its eleventh record, the first without a header.
        if (n != counts.headers)
            out.Add(img.Path(file),
                    n < counts.headers ? static_cast<int64_t>(bytes)
                                       : counts.headers * static_cast<int64_t>(record),
                    "holds " + Num(n) + " records, " + std::string(kHeaderFile) + " " +
                        Num(counts.headers));
    };
    same(kIndexFile, counts.entries, img.index.size(), kIndexSize);
    same(kToIndexFile, counts.names, img.toIndex.size(), kToIndexSize);
}

// Recounts the base from its headers and compares the index files and the counters with the
// result. The figures in boards are added to what the caller passed in, while out.messages and
// out.highest are overwritten.
void CheckRecords(const HudsonImage& img, BaseCheck& out, HudsonBoards& boards) {
    InfoRecord counted;
    counted.lowMsg = 0;
    uint16_t high = 0;
    for (std::size_t i = 0; i < img.HeaderCount(); ++i) {
        const HeaderRecord h = img.Header(i);
        const int64_t at = static_cast<int64_t>(i * kHeaderSize);
        // An index file may hold fewer records than there are headers. CheckSizes has reported
        // that already, so only the pairs that exist are compared.
        if (i < img.index.size() / kIndexSize) {
            const IndexRecord e = DecodeIndex(img.index.data() + i * kIndexSize);
            const IndexRecord want = IndexEntryFor(h);
            // For a deleted message only the number is compared; whatever board its entry still
            // names is accepted.
            if (e.msgNum != want.msgNum || (!Deleted(h) && e.board != want.board))
                out.Add(
                    img.Path(kIndexFile), static_cast<int64_t>(i * kIndexSize),
                    "record " + Num(static_cast<int64_t>(i)) + " names message " + Num(e.msgNum) +
                        " of board " + Num(e.board) + ", its header " +
                        (Deleted(h) ? "a deleted one"
                                    : "message " + Num(h.msgNum) + " of board " + Num(h.board)));
        }
        if (i < img.toIndex.size() / kToIndexSize) {
            const std::string name = DecodeToName(img.toIndex.data() + i * kToIndexSize);
            if (!ToNameFits(h, name))
                out.Add(img.Path(kToIndexFile), static_cast<int64_t>(i * kToIndexSize),
                        "record " + Num(static_cast<int64_t>(i)) + " names \"" + name +
                            "\", its header \"" + h.whoTo + "\"");
        }
        // Deleted messages need no text and enter no count, so the remaining checks are for live
        // ones.
        if (Deleted(h)) continue;
        if (!TextFits(img, h))
            out.Add(img.Path(kHeaderFile), at + hdr::kStartBlock,
                    "the text of message " + Num(h.msgNum) + " (blocks " + Num(h.startBlock) +
                        " to " + Num(static_cast<int64_t>(h.startBlock) + h.numBlocks - 1) +
                        ") lies past the end of " + kTextFile);
        // The total stops at 65535 instead of going past it: 65536 live messages are still counted
        // as 65535. The repair counts the same way, so both agree on a very full base.
        if (counted.totalMsgs < 0xFFFF) ++counted.totalMsgs;
        high = std::max(high, h.msgNum);
        // Guards the lookups by board below, where board 0 would land before the first element. A
        // message outside the range is still part of the total and of the highest number.
        if (h.board >= 1 && h.board <= kBoardCount) {
            ++counted.Active(h.board);
            ++boards.messages[h.board - 1];
            boards.highest[h.board - 1] = std::max<uint32_t>(boards.highest[h.board - 1], h.msgNum);
        } else {
            out.Add(
                img.Path(kHeaderFile), at + hdr::kBoard,
                "message " + Num(h.msgNum) + " is on board " + Num(h.board) + ", outside 1 to 200");
        }
    }
    // Too few bytes to decode; CheckSizes has reported the size. The per-board figures are filled
    // by now, but out.messages and out.highest keep their earlier values.
    if (img.info.size() < kInfoSize) return;
    const InfoRecord info = DecodeInfo(img.info.data());
    if (info.totalMsgs != counted.totalMsgs)
        out.Add(img.Path(kInfoFile), info::kTotalMsgs,
                "counts " + Num(info.totalMsgs) + " messages, the headers hold " +
                    Num(counted.totalMsgs));
    // Each board's counter takes two bytes, so a wrong count for board 3 is reported 4 bytes after
    // kActiveMsgs.
    for (uint16_t b = 1; b <= kBoardCount; ++b)
        if (info.active[b - 1] != counted.active[b - 1])
            out.Add(img.Path(kInfoFile), static_cast<int64_t>(info::kActiveMsgs + 2 * (b - 1)),
                    "counts " + Num(info.active[b - 1]) + " messages on board " + Num(b) +
                        ", the headers hold " + Num(counted.active[b - 1]));
    // Only a value that is too low counts as damage. A higher one is normal once the message with
    // the highest number has been deleted.
    if (info.highMsg < high)
        out.Add(img.Path(kInfoFile), info::kHighMsg,
                "the highest number " + Num(info.highMsg) + " is below message " + Num(high));
    out.messages = counted.totalMsgs;
    out.highest = high;
}

constexpr const char* kRecordFiles[] = {kInfoFile, kHeaderFile, kIndexFile, kToIndexFile,
                                        kTextFile};

// Returns false only after adding at least one finding. Both passes go through their whole list
// before giving up, so the caller learns of every missing file, or every one that cannot be
// opened, at once. The text file is measured, not read.
bool LoadImage(const std::string& dir, HudsonImage& img, BaseCheck& out) {
    img.dir = dir;
    bool all = true;
    for (const char* file : kRecordFiles) {
        if (!FileExists(dir + file)) {
            out.Add(dir + file, -1, "missing while the base's other files are there");
            all = false;
        }
    }
    if (!all) return false;
    for (auto [file, bytes] :
         {std::pair{kInfoFile, &img.info}, std::pair{kHeaderFile, &img.headers},
          std::pair{kIndexFile, &img.index}, std::pair{kToIndexFile, &img.toIndex}}) {
        if (!ReadWholeFile(img.Path(file), out.retries, *bytes)) {
            out.Add(img.Path(file), -1, "cannot be opened");
            all = false;
        }
    }
    if (!all) return false;
    img.textSize = SizeOnDisk(img.Path(kTextFile));
    return true;
}

}  // namespace

// With none of the five files there the base is absent, which is no damage; with even one present,
// the others are reported as missing. No lock is taken here, so RepairHudsonBase treats the result
// as a first look and loads the files again once it holds the lock.
void CheckHudsonBase(const std::string& dir, BaseCheck& out, HudsonBoards& boards) {
    bool any = false;
    for (const char* file : kRecordFiles) {
        out.bytes += SizeOnDisk(dir + file);
        any = any || FileExists(dir + file);
    }
    if (!any) {
        out.absent = true;
        return;
    }
    HudsonImage img;
    if (!LoadImage(dir, img, out)) return;
    CheckSizes(img, out);
    CheckRecords(img, out, boards);
}

namespace {

// Writes bytes over the whole of file (backed up first when it changes).
Status Replace(const std::string& file, const std::vector<uint8_t>& now,
               const std::vector<uint8_t>& was, BaseRepair& repair) {
    // An unchanged file is neither backed up nor opened, so a repair touches only what it has to.
    if (now == was) return Status::OK();
    if (Status st = BackUpFile(file, repair); !st) return st;
    File f;
    if (const IoResult r =
            OpenExisting(f, file, OpenOptions{kModeReadWriteDenyNone, repair.retries});
        !r)
        return r.ToStatus("open", file);
    // Writing does not shorten a file, so the truncation drops what is left of longer old content:
    // 900 bytes written over 1000 leave 100 to cut. Empty content skips the write and leaves just
    // the truncation.
    if (!now.empty()) f.WriteAt(0, now.data(), now.size());
    f.Truncate(static_cast<int64_t>(now.size()));
    f.Sync();
    f.Close();
    return Status::OK();
}

}  // namespace

// Backups, copies set aside and writes come after the dry run's exit, and an error in one of those
// steps returns at once, before the later files are touched.
Status RepairHudsonBase(const std::string& dir, BaseRepair& repair) {
    BaseCheck found;
    found.retries = repair.retries;
    HudsonBoards boards;
    CheckHudsonBase(dir, found, boards);
    if (found.absent || found.Sound()) return Status::OK();
    const std::string infoName = dir + kInfoFile;
    // This handle carries the base lock through the repair, and the new counters are written
    // through it at the end rather than by Replace, which opens a handle of its own.
    File info;
    if (Status st = OpenForRepair(infoName, repair, info); !st) return st;
    if (Status st = LockForRepair(info, kLockOffset, kLockLength, repair); !st) return st;
    // The first check ran unlocked and another program may have written since, so nothing of its
    // findings is used from here on.
    HudsonImage img;
    BaseCheck locked;
    locked.retries = repair.retries;
    if (!LoadImage(dir, img, locked)) return UnreadableBase(infoName, locked);

    // The headers decide: a part record at their end is set aside, a message
    // whose text is not all there is kept aside and marked deleted, and both
    // index files and the counters are made from what remains.
    std::vector<uint8_t> headers(
        img.headers.begin(),
        img.headers.begin() + static_cast<std::ptrdiff_t>(img.HeaderCount() * kHeaderSize));
    // If records were 300 bytes, 1000 bytes of headers would give 3 whole records in the first 900
    // and a tail of 100.
    std::vector<uint8_t> tail(img.headers.begin() + static_cast<std::ptrdiff_t>(headers.size()),
                              img.headers.end());
    std::vector<std::size_t> givenUp;
    // A counters file too short to decode falls back to a default record. The lowest number is
    // carried over as it was, and the highest can only rise: a stored 500 stays when the highest
    // header is 480, while a stored 450 becomes 480.
    InfoRecord counters = img.info.size() >= kInfoSize ? DecodeInfo(img.info.data()) : InfoRecord{};
    InfoRecord fresh;
    fresh.lowMsg = counters.lowMsg;
    fresh.highMsg = counters.highMsg;
    // Sized by the headers, so surplus entries disappear and lacking ones are created.
    std::vector<uint8_t> index(img.HeaderCount() * kIndexSize);
    std::vector<uint8_t> toIndex(img.HeaderCount() * kToIndexSize);
    for (std::size_t i = 0; i < img.HeaderCount(); ++i) {
        // A copy: marking it deleted makes the index entries and counts below follow, while
        // img.headers keeps the record as it was for setting aside and for comparing.
        HeaderRecord h = img.Header(i);
        if (!Deleted(h) && (!TextFits(img, h) || h.board < 1 || h.board > kBoardCount)) {
            givenUp.push_back(i);
            // Only the mark changes: every other byte of the record stays.
            h.msgAttr |= kAttrDeleted;
            headers[i * kHeaderSize + hdr::kMsgAttr] = h.msgAttr;
        }
        EncodeIndex(IndexEntryFor(h), index.data() + i * kIndexSize);
        // A received mark the reader set stays.
        const bool markedReceived =
            (i + 1) * kToIndexSize <= img.toIndex.size() &&
            DecodeToName(img.toIndex.data() + i * kToIndexSize) == kToReceived;
        // Deletion comes first. The received attribute in the header is not enough for the
        // received mark; the old index entry must have had it as well, otherwise the name is
        // written back.
        EncodeToName(Deleted(h)                                           ? kToDeleted
                     : (h.msgAttr & kAttrReceived) != 0 && markedReceived ? kToReceived
                                                                          : h.whoTo,
                     toIndex.data() + i * kToIndexSize);
        // Past this point the board is within range, because messages on other boards were marked
        // deleted above; Active relies on that.
        if (Deleted(h)) continue;
        if (fresh.totalMsgs < 0xFFFF) ++fresh.totalMsgs;
        ++fresh.Active(h.board);
        fresh.highMsg = std::max(fresh.highMsg, h.msgNum);
    }
    std::vector<uint8_t> infoBytes(kInfoSize);
    EncodeInfo(fresh, infoBytes.data());

    if (!tail.empty())
        repair.Did(img.Path(kHeaderFile) + ", offset " + Num(static_cast<int64_t>(headers.size())) +
                   ": a part record of " + Num(static_cast<int64_t>(tail.size())) +
                   " bytes set aside");
    for (std::size_t i : givenUp)
        repair.Did(img.Path(kHeaderFile) + ", offset " +
                   Num(static_cast<int64_t>(i * kHeaderSize)) + ": message " +
                   Num(img.Header(i).msgNum) +
                   " cannot be read whole; kept aside and marked deleted");
    if (index != img.index)
        repair.Did(img.Path(kIndexFile) + ": rebuilt from the headers, " +
                   Num(static_cast<int64_t>(img.HeaderCount())) + " records");
    if (toIndex != img.toIndex)
        repair.Did(img.Path(kToIndexFile) + ": rebuilt from the headers, " +
                   Num(static_cast<int64_t>(img.HeaderCount())) + " records");
    if (infoBytes != img.info) repair.Did(infoName + ": counters recounted from the headers");
    // The outer remainder turns a full block of padding into none. With blocks of 256 bytes, 1000
    // bytes need 24 more and 1024 need 0. TextFits used the size before padding, so a message cut
    // off inside the last block is given up, not filled with zeros.
    const int64_t textPad = (kBlockSize - img.textSize % kBlockSize) % kBlockSize;
    if (textPad != 0)
        repair.Did(img.Path(kTextFile) + ": the last block completed with " + Num(textPad) +
                   " zero bytes");
    if (repair.dryRun) return Status::OK();

    // Set aside before the headers are replaced, and taken from img.headers, where the record does
    // not have the deleted mark yet.
    for (std::size_t i : givenUp) {
        std::vector<uint8_t> remains(
            img.headers.begin() + static_cast<std::ptrdiff_t>(i * kHeaderSize),
            img.headers.begin() + static_cast<std::ptrdiff_t>((i + 1) * kHeaderSize));
        if (Status st = MoveAside(img.Path(kHeaderFile), remains, repair); !st) return st;
    }
    if (!tail.empty()) {
        if (Status st = MoveAside(img.Path(kHeaderFile), tail, repair); !st) return st;
    }
    if (textPad != 0) {
        if (Status st = BackUpFile(img.Path(kTextFile), repair); !st) return st;
        if (const uint16_t rc = ZeroExtendFile(img.Path(kTextFile),
                                               OpenOptions{kModeReadWriteDenyNone, repair.retries},
                                               static_cast<int32_t>(img.textSize + textPad));
            rc != 0)
            return Status::Error(ErrorCode::kIoError, "write", img.Path(kTextFile),
                                 "error " + Num(rc));
    }
    // Headers first, the index files they make next, the counters last.
    if (Status st = Replace(img.Path(kHeaderFile), headers, img.headers, repair); !st) return st;
    // If the work stops from here on, the headers are already in place and a later run can derive
    // the index files and counters from them again.
    if (Status st = Replace(img.Path(kIndexFile), index, img.index, repair); !st) return st;
    if (Status st = Replace(img.Path(kToIndexFile), toIndex, img.toIndex, repair); !st) return st;
    if (infoBytes != img.info) {
        if (Status st = BackUpFile(infoName, repair); !st) return st;
        info.WriteAt(0, infoBytes.data(), infoBytes.size());
        // A file that was too short has already grown through the write; only one that was too
        // long needs cutting.
        if (img.info.size() > kInfoSize) info.Truncate(kInfoSize);
        info.Sync();
    }
    // Released after the counters are synced, so a program waiting for the lock finds records and
    // counters that belong together.
    UnlockRegion(info, kLockOffset, kLockLength);
    return Status::OK();
}

}  // namespace kestrel
