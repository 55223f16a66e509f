#include "formats/squish/SquishArea.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/Coding.h"
#include "common/DateTime.h"
#include "common/Digest.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

constexpr uint32_t kMsgAndFrame = sqframe::kSize + sqmsg::kSize;
// Offsets are signed 32-bit numbers in the format.
constexpr int64_t kMaxOffset = std::numeric_limits<int32_t>::max();

std::string Field(const std::string& s, std::size_t pos, std::size_t n) {
    return pos < s.size() ? s.substr(pos, n) : std::string();
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Where a text of n bytes at p ends: at its first NUL, or after n bytes.
// Texts run to kilobytes: the search is the library's, not a loop here.
const uint8_t* TextEnd(const uint8_t* p, std::size_t n) {
    const void* nul = n > 0 ? std::memchr(p, 0, n) : nullptr;
    return nul != nullptr ? static_cast<const uint8_t*>(nul) : p + n;
}

bool OnlyNulsFrom(const uint8_t* from, const uint8_t* end) {
    return std::all_of(from, end, [](uint8_t c) { return c == 0; });
}

std::size_t LastSeparator(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (IsSeparator(path[i - 1])) return i;
    }
    return 0;
}

}  // namespace

// ---- Area files

void SquishArea::SetAreaPath(const std::string& path) {
    // The id may name one of the base's files; only their own extensions are
    // cut, so a base named after a dotted echo tag keeps its whole name.
    basePath_ = WithoutExtension(path, {".sqd", ".sqi", ".sql"});
}

bool SquishArea::AreaExists() {
    return FileExists(FileName(".sqd"));
}

std::string SquishArea::GetIdentity() {
    return CanonicalPath(FileName(".sqd"));
}

uint16_t SquishArea::CreateBase(uint16_t maxMsgs, uint16_t keepDays) {
    if (dataFile_.IsOpen()) return kSquishAlreadyOpen;
    if (readOnly_) return RefuseReadOnly("create");
    // A fresh header over an existing base would orphan all its messages.
    // One that exists now was made by another creator since the caller looked:
    // it is the base asked for, and it is used as it is.
    if (FileExists(FileName(".sqd"))) return 0;
    std::size_t dirEnd = LastSeparator(basePath_);
    if (dirEnd > 1)
        if (Status made = MakeAreaDirectory(basePath_.substr(0, dirEnd - 1)); !made.ok())
            return Fail(kErrPathNotFound, made);

    SquishBaseHeader h;
    StrToAsciiz(basePath_, sqbase::kBaseNameChars, h.baseName.data());
    h.maxMsgs = maxMsgs;
    h.keepDays = keepDays;
    uint8_t bytes[sqbase::kSize] = {};
    EncodeBaseHeader(h, bytes, sqbase::kSize);
    const OpenOptions shared = Sharing(kModeReadWriteDenyNone);
    // The index and last-read files first (an existing one is not cut): the
    // data file is what makes the base exist, and whoever opens it then
    // finds its index.
    for (const char* ext : {".sqi", ".sql"})
        if (const uint16_t rc = WriteBlockAt(FileName(ext), shared, bytes, 0); rc != 0)
            return Fail(rc, ResultStatus(rc, "create", FileName(ext)));
    // Laid out under a temporary name and renamed into place without
    // replacing: no reader meets a data file without its whole header, and
    // a poster creating the same base at the same moment never writes a
    // fresh header over the messages another one has already stored.
    File f;
    std::string temp;
    const std::string dir = basePath_.substr(0, dirEnd);
    if (const IoResult r = CreateTempFile(f, dir, temp, retries_); !r)
        return Fail(r.code, r.ToStatus("create", dir.empty() ? "." : dir));
    f.Write(bytes, sizeof bytes);
    f.Close();
    uint16_t rc = RenameNoReplace(temp, FileName(".sqd"));
    if (rc != 0) {
        Status why = ResultStatus(rc, "rename", FileName(".sqd"));
        EraseFile(temp);
        // Another program created the base meanwhile: it exists, as asked.
        if (FileExists(FileName(".sqd"))) return 0;
        return Fail(rc, why);
    }
    return 0;
}

namespace {

std::string Num(int64_t n) {
    return std::to_string(n);
}

}  // namespace

uint16_t SquishArea::Fail(uint16_t rc, ErrorCode code, const std::string& operation,
                          const std::string& file, const std::string& detail) {
    status_ = Status::Error(code, operation, file, detail);
    return rc;
}

uint16_t SquishArea::RefuseReadOnly(const std::string& operation) {
    return Fail(kSquishReadOnly, ErrorCode::kAccessDenied, operation, FileName(".sqd"),
                "the base was opened for reading only");
}

Status SquishArea::Answer(uint16_t rc, const char* operation) {
    // Asked after every message a move deletes: success names no file.
    if (rc == 0) {
        status_ = Status::OK();
        return status_;
    }
    if (rc == kSquishNoMessage && status_.ok())
        Fail(rc, ErrorCode::kNotReady, operation, FileName(".sqd"), "no current message");
    if (rc == kSquishAlreadyOpen && status_.ok())
        Fail(rc, ErrorCode::kInvalid, operation, FileName(".sqd"), "the base is open already");
    status_ = Outcome(rc, operation, FileName(".sqd"));
    return status_;
}

Status SquishArea::OpenArea() {
    return Answer(OpenBase(), "open");
}

Status SquishArea::CreateArea(uint16_t maxMsgs, uint16_t keepDays) {
    status_ = Status::OK();
    return Answer(CreateBase(maxMsgs, keepDays), "create");
}

Status SquishArea::DeleteMsg() {
    return Answer(RemoveCurrent(), "delete");
}

Status SquishArea::RewriteHeader() {
    return Answer(RewriteCurrent(), "rewrite");
}

uint16_t SquishArea::OpenBase() {
    status_ = Status::OK();
    // A reader needs no write access, and takes none.
    const OpenOptions shared = Sharing(readOnly_ ? kModeReadDenyNone : kModeReadWriteDenyNone);
    if (!indexFile_.IsOpen()) {
        if (const IoResult r = OpenExisting(indexFile_, FileName(".sqi"), shared); !r)
            return Fail(kSquishIndexOpenFailed, r.ToStatus("open", FileName(".sqi")));
    }
    if (!dataFile_.IsOpen()) {
        if (const IoResult r = OpenExisting(dataFile_, FileName(".sqd"), shared); !r) {
            CloseFiles();
            return Fail(r.code, r.ToStatus("open", FileName(".sqd")));
        }
    }
    Snapshot s;
    uint16_t rc = LoadUnlocked(s);
    if (rc != 0) {
        CloseFiles();
        return Fail(rc, rc == kSquishIndexFull ? ErrorCode::kFull : ErrorCode::kDamaged, "open",
                    s.damageFile, s.damage);
    }
    TakeUnlocked(s);
    return 0;
}

Status SquishArea::CloseArea() {
    CloseFiles();
    return Status::OK();
}

void SquishArea::CloseFiles() {
    // Messages written under a lock that is never released would otherwise
    // be lost from the index; closing the data file gives up the lock.
    if (locked_ && Unwritten() && !readOnly_) WriteBack();
    window_.Drop();
    if (dataFile_.IsOpen()) dataFile_.Close();
    if (indexFile_.IsOpen()) indexFile_.Close();
    chains_.reset();
    repair_.reset();
    pendingFrees_.clear();
    seen_.reset();
    readWhole_.clear();
    locked_ = false;
    dirty_ = false;
}

void SquishArea::LookAtFiles(FilesSeen& seen) {
    seen.dataSize = dataFile_.Size();
    // As much as the longest header in one read; its length says how much
    // of it is the header.
    seen.header.resize(
        static_cast<std::size_t>(std::clamp<int64_t>(seen.dataSize, 0, sqbase::kMaxSize)));
    seen.header.resize(
        seen.header.empty() ? 0 : dataFile_.ReadAt(0, seen.header.data(), seen.header.size()));
    seen.indexSize = indexFile_.Size();
    seen.index.clear();
    if (seen.indexSize > static_cast<int64_t>(sqidx::kMaxRecords * sqidx::kSize)) return;
    seen.index.resize(static_cast<std::size_t>(seen.indexSize) / sqidx::kSize * sqidx::kSize);
    // Without the lock, another writer may cut the index between its size
    // and the read: what the read still finds is the index as it is now.
    seen.index.resize(
        seen.index.empty() ? 0 : indexFile_.ReadAt(0, seen.index.data(), seen.index.size()));
}

uint16_t SquishArea::ReadBaseHeader(Snapshot& s) {
    s.damageFile = FileName(".sqd");
    const int64_t size = s.seen.dataSize;
    if (size < static_cast<int64_t>(sqbase::kSize)) {
        s.damage = "the data file is " + Num(size) + " bytes, shorter than its header";
        return kSquishDamaged;
    }
    uint8_t buf[sqbase::kMaxSize] = {};
    const std::size_t got = s.seen.header.size();
    std::copy_n(s.seen.header.begin(), got, buf);
    uint16_t len = DecodeFixed16(buf);
    if (len == 0) len = sqbase::kSize;
    if (len < sqbase::kSize || len > sqbase::kMaxSize) {
        s.damage = "header length " + Num(len) + " is outside 256 to 356";
        return kSquishBadHeaderLength;
    }
    if (size < len || got < len) {
        s.damage = "the data file is shorter than its header of " + Num(len) + " bytes";
        return kSquishDamaged;
    }
    s.base = DecodeBaseHeader(buf, len);
    s.headerLen = len;
    if (s.base.frameHeaderSize == 0) s.base.frameHeaderSize = sqframe::kSize;
    // New frames go to the end of data: it must lie within the file.
    if (s.base.endOfData < len || static_cast<int64_t>(s.base.endOfData) > size) {
        s.damage = "end of data " + Num(s.base.endOfData) + " lies outside the file of " +
                   Num(size) + " bytes";
        return kSquishDamaged;
    }
    return 0;
}

uint16_t SquishArea::ReadIndex(Snapshot& s) {
    s.damageFile = FileName(".sqi");
    const int64_t size = s.seen.indexSize;
    if (size > static_cast<int64_t>(sqidx::kMaxRecords * sqidx::kSize)) {
        s.damage = "the index holds " + Num(size / static_cast<int64_t>(sqidx::kSize)) +
                   " records, more than the " + Num(sqidx::kMaxRecords) + " an area can hold";
        return kSquishIndexFull;
    }
    const UnclearedBytes& bytes = s.seen.index;
    const std::size_t got = bytes.size();
    std::size_t count = got / sqidx::kSize;
    std::vector<SquishIndexRecord> raw;
    raw.reserve(count);
    bool tidy = true;
    for (std::size_t i = 0; i < count; ++i) {
        const SquishIndexRecord r = DecodeSquishIndexRecord(bytes.data() + i * sqidx::kSize);
        if (i > 0) tidy = tidy && FollowsTidily(raw.back(), r);
        raw.push_back(r);
    }
    bool dropped = false;
    if (tidy) {
        // As a rule: the records as they stand, kept once, ids rising.
        s.records = std::move(raw);
        if (!s.records.empty()) s.maxUid = s.records.back().uid;
    } else {
        IndexCleanup clean = CleanIndex(raw);
        s.indexDamage = clean.damage;
        dropped = clean.dropped;
        s.records = std::move(clean.records);
        s.raw = std::move(raw);
        s.rawDiffers = true;
    }
    // Part of a record at the end: an append whose transfer was cut short.
    s.indexUntidy = dropped || static_cast<int64_t>(got) != size;
    if (!tidy)
        for (const SquishIndexRecord& r : s.records) s.maxUid = std::max(s.maxUid, r.uid);
    return 0;
}

uint16_t SquishArea::LoadSnapshot(Snapshot& s) {
    // A fresh look: another program may have written since the window was read.
    window_.Drop();
    LookAtFiles(s.seen);
    uint16_t rc = ReadBaseHeader(s);
    if (rc == 0) rc = ReadIndex(s);
    if (rc == 0) s.damage.clear();
    return rc;
}

uint16_t SquishArea::LoadUnlocked(Snapshot& s) {
    uint16_t rc = LoadSnapshot(s);
    // Read without the lock, the files may be caught halfway through another
    // writer's update: a header that does not make sense, an index read
    // while it was rewritten (its records shift when one is deleted), so that
    // it disagrees with the header's count. Only what is still so while
    // nobody writes is the base: a writer reads again under the lock, a
    // reader (who may not lock) after a pause. The index then counts.
    auto unsure = [&] {
        return rc == kSquishDamaged || rc == kSquishBadHeaderLength ||
               (rc == 0 &&
                (s.indexUntidy || !s.indexDamage.empty() || s.base.numMsgs != s.records.size()));
    };
    if (unsure() && !locked_ && !readOnly_ && LockRegion(dataFile_, 0, 1, retries_) == 0) {
        s = Snapshot{};
        rc = LoadSnapshot(s);
        UnlockRegion(dataFile_, 0, 1);
    }
    // Two reads in a row that agree are what the files hold.
    for (int again = 0; readOnly_ && again < 4 && unsure(); ++again) {
        if (again > 0) RetryPause();
        Snapshot next;
        uint16_t nextRc = LoadSnapshot(next);
        bool same = nextRc == rc && next.base.numMsgs == s.base.numMsgs &&
                    next.records.size() == s.records.size() &&
                    std::equal(next.records.begin(), next.records.end(), s.records.begin(),
                               [](const SquishIndexRecord& a, const SquishIndexRecord& b) {
                                   return a.offset == b.offset && a.uid == b.uid;
                               });
        s = std::move(next);
        rc = nextRc;
        if (same) break;
    }
    return rc;
}

void SquishArea::RefreshUnlocked() {
    if (!dataFile_.IsOpen() || !indexFile_.IsOpen()) return;
    // A scan opens, locks and starts at the first message, each a fresh look:
    // files as they were at the last one are not decoded again.
    if (UnchangedSinceSeen()) return;
    Snapshot s;
    if (LoadUnlocked(s) != 0) {
        // An index that cannot be loaded now is not replaced by an old one.
        records_.clear();
        seen_.reset();
        return;
    }
    TakeUnlocked(s);
}

void SquishArea::TakeUnlocked(Snapshot& s) {
    base_ = s.base;
    headerLen_ = s.headerLen;
    records_.assign(std::move(s.records));
    maxUid_ = s.maxUid;
    seen_ = std::move(s.seen);
}

bool SquishArea::UnchangedSinceSeen() {
    if (!seen_) return false;
    // The frames may have changed even so: what the window holds goes.
    window_.Drop();
    LookAtFiles(looked_);
    return looked_ == *seen_;
}

void SquishArea::RefindCurrent(uint32_t uid) {
    auto same = std::find_if(records_.begin(), records_.end(),
                             [uid](const SquishIndexRecord& r) { return r.uid == uid; });
    if (same != records_.end()) {
        curPos_ = static_cast<uint32_t>(same - records_.begin()) + 1;
        return;
    }
    // The message went away meanwhile: the one that followed it stands in its
    // place, as after a deletion of our own.
    auto later = std::find_if(records_.begin(), records_.end(),
                              [uid](const SquishIndexRecord& r) { return r.uid > uid; });
    curPos_ = static_cast<uint32_t>(later - records_.begin()) + 1;
    justDeleted_ = true;
    // The header in memory may be a message being composed: it stays.
    curFrame_ = 0;
    readComplete_ = false;
    readText_.clear();
}

bool SquishArea::NeedsRepair(const Snapshot& s) {
    if (s.indexUntidy) return true;
    const std::size_t count = s.records.size();
    if (s.base.numMsgs != count) return true;
    if (s.base.firstFrame != (count > 0 ? s.records.front().offset : 0)) return true;
    if (s.base.lastFrame != (count > 0 ? s.records.back().offset : 0)) return true;
    if (count == 0) return false;
    // The end of data must lie behind every message; the frame furthest on
    // tells. A frame that cannot be read there is that message's own damage.
    auto last = std::max_element(
        s.records.begin(), s.records.end(),
        [](const SquishIndexRecord& a, const SquishIndexRecord& b) { return a.offset < b.offset; });
    SquishFrameHeader f;
    if (!ReadFrameAt(dataFile_, s.headerLen, dataFile_.Size(), last->offset, f)) return false;
    return static_cast<int64_t>(last->offset) + static_cast<int64_t>(sqframe::kSize) +
               f.frameLength >
           static_cast<int64_t>(s.base.endOfData);
}

bool SquishArea::LockArea() {
    status_ = Status::OK();
    if (locked_) return true;
    if (!dataFile_.IsOpen() || !indexFile_.IsOpen()) {
        Fail(0, ErrorCode::kNotReady, "lock", FileName(".sqd"), "the base is not open");
        return false;
    }
    uint32_t uid = GetMsgNum();
    bool hadCurrent = HasCurrent();
    if (readOnly_) {
        // A reader takes no lock and changes nothing: it sees the base as it
        // is now.
        RefreshUnlocked();
        if (hadCurrent) RefindCurrent(uid);
        return true;
    }
    if (const uint16_t e = LockRegion(dataFile_, 0, 1, retries_); e != 0) {
        if (e == kErrLockViolation) {
            Fail(0, ErrorCode::kLocked, "lock", FileName(".sqd"), "another program holds the base");
        } else {
            Fail(0, ResultStatus(e, "lock", FileName(".sqd")));
        }
        return false;
    }
    // From here on the base in memory is what this lock finds and makes.
    seen_.reset();
    Snapshot s;
    uint16_t rc = LoadSnapshot(s);
    if (rc == 0 && !s.indexDamage.empty() && !IndexFromChain(s)) {
        // Read whole, but no writer works on it.
        rc = kSquishDamaged;
        s.damageFile = FileName(".sqi");
        s.damage = s.indexDamage;
    }
    std::optional<SquishRepair> plan;
    if (rc == 0 && NeedsRepair(s)) {
        plan.emplace();
        std::string damage;
        bool planned = PlanRepair(dataFile_, s.headerLen, s.base, s.records, *plan, damage);
        // An index that names what is not there may be a deletion's write
        // cut short, which the chain tells apart.
        if (!planned && IndexFromChain(s)) {
            planned = PlanRepair(dataFile_, s.headerLen, s.base, s.records, *plan, damage);
        }
        if (!planned) {
            rc = kSquishDamaged;
            s.damageFile = FileName(".sqd");
            s.damage = damage;
        }
    }
    if (rc != 0) {
        // A damaged base is not worked on: nothing is written back.
        UnlockRegion(dataFile_, 0, 1);
        Fail(0, rc == kSquishIndexFull ? ErrorCode::kFull : ErrorCode::kDamaged, "lock",
             s.damageFile, s.damage);
        return false;
    }
    locked_ = true;
    dirty_ = false;
    pendingFrees_.clear();
    deletedSinceCommit_ = false;
    repairedThisLock_ = false;
    // The repair waits for a write: a lock that only reads changes nothing.
    repair_ = std::move(plan);
    base_ = repair_ ? repair_->base : s.base;
    headerLen_ = s.headerLen;
    records_.assign(std::move(s.records));
    maxUid_ = s.maxUid;
    chains_.emplace(window_, headerLen_, base_);
    if (hadCurrent) RefindCurrent(uid);
    return true;
}

bool SquishArea::UnlockArea() {
    if (!locked_) return true;
    if (Unwritten()) WriteBack();
    // Nothing held goes out once another writer may have the base.
    window_.Flush();
    locked_ = UnlockRegion(dataFile_, 0, 1) != 0;
    if (!locked_) {
        window_.Drop();
        chains_.reset();
        repair_.reset();
    }
    return !locked_;
}

void SquishArea::WriteIndex() {
    // The frames it names are in the data file first.
    window_.Flush();
    UnclearedBytes bytes(records_.size() * sqidx::kSize);
    uint8_t* at = bytes.data();
    for (const SquishIndexRecord& r : records_) {
        EncodeIndexRecord(r, at);
        at += sqidx::kSize;
    }
    // One transfer: one cut short leaves records the next lock can sort out
    // (CleanIndex).
    if (!bytes.empty()) indexFile_.WriteAt(0, bytes.data(), bytes.size());
    indexFile_.Truncate(static_cast<int64_t>(bytes.size()));
    unsynced_ = true;
}

void SquishArea::WriteHeader() {
    base_.numMsgs = Count();
    base_.highMsg = Count();
    uint8_t buf[sqbase::kMaxSize] = {};
    EncodeBaseHeader(base_, buf, headerLen_);
    window_.WriteAt(0, buf, headerLen_);
    unsynced_ = true;
}

void SquishArea::WriteBack() {
    if (!pendingFrees_.empty()) {
        FlushDeletions();
        return;
    }
    // The index goes first: it is what says which messages the base holds,
    // and a header left behind it is put right by the next lock.
    WriteIndex();
    WriteHeader();
    dirty_ = false;
}

void SquishArea::FlushDeletions() {
    if (pendingFrees_.empty()) return;
    // The header first: once it counts fewer messages than the index, the
    // next lock puts the chains back in line with the index, whatever else
    // was written. Then the frames; the index last, in one transfer, which
    // completes the deletions. A transfer cut short leaves an index that the
    // chain, complete by then, puts right (IndexFromChain).
    chains_->FreeAll(pendingFrees_, [&] { WriteHeader(); });
    pendingFrees_.clear();
    unsynced_ = true;
    WriteIndex();
    dirty_ = false;
}

bool SquishArea::IndexFromChain(Snapshot& s) {
    std::vector<SquishIndexRecord> records;
    if (!kestrel::IndexFromChain(dataFile_, s.headerLen, s.base, s.Raw(), records)) return false;
    // The index file's records stay what Raw gives.
    if (!s.rawDiffers) {
        s.raw = std::move(s.records);
        s.rawDiffers = true;
    }
    s.records = std::move(records);
    s.indexUntidy = true;
    s.indexDamage.clear();
    s.maxUid = 0;
    for (const SquishIndexRecord& r : s.records) s.maxUid = std::max(s.maxUid, r.uid);
    return true;
}

void SquishArea::ApplyRepair(const SquishRepair& plan) {
    for (const auto& [offset, f] : plan.frames) {
        uint8_t buf[sqframe::kSize];
        EncodeFrameHeader(f, buf);
        window_.WriteAt(offset, buf, sizeof buf);
    }
    base_ = plan.base;
    WriteBack();
    // The free chain changed under the cached one.
    chains_.emplace(window_, headerLen_, base_);
}

void SquishArea::PrepareWrite() {
    if (!repair_) return;
    SquishRepair plan = std::move(*repair_);
    repair_.reset();
    repairedThisLock_ = true;
    ApplyRepair(plan);
}

bool SquishArea::RepairNow() {
    if (repairedThisLock_) return false;
    repairedThisLock_ = true;
    // Deletions checked already go to the files first: the repair starts
    // from the index in memory, and reads the files as they are written.
    FlushDeletions();
    window_.Flush();
    SquishRepair plan;
    std::string damage;
    const std::vector<SquishIndexRecord> records(records_.begin(), records_.end());
    if (!PlanRepair(dataFile_, headerLen_, base_, records, plan, damage)) {
        Damaged("write", damage);
        return false;
    }
    ApplyRepair(plan);
    return true;
}

Status SquishArea::WriteCommit() {
    status_ = Status::OK();
    if (readOnly_ || !dataFile_.IsOpen() || !indexFile_.IsOpen()) return status_;
    if (locked_ && Unwritten()) WriteBack();
    // Nothing stays held in memory for the flush to miss.
    window_.Flush();
    deletedSinceCommit_ = false;
    return status_;
}

Status SquishArea::FlushCommit() {
    if (readOnly_ || !dataFile_.IsOpen() || !indexFile_.IsOpen() || !unsynced_) return Status::OK();
    // The data and what reading it back needs (the files' lengths), not
    // their times; the frames before the index that names them.
    dataFile_.SyncData();
    indexFile_.SyncData();
    unsynced_ = false;
    return Status::OK();
}

uint16_t SquishArea::LockForCall(bool& took) {
    took = false;
    if (locked_) return 0;
    if (LockArea()) {
        took = true;
        return 0;
    }
    if (status_.Is(ErrorCode::kDamaged)) return kSquishDamaged;
    if (status_.Is(ErrorCode::kFull)) return kSquishIndexFull;
    return kSquishLockFailed;
}

void SquishArea::UnlockAfterCall(bool took) {
    if (took) UnlockArea();
}

// ---- Composing

void SquishArea::SetFrom(const std::string& name) {
    hdr_.from.fill(0);
    StrToAsciiz(name, sqmsg::kNameStoreChars + 1, hdr_.from.data());
}

void SquishArea::SetTo(const std::string& name) {
    hdr_.to.fill(0);
    StrToAsciiz(name, sqmsg::kNameStoreChars + 1, hdr_.to.data());
}

void SquishArea::SetSubject(const std::string& text) {
    hdr_.subject.fill(0);
    StrToAsciiz(text, sqmsg::kSubjectStoreChars + 1, hdr_.subject.data());
}

void SquishArea::SetDate(const std::string& date) {
    dateText_ = CutTo(date, 8);
}
void SquishArea::SetTime(const std::string& time) {
    timeText_ = CutTo(time, 8);
}

void SquishArea::SetAttr(bool on, uint32_t mask) {
    if (on) {
        hdr_.attr |= mask;
    } else {
        hdr_.attr &= ~mask;
    }
}

void SquishArea::SetUnsent(bool on) {
    if (areaKind_ == kEchomailArea) SetAttr(!on, sqattr::kScanned);
    if (areaKind_ == kNetmailArea) SetAttr(!on, msgattr::kSent);
}

void SquishArea::NewMsg() {
    hdr_ = SquishMsgHeader{};
    frame_ = SquishFrameHeader{};
    composer_.Clear();
    dateText_.clear();
    timeText_.clear();
    readComplete_ = false;
    readText_.clear();
    TextPos = 0;
}

void SquishArea::PutChar(uint8_t c) {
    composer_.PutChar(c);
    ++TextPos;
}

void SquishArea::PutKludge(const std::string& line) {
    if (IsAddressKludge(line)) return;
    composer_.PutKludge(line);
}

void SquishArea::PackDate() {
    DateTime dt;
    dt.year = FullYear(StrToIntOrZero(Field(dateText_, 6, 2)));
    dt.month = StrToIntOrZero(Field(dateText_, 0, 2));
    dt.day = StrToIntOrZero(Field(dateText_, 3, 2));
    dt.hour = StrToIntOrZero(Field(timeText_, 0, 2));
    dt.min = StrToIntOrZero(Field(timeText_, 3, 2));
    // Seconds given with the time are kept, as far as the two-second field holds them.
    dt.sec = StrToIntOrZero(Field(timeText_, 6, 2));
    hdr_.dateWritten = PackDateTime(dt);
    hdr_.dateArrived = NowPacked();
    std::string text =
        FormatDateTime(dt, "DD NNN YY  ") + Field(timeText_, 0, 5) + ":" + FormatDateTime(dt, "SS");
    hdr_.dateText.fill(0);
    StrToAsciiz(text, sqmsg::kDateTextSize, hdr_.dateText.data());
}

uint16_t SquishArea::WriteMsg() {
    status_ = Status::OK();
    if (readOnly_) return RefuseReadOnly("write");
    PackDate();
    bool took = false;
    if (uint16_t rc = LockForCall(took); rc != 0) return rc;
    PrepareWrite();
    uint16_t rc = StoreMessage();
    UnlockAfterCall(took);
    return rc;
}

uint16_t SquishArea::StoreMessage() {
    // Frames freed by deletions in memory are on the free chain only once
    // written: a new message must not be written into one the index names.
    FlushDeletions();
    if (Count() >= sqidx::kMaxRecords) {
        return Fail(kSquishIndexFull, ErrorCode::kFull, "write", FileName(".sqi"),
                    "the index holds " + Num(Count()) + " messages, the most an area can hold");
    }
    // Making room would delete messages the move has just brought, after
    // their sources were deleted: a move stops at the limit instead.
    if (moveTarget_ && base_.maxMsgs > 0 && Count() >= base_.maxMsgs) {
        return Fail(kSquishFull, ErrorCode::kFull, "write", FileName(".sqd"),
                    "the base keeps at most " + Num(base_.maxMsgs) + " messages");
    }
    const std::size_t bodyLength = composer_.BodyLength();
    int64_t need = static_cast<int64_t>(sqmsg::kSize) + static_cast<int64_t>(bodyLength);
    if (static_cast<int64_t>(base_.endOfData) + sqframe::kSize + need > kMaxOffset) {
        return Fail(kSquishTooLarge, ErrorCode::kFull, "write", FileName(".sqd"),
                    "the data file would grow past the offsets the format can hold");
    }
    const uint32_t msgLength = static_cast<uint32_t>(need);
    // Unique ids only grow: a header behind its own index (written by a
    // damaged program) must not hand out an id that is already taken.
    const uint64_t uid = std::max<uint64_t>(base_.nextUid, uint64_t{maxUid_} + 1);
    if (uid == 0 || uid >= 0xFFFFFFFFu) {
        return Damaged("write", "the next unique id " + Num(static_cast<int64_t>(uid)) +
                                    " is beyond what the format can hold");
    }

    uint32_t offset = 0;
    uint32_t reusedLength = 0;
    for (bool retried = false;; retried = true) {
        // A chain that is not as the header says is put right from the index
        // once (a writer killed between its links), then the write is tried
        // again; a base that cannot be put right is refused.
        bool found = chains_->FindFreeFrame(msgLength, offset, reusedLength);
        if (found && chains_->CanAppendMessage(offset != 0 ? offset : base_.endOfData)) break;
        if (retried || !RepairNow()) {
            if (status_.ok()) {
                Damaged("write", found ? "the message chain does not end at its last frame " +
                                             Num(base_.lastFrame)
                                       : "the free chain is broken or loops");
            }
            return kSquishDamaged;
        }
    }

    SquishFrameHeader f;
    const bool reused = offset != 0;
    if (reused) {
        f.frameLength = reusedLength;  // a reused frame keeps all its room
    } else {
        offset = base_.endOfData;
        f.frameLength = msgLength;
    }
    f.msgLength = msgLength;
    f.ctrlLength = composer_.CtrlLength();
    f.type = sqframe::kTypeMessage;
    f.prev = base_.lastFrame;
    f.next = 0;

    // Frame header, message header, control information and text in one
    // write; only then does the frame leave the free chain and the chain's
    // old tail link to it. Cut short before the index names it, the frame is
    // free again for the next lock.
    uint8_t head[kMsgAndFrame];
    EncodeFrameHeader(f, head);
    EncodeMsgHeader(hdr_, head + sqframe::kSize);
    // The old tail links to it before it leaves the free chain: cut short
    // between the two, a tail that links into the data and a free chain
    // that no longer matches its frames both tell the next writer to look.
    // A frame at the end of data is held with the ones appended before it
    // (the window writes them, and the links between them, together), its
    // parts copied straight into the held bytes; the old tail's link and the
    // index go out behind them.
    const int64_t frameEnd = static_cast<int64_t>(offset) + static_cast<int64_t>(kMsgAndFrame) +
                             static_cast<int64_t>(composer_.BodyLength());
    if (reused) {
        std::vector<uint8_t>& out = frameOut_;
        out.assign(head, head + kMsgAndFrame);
        composer_.AppendBody(out);
        window_.WriteAt(offset, out.data(), out.size());
    } else {
        static constexpr uint8_t kNul = 0;
        const std::string_view ctrl = composer_.Ctrl();
        const std::array<std::string_view, 3> text = composer_.TextParts();
        window_.Append(offset, {{head, sizeof head},
                                {ctrl.data(), ctrl.size()},
                                {&kNul, 1},
                                {text[0].data(), text[0].size()},
                                {text[1].data(), text[1].size()},
                                {text[2].data(), text[2].size()},
                                {&kNul, 1}});
    }
    unsynced_ = true;
    chains_->NoteWrite(frameEnd);
    chains_->AppendMessage(offset);
    if (reused) chains_->TakeFreeFrame(offset);

    // The recipient as GetTo gives it, hashed where the header keeps it.
    const char* to = reinterpret_cast<const char*>(hdr_.to.data());
    const std::string_view toName(to, ::strnlen(to, sqmsg::kNameReadChars));
    records_.push_back(
        SquishIndexRecord{offset, static_cast<uint32_t>(uid), IndexHash(toName, IsReceived())});
    base_.nextUid = static_cast<uint32_t>(uid + 1);
    maxUid_ = static_cast<uint32_t>(uid);
    base_.numMsgs = Count();
    base_.highMsg = Count();
    // The end of the frame, not of the file: bytes a killed writer left
    // behind the end of data are no frame, and are written over.
    base_.endOfData = static_cast<uint32_t>(std::max<int64_t>(frameEnd, base_.endOfData));
    dirty_ = true;

    uint32_t newPos = Count();
    if (!moveTarget_) PurgeExcess(newPos);
    newPos = Count();
    // A frame taken from the free chain: the header and index follow it now,
    // not at the unlock, or a writer killed while it holds the lock leaves a
    // header naming chain ends that are no longer so. A plain append waits
    // for Commit or the unlock: a later writer simply writes over it.
    if (reused) WriteBack();
    justDeleted_ = false;
    curPos_ = newPos;
    curFrame_ = offset;
    frame_ = f;
    readComplete_ = true;
    return 0;
}

// ---- Deleting

uint16_t SquishArea::RemoveAt(uint32_t pos) {
    if (pos < 1 || pos > Count()) return kSquishNoMessage;
    const uint32_t offset = records_[pos - 1].offset;
    SquishFrameHeader f;
    for (bool retried = false;; retried = true) {
        if (!chains_->ReadWholeFrame(offset, f)) {
            // This message alone is damaged: it stays where it is.
            return Damaged("delete", "message " + Num(records_[pos - 1].uid) +
                                         ": no whole frame at offset " + Num(offset));
        }
        // A link on from the last frame to the end of data is an append that
        // never completed; one into the data, a reuse of a free frame.
        const bool tail = offset == base_.lastFrame;
        if (tail && f.next >= base_.endOfData) f.next = 0;
        if ((!tail || f.next == 0) && chains_->CanFree(f, offset)) break;
        if (retried || !RepairNow()) {
            if (status_.ok()) {
                Damaged("delete", "the frame at " + Num(offset) +
                                      " is not linked with its neighbours as the index says");
            }
            return kSquishDamaged;
        }
    }
    // Appends not written back yet go first: an index transfer then holds
    // appends or deletions, never both.
    if (dirty_ && pendingFrees_.empty()) WriteBack();
    // The chains in the files stay as they are until the deletion is
    // written, so the next deletion is checked against them as they stand.
    // A move deletes what it read in the order it read it: what is known
    // of the messages up to this one is of no more use.
    const uint32_t uid = records_[pos - 1].uid;
    while (!readWhole_.empty() && readWhole_.front().uid <= uid) readWhole_.pop_front();
    records_.erase(pos - 1);
    pendingFrees_.push_back(SquishFreedFrame{offset, f});
    // The first deletion since the lock or the last Commit goes to the files
    // at once: a program that deletes one message and keeps the lock has it
    // deleted for good. Those that follow it, a batch, wait for the Commit
    // and are written together (FlushDeletions), each file once.
    if (!deletedSinceCommit_) FlushDeletions();
    deletedSinceCommit_ = true;
    return 0;
}

void SquishArea::PurgeExcess(uint32_t keepPos) {
    // The message at keepPos (the one just written) is never purged; a removal
    // that fails (a damaged chain) ends the purge instead of repeating forever.
    while (base_.maxMsgs > 0 && Count() > base_.maxMsgs && base_.skipMsgs < Count()) {
        uint32_t pos = base_.skipMsgs + 1;
        if (pos >= keepPos) break;
        if (RemoveAt(pos) != 0) break;
        --keepPos;
    }
    FlushDeletions();
}

uint16_t SquishArea::RemoveCurrent() {
    status_ = Status::OK();
    if (readOnly_) return RefuseReadOnly("delete");
    bool took = false;
    if (uint16_t rc = LockForCall(took); rc != 0) return rc;
    PrepareWrite();
    uint16_t rc = kSquishNoMessage;
    // The message whose header was read is the one deleted, or none at all.
    bool stillThere = HasCurrent() && (curFrame_ == 0 || records_[curPos_ - 1].offset == curFrame_);
    if (!justDeleted_ && stillThere) rc = RemoveAt(curPos_);
    if (rc == 0) {
        justDeleted_ = true;
        ClearCurrent();
    }
    UnlockAfterCall(took);
    return rc;
}

uint16_t SquishArea::RewriteCurrent() {
    status_ = Status::OK();
    if (readOnly_) return RefuseReadOnly("rewrite");
    if (!readComplete_ || curFrame_ == 0) return kSquishNoMessage;
    bool took = false;
    if (uint16_t rc = LockForCall(took); rc != 0) return rc;
    PrepareWrite();
    FlushDeletions();
    uint16_t rc = kSquishNoMessage;
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const SquishIndexRecord& r) { return r.offset == curFrame_; });
    if (it != records_.end()) {
        // Only the message header: the frame's links may have changed since it
        // was read, and rewriting them would cut the chain.
        uint8_t buf[sqmsg::kSize];
        EncodeMsgHeader(hdr_, buf);
        window_.WriteAt(static_cast<int64_t>(curFrame_) + sqframe::kSize, buf, sizeof buf);
        unsynced_ = true;
        it->hash = IndexHash(AsciizToStr(hdr_.to.data(), sqmsg::kNameReadChars), IsReceived());
        dirty_ = true;
        rc = 0;
    }
    UnlockAfterCall(took);
    return rc;
}

// ---- Positioning

uint32_t SquishArea::GetMsgNum() {
    return HasCurrent() ? records_[curPos_ - 1].uid : 0xFFFFFFFFu;
}

void SquishArea::ClearCurrent() {
    curFrame_ = 0;
    readComplete_ = false;
    hdr_ = SquishMsgHeader{};
    frame_ = SquishFrameHeader{};
    readText_.clear();
}

void SquishArea::SeekFirst(uint32_t num) {
    if (!locked_) RefreshUnlocked();
    justDeleted_ = false;
    curPos_ = 1;
    while (curPos_ <= Count() && num > records_[curPos_ - 1].uid) ++curPos_;
    curFrame_ = 0;
}

void SquishArea::SeekNext() {
    if (justDeleted_) {
        justDeleted_ = false;
    } else if (curPos_ <= Count()) {
        ++curPos_;
    }
    curFrame_ = 0;
}

void SquishArea::SeekPrior() {
    curPos_ = curPos_ > 1 ? std::min(curPos_ - 1, Count() + 1) : 0;
    justDeleted_ = false;
    curFrame_ = 0;
}

void SquishArea::SeekFirstFor(const std::string& name1, const std::string& name2) {
    if (!locked_) RefreshUnlocked();
    justDeleted_ = false;
    curPos_ = 0;
    // The index hashes the name as stored, which keeps at most 35 characters.
    searchName1_ = UpperStr(CutTo(name1, sqmsg::kNameReadChars));
    searchName2_ = UpperStr(CutTo(name2, sqmsg::kNameReadChars));
    searchHash1_ = HashName(searchName1_);
    searchHash2_ = HashName(searchName2_);
    SeekNextFor();
}

void SquishArea::SeekNextFor() {
    if (justDeleted_) {
        justDeleted_ = false;
    } else if (curPos_ <= Count()) {
        ++curPos_;
    }
    curFrame_ = 0;
    while (curPos_ <= Count()) {
        // The high bit marks a received message; names match on the rest.
        uint32_t h = records_[curPos_ - 1].hash & sqidx::kHashMask;
        if (h == searchHash1_ || h == searchHash2_) {
            ReadHeader();
            std::string to = UpperStr(GetTo());
            if (readComplete_ && !IsReceived() && (to == searchName1_ || to == searchName2_)) {
                return;
            }
        }
        ++curPos_;
    }
    ClearCurrent();
}

// ---- Reading

void SquishArea::ReadHeader() {
    // Every message of a scan passes through here: what a read that fails
    // must clear is cleared only then.
    if (!LoadHeader()) ClearCurrent();
}

bool SquishArea::LoadHeader(HeaderDigest* digest) {
    if (!HasCurrent() || !dataFile_.IsOpen()) return false;
    const uint32_t offset = records_[curPos_ - 1].offset;
    SquishFrameHeader f;
    if (!WholeMessageAt(offset, f, &hdr_, digest)) return false;
    frame_ = f;
    curFrame_ = offset;
    readComplete_ = true;
    readText_.clear();
    return true;
}

bool SquishArea::PeekNames(std::string_view& to, std::string_view& from) {
    if (!HasCurrent() || !dataFile_.IsOpen()) return false;
    const uint32_t offset = records_[curPos_ - 1].offset;
    // Every look LoadHeader takes, without decoding what the names do not
    // need; the names where the window holds them, as GetTo and GetFrom cut
    // them. As a rule the window holds the whole message already, and a
    // scan asks this of every message it passes.
    const uint8_t* buf = nullptr;
    const SquishDataWindow::Stretch held = window_.HeldStretch();
    const int64_t at = offset;
    if (offset >= headerLen_ && at >= held.begin && at + kMsgAndFrame <= held.end &&
        MessageFitsFrame(held.bytes + (at - held.begin), held.end - at)) {
        buf = held.bytes + (at - held.begin);
        window_.NoteRead(offset);
    } else {
        SquishFrameHeader f;
        if (!WholeMessageAt(offset, f, nullptr, nullptr, &buf)) return false;
    }
    auto name = [&](std::size_t field) {
        const char* at = reinterpret_cast<const char*>(buf + sqframe::kSize + field);
        return std::string_view(at, ::strnlen(at, sqmsg::kNameReadChars));
    };
    to = name(sqmsg::kTo);
    from = name(sqmsg::kFrom);
    return true;
}

bool SquishArea::MessageFitsFrame(const uint8_t* frame, int64_t room) {
    const uint32_t msgLength = DecodeFixed32(frame + sqframe::kMsgLength);
    return DecodeFixed32(frame + sqframe::kId) == sqframe::kFrameId && msgLength >= sqmsg::kSize &&
           msgLength <= DecodeFixed32(frame + sqframe::kFrameLength) &&
           DecodeFixed32(frame + sqframe::kCtrlLength) <= msgLength - sqmsg::kSize &&
           static_cast<int64_t>(sqframe::kSize) + msgLength <= room;
}

namespace {

// The most messages read whole that a lock keeps known: a batch of a move.
constexpr std::size_t kMostKnownReads = 4096;

}  // namespace

bool SquishArea::WholeMessageAt(uint32_t offset, SquishFrameHeader& f, SquishMsgHeader* decoded,
                                HeaderDigest* digest, const uint8_t** header) {
    if (offset < headerLen_) return false;
    // The frame and the message header behind it, looked at in the window
    // the messages before it were read through.
    const uint8_t* buf = nullptr;
    const std::size_t got = window_.Peek(offset, kMsgAndFrame, buf);
    if (got < sqframe::kSize) return false;
    f = DecodeFrameHeader(buf);
    if (f.id != sqframe::kFrameId) return false;
    // The message must lie within its frame and the frame within the file.
    if (f.msgLength < sqmsg::kSize || f.msgLength > f.frameLength ||
        f.ctrlLength > f.msgLength - sqmsg::kSize || got != kMsgAndFrame) {
        return false;
    }
    // Taken while the window holds the header: holding the whole may move it.
    if (decoded != nullptr) DecodeSquishMsgHeader(buf + sqframe::kSize, *decoded);
    if (digest != nullptr) *digest = Digest128(buf + sqframe::kSize, sqmsg::kSize);
    const std::size_t whole = sqframe::kSize + f.msgLength;
    if (window_.Covers(offset, whole)) {
        // As a rule: the header stays where it is.
        if (header != nullptr) *header = buf;
        return true;
    }
    int64_t held = window_.Holds(offset, whole);
    if (held < 0) {
        // Larger than the window: the file's size tells. Under the lock
        // only this program changes it, and the chains keep count.
        const int64_t size = locked_ && chains_ ? chains_->FileSize() : dataFile_.Size();
        held = std::min<int64_t>(size - static_cast<int64_t>(offset), whole);
    }
    if (held < static_cast<int64_t>(whole)) return false;
    // Holding the whole may have moved the window.
    return header == nullptr || window_.Peek(offset, kMsgAndFrame, *header) == kMsgAndFrame;
}

bool SquishArea::RemembersReads() const {
    // A reader holds no lock: others may change the base under it.
    return locked_ && !readOnly_;
}

void SquishArea::RememberRead(const HeaderDigest& digest) {
    const SquishIndexRecord& r = records_[curPos_ - 1];
    if (!readWhole_.empty() && readWhole_.back().uid >= r.uid) readWhole_.clear();
    if (readWhole_.size() >= kMostKnownReads) return;
    readWhole_.push_back(ReadWhole{r.uid, r.offset, digest});
}

bool SquishArea::UnchangedSinceRead(uint32_t num) {
    // Squish keeps no count of changes: a reader that marks a message or
    // rewrites its header does so in place, and leaves the base header and
    // the index as they were. The header's own bytes tell, and they lie
    // where the deletion that follows reads the frame's links: looking at
    // them costs no read of its own.
    if (!locked_ || readOnly_ || readWhole_.empty() || !HasCurrent()) return false;
    const SquishIndexRecord& r = records_[curPos_ - 1];
    if (r.uid != num) return false;
    // A move's deletions ask in the order it read: the first known one,
    // as a rule.
    auto known = readWhole_.begin();
    if (known->uid != num)
        known = std::lower_bound(readWhole_.begin(), readWhole_.end(), num,
                                 [](const ReadWhole& w, uint32_t n) { return w.uid < n; });
    if (known == readWhole_.end() || known->uid != num || known->offset != r.offset) return false;
    // Whole as a fresh read would find it, with the header bytes as read.
    SquishFrameHeader f;
    HeaderDigest now;
    return WholeMessageAt(r.offset, f, nullptr, &now) && now == known->digest;
}

void SquishArea::RewindText() {
    TextPos = 1;
    AtEnd = false;
    Wrapped = false;
    readText_.clear();
    if (!readComplete_ || curFrame_ == 0) return;
    std::size_t bodyLen = frame_.msgLength - sqmsg::kSize;
    std::vector<uint8_t> room;
    const uint8_t* body = ReadBody(bodyLen, room);
    if (body == nullptr) {
        // The file was cut since the header was read.
        ClearCurrent();
        return;
    }
    readText_ = BodyToText(body, bodyLen, frame_.ctrlLength);
    // The text ends at its NUL; only more NULs may follow it. A NUL with text
    // behind it (a control length lost, say) would cut the copy short: the
    // message is not read whole.
    if (!OnlyNulsFrom(TextEnd(readText_.data(), readText_.size()),
                      readText_.data() + readText_.size())) {
        readComplete_ = false;
    }
}

const uint8_t* SquishArea::ReadBody(std::size_t n, std::vector<uint8_t>& room) {
    static constexpr uint8_t kEmpty = 0;
    if (n == 0) return &kEmpty;
    const int64_t pos = static_cast<int64_t>(curFrame_) + kMsgAndFrame;
    // A body the window holds (LoadHeader made it hold the whole frame) is
    // used where it lies.
    if (n <= SquishDataWindow::kSize / 2) {
        const uint8_t* at = nullptr;
        return window_.Peek(pos, n, at) == n ? at : nullptr;
    }
    room.resize(n);
    return window_.ReadAt(pos, room.data(), n) == n ? room.data() : nullptr;
}

uint8_t SquishArea::GetChar() {
    if (TextPos >= 1 && static_cast<std::size_t>(TextPos) <= readText_.size()) {
        return readText_[static_cast<std::size_t>(TextPos++) - 1];
    }
    AtEnd = true;
    return 0;
}

std::string SquishArea::GetFrom() {
    return AsciizToStr(hdr_.from.data(), sqmsg::kNameReadChars);
}
std::string SquishArea::GetTo() {
    return AsciizToStr(hdr_.to.data(), sqmsg::kNameReadChars);
}
std::string SquishArea::GetSubject() {
    return AsciizToStr(hdr_.subject.data(), sqmsg::kSubjectReadChars);
}

void SquishArea::AppendHeaderMark(std::string& out) {
    // What the getters answer, each field from where the header keeps it.
    auto field = [](const uint8_t* at, std::size_t chars) {
        const char* text = reinterpret_cast<const char*>(at);
        return std::string_view(text, ::strnlen(text, chars));
    };
    const std::string date = readComplete_ ? PackedToDateStr(hdr_.dateWritten) : std::string();
    const std::string time = readComplete_ ? PackedToTimeStr(hdr_.dateWritten) : std::string();
    AppendMarkFields(out, field(hdr_.from.data(), sqmsg::kNameReadChars),
                     field(hdr_.to.data(), sqmsg::kNameReadChars),
                     field(hdr_.subject.data(), sqmsg::kSubjectReadChars), date, time);
}

std::string SquishArea::GetDate() {
    return readComplete_ ? PackedToDateStr(hdr_.dateWritten) : std::string();
}

std::string SquishArea::GetTime() {
    return readComplete_ ? PackedToTimeStr(hdr_.dateWritten) : std::string();
}

// ---- Whole messages

namespace {

// The control information: ^A lines back to back, up to its NUL, into
// lines, whose strings keep their room from the message read before.
void ControlLines(const uint8_t* ctrl, std::size_t len, std::vector<std::string>& lines) {
    std::size_t count = 0;
    const uint8_t* end = TextEnd(ctrl, len);
    for (const uint8_t* at = ctrl; at < end; ++count) {
        const void* ctrlA = at + 1 < end ? std::memchr(at + 1, 1, end - at - 1) : nullptr;
        const uint8_t* next = ctrlA != nullptr ? static_cast<const uint8_t*>(ctrlA) : end;
        const char* from = reinterpret_cast<const char*>(at);
        if (count < lines.size()) {
            lines[count].assign(from, next - at);
        } else {
            lines.emplace_back(from, next - at);
        }
        at = next;
    }
    lines.resize(count);
}

// A name or subject field as GetFrom, GetTo and GetSubject give it, into out.
void TakeField(const uint8_t* field, std::size_t chars, std::string& out) {
    const char* at = reinterpret_cast<const char*>(field);
    out.assign(at, ::strnlen(at, chars));
}

}  // namespace

Status SquishArea::ReadRecord(MsgRecord& r) {
    status_ = Status::OK();
    // ReadHeader's work, and what the header's bytes were when read under
    // the lock (UnchangedSinceRead).
    HeaderDigest digest;
    const bool remember = RemembersReads();
    if (!LoadHeader(remember ? &digest : nullptr)) {
        ClearCurrent();
    } else if (remember) {
        RememberRead(digest);
    }
    const uint8_t* body = nullptr;
    std::size_t bodyLen = 0;
    std::vector<uint8_t> room;
    if (readComplete_) {
        bodyLen = frame_.msgLength - sqmsg::kSize;
        body = ReadBody(bodyLen, room);
        if (body == nullptr) ClearCurrent();
    }
    if (!readComplete_)
        return Failure(
            Status::Error(ErrorCode::kDamaged, "read message", FileName(".sqd"),
                          "message " + std::to_string(GetMsgNum()) + " could not be read whole"));
    // A move reads message after message into one record: the room its
    // strings took is used again.
    std::vector<std::string> kludges = std::move(r.kludges);
    ClearKeepingRoom(r);
    TakeField(hdr_.from.data(), sqmsg::kNameReadChars, r.from);
    TakeField(hdr_.to.data(), sqmsg::kNameReadChars, r.to);
    TakeField(hdr_.subject.data(), sqmsg::kSubjectReadChars, r.subject);
    r.orig = hdr_.orig;
    r.dest = hdr_.dest;
    r.replyTo = hdr_.replyTo;
    r.nextReply = hdr_.replies[0];
    r.attributes = hdr_.attr & msgattr::kAll;
    // Scanned out of an echo is sent for every other format.
    if (HasAttr(sqattr::kScanned)) r.attributes |= msgattr::kSent;
    r.written = UnpackDateTime(hdr_.dateWritten);
    // The date text keeps the odd second the stamp has no room for.
    DateTime fromText;
    const char* dateText = reinterpret_cast<const char*>(hdr_.dateText.data());
    if (ParseFidoDateText(std::string_view(dateText, ::strnlen(dateText, sqmsg::kDateTextSize)),
                          fromText) &&
        PackDateTime(fromText) == hdr_.dateWritten)
        r.written = fromText;
    if (hdr_.dateArrived != 0) r.arrived = UnpackDateTime(hdr_.dateArrived);
    std::size_t ctrlLen = std::min<std::size_t>(frame_.ctrlLength, bodyLen);
    ControlLines(body, ctrlLen, kludges);
    r.kludges = std::move(kludges);
    const uint8_t* textStart = body + ctrlLen;
    const uint8_t* bodyEnd = body + bodyLen;
    const uint8_t* textEnd = TextEnd(textStart, bodyEnd - textStart);
    // Only NULs may follow the text's NUL: text behind one (a control length
    // lost, say) would be cut off, so the message is not read whole.
    if (!OnlyNulsFrom(textEnd, bodyEnd)) {
        readComplete_ = false;
        return Status::Error(
            ErrorCode::kDamaged, "read message", FileName(".sqd"),
            "message " + std::to_string(GetMsgNum()) + " has text behind a NUL in its body");
    }
    r.text.assign(reinterpret_cast<const char*>(textStart), textEnd - textStart);
    SplitTrailer(r);
    r.netmail = areaKind_ == kNetmailArea || HasAddressKludges(r);
    return Status::OK();
}

Status SquishArea::WriteRecord(const MsgRecord& r) {
    NewMsg();
    const bool netmail = r.netmail || areaKind_ == kNetmailArea;
    // Tossers that export netmail from here route it by its address kludges;
    // the header's zones say the rest. Only what those are made of is
    // copied, and only for netmail.
    const std::vector<std::string>* kludges = &r.kludges;
    MsgRecord m;
    if (netmail) {
        m.orig = r.orig;
        m.dest = r.dest;
        m.kludges = r.kludges;
        m.netmail = true;
        AddAddressKludges(m, m.orig.zone == m.dest.zone ? m.orig.zone : 0);
        kludges = &m.kludges;
    }
    SetFrom(r.from);
    SetTo(r.to);
    SetSubject(r.subject);
    hdr_.orig = r.orig;
    hdr_.dest = r.dest;
    hdr_.replyTo = r.replyTo;
    hdr_.replies[0] = r.nextReply;
    hdr_.attr = r.attributes & msgattr::kAll;
    // Readers of echoes test the sent bit, tossers the scanned bit.
    if (r.Has(msgattr::kSent) && !netmail) hdr_.attr |= sqattr::kScanned;
    hdr_.dateWritten = PackDateTime(r.written);
    hdr_.dateArrived = r.arrived.year != 0 ? PackDateTime(r.arrived) : NowPacked();
    static_assert(kFidoDateTextSize < sqmsg::kDateTextSize, "the date text keeps its NUL");
    PutFidoDateText(reinterpret_cast<char*>(hdr_.dateText.data()), r.written);
    hdr_.dateText[kFidoDateTextSize] = 0;
    // The kludges are the control information; the text keeps an AREA: line
    // it starts with, and ends with the SEEN-BY and PATH lines.
    // The record's text goes into the frame from where it is; the composer
    // lets go of it before the record may change.
    for (const std::string& k : *kludges) composer_.PutKludge(k);
    composer_.PutKeptText(r.text);
    composer_.PutTrailer(r);
    status_ = Status::OK();
    if (readOnly_) {
        composer_.Clear();
        RefuseReadOnly("write message");
        return status_;
    }
    bool took = false;
    uint16_t rc = LockForCall(took);
    if (rc == 0) {
        PrepareWrite();
        rc = StoreMessage();
        UnlockAfterCall(took);
    }
    composer_.Clear();
    if (rc != 0)
        return Failure(
            Status::Error(rc == kSquishIndexFull || rc == kSquishTooLarge ? ErrorCode::kFull
                                                                          : ErrorCode::kDamaged,
                          "write message", FileName(".sqd"),
                          "the message could not be stored (" + std::to_string(rc) + ")"));
    return Status::OK();
}

// ---- Counts and last-read numbers

uint32_t SquishArea::CountMsgs() {
    // Under the lock the index in memory is the base, ahead of the file.
    if (locked_) return Count();
    uint8_t buf[sqbase::kSize] = {};
    if (dataFile_.IsOpen() && indexFile_.IsOpen()) {
        if (UnchangedSinceSeen()) return Count();
        // The index counts, not the header's figure.
        Snapshot s;
        return LoadUnlocked(s) == 0 ? static_cast<uint32_t>(s.records.size()) : 0;
    } else {
        if (ReadBlockAt(FileName(".sqd"), Sharing(kModeReadDenyNone), buf, sizeof buf, 0) != 0) {
            return 0;
        }
    }
    return DecodeFixed32(buf + sqbase::kNumMsgs);
}

uint32_t SquishArea::GetLastRead(uint32_t user) {
    int64_t end = (static_cast<int64_t>(user) + 1) * sqlast::kEntrySize;
    std::string name = FileName(".sql");
    if (end > FileSizeByName(name)) return 0;
    uint8_t buf[sqlast::kEntrySize] = {};
    if (ReadBlockAt(name, Sharing(kModeReadDenyNone), buf, sizeof buf,
                    static_cast<int32_t>(end - sqlast::kEntrySize)) != 0) {
        return 0;
    }
    return DecodeFixed32(buf);
}

void SquishArea::SetLastRead(uint32_t user, uint32_t num) {
    if (readOnly_) return;
    int64_t end = (static_cast<int64_t>(user) + 1) * sqlast::kEntrySize;
    if (end > kMaxOffset) return;
    std::string name = FileName(".sql");
    const OpenOptions shared = Sharing(kModeReadWriteDenyNone);
    if (end > FileSizeByName(name) &&
        ZeroExtendFile(name, shared, static_cast<int32_t>(end)) != 0) {
        return;
    }
    uint8_t buf[sqlast::kEntrySize];
    EncodeFixed32(buf, num);
    // A last-read pointer that cannot be written costs a reader its place,
    // never a message; SetLastRead has no result to carry it.
    static_cast<void>(WriteBlockAt(name, shared, buf, sizeof buf,
                                   static_cast<int32_t>(end - sqlast::kEntrySize)));
}

}  // namespace kestrel
