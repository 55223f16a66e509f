#include "formats/jam/JamArea.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/Coding.h"
#include "common/Crc.h"
#include "common/DateTime.h"
#include "common/Strings.h"
#include "formats/jam/JamLastRead.h"
#include "formats/jam/JamSubfields.h"

namespace kestrel {

namespace {

// Results besides 0 and the file system's own.
constexpr uint16_t kLockFailed = kErrAccessDenied;  // 5: the base lock was not obtained
constexpr uint16_t kNoMessage = 6;                  // no readable current message to act on
constexpr uint16_t kShortRead = 30;                 // a record ends before its size
constexpr uint16_t kBaseFull = 5001;                // offsets of the base would overflow
constexpr uint16_t kBaseDamaged = 5000;             // the files disagree: nothing is written

// .jhr offsets at and above this mark empty index slots.
constexpr uint64_t kHeaderOffsetLimit = 0x80000000u;
constexpr uint64_t kTextOffsetLimit = 0xFFFFFFFFu;
// A subfield area larger than this is taken for damage, not read into memory.
constexpr uint32_t kMaxSubfieldArea = 16u * 1024 * 1024;
// Appends and deletions waiting for the Commit are written sooner when they
// hold more than this; a header whose subfields are longer than the second
// ends a transfer of deleted headers.
constexpr std::size_t kMostPendingBytes = 64u * 1024;
constexpr uint32_t kMostJoinedSubfields = 16u * 1024;
// The longest text that waits with the appends; a longer one goes to the
// file at once.
constexpr std::size_t kMostWaitingText = 16u * 1024;

constexpr std::size_t kDateCap = 8;
constexpr std::size_t kTimeCap = 5;

bool IsZeroAddress(const FidoAddress& a) {
    return a.zone == 0 && a.net == 0 && a.node == 0 && a.point == 0;
}

// Characters from..from+n of s as a number; 0 where s is shorter.
int32_t NumberAt(const std::string& s, std::size_t from, std::size_t n) {
    if (from >= s.size()) return 0;
    return StrToIntOrZero(TrimChar(s.substr(from, n), ' '));
}

std::string Num(int64_t n) {
    return std::to_string(n);
}

std::string DirectoryOf(const std::string& path) {
    std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The longest read stream: it is counted by TextPos, a signed 32-bit position.
constexpr uint64_t kLongestStream = 0x7FFFFFFFu;

// The checksum of text in lower case, as other programs take those of names
// and message ids, without a lower-case copy of it.
uint32_t LowerCaseChecksum(std::string_view text) {
    char lower[64];
    uint32_t crc = kCrcSeed;
    while (!text.empty()) {
        const std::size_t n = std::min(text.size(), sizeof lower);
        for (std::size_t i = 0; i < n; ++i) lower[i] = LowerChar(text[i]);
        crc = CrcUpdate(lower, n, crc);
        text.remove_prefix(n);
    }
    return crc;
}

// The date texts of a header date: MM-DD-YY and HH:MM, zero-filled, as the
// other formats' date fields are read as two digits.
struct DateTexts {
    char date[kDateCap] = {0, 0, '-', 0, 0, '-', 0, 0};
    char time[kTimeCap] = {0, 0, ':', 0, 0};
};
DateTexts DateTextsOf(const DateTime& dt) {
    DateTexts t;
    PutTwoDigits(t.date, dt.month);
    PutTwoDigits(t.date + 3, dt.day);
    PutTwoDigits(t.date + 6, dt.year % 100);
    PutTwoDigits(t.time, dt.hour);
    PutTwoDigits(t.time + 3, dt.min);
    return t;
}

uint32_t ClampNumber(int64_t n) {
    if (n < 0) return 0;
    if (n > 0xFFFFFFFFll) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(n);
}

}  // namespace

JamArea::~JamArea() {
    CloseFiles();
}

void JamArea::SetAreaPath(const std::string& path) {
    // The id may name one of the base's files; only their own extensions are
    // cut, so a base named after a dotted echo tag keeps its whole name.
    basePath_ = WithoutExtension(path, {".jhr", ".jdt", ".jdx", ".jlr"});
}

bool JamArea::AreaExists() {
    return FileExists(HeaderFileName());
}

std::string JamArea::GetIdentity() {
    return CanonicalPath(HeaderFileName());
}

// --- Opening and creating ---------------------------------------------------

Status JamArea::Answer(uint16_t rc, const char* operation) {
    // Most operations succeed: the file's name is only made for a failure.
    if (rc == 0) {
        problem_ = Status::OK();
        return problem_;
    }
    if (rc == kNoMessage && problem_.ok())
        problem_ = Status::Error(ErrorCode::kNotReady, operation, HeaderFileName(),
                                 "no readable current message");
    problem_ = Outcome(rc, operation, HeaderFileName());
    return problem_;
}

Status JamArea::OpenArea() {
    return Answer(OpenBase(), "open");
}

Status JamArea::CreateArea(uint16_t, uint16_t) {
    problem_ = Status::OK();
    return Answer(CreateBase(), "create");
}

Status JamArea::DeleteMsg() {
    return Answer(RemoveCurrent(), "delete");
}

Status JamArea::RewriteHeader() {
    return Answer(RewriteCurrent(), "rewrite");
}

uint16_t JamArea::OpenBase() {
    CloseFiles();
    problem_ = Status::OK();
    shapeKnown_ = false;
    // A reader opens every file for reading only: it needs no write access.
    const OpenOptions shared = Sharing(readOnly_ ? kModeReadDenyNone : kModeReadWriteDenyNone);
    if (const IoResult r = OpenExisting(jhr_, HeaderFileName(), shared); !r) {
        problem_ = r.ToStatus("open", HeaderFileName());
        return r.code;
    }
    uint8_t raw[jam_fixed::kSize];
    if (jhr_.ReadAt(0, raw, sizeof raw) != sizeof raw) {
        NoteDamage(HeaderFileName(), "shorter than its fixed header");
        CloseFiles();
        return kShortRead;
    }
    fixed_ = DecodeFixedHeader(raw);
    if (fixed_.signature != kJamSignature) {
        NoteDamage(HeaderFileName(), "the fixed header has no JAM signature");
        CloseFiles();
        return kBaseDamaged;
    }
    for (auto [file, name] : {std::pair{&jdt_, TextFileName()}, {&jdx_, IndexFileName()}}) {
        if (const IoResult r = OpenExisting(*file, name, shared); !r) {
            problem_ = r.ToStatus("open", name);
            CloseFiles();
            return r.code;
        }
    }
    current_ = Base() - 1;
    return 0;
}

Status JamArea::CloseArea() {
    CloseFiles();
    return Status::OK();
}

void JamArea::CloseFiles() {
    // A job that closes without unlocking still gets its counters written.
    if (lockHeld_) {
        lockCount_ = 1;
        UnlockArea();
    }
    lockCount_ = 0;
    lockHeld_ = false;
    sizesKnown_ = false;
    if (jhr_.IsOpen()) jhr_.Close();
    if (jdt_.IsOpen()) jdt_.Close();
    if (jdx_.IsOpen()) jdx_.Close();
    ClearWindows();
    readComplete_ = false;
    ForgetReads();
    releaseKnown_ = false;
}

void JamArea::ClearWindows() {
    index_.Clear();
    headers_.Clear();
    window_.Clear();
}

void JamArea::LearnSizes() {
    sizeJdx_ = jdx_.Size();
    sizeJhr_ = jhr_.Size();
    sizeJdt_ = jdt_.Size();
    sizesKnown_ = true;
}

int64_t JamArea::HeaderFileSize() {
    if (!lockHeld_) return jhr_.Size();
    if (!sizesKnown_) LearnSizes();
    return sizeJhr_;
}

int64_t JamArea::TextFileSize() {
    if (!lockHeld_) return jdt_.Size();
    if (!sizesKnown_) LearnSizes();
    return sizeJdt_;
}

int64_t JamArea::IndexFileSize() {
    if (!lockHeld_) return jdx_.Size();
    if (!sizesKnown_) LearnSizes();
    return sizeJdx_;
}

uint16_t JamArea::CreateBase() {
    if (readOnly_) {
        problem_ = Status::Error(ErrorCode::kAccessDenied, "create", HeaderFileName(),
                                 "the base was opened for reading only");
        return kLockFailed;
    }
    const OpenOptions shared = Sharing(kModeReadWriteDenyNone);
    const std::string dir = DirectoryOf(basePath_);
    if (!dir.empty()) {
        problem_ = MakeAreaDirectory(dir);
        if (!problem_.ok()) return kErrPathNotFound;
    }

    // The other files first: the header file is what makes the base exist.
    for (const std::string& name : {LastReadFileName(), TextFileName(), IndexFileName()}) {
        if (uint16_t rc = WriteBlockAt(name, shared, nullptr, 0)) {
            problem_ = ResultStatus(rc, "create", name);
            return rc;
        }
    }
    if (FileExists(HeaderFileName())) return 0;

    // Laid out under a temporary name and renamed into place, so that no
    // reader ever meets a header file shorter than its fixed header.
    File f;
    std::string temp;
    if (const IoResult r = CreateTempFile(f, dir, temp, retries_); !r) {
        problem_ = r.ToStatus("create", dir.empty() ? "." : dir);
        return r.code;
    }
    JamFixedHeader h;
    h.created = static_cast<uint32_t>(PackedToUnix(NowPacked()));
    uint8_t raw[jam_fixed::kSize];
    EncodeFixedHeader(h, raw);
    f.Write(raw, sizeof raw);
    // Renamed while still open, so that it is never an unlocked temporary file.
    uint16_t rc = RenameNoReplace(temp, HeaderFileName());
    f.Close();
    if (rc != 0) {
        Status why = ResultStatus(rc, "rename", HeaderFileName());
        EraseFile(temp);
        // Another program created the base meanwhile: it exists, as asked.
        if (FileExists(HeaderFileName())) return 0;
        problem_ = why;
    }
    return rc;
}

// --- Locking ----------------------------------------------------------------

bool JamArea::LockArea() {
    if (lockCount_ == 0) {
        problem_ = Status::OK();
        lockHeld_ = false;
        checkedThisLock_ = false;
        deletedSinceCommit_ = false;
        pending_.Clear();
        // A reader takes no lock: its files are open for reading only, and
        // it must not keep writers waiting.
        const uint16_t refused = !IsOpen() || readOnly_ ? 0 : LockRegion(jhr_, 0, 1, retries_);
        if (IsOpen() && refused == 0) {
            uint8_t raw[jam_fixed::kSize];
            if (jhr_.ReadAt(0, raw, sizeof raw) == sizeof raw) {
                fixed_ = DecodeFixedHeader(raw);
                fixedDirty_ = false;
                lockHeld_ = true;
                // Other programs may have changed the files meanwhile.
                sizesKnown_ = false;
                ClearWindows();
                CheckReadsStillHold();
            } else if (!readOnly_) {
                UnlockRegion(jhr_, 0, 1);
            }
        }
        if (!lockHeld_ && problem_.ok())
            problem_ =
                refused != 0 && refused != kErrLockViolation
                    ? ResultStatus(refused, "lock", HeaderFileName())
                    : Status::Error(ErrorCode::kLocked, "lock", HeaderFileName(),
                                    IsOpen() ? "another program holds the base" : "not open");
    }
    // Counted even when it failed, so that the caller's UnlockArea balances.
    ++lockCount_;
    return lockHeld_;
}

bool JamArea::UnlockArea() {
    if (lockCount_ == 0) return false;
    if (--lockCount_ > 0 || !lockHeld_) return true;
    WriteAppends();
    WriteDeletions();
    SaveFixedHeader();
    NoteRelease();
    lockHeld_ = false;
    sizesKnown_ = false;
    if (readOnly_) return true;
    return UnlockRegion(jhr_, 0, 1) == 0;
}

void JamArea::WriteAppends() {
    if (appends_.Empty()) return;
    appends_.Write(jdt_, jhr_, jdx_);
    unsynced_ = true;
}

void JamArea::WriteDeletions() {
    if (pending_.Empty()) return;
    // The headers, each of which deletes its message, then the index slots,
    // then the count, in one pass. Some readers of other programs stop at
    // the count of live messages: a count written first, with the pass cut
    // there, would hide the messages behind the ones being deleted from
    // them. A count left too high by a kill before it is put right by the
    // next run that deletes the messages still there. When none is left
    // there is no such run: then the count goes first, and what it hides
    // until the headers follow is only what is being deleted.
    fixedDirty_ = true;
    const bool emptied = fixed_.activeMsgs == 0;
    if (emptied) SaveFixedHeader();
    pending_.WriteHeaders(jhr_);
    pending_.WriteSlots(jdx_);
    pending_.Clear();
    SaveFixedHeader();
    unsynced_ = true;
}

void JamArea::SaveFixedHeader() {
    if (!fixedDirty_ || readOnly_) return;
    uint8_t raw[jam_fixed::kSize];
    EncodeFixedHeader(fixed_, raw);
    jhr_.WriteAt(0, raw, sizeof raw);
    fixedDirty_ = false;
    unsynced_ = true;
}

Status JamArea::WriteCommit() {
    problem_ = Status::OK();
    if (readOnly_ || !IsOpen()) return Status::OK();
    if (lockHeld_) {
        WriteAppends();
        WriteDeletions();
        SaveFixedHeader();
    }
    deletedSinceCommit_ = false;
    return Status::OK();
}

Status JamArea::FlushCommit() {
    if (readOnly_ || !IsOpen() || !unsynced_) return Status::OK();
    // Texts and headers before the index that points at them.
    jdt_.SyncData();
    jhr_.SyncData();
    jdx_.SyncData();
    unsynced_ = false;
    return Status::OK();
}

// --- Checking the base before it is changed ----------------------------------

void JamArea::NoteDamage(const std::string& file, const std::string& detail) {
    problem_ = Status::Error(ErrorCode::kDamaged, "read", file, detail);
}

void JamArea::RememberShape() {
    knownJhr_ = HeaderFileSize();
    knownJdt_ = TextFileSize();
    knownJdx_ = IndexFileSize();
    knownModCounter_ = fixed_.modCounter;
    shapeKnown_ = true;
}

bool JamArea::ShapeUnchanged() {
    return shapeKnown_ && fixed_.modCounter == knownModCounter_ && jhr_.Size() == knownJhr_ &&
           jdt_.Size() == knownJdt_ && jdx_.Size() == knownJdx_;
}

bool JamArea::CheckBeforeWrite() {
    if (checkedThisLock_) return writableThisLock_;
    checkedThisLock_ = true;
    writableThisLock_ = false;
    if (ShapeUnchanged()) {
        writableThisLock_ = true;
        return true;
    }
    const int64_t jhrSize = jhr_.Size();
    const int64_t jdtSize = jdt_.Size();
    const int64_t records = jdx_.Size() / static_cast<int64_t>(jam_index::kSize);

    // Headers are appended in the order of their index records, so one
    // window moving forward over .jhr reads each of them once.
    std::vector<uint8_t> window(64 * 1024);
    int64_t windowStart = 0;
    std::size_t windowLen = 0;
    auto headerAt = [&](int64_t offset, JamMsgHeader& h) {
        if (offset < windowStart || offset + static_cast<int64_t>(jam_msg::kSize) >
                                        windowStart + static_cast<int64_t>(windowLen)) {
            windowStart = offset;
            windowLen = jhr_.ReadAt(offset, window.data(), window.size());
            if (windowLen < jam_msg::kSize) return false;
        }
        h = DecodeMsgHeader(window.data() + (offset - windowStart));
        return true;
    };

    constexpr int64_t kPerRead = 4096;
    std::vector<uint8_t> chunk(kPerRead * jam_index::kSize);
    uint32_t live = 0;
    for (int64_t first = 0; first < records; first += kPerRead) {
        const int64_t n = std::min(kPerRead, records - first);
        const std::size_t want = static_cast<std::size_t>(n) * jam_index::kSize;
        if (jdx_.ReadAt(first * static_cast<int64_t>(jam_index::kSize), chunk.data(), want) !=
            want) {
            NoteDamage(IndexFileName(), "shrank while it was checked");
            return false;
        }
        for (int64_t i = 0; i < n; ++i) {
            const JamIndexRecord rec = DecodeIndexRecord(chunk.data() + i * jam_index::kSize);
            if (IsEmptySlot(rec)) continue;
            auto msg = [&] { return "message " + Num(Base() + first + i); };
            const int64_t offset = rec.headerOffset;
            // A record pointing into the fixed header, or at bytes without a
            // signature, is unreadable on its own; nothing is appended there.
            if (offset < static_cast<int64_t>(jam_fixed::kSize)) continue;
            if (offset + static_cast<int64_t>(jam_msg::kSize) > jhrSize) {
                NoteDamage(IndexFileName(), "the index entry of " + msg() + " points at offset " +
                                                Num(offset) + ", past the end of " +
                                                HeaderFileName() + " (" + Num(jhrSize) + " bytes)");
                return false;
            }
            JamMsgHeader h;
            if (!headerAt(offset, h)) {
                NoteDamage(HeaderFileName(), "the header of " + msg() + " cannot be read");
                return false;
            }
            switch (FaultOfHeader(h, offset, jhrSize, jdtSize)) {
                case JamHeaderFault::kNoSignature:
                    continue;
                case JamHeaderFault::kSubfieldsPastEnd:
                    NoteDamage(HeaderFileName(), "the header of " + msg() + " at offset " +
                                                     Num(offset) +
                                                     " runs past the end of the file");
                    return false;
                case JamHeaderFault::kTextPastEnd:
                    NoteDamage(TextFileName(), "the text of " + msg() + " (offset " +
                                                   Num(h.textOffset) + ", " + Num(h.textLen) +
                                                   " bytes) lies past the end of the file (" +
                                                   Num(jdtSize) + " bytes)");
                    return false;
                case JamHeaderFault::kNone:
                    break;
            }
            if ((h.attribute & jam_attr::kDeleted) == 0) ++live;
        }
    }
    if (fixed_.activeMsgs != live) {
        fixed_.activeMsgs = live;
        ++fixed_.modCounter;
        fixedDirty_ = true;
        SaveFixedHeader();
    }
    RememberShape();
    writableThisLock_ = true;
    return true;
}

// The checks every change makes under the lock; result is set when it is
// refused.
bool JamArea::WriteRefused(uint16_t& result) {
    if (readOnly_) {
        problem_ = Status::Error(ErrorCode::kAccessDenied, "write", HeaderFileName(),
                                 "the base is open for reading only");
        result = kLockFailed;
        return true;
    }
    if (!CheckBeforeWrite()) {
        result = kBaseDamaged;
        return true;
    }
    return false;
}

// --- Seeking ----------------------------------------------------------------

int64_t JamArea::Highest() {
    if (!IsOpen()) return Base() - 1;
    return Base() + IndexFileSize() / static_cast<int64_t>(jam_index::kSize) - 1;
}

uint32_t JamArea::HighestNum() {
    return ClampNumber(Highest());
}

bool JamArea::LocateIndex(int64_t num, JamIndexRecord& out) {
    if (!IsOpen()) return false;
    // A deletion waiting for the Commit has emptied its slot already, even
    // when the index window was read again from the file since.
    if (!pending_.Empty() && pending_.Holds(num - Base())) return false;
    return index_.Get(jdx_, num - Base(), out) && !IsEmptySlot(out);
}

// Only a whole header with its signature, outside the fixed header, is one:
// an index record pointing anywhere else names no message.
bool JamArea::ReadMsgHeader(uint32_t offset, JamMsgHeader& out) {
    if (offset < jam_fixed::kSize) return false;
    // Under the lock decoded where the header window holds it.
    uint8_t raw[jam_msg::kSize];
    const uint8_t* bytes = nullptr;
    if (lockHeld_) {
        bytes = headers_.View(jhr_, offset, sizeof raw);
    } else if (jhr_.ReadAt(static_cast<int64_t>(offset), raw, sizeof raw) == sizeof raw) {
        bytes = raw;
    }
    if (bytes == nullptr) return false;
    out = DecodeMsgHeader(bytes);
    return out.signature == kJamSignature;
}

bool JamArea::ReadText(uint64_t offset, void* out, std::size_t n) {
    if (lockHeld_) {
        // One read of the file serves the texts of the messages that follow.
        window_.Cover(jdt_, offset, n);
        return window_.Copy(jdt_, offset, out, n);
    }
    return jdt_.ReadAt(static_cast<int64_t>(offset), out, n) == n;
}

bool JamArea::ReadTextInto(uint64_t offset, std::size_t n, std::string& out) {
    if (n == 0) {
        out.clear();
        return true;
    }
    // Taken from the window as it stands: the text is copied once, and no
    // room is cleared for it first.
    if (lockHeld_) {
        window_.Cover(jdt_, offset, n);
        if (const uint8_t* held = window_.View(offset, n)) {
            out.assign(reinterpret_cast<const char*>(held), n);
            return true;
        }
    }
    out.resize(n);
    return ReadText(offset, out.data(), n);
}

bool JamArea::ReadHeaderBytes(uint64_t offset, void* out, std::size_t n) {
    if (lockHeld_) return headers_.Get(jhr_, offset, out, n);
    return jhr_.ReadAt(static_cast<int64_t>(offset), out, n) == n;
}

bool JamArea::IsLiveMessage(int64_t num) {
    JamIndexRecord rec;
    if (!LocateIndex(num, rec)) return false;
    JamMsgHeader h;
    // A header that cannot be read is still a message: the reader reports
    // it as damaged instead of passing over it.
    if (!ReadMsgHeader(rec.headerOffset, h)) return true;
    // Other programs delete by the attribute alone and keep the index slot.
    return (h.attribute & jam_attr::kDeleted) == 0;
}

void JamArea::StepTo(int step) {
    const int64_t hi = Highest();
    const int64_t lo = Base();
    if (step > 0) {
        if (current_ <= hi) ++current_;
        while (current_ <= hi && !IsLiveMessage(current_)) ++current_;
    } else {
        if (current_ >= lo) --current_;
        while (current_ >= lo && !IsLiveMessage(current_)) --current_;
    }
}

void JamArea::SeekFirst(uint32_t num) {
    WriteAppends();
    current_ = static_cast<int64_t>(num) - 1;
    if (current_ < Base() - 1) current_ = Base() - 1;
    StepTo(+1);
}

void JamArea::SeekNext() {
    WriteAppends();
    StepTo(+1);
}

void JamArea::SeekPrior() {
    WriteAppends();
    StepTo(-1);
}

bool JamArea::SeekFound() {
    return IsOpen() && current_ >= Base() && current_ <= Highest();
}

uint32_t JamArea::SavePosition() {
    return ClampNumber(current_);
}

void JamArea::SeekFirstFor(const std::string& name1, const std::string& name2) {
    WriteAppends();
    searchNames_[0] = UpperStr(name1);
    searchNames_[1] = UpperStr(name2);
    searchCrcs_[0] = JamChecksum(LowerStr(name1));
    searchCrcs_[1] = JamChecksum(LowerStr(name2));
    current_ = Base() - 1;
    SeekNextFor();
}

void JamArea::SeekNextFor() {
    WriteAppends();
    const int64_t hi = Highest();
    for (++current_; current_ <= hi; ++current_) {
        JamIndexRecord rec;
        if (!LocateIndex(current_, rec)) continue;
        if (rec.receiverCrc != searchCrcs_[0] && rec.receiverCrc != searchCrcs_[1]) continue;
        JamMsgHeader h;
        if (!ReadMsgHeader(rec.headerOffset, h)) continue;
        if ((h.attribute & (jam_attr::kRead | jam_attr::kDeleted)) != 0) continue;
        JamMessageFields l;
        if (!LoadSubfields(rec.headerOffset, h, searchBytes_, jam_parts::kNames, l)) continue;
        const std::string to = UpperStr(l.to);
        if (to == searchNames_[0] || to == searchNames_[1]) return;
    }
}

// --- Reading ----------------------------------------------------------------

void JamArea::ClearReadState(bool keepNames) {
    header_ = JamMsgHeader{};
    msgNum_ = 0;
    if (!keepNames) {
        from_.clear();
        to_.clear();
        subject_.clear();
    }
    date_.clear();
    time_.clear();
    orig_ = FidoAddress{};
    dest_ = FidoAddress{};
    kludgeText_.clear();
    trailerText_.clear();
    leadLength_ = 0;
    shownLen_ = 0;
    streamReady_ = false;
    subfieldsComposed_ = false;
    namesPending_ = false;
    addressesPending_ = false;
    datesPending_ = false;
    readComplete_ = false;
    Wrapped = false;
}

bool JamArea::ReadSubfields(uint32_t offset, const JamMsgHeader& h, std::vector<uint8_t>& raw) {
    const uint64_t start = static_cast<uint64_t>(offset) + jam_msg::kSize;
    if (h.subfieldLen > kMaxSubfieldArea ||
        start + h.subfieldLen > static_cast<uint64_t>(HeaderFileSize())) {
        return false;
    }
    raw.resize(h.subfieldLen);
    return ReadHeaderBytes(start, raw.data(), raw.size());
}

bool JamArea::LoadSubfields(uint32_t offset, const JamMsgHeader& h, std::vector<uint8_t>& raw,
                            unsigned parts, JamMessageFields& out) {
    return ReadSubfields(offset, h, raw) &&
           DecodeSubfields(raw.data(), raw.size(), h.attribute, parts, out);
}

bool JamArea::LastTextByteEndsLine(const JamMsgHeader& h, uint32_t len) {
    const uint64_t end = static_cast<uint64_t>(h.textOffset) + len;
    uint8_t last = 0;
    if (!window_.Get(jdt_, end - 1, last)) return false;
    if (last == '\r') return true;
    uint8_t before = 0;
    return last == '\n' && len >= 2 && window_.Get(jdt_, end - 2, before) && before == '\r';
}

bool JamArea::LoadMessage(int64_t num, JamIndexRecord& rec, JamMsgHeader& h) {
    // Named only in what is said about damage.
    auto msg = [num] { return "message " + Num(num); };
    if (!LocateIndex(num, rec)) {
        NoteDamage(IndexFileName(), "no index record for " + msg());
        return false;
    }
    if (rec.headerOffset < jam_fixed::kSize) {
        NoteDamage(IndexFileName(),
                   "the index entry of " + msg() + " points into the fixed header");
        return false;
    }
    if (!ReadMsgHeader(rec.headerOffset, h)) {
        const bool whole = static_cast<uint64_t>(rec.headerOffset) + jam_msg::kSize <=
                           static_cast<uint64_t>(HeaderFileSize());
        NoteDamage(HeaderFileName(), whole ? "no JAM signature at offset " + Num(rec.headerOffset) +
                                                 ", where the index puts " + msg()
                                           : "the header of " + msg() + " at offset " +
                                                 Num(rec.headerOffset) +
                                                 " runs past the end of the file");
        return false;
    }
    const JamHeaderFault fault =
        FaultOfHeader(h, rec.headerOffset, HeaderFileSize(), TextFileSize());
    if (fault == JamHeaderFault::kSubfieldsPastEnd ||
        !ReadSubfields(rec.headerOffset, h, subfieldBytes_) ||
        !SubfieldsWhole(subfieldBytes_.data(), subfieldBytes_.size())) {
        NoteDamage(HeaderFileName(), "the subfields of " + msg() + " are damaged");
        return false;
    }
    if (fault == JamHeaderFault::kTextPastEnd) {
        NoteDamage(TextFileName(), "the text of " + msg() + " lies past the end of the file");
        return false;
    }
    return true;
}

void JamArea::ReadHeader() {
    WriteAppends();
    LoadCurrent();
}

void JamArea::LoadCurrent() {
    ClearReadState();
    if (!SeekFound()) return;
    msgNum_ = ClampNumber(current_);
    JamIndexRecord rec;
    JamMsgHeader h;
    if (!LoadMessage(current_, rec, h)) return;
    TakeLoaded(h, rec.headerOffset);
}

// The checks of LoadMessage and TakeLoaded, made on the bytes in the header
// window; anything they would refuse or say is left to ReadHeader.
bool JamArea::PeekNames(std::string_view& to, std::string_view& from) {
    if (!lockHeld_ || !appends_.Empty() || !SeekFound()) return false;
    JamIndexRecord rec;
    if (!LocateIndex(current_, rec) || rec.headerOffset < jam_fixed::kSize) return false;
    const uint8_t* raw = headers_.View(jhr_, rec.headerOffset, jam_msg::kSize);
    if (raw == nullptr) return false;
    const JamMsgHeader h = DecodeMsgHeader(raw);
    if (h.signature != kJamSignature || h.subfieldLen > kMaxSubfieldArea ||
        FaultOfHeader(h, rec.headerOffset, HeaderFileSize(), TextFileSize()) !=
            JamHeaderFault::kNone)
        return false;
    const uint64_t mostStream = 2 * static_cast<uint64_t>(h.subfieldLen) + h.textLen + 1;
    if (mostStream > kLongestStream) return false;
    const uint8_t* subfields = headers_.View(
        jhr_, static_cast<uint64_t>(rec.headerOffset) + jam_msg::kSize, h.subfieldLen);
    return subfields != nullptr && FindSubfieldNames(subfields, h.subfieldLen, to, from);
}

void JamArea::AdoptStored() {
    // The message just appended, as LoadCurrent would read it back from the
    // windows: from the header and subfields it was composed of.
    const JamMsgHeader h = header_;
    const uint32_t offset = loadedOffset_;
    ClearReadState(kKeepNames);
    if (!SeekFound()) {
        ClearReadState();
        return;
    }
    msgNum_ = ClampNumber(current_);
    // The subfields are read where they were composed, whole, behind the
    // room for the header.
    subfieldsComposed_ = true;
    TakeLoaded(h, offset);
    if (!readComplete_) return;
    // The names as a reader takes them back from their subfields, which
    // hold them whole (they were cut to their capacities when set) but for
    // a zero byte, where a reader ends them.
    for (std::string* name : {&from_, &to_, &subject_})
        name->resize(std::min(name->size(), name->find('\0')));
    namesPending_ = false;
}

void JamArea::TakeLoaded(const JamMsgHeader& h, uint32_t offset) {
    header_ = h;
    // The names, addresses and date texts are made when asked for, and the
    // text and the lines around it are read when the text is: a job that
    // only looks at names never spends time on the rest.
    namesPending_ = true;
    addressesPending_ = true;
    datesPending_ = true;
    loadedOffset_ = offset;
    readComplete_ = true;
    // Every line is shorter
    // than twice its subfield, so only a message that may not fit the read
    // stream has it laid out now, to be refused.
    const uint64_t mostStream = 2 * static_cast<uint64_t>(h.subfieldLen) + h.textLen + 1;
    if (mostStream > kLongestStream && !PrepareStream()) {
        ClearReadState();
        msgNum_ = ClampNumber(current_);
    }
}

const DateTime& JamArea::WrittenDateTime() {
    if (!writtenKnown_ || writtenSeconds_ != header_.dateWritten) {
        writtenSeconds_ = header_.dateWritten;
        written_ = UnixToDateTime(static_cast<int32_t>(writtenSeconds_));
        writtenKnown_ = true;
    }
    return written_;
}

void JamArea::ResolveNames() {
    if (!namesPending_) return;
    namesPending_ = false;
    JamMessageFields l;
    // The walk cannot fail: ReadHeader checked the same bytes.
    if (DecodeSubfields(CurrentSubfields().data(), CurrentSubfields().size(), header_.attribute,
                        jam_parts::kNames, l)) {
        from_ = std::move(l.from);
        to_ = std::move(l.to);
        subject_ = std::move(l.subject);
    }
}

void JamArea::ResolveDetails() {
    ResolveNames();
    ResolveAddresses();
    ResolveDates();
}

void JamArea::AppendHeaderMark(std::string& out) {
    // The interface's mark, from the fields as they stand, without a copy
    // of each.
    ResolveNames();
    if (datesPending_) {
        const DateTexts texts = DateTextsOf(WrittenDateTime());
        AppendMarkFields(out, from_, to_, subject_, {texts.date, sizeof texts.date},
                         {texts.time, sizeof texts.time});
    } else {
        AppendMarkFields(out, from_, to_, subject_, date_, time_);
    }
}

void JamArea::ResolveAddresses() {
    if (!addressesPending_) return;
    addressesPending_ = false;
    JamMessageFields l;
    // The walk cannot fail: ReadHeader walked the same bytes.
    if (DecodeSubfields(CurrentSubfields().data(), CurrentSubfields().size(), header_.attribute,
                        jam_parts::kAddresses, l)) {
        orig_ = l.orig;
        dest_ = l.dest;
    }
}

void JamArea::ResolveDates() {
    if (!datesPending_) return;
    datesPending_ = false;
    const DateTexts texts = DateTextsOf(WrittenDateTime());
    date_.assign(texts.date, sizeof texts.date);
    time_.assign(texts.time, sizeof texts.time);
}

bool JamArea::PrepareStream() {
    if (streamReady_) return true;
    const JamMsgHeader& h = header_;
    JamMessageFields l;
    if (!DecodeSubfields(CurrentSubfields().data(), CurrentSubfields().size(), h.attribute,
                         jam_parts::kLines, l))
        return false;
    window_.Cover(jdt_, h.textOffset, h.textLen);
    // NUL bytes that end a text are the padding some programs write, not
    // text; one inside it is data that the line interface cannot carry.
    uint32_t shown = h.textLen;
    uint8_t c = 0;
    while (shown > 0 && window_.Get(jdt_, uint64_t(h.textOffset) + shown - 1, c) && c == 0) --shown;
    std::string trailer = l.seenBy + l.path;
    // The SEEN-BY and PATH lines follow the text on lines of their own.
    if (!trailer.empty() && shown > 0 && !LastTextByteEndsLine(h, shown)) trailer.insert(0, "\r");
    if (l.kludges.size() + shown + trailer.size() > kLongestStream) return false;
    shownLen_ = shown;
    kludgeText_ = std::move(l.kludges);
    trailerText_ = std::move(trailer);
    leadLength_ = kludgeText_.empty() ? 0 : AreaLineLength(h, shown);
    streamReady_ = true;
    return true;
}

void JamArea::RewindText() {
    Wrapped = false;
    AtEnd = false;
    TextPos = 0;
}

bool JamArea::TextByte(uint64_t index, uint8_t& c) {
    if (!window_.Get(jdt_, header_.textOffset + index, c)) {
        // .jdt was cut after the header was read: the text is not whole.
        readComplete_ = false;
        NoteDamage(TextFileName(), "the text of message " + Num(msgNum_) + " was cut while read");
        return false;
    }
    if (c != 0) return true;
    // The reader would take the NUL for the end of the text and the rest
    // would be lost: the message is not read whole.
    readComplete_ = false;
    problem_ = Status::Error(ErrorCode::kDamaged, "read", TextFileName(),
                             "the text of message " + Num(msgNum_) + " holds a NUL byte at " +
                                 Num(index) + " of its " + Num(shownLen_) + " bytes");
    return false;
}

uint8_t JamArea::GetChar() {
    if (!appends_.Empty()) WriteAppends();
    if (!readComplete_ || TextPos < 0 || !PrepareStream()) {
        AtEnd = true;
        return 0;
    }
    // The stream: the text's AREA: line if it has one, the kludge lines,
    // the rest of the text, the SEEN-BY and PATH lines.
    const uint64_t p = static_cast<uint64_t>(TextPos);
    const uint64_t lead = leadLength_;
    const uint64_t k = kludgeText_.size();
    const uint64_t t = shownLen_;
    uint8_t c = 0;
    bool ok = true;
    if (p < lead) {
        ok = TextByte(p, c);
    } else if (p < lead + k) {
        c = static_cast<uint8_t>(kludgeText_[p - lead]);
    } else if (p - k < t) {
        ok = TextByte(p - k, c);
    } else if (p - k - t < trailerText_.size()) {
        c = static_cast<uint8_t>(trailerText_[p - k - t]);
    } else {
        ok = false;
    }
    if (!ok) {
        AtEnd = true;
        return 0;
    }
    ++TextPos;
    return c;
}

uint32_t JamArea::AreaLineLength(const JamMsgHeader& h, uint32_t len) {
    // A tosser keeps the AREA: line of a message it could not place at the
    // start of the text; the line goes first, ahead of the kludges, where
    // the message carried it and where the bad-mail import looks for it.
    static constexpr char kArea[] = "AREA:";
    static constexpr uint32_t kLongestLine = 256;
    const uint32_t limit = std::min(len, kLongestLine);
    for (uint32_t i = 0; i < limit; ++i) {
        uint8_t c = 0;
        if (!window_.Get(jdt_, uint64_t(h.textOffset) + i, c)) return 0;
        if (i < sizeof kArea - 1 && c != static_cast<uint8_t>(kArea[i])) return 0;
        if (c == '\r') return i + 1;
    }
    return 0;
}

// --- Changing stored messages -------------------------------------------------

uint16_t JamArea::RewriteCurrent() {
    problem_ = Status::OK();
    WriteAppends();
    if (!readComplete_) return kNoMessage;
    uint16_t result = 0;
    if (!LockArea()) {
        result = kLockFailed;
    } else if (WriteRefused(result)) {
    } else {
        JamIndexRecord rec;
        JamMsgHeader onDisk;
        if (!LocateIndex(current_, rec) || rec.headerOffset != loadedOffset_ ||
            !ReadMsgHeader(rec.headerOffset, onDisk)) {
            result = kNoMessage;
        } else {
            // Only what the setters change; the layout fields stay as stored,
            // and a deletion by another program meanwhile is kept.
            onDisk.attribute = header_.attribute | (onDisk.attribute & jam_attr::kDeleted);
            onDisk.cost = header_.cost;
            onDisk.replyTo = header_.replyTo;
            onDisk.firstReply = header_.firstReply;
            onDisk.nextReply = header_.nextReply;
            uint8_t raw[jam_msg::kSize];
            EncodeMsgHeader(onDisk, raw);
            jhr_.WriteAt(rec.headerOffset, raw, sizeof raw);
            headers_.Update(rec.headerOffset, raw, sizeof raw);
            header_ = onDisk;
            unsynced_ = true;
            RememberShape();
            // A message rewritten is no longer as it was read.
            ForgetReads();
        }
    }
    UnlockArea();
    return result;
}

uint16_t JamArea::RemoveCurrent() {
    problem_ = Status::OK();
    WriteAppends();
    if (!readComplete_) return kNoMessage;
    if (IsDeleted()) return 0;
    uint16_t result = 0;
    if (!LockArea()) {
        result = kLockFailed;
    } else if (WriteRefused(result)) {
    } else {
        JamIndexRecord rec;
        JamMsgHeader onDisk;
        if (!LocateIndex(current_, rec)) {
            // Its slot was emptied by another program meanwhile.
        } else if (rec.headerOffset != loadedOffset_ || !ReadMsgHeader(rec.headerOffset, onDisk)) {
            result = kNoMessage;
        } else if ((onDisk.attribute & jam_attr::kDeleted) == 0) {
            onDisk.attribute |= jam_attr::kDeleted;
            uint8_t raw[jam_msg::kSize];
            EncodeMsgHeader(onDisk, raw);
            // The windows show the deletion at once; the files get it with
            // the deletions that follow it.
            headers_.Update(rec.headerOffset, raw, sizeof raw);
            index_.Update(current_ - Base(), JamIndexRecord{});
            // Its subfields as they stand, so that the header of a message
            // deleted right behind it goes to the file in the same transfer.
            // They are looked at in the header window, which the lock keeps.
            const uint32_t sublen = onDisk.subfieldLen;
            const uint8_t* join =
                sublen > kMostJoinedSubfields ? nullptr
                : sublen == 0
                    ? raw
                    : headers_.View(jhr_, uint64_t(rec.headerOffset) + jam_msg::kSize, sublen);
            pending_.Add(current_ - Base(), rec.headerOffset, raw, join, sublen);
            if (fixed_.activeMsgs > 0) --fixed_.activeMsgs;
            ++fixed_.modCounter;
            fixedDirty_ = true;
            // The first deletion since the lock or the last Commit goes to
            // the files at once: a program that deletes one message and
            // keeps the lock has it deleted for good. Those that follow it,
            // a move's batch, wait for the Commit or the unlock and are
            // written together (sooner when they hold much memory).
            if (!deletedSinceCommit_ || pending_.Bytes() > kMostPendingBytes) WriteDeletions();
            deletedSinceCommit_ = true;
            RememberShape();
        }
        if (result == 0) header_.attribute |= jam_attr::kDeleted;
    }
    UnlockArea();
    return result;
}

// --- Composing and writing ------------------------------------------------------

void JamArea::SetAttribute(uint32_t bit, bool on) {
    if (on) {
        header_.attribute |= bit;
    } else {
        header_.attribute &= ~bit;
    }
}

void JamArea::SetFrom(const std::string& name) {
    ResolveNames();
    from_.assign(name, 0, kJamNameCapacity);
}
void JamArea::SetTo(const std::string& name) {
    ResolveNames();
    to_.assign(name, 0, kJamNameCapacity);
}
void JamArea::SetSubject(const std::string& text) {
    ResolveNames();
    subject_.assign(text, 0, kJamSubjectCapacity);
}
void JamArea::SetDate(const std::string& date) {
    ResolveDates();
    date_ = CutTo(date, kDateCap);
}
void JamArea::SetTime(const std::string& time) {
    ResolveDates();
    time_ = CutTo(time, kTimeCap);
}
void JamArea::SetDest(const FidoAddress& a) {
    ResolveAddresses();
    dest_ = a;
}
void JamArea::SetOrig(const FidoAddress& a) {
    ResolveAddresses();
    orig_ = a;
}

void JamArea::NewMsg() {
    StartComposing();
    const PackedDateTime now = NowPacked();
    date_ = PackedToDateStr(now);
    time_ = CutTo(PackedToTimeStr(now), kTimeCap);
}

void JamArea::StartComposing() {
    // The header in memory is the new message's from here on: the one read
    // before can no longer be rewritten or deleted.
    ClearReadState();
    TextPos = 0;
    record_.assign(jam_msg::kSize, 0);
    kludgesEnd_ = record_.size();
    text_.Clear();
    lineOpen_ = false;
}

void JamArea::PutChar(uint8_t c) {
    if (c == '\r') {
        lineOpen_ = false;
    } else if (c != '\n') {
        lineOpen_ = true;
    }
    text_.Put(c);
    ++TextPos;
}

void JamArea::PutKludge(const std::string& line) {
    uint16_t id = 0;
    std::string_view data;
    if (!KludgeToSubfield(line, id, data)) return;
    // Checksums of strings are taken of their lower-case form, so that other
    // programs' reply linking finds the message.
    if (id == kSfMsgId) header_.msgIdCrc = LowerCaseChecksum(data);
    if (id == kSfReplyId) header_.replyCrc = LowerCaseChecksum(data);
    KeepStoredSubfields();
    AppendSubfield(record_, id, data);
    kludgesEnd_ = record_.size();
}

const FidoAddress& JamArea::Parsed(AddressText& last, std::string_view text) {
    if (text != last.text) {
        last.address = AddressOfSubfield(text);
        last.text.assign(text);
    }
    return last.address;
}

std::string_view JamArea::Formatted(AddressText& last, const FidoAddress& a) {
    if (last.text.empty() || !SameAddress(a, last.address)) {
        last.text = FormatAddress(a);
        last.address = a;
    }
    return last.text;
}

void JamArea::KeepStoredSubfields() {
    if (!subfieldsComposed_) return;
    const std::span<const uint8_t> stored = CurrentSubfields();
    subfieldBytes_.assign(stored.begin(), stored.end());
    subfieldsComposed_ = false;
}

void JamArea::ComposeRecord() {
    KeepStoredSubfields();
    // The header is encoded last, in the room left for it, when the
    // subfields' length is known. The subfields behind the kludges are laid
    // out in room made for all of them at once; those of a store tried
    // before are replaced.
    const std::string_view dest =
        IsZeroAddress(dest_) ? std::string_view() : Formatted(formatted_[1], dest_);
    const std::string_view orig =
        IsZeroAddress(orig_) ? std::string_view() : Formatted(formatted_[0], orig_);
    const bool request = (header_.attribute & jam_attr::kFileRequest) != 0;
    const std::pair<uint16_t, std::string_view> fields[] = {
        {kSfReceiverName, to_},
        {kSfSenderName, from_},
        {request ? kSfRequestedFile : kSfSubject, subject_},
        {kSfDestAddress, dest},
        {kSfOrigAddress, orig},
    };
    std::size_t size = kludgesEnd_;
    for (const auto& [id, data] : fields)
        if (!data.empty()) size += SubfieldSize(data);
    record_.resize(size);
    uint8_t* at = record_.data() + kludgesEnd_;
    for (const auto& [id, data] : fields)
        if (!data.empty()) at = PutSubfield(at, id, data);
}

uint32_t JamArea::ComposedDate() const {
    DateTime dt;
    dt.month = NumberAt(date_, 0, 2);
    dt.day = NumberAt(date_, 3, 2);
    dt.year = FullYear(NumberAt(date_, 6, 2));
    dt.hour = NumberAt(time_, 0, 2);
    dt.min = NumberAt(time_, 3, 2);
    return static_cast<uint32_t>(DateTimeToUnix(dt));
}

uint16_t JamArea::WriteMsg() {
    problem_ = Status::OK();
    ResolveDetails();
    // A last line without its end gets one, as other programs store texts.
    if (lineOpen_) {
        PutChar('\r');
        PutChar('\n');
    }
    static constexpr uint32_t kTypeBits[] = {jam_attr::kTypeLocal, jam_attr::kTypeEcho,
                                             jam_attr::kTypeNet};
    if (kind_ < 3) header_.attribute |= kTypeBits[kind_];
    header_.dateProcessed = static_cast<uint32_t>(PackedToUnix(NowPacked()));
    header_.dateWritten = ComposedDate();
    return StoreComposed();
}

uint16_t JamArea::StoreComposed() {
    header_.signature = kJamSignature;
    header_.revision = kJamRevision;
    uint16_t result = kLockFailed;
    if (LockArea() && !WriteRefused(result)) result = AppendMessage();
    UnlockArea();
    text_.Clear();
    if (result == 0) {
        // The new message becomes the current one, read back as any other,
        // so that a caller can rewrite or delete it (a copy taken back).
        current_ = msgNum_;
        AdoptStored();
    }
    return result;
}

namespace {

// Record attribute bits and the header bits that hold them.
struct AttributePair {
    uint32_t record;
    uint32_t jam;
};
constexpr AttributePair kAttributePairs[] = {
    {msgattr::kLocal, jam_attr::kLocal},           {msgattr::kPrivate, jam_attr::kPrivate},
    {msgattr::kReceived, jam_attr::kRead},         {msgattr::kSent, jam_attr::kSent},
    {msgattr::kKillSent, jam_attr::kKillSent},     {msgattr::kHold, jam_attr::kHold},
    {msgattr::kCrash, jam_attr::kCrash},           {msgattr::kFileReq, jam_attr::kFileRequest},
    {msgattr::kFileAttach, jam_attr::kFileAttach}, {msgattr::kReceiptReq, jam_attr::kReceiptReq},
    {msgattr::kAuditReq, jam_attr::kConfirmReq},
};

DateTime DateOfUnix(uint32_t seconds) {
    return seconds == 0 ? DateTime{} : UnixToDateTime(static_cast<int32_t>(seconds));
}

}  // namespace

Status JamArea::ReadRecord(MsgRecord& r) {
    ReadHeader();
    ClearKeepingRoom(r);
    // The lines, straight into the record, and the names and addresses, in
    // one walk of the subfields.
    JamMessageLines lines{&r.kludges, &r.seenBy, &r.path, &r.lineRoom};
    JamAddressTexts addressTexts;
    const bool addresses = addressesPending_;
    const JamNames names{&from_, &to_, &subject_, header_.attribute};
    const std::span<const uint8_t> subfields = CurrentSubfields();
    if (!readComplete_ ||
        !DecodeSubfieldLines(subfields.data(), subfields.size(), lines,
                             addresses ? &addressTexts : nullptr,
                             namesPending_ ? &names : nullptr) ||
        !ReadTextInto(header_.textOffset, header_.textLen, r.text)) {
        r = MsgRecord{};
        return Failure(
            Status::Error(ErrorCode::kDamaged, "read message", HeaderFileName(),
                          "message " + std::to_string(msgNum_) + " could not be read whole"));
    }
    namesPending_ = false;
    if (addresses) {
        addressesPending_ = false;
        orig_ = Parsed(parsed_[0], addressTexts.orig);
        dest_ = Parsed(parsed_[1], addressTexts.dest);
    }
    r.from = from_;
    r.to = to_;
    r.subject = subject_;
    r.orig = orig_;
    r.dest = dest_;
    r.cost = static_cast<uint16_t>(header_.cost);
    r.replyTo = header_.replyTo;
    r.nextReply = header_.firstReply;
    for (const AttributePair& a : kAttributePairs)
        if (header_.attribute & a.jam) r.attributes |= a.record;
    r.written = header_.dateWritten == 0 ? DateTime{} : WrittenDateTime();
    r.arrived = DateOfUnix(header_.dateProcessed);
    r.netmail = (header_.attribute & jam_attr::kTypeNet) != 0 || kind_ == kNetmailArea ||
                HasAddressKludges(r);
    RememberRead();
    return Status::OK();
}

// --- Messages known as read -------------------------------------------------------

namespace {
// At most this many messages are known as read at a time (a move's batch);
// those beyond are read again when asked about.
constexpr std::size_t kMostKnownReads = 4096;
}  // namespace

JamArea::ReadWhole JamArea::ReadKey(int64_t num, uint32_t offset, const JamMsgHeader& h) {
    return ReadWhole{num,           offset,   h.attribute, h.subfieldLen, h.textOffset, h.textLen,
                     h.dateWritten, h.msgNum, h.replyTo,   h.firstReply,  h.nextReply,  h.cost};
}

void JamArea::RememberRead() {
    // A reader holds no real lock: others may change the base under it.
    if (!lockHeld_ || readOnly_) return;
    if (!readWhole_.empty() && readWhole_.back().num >= current_) ForgetReads();
    if (readWhole_.size() >= kMostKnownReads && readAsked_ > 0) {
        readWhole_.erase(readWhole_.begin(),
                         readWhole_.begin() + static_cast<std::ptrdiff_t>(readAsked_));
        readAsked_ = 0;
    }
    if (readWhole_.size() >= kMostKnownReads) return;
    readWhole_.push_back(ReadKey(current_, loadedOffset_, header_));
}

void JamArea::ForgetReads() {
    readWhole_.clear();
    readAsked_ = 0;
}

void JamArea::NoteRelease() {
    releaseKnown_ = false;
    if (readWhole_.empty()) return;
    releasedModCounter_ = fixed_.modCounter;
    releasedJhr_ = HeaderFileSize();
    releasedJdt_ = TextFileSize();
    releasedJdx_ = IndexFileSize();
    releaseKnown_ = true;
}

void JamArea::CheckReadsStillHold() {
    // Every program that changes a base counts the change in its fixed
    // header; new messages also grow its files.
    if (!readWhole_.empty() && (!releaseKnown_ || fixed_.modCounter != releasedModCounter_ ||
                                HeaderFileSize() != releasedJhr_ ||
                                TextFileSize() != releasedJdt_ || IndexFileSize() != releasedJdx_))
        ForgetReads();
    releaseKnown_ = false;
}

bool JamArea::UnchangedSinceRead(uint32_t num) {
    if (!lockHeld_ || readOnly_ || readWhole_.empty() || current_ != static_cast<int64_t>(num))
        return false;
    const auto known = std::lower_bound(readWhole_.begin(), readWhole_.end(), current_,
                                        [](const ReadWhole& r, int64_t n) { return r.num < n; });
    if (known == readWhole_.end() || known->num != current_) return false;
    // A move asks about its originals in the order it read them: those
    // before this one are done with.
    readAsked_ = static_cast<std::size_t>(known - readWhole_.begin());
    // Loaded again as ReadHeader would load it: its index record and header
    // must still be those read.
    WriteAppends();
    LoadCurrent();
    return readComplete_ && ReadKey(current_, loadedOffset_, header_) == *known;
}

Status JamArea::WriteRecord(const MsgRecord& r) {
    // The record carries its own dates: the date texts NewMsg makes of the
    // clock would go unused.
    StartComposing();
    const bool netmail = r.netmail || kind_ == kNetmailArea;
    SetFrom(r.from);
    SetTo(r.to);
    SetSubject(r.subject);
    // The header holds full 4D addresses: INTL, FMPT and TOPT are not stored.
    orig_ = r.orig;
    dest_ = r.dest;
    header_.cost = r.cost;
    header_.replyTo = r.replyTo;
    header_.firstReply = r.nextReply;
    for (const AttributePair& a : kAttributePairs)
        if (r.Has(a.record)) header_.attribute |= a.jam;
    static constexpr uint32_t kTypeBits[] = {jam_attr::kTypeLocal, jam_attr::kTypeEcho,
                                             jam_attr::kTypeNet};
    header_.attribute |= netmail ? jam_attr::kTypeNet : kind_ < 3 ? kTypeBits[kind_] : 0;
    for (const std::string& k : r.kludges) PutKludge(k);
    for (const std::string& s : r.seenBy) PutKludge(s);
    for (const std::string& p : r.path) PutKludge(p);
    // The text goes in as it is: no line end is added. It is written
    // straight from the record, which holds it whole until it is stored.
    text_.Refer(reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size());
    header_.dateWritten = static_cast<uint32_t>(DateTimeToUnix(r.written));
    header_.dateProcessed = static_cast<uint32_t>(r.arrived.year != 0 ? DateTimeToUnix(r.arrived)
                                                                      : PackedToUnix(NowPacked()));
    uint16_t rc = StoreComposed();
    if (rc == kBaseFull)
        return Status::Error(ErrorCode::kFull, "write message", HeaderFileName(),
                             "the base would pass the offsets its files can hold (" +
                                 std::to_string(kHeaderOffsetLimit) + " bytes of headers, " +
                                 std::to_string(kTextOffsetLimit) + " of text)");
    if (rc != 0)
        return Failure(Status::Error(
            rc == kLockFailed ? ErrorCode::kLocked : ErrorCode::kIoError, "write message",
            HeaderFileName(), "the message could not be stored (" + std::to_string(rc) + ")"));
    return Status::OK();
}

uint16_t JamArea::AppendMessage() {
    const int64_t textOffset = TextFileSize();
    const int64_t headerOffset = HeaderFileSize();
    const int64_t number = Highest() + 1;
    ComposeRecord();
    const uint64_t textLen = text_.Size();
    const uint64_t recordSize = record_.size();
    if (static_cast<uint64_t>(textOffset) + textLen > kTextOffsetLimit ||
        static_cast<uint64_t>(headerOffset) + recordSize >= kHeaderOffsetLimit ||
        number > 0xFFFFFFFFll) {
        return kBaseFull;
    }
    header_.textOffset = static_cast<uint32_t>(textOffset);
    header_.textLen = static_cast<uint32_t>(textLen);
    header_.msgNum = static_cast<uint32_t>(number);
    header_.subfieldLen = static_cast<uint32_t>(recordSize - jam_msg::kSize);
    const std::vector<uint8_t>& record = record_;
    EncodeMsgHeader(header_, record_.data());
    JamIndexRecord index;
    index.receiverCrc = LowerCaseChecksum(to_);
    index.headerOffset = static_cast<uint32_t>(headerOffset);
    uint8_t raw[jam_index::kSize];
    EncodeIndexRecord(index, raw);
    // At the slot of the new number: a torn record left at the end of the
    // file by another program is overwritten, never shifted.
    const int64_t slot = (number - Base()) * static_cast<int64_t>(jam_index::kSize);

    // Text, then header, then the index record that makes the message
    // visible: a reader never meets an index record without its header.
    // A message of ordinary size waits with those appended before it, to go
    // to the files with them; every read, the Commit and the unlock write
    // them first.
    const uint8_t* bytes = text_.InMemory();
    const bool waits =
        bytes != nullptr && textLen <= kMostWaitingText && recordSize <= JamHeaderWindow::kBytes;
    const auto at = [](int64_t offset) { return static_cast<uint64_t>(offset); };
    if (!waits || !appends_.Follows(at(textOffset), at(headerOffset), at(slot))) WriteAppends();
    if (waits) {
        appends_.Add(at(textOffset), bytes, textLen, at(headerOffset), record, at(slot), raw,
                     sizeof raw);
    } else {
        jdt_.Seek(textOffset);
        text_.CopyTo(jdt_);
        jhr_.WriteAt(headerOffset, record.data(), record.size());
        jdx_.WriteAt(slot, raw, sizeof raw);
    }
    // The text window keeps what it holds: the new text lies past it, where
    // .jdt ended, and is read from the file when it is wanted.
    headers_.Update(at(headerOffset), record.data(), record.size());
    index_.Update(number - Base(), index);
    if (sizesKnown_) {
        sizeJdt_ = textOffset + static_cast<int64_t>(textLen);
        sizeJhr_ = headerOffset + static_cast<int64_t>(recordSize);
        sizeJdx_ = std::max(sizeJdx_, slot + static_cast<int64_t>(jam_index::kSize));
    }

    ++fixed_.activeMsgs;
    ++fixed_.modCounter;
    // Written by the next Commit or unlock, once for all the messages since
    // the last: a job killed before either leaves a count the next writer's
    // check corrects, and no source message goes before a Commit.
    fixedDirty_ = true;
    unsynced_ = true;
    RememberShape();
    msgNum_ = static_cast<uint32_t>(number);
    loadedOffset_ = static_cast<uint32_t>(headerOffset);
    if (appends_.Bytes() > kMostPendingBytes) WriteAppends();
    return 0;
}

// --- Last-read records -------------------------------------------------------------

uint32_t JamArea::GetLastRead(uint32_t user) {
    return ReadLastRead(LastReadFileName(),
                        Sharing(readOnly_ ? kModeReadDenyNone : kModeReadWriteDenyNone), user);
}

void JamArea::SetLastRead(uint32_t user, uint32_t num) {
    if (readOnly_) return;
    StoreLastRead(LastReadFileName(), Sharing(kModeReadWriteDenyNone), user, num);
}

}  // namespace kestrel
