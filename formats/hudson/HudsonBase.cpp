#include "formats/hudson/HudsonBase.h"

#include <algorithm>

#include "common/Coding.h"

namespace kestrel {

using namespace hudson;

std::map<std::string, std::weak_ptr<HudsonBase>>& HudsonBase::Registry() {
    static std::map<std::string, std::weak_ptr<HudsonBase>> bases;
    return bases;
}

Status HudsonBase::Acquire(const std::string& dir, bool readOnly, uint16_t retries,
                           std::shared_ptr<HudsonBase>& base) {
    // The canonical path makes "dir", "dir/" and "DIR" one base.
    std::string key = CanonicalPath(dir);
    if (key.empty()) key = dir;
    if (readOnly) key += "\n(read only)";
    auto& bases = Registry();
    auto found = bases.find(key);
    if (found != bases.end()) {
        if (auto shared = found->second.lock()) {
            base = shared;
            return Status::OK();
        }
    }
    std::shared_ptr<HudsonBase> fresh(new HudsonBase());
    fresh->readOnly_ = readOnly;
    fresh->retries_ = retries;
    if (Status opened = fresh->OpenFiles(dir, retries); !opened.ok()) return opened;
    fresh->key_ = key;
    fresh->dir_ = dir;
    fresh->LoadCounters();
    bases[key] = fresh;
    base = fresh;
    return Status::OK();
}

Status HudsonBase::OpenFiles(const std::string& dir, uint16_t retries) {
    // Every program of the node keeps these files open at once; writers
    // serialise on the base lock, not on the sharing mode.
    const OpenOptions shared{readOnly_ ? kModeReadDenyNone : kModeReadWriteDenyNone, retries};
    File* files[] = {&index_, &toIndex_, &header_, &text_, &info_};
    const char* names[] = {kIndexFile, kToIndexFile, kHeaderFile, kTextFile, kInfoFile};
    for (int i = 0; i < 5; ++i) {
        const std::string name = dir + names[i];
        if (const IoResult r = OpenExisting(*files[i], name, shared); !r)
            return r.ToStatus("open", name);
    }
    return Status::OK();
}

HudsonBase::~HudsonBase() {
    if (depth_ > 0 && !readOnly_) {
        WriteWaiting();
        CloseLogs();
        UnlockRegion(info_, kLockOffset, kLockLength);
    }
    for (File* f : {&index_, &toIndex_, &text_, &header_, &info_})
        if (f->IsOpen()) f->Close();
    auto& bases = Registry();
    auto found = bases.find(key_);
    if (found != bases.end() && found->second.expired()) bases.erase(found);
}

const std::array<int64_t, 4>& HudsonBase::Sizes() {
    if (!sizesKept_) {
        sizes_ = {header_.Size(), index_.Size(), toIndex_.Size(), text_.Size()};
        sizesKept_ = depth_ > 0 && !readOnly_;
    }
    return sizes_;
}

void HudsonBase::Appended(uint32_t record, int64_t textEnd) {
    if (!sizesKept_) return;
    // A record cut short by a writer that died may lie past the new one.
    sizes_[0] = std::max<int64_t>(sizes_[0], (record + int64_t{1}) * kHeaderSize);
    sizes_[1] = std::max<int64_t>(sizes_[1], (record + int64_t{1}) * kIndexSize);
    sizes_[2] = std::max<int64_t>(sizes_[2], (record + int64_t{1}) * kToIndexSize);
    sizes_[3] = std::max(sizes_[3], textEnd);
}

uint64_t HudsonBase::NoteWritten() {
    return ++generation_;
}

File& HudsonBase::FileOf(Part part) {
    switch (part) {
        case Part::kText:
            return text_;
        case Part::kHeader:
            return header_;
        case Part::kToIndex:
            return toIndex_;
        case Part::kIndex:
            return index_;
        case Part::kInfo:
            break;
    }
    return info_;
}

void HudsonBase::WriteAt(Part part, int64_t at, const void* bytes, std::size_t n) {
    FileOf(part).WriteAt(at, bytes, n);
    unsynced_[static_cast<std::size_t>(part)] = true;
}

HudsonBase::ExportLog* HudsonBase::FindLog(const std::string& path) {
    if (lastLog_ != nullptr && path == lastLogPath_) return lastLog_;
    const auto open = logs_.find(path);
    if (open == logs_.end()) return nullptr;
    lastLog_ = &open->second;
    lastLogPath_ = path;
    return lastLog_;
}

uint16_t HudsonBase::OpenExportLog(const std::string& path) {
    if (FindLog(path) != nullptr) return 0;
    File opened;
    const OpenOptions shared{kModeReadWriteDenyNone, retries_};
    IoResult r = OpenExisting(opened, path, shared);
    // Only a missing log is created: creating truncates, and a log another
    // program holds open still lists messages waiting for export.
    if (!r && r.code == kErrFileNotFound) {
        r = CreateExclusive(opened, path, retries_);
        if (r.code == kErrFileExists) r = OpenExisting(opened, path, shared);
    }
    if (!r) return r.code;
    ExportLog log;
    log.size = opened.Size();
    log.file = std::move(opened);
    logs_.emplace(path, std::move(log));
    return 0;
}

void HudsonBase::LogForExport(const std::string& path, uint16_t record) {
    std::vector<uint8_t>& waiting = FindLog(path)->waiting;
    const std::size_t at = waiting.size();
    waiting.resize(at + kLogEntrySize);
    EncodeFixed16(waiting.data() + at, record);
}

// The entries of each log in one write, after the records and the counters
// that make their messages: a log never lists a record that is not there.
void HudsonBase::WriteLogEntries() {
    for (auto& [path, log] : logs_) {
        if (log.waiting.empty()) continue;
        log.file.WriteAt(log.size, log.waiting.data(), log.waiting.size());
        log.size += static_cast<int64_t>(log.waiting.size());
        log.waiting.clear();
        logsWritten_.insert(path);
    }
}

void HudsonBase::CloseLogs() {
    for (auto& [path, log] : logs_)
        if (log.file.IsOpen()) log.file.Close();
    logs_.clear();
    lastLog_ = nullptr;
}

void HudsonBase::DeferDeletion(uint32_t record, uint8_t board) {
    // A move deletes in ascending order, so the list mostly grows at its end.
    auto at = deletions_.end();
    if (!deletions_.empty() && deletions_.back().record >= record)
        at = std::lower_bound(deletions_.begin(), deletions_.end(), record,
                              [](const Deletion& d, uint32_t r) { return d.record < r; });
    if (at != deletions_.end() && at->record == record) return;
    deletions_.insert(at, Deletion{record, board});
}

bool HudsonBase::DeletionWaits(uint32_t record, uint8_t& board) const {
    // A move deletes behind the message it reads.
    if (deletions_.empty() || record > deletions_.back().record) return false;
    auto at = std::lower_bound(deletions_.begin(), deletions_.end(), record,
                               [](const Deletion& d, uint32_t r) { return d.record < r; });
    if (at == deletions_.end() || at->record != record) return false;
    board = at->board;
    return true;
}

namespace {
// Deletions are written at most this many records to a transfer, so that
// the buffers stay small however many a lock deletes.
constexpr std::size_t kDeletionsPerWrite = 512;
}  // namespace

// The counters first: a kill after them leaves counts below the messages
// the index still holds, and those messages are still in the base, so a
// later move takes them again and its recount under the lock puts the counts
// right. Counts left above the messages would stay so once the base is
// empty, with nothing left to move that would write into it again. Then
// every header, every name, and the index entries last: a message stays in
// the base until its entry goes, and a header with its Deleted bit beside a
// live entry is a message the next move takes (or deletes) again. An entry
// whose write is cut short is mended from its header by the next writer
// (HealIndex). Each run of neighbouring records goes in one transfer.
void HudsonBase::FlushDeletions() {
    if (deletions_.empty()) return;
    SaveCounters();
    // The runs of neighbouring records, at most kDeletionsPerWrite each.
    struct Run {
        std::size_t first;  // into deletions_
        std::size_t count;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < deletions_.size(); ++i) {
        const bool extends = !runs.empty() && runs.back().count < kDeletionsPerWrite &&
                             deletions_[i - 1].record + 1 == deletions_[i].record;
        if (extends) {
            ++runs.back().count;
        } else {
            runs.push_back(Run{i, 1});
        }
    }
    // The headers as the file has them, with the Deleted bit: every other
    // byte stays as its writer left it. A header the file no longer holds
    // whole is left, and so are its name and entry.
    std::vector<uint8_t> buf;
    std::size_t whole = deletions_.size();
    for (const Run& run : runs) {
        const int64_t at = static_cast<int64_t>(deletions_[run.first].record) * kHeaderSize;
        buf.resize(run.count * kHeaderSize);
        const std::size_t got = header_.ReadAt(at, buf.data(), buf.size()) / kHeaderSize;
        for (std::size_t k = 0; k < got; ++k) buf[k * kHeaderSize + hdr::kMsgAttr] |= kAttrDeleted;
        if (got > 0) WriteAt(Part::kHeader, at, buf.data(), got * kHeaderSize);
        if (got < run.count) {
            whole = run.first + got;
            break;
        }
    }
    uint8_t deletedName[kToIndexSize];
    EncodeToName(kToDeleted, deletedName);
    auto wholeCount = [&](const Run& run) {
        return run.first >= whole ? 0 : std::min(run.count, whole - run.first);
    };
    for (const Run& run : runs) {
        const std::size_t n = wholeCount(run);
        if (n == 0) break;
        buf.resize(n * kToIndexSize);
        for (std::size_t k = 0; k < n; ++k)
            std::copy(deletedName, deletedName + kToIndexSize,
                      buf.begin() + static_cast<std::ptrdiff_t>(k * kToIndexSize));
        WriteAt(Part::kToIndex, static_cast<int64_t>(deletions_[run.first].record) * kToIndexSize,
                buf.data(), buf.size());
    }
    for (const Run& run : runs) {
        const std::size_t n = wholeCount(run);
        if (n == 0) break;
        buf.resize(n * kIndexSize);
        for (std::size_t k = 0; k < n; ++k)
            EncodeIndex(IndexRecord{kDeletedNum, deletions_[run.first + k].board},
                        buf.data() + k * kIndexSize);
        WriteAt(Part::kIndex, static_cast<int64_t>(deletions_[run.first].record) * kIndexSize,
                buf.data(), buf.size());
    }
    deletions_.clear();
    NoteWritten();
}

void HudsonBase::WriteWaiting() {
    FlushDeletions();
    SaveCounters();
    WriteLogEntries();
}

uint32_t HudsonBase::LiveRecords() {
    const std::array<int64_t, 4>& sizes = Sizes();
    const int64_t records = std::min({sizes[0] / static_cast<int64_t>(kHeaderSize),
                                      sizes[1] / static_cast<int64_t>(kIndexSize),
                                      sizes[2] / static_cast<int64_t>(kToIndexSize)});
    return static_cast<uint32_t>(records);
}

// The counters as the file has them. Wrong ones are corrected only by a
// writer, under the lock (PrepareWrite): reading never repairs.
void HudsonBase::LoadCounters() {
    onDisk_.fill(0);
    info_.ReadAt(0, onDisk_.data(), kInfoSize);
    counters_ = DecodeInfo(onDisk_.data());
}

// Counters that did not change are not written: a job that only reads (a
// personal scan that finds nothing) leaves msginfo.bbs as it was.
void HudsonBase::SaveCounters() {
    if (readOnly_) return;
    std::array<uint8_t, kInfoSize> buf;
    EncodeInfo(counters_, buf.data());
    if (buf == onDisk_) return;
    WriteAt(Part::kInfo, 0, buf.data(), kInfoSize);
    onDisk_ = buf;
}

void HudsonBase::WriteCommit() {
    if (!readOnly_ && depth_ > 0) WriteWaiting();
}

void HudsonBase::Flush() {
    if (readOnly_) return;
    // Texts and headers before the index entries that make them messages,
    // and the counters last; a file nothing was written to has nothing to
    // flush (a move out of the base writes no text).
    for (std::size_t part = 0; part < unsynced_.size(); ++part) {
        if (!unsynced_[part]) continue;
        FileOf(static_cast<Part>(part)).SyncData();
        unsynced_[part] = false;
    }
    for (const std::string& name : logsWritten_) {
        if (auto open = logs_.find(name); open != logs_.end() && open->second.file.IsOpen()) {
            open->second.file.SyncData();
            continue;
        }
        File log;
        if (!OpenExisting(log, name, OpenOptions{kModeReadWriteDenyNone, retries_})) continue;
        log.SyncData();
        log.Close();
    }
    logsWritten_.clear();
}

bool HudsonBase::ShapeUnchanged() {
    return shapeKnown_ && onDisk_ == knownInfo_ && Sizes() == knownSizes_;
}

void HudsonBase::RememberShape() {
    knownSizes_ = Sizes();
    knownInfo_ = onDisk_;
    shapeKnown_ = true;
}

std::string HudsonBase::RecordsDisagree() {
    const RecordCounts counts = CountRecords(header_.Size(), index_.Size(), toIndex_.Size());
    const int64_t whole = counts.Whole();
    uint8_t tailHeader[kHeaderSize];
    uint8_t tailEntry[kIndexSize];
    const bool headerThere =
        counts.headers > whole &&
        header_.ReadAt(whole * kHeaderSize, tailHeader, kHeaderSize) == kHeaderSize;
    const bool entryThere = counts.entries > whole &&
                            index_.ReadAt(whole * kIndexSize, tailEntry, kIndexSize) == kIndexSize;
    return RecordsProblem(counts, DecodeInfo(onDisk_.data()).highMsg,
                          headerThere ? tailHeader : nullptr, entryThere ? tailEntry : nullptr);
}

std::string HudsonBase::TextFileCut() {
    // Texts are appended in the order of their headers, so the last whole
    // record's text is the one that ends last.
    const uint32_t records = LiveRecords();
    if (records == 0) return {};
    uint8_t buf[kHeaderSize];
    if (header_.ReadAt((records - 1) * static_cast<int64_t>(kHeaderSize), buf, kHeaderSize) !=
        kHeaderSize)
        return {};
    const HeaderRecord h = DecodeHeader(buf);
    const int64_t end = TextEnd(h);
    if ((h.msgAttr & kAttrDeleted) || end <= text_.Size()) return {};
    return "the text of message " + std::to_string(h.msgNum) + " ends at byte " +
           std::to_string(end) + ", past the end of the file (" + std::to_string(text_.Size()) +
           " bytes)";
}

// The counters from the records: every live index entry of the whole
// records is a message of its board, and no number at or below one of them
// may be given out again.
void HudsonBase::Recount() {
    const uint32_t records = LiveRecords();
    InfoRecord fresh = counters_;
    fresh.totalMsgs = 0;
    fresh.active.fill(0);
    uint16_t high = 0;
    RecordChunk chunk(kIndexSize, 4096);
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* p = chunk.Get(index_, i, generation_);
        if (!p) break;
        const IndexRecord e = DecodeIndex(p);
        if (e.msgNum == kDeletedNum) continue;
        if (fresh.totalMsgs < 0xFFFF) ++fresh.totalMsgs;
        if (e.board >= 1 && e.board <= kBoardCount) ++fresh.Active(e.board);
        high = std::max(high, e.msgNum);
    }
    // A message appended last and deleted since keeps its number taken.
    if (records > 0) {
        uint8_t buf[kHeaderSize];
        if (header_.ReadAt((records - 1) * static_cast<int64_t>(kHeaderSize), buf, kHeaderSize) ==
            kHeaderSize) {
            const uint16_t last = DecodeHeader(buf).msgNum;
            if (last <= kMaxMsgNum) high = std::max(high, last);
        }
    }
    fresh.highMsg = std::max(fresh.highMsg, high);
    counters_ = fresh;
    SaveCounters();
}

Status HudsonBase::HealIndex() {
    // Each entry that needs its header is held against it; the mended
    // entries are written only once every one of them is known to fit.
    struct Mend {
        uint32_t record;
        IndexRecord entry;
    };
    std::vector<Mend> mends;
    const uint32_t records = LiveRecords();
    RecordChunk chunk(kIndexSize, 4096);
    uint16_t previous = 0;
    for (uint32_t i = 0; i < records; ++i) {
        const uint8_t* p = chunk.Get(index_, i, generation_);
        if (!p) break;
        const IndexRecord e = DecodeIndex(p);
        if (e.msgNum == kDeletedNum) continue;
        if (!EntryNeedsHeader(e, previous)) {
            previous = e.msgNum;
            continue;
        }
        uint8_t buf[kHeaderSize];
        if (header_.ReadAt(static_cast<int64_t>(i) * kHeaderSize, buf, kHeaderSize) != kHeaderSize)
            break;
        const HeaderRecord h = DecodeHeader(buf);
        const IndexRecord wanted = IndexEntryFor(h);
        if (wanted.msgNum != kDeletedNum) {
            if (wanted.msgNum == 0 || wanted.msgNum <= previous)
                return Status::Error(
                    ErrorCode::kDamaged, "check", dir_ + kIndexFile,
                    "record " + std::to_string(i) + " names message " + std::to_string(e.msgNum) +
                        ", its header in " + kHeaderFile + " message " + std::to_string(h.msgNum) +
                        ", and neither follows message " + std::to_string(previous) + " before it");
            previous = wanted.msgNum;
        }
        if (!(wanted == e)) mends.push_back({i, wanted});
    }
    for (const Mend& m : mends) {
        uint8_t buf[kIndexSize];
        EncodeIndex(m.entry, buf);
        WriteAt(Part::kIndex, static_cast<int64_t>(m.record) * kIndexSize, buf, kIndexSize);
    }
    if (!mends.empty()) NoteWritten();
    return Status::OK();
}

Status HudsonBase::PrepareWrite() {
    if (readOnly_)
        return Status::Error(ErrorCode::kAccessDenied, "write", dir_ + kInfoFile,
                             "the base is open for reading only");
    if (prepared_ || depth_ == 0) return Status::OK();
    // No other writer changes the base while the lock is held: a base found
    // damaged stays so until the lock is given up, and is not walked again.
    if (!refused_.ok()) return refused_;
    if (!ShapeUnchanged()) {
        refused_ = CheckAndHeal();
        if (!refused_.ok()) return refused_;
        Recount();
    }
    prepared_ = true;
    RememberShape();
    return Status::OK();
}

Status HudsonBase::CheckAndHeal() {
    const std::string disagree = RecordsDisagree();
    if (!disagree.empty())
        return Status::Error(ErrorCode::kDamaged, "check", dir_ + kIndexFile, disagree);
    // A new text would be appended where that message's text should be.
    const std::string cut = TextFileCut();
    if (!cut.empty()) return Status::Error(ErrorCode::kDamaged, "check", dir_ + kTextFile, cut);
    return HealIndex();
}

// The lock covers bytes 406 and 407 of msginfo.bbs together. The published
// locking rule of the format is read two ways by the programs that share a
// base: some lock the byte at offset 406, just past the counters, others the
// byte "at 407" counted from 1 (or offset 407). A lock on both bytes excludes,
// and is excluded by, programs of either reading.
Status HudsonBase::Lock(uint16_t retries) {
    if (depth_ > 0) {
        ++depth_;
        return Status::OK();
    }
    // A reader takes no lock: its files are open for reading only, and it
    // must not keep writers waiting.
    if (const uint16_t e = readOnly_ ? 0 : LockRegion(info_, kLockOffset, kLockLength, retries);
        e != 0) {
        const std::string info = dir_ + kInfoFile;
        if (e != kErrLockViolation) return ResultStatus(e, "lock", info);
        return Status::Error(ErrorCode::kLocked, "lock", info, "another program holds the base");
    }
    depth_ = 1;
    prepared_ = false;
    refused_ = Status::OK();
    // Other programs may have written while we were unlocked.
    ++generation_;
    sizesKept_ = false;
    LoadCounters();
    return Status::OK();
}

bool HudsonBase::Unlock() {
    if (depth_ == 0) return true;
    if (--depth_ > 0) return true;
    if (readOnly_) {
        sizesKept_ = false;
        return true;
    }
    WriteWaiting();
    // A tosser that exports the logged messages may empty or erase a log
    // once it has the base to itself.
    CloseLogs();
    if (prepared_) RememberShape();
    sizesKept_ = false;
    return UnlockRegion(info_, kLockOffset, kLockLength) == 0;
}

const uint8_t* RecordChunk::Get(File& f, uint32_t i, uint64_t generation) {
    if (generation != generation_) {
        count_ = 0;
        generation_ = generation;
    }
    if (i < base_ || i >= base_ + count_) {
        // Chunks start at multiples of their size, so a walk in either
        // direction reads each chunk once; one that ended at the end of the
        // file is read again in case records were appended since.
        base_ = i - i % perChunk_;
        buf_.resize(recordSize_ * perChunk_);
        const std::size_t got =
            f.ReadAt(static_cast<int64_t>(base_) * recordSize_, buf_.data(), buf_.size());
        count_ = static_cast<uint32_t>(got / recordSize_);
        if (i >= base_ + count_) return nullptr;
    }
    return buf_.data() + static_cast<std::size_t>(i - base_) * recordSize_;
}

void RecordChunk::Wrote(uint32_t i, const uint8_t* bytes, uint64_t before, uint64_t after) {
    if (generation_ != before) {
        count_ = 0;
        return;
    }
    generation_ = after;
    if (i >= base_ && i < base_ + count_)
        std::copy(bytes, bytes + recordSize_,
                  buf_.begin() + static_cast<std::ptrdiff_t>((i - base_) * recordSize_));
}

}  // namespace kestrel
