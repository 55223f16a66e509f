#include "formats/hudson/HudsonArea.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/Coding.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

using namespace hudson;

namespace {

// Records read at once while walking a file: some tens of kilobytes, so that
// a walk over a board of thousands of messages takes a few dozen reads.
constexpr uint32_t kIndexPerChunk = 4096;
constexpr uint32_t kToIndexPerChunk = 1024;
constexpr uint32_t kHeadersPerChunk = 256;

// A number field of a kludge line, or -1 when it is not one of 0-65535.
int32_t KludgeNumber(const std::string& text) {
    const int32_t n = StrToIntOrZero(text);
    if (n < 0 || n > 0xFFFF) return -1;
    if (n == 0 && TrimChar(text, ' ') != "0") return -1;
    return n;
}

// The zone of a "zone:net/node" address, or -1 when it has none.
int32_t ZoneOf(const std::string& address) {
    const std::size_t colon = address.find(':');
    if (colon == std::string::npos || colon == 0) return -1;
    const int32_t zone = KludgeNumber(address.substr(0, colon));
    return zone > 0 ? zone : -1;
}

}  // namespace

HudsonArea::HudsonArea()
    : headerChunk_(kHeaderSize, kHeadersPerChunk),
      indexChunk_(kIndexSize, kIndexPerChunk),
      toChunk_(kToIndexSize, kToIndexPerChunk) {}

HudsonArea::~HudsonArea() {
    // The base state outlives this object when another area of this process
    // shares it; a lock level left behind would never be given back.
    CloseArea().IgnoreError();  // closing always succeeds
}

void HudsonArea::SetAreaPath(const std::string& path) {
    // The factory pads the board number to at least three digits. A longer
    // run of digits is a padded number only when it still names a board;
    // otherwise the digits after the third belong to the directory.
    std::size_t digits = 0;
    while (digits < path.size() && std::isdigit(static_cast<unsigned char>(path[digits]))) ++digits;
    std::size_t numberLen = std::min<std::size_t>(3, path.size());
    if (digits > 3 && digits <= 9) {
        const int32_t whole = StrToIntOrZero(path.substr(0, digits));
        if (whole >= 1 && whole <= kBoardCount) numberLen = digits;
    }
    const int32_t board = StrToIntOrZero(path.substr(0, numberLen));
    board_ = (board >= 1 && board <= kBoardCount) ? static_cast<uint16_t>(board) : 0;
    // The directory is kept whole: cutting a long path would name another one.
    directory_ = path.size() > numberLen ? path.substr(numberLen) : std::string();
    AddSeparator(directory_);
    echoLogPath_ = PathOf(kEchoLogFile);
    netLogPath_ = PathOf(kNetLogFile);
}

bool HudsonArea::AnyRecords() {
    for (const char* name : {kHeaderFile, kTextFile, kIndexFile, kToIndexFile}) {
        if (FileSizeByName(PathOf(name)) > 0) return true;
    }
    return false;
}

HudsonArea::BaseState HudsonArea::CheckFiles() {
    // Files that are all empty hold nothing: they are what a creation cut
    // short leaves (the files come into being one after the other, and
    // msginfo.bbs gets its counters last). Such a base counts as absent, so
    // that creating it again completes it instead of refusing it for good.
    // A msginfo.bbs cut short in its first write (a full disk) beside empty
    // record files is the same: no message was ever counted in it.
    if (!AnyRecords() && FileSizeByName(PathOf(kInfoFile)) < static_cast<int32_t>(kInfoSize))
        return BaseState::kAbsent;
    const bool infoThere = FileExists(PathOf(kInfoFile));
    bool damaged = false;
    for (const char* name : {kHeaderFile, kTextFile, kIndexFile, kToIndexFile}) {
        if (FileExists(PathOf(name)) != infoThere) damaged = true;
    }
    if (!infoThere) {
        if (damaged) Damaged(kInfoFile, "missing while the other files of the base are there");
        return damaged ? BaseState::kDamaged : BaseState::kAbsent;
    }
    if (damaged) {
        Damaged(kInfoFile, "one of the base's record files is missing");
        return BaseState::kDamaged;
    }
    if (FileSizeByName(PathOf(kInfoFile)) != static_cast<int32_t>(kInfoSize)) {
        Damaged(kInfoFile, "not " + std::to_string(kInfoSize) + " bytes long");
        return BaseState::kDamaged;
    }
    // The records of the three files must agree but for an append cut short
    // (RecordsProblem).
    const RecordCounts counts =
        CountRecords(FileSizeByName(PathOf(kHeaderFile)), FileSizeByName(PathOf(kIndexFile)),
                     FileSizeByName(PathOf(kToIndexFile)));
    const int64_t whole = counts.Whole();
    const OpenOptions reading = Sharing(kModeReadDenyNone);
    uint8_t info[kInfoSize] = {};
    if (counts.Most() - whole == 1 && ReadBlockAt(PathOf(kInfoFile), reading, info, kInfoSize) != 0)
        return BaseState::kIntact;
    uint8_t tailHeader[kHeaderSize] = {};
    uint8_t tailEntry[kIndexSize] = {};
    const bool headerThere =
        counts.headers > whole && ReadBlockAt(PathOf(kHeaderFile), reading, tailHeader, kHeaderSize,
                                              static_cast<int32_t>(whole * kHeaderSize)) == 0;
    const bool entryThere =
        counts.entries > whole && ReadBlockAt(PathOf(kIndexFile), reading, tailEntry, kIndexSize,
                                              static_cast<int32_t>(whole * kIndexSize)) == 0;
    const std::string problem =
        RecordsProblem(counts, DecodeInfo(info).highMsg, headerThere ? tailHeader : nullptr,
                       entryThere ? tailEntry : nullptr);
    if (!problem.empty()) {
        Damaged(kIndexFile, problem);
        return BaseState::kDamaged;
    }
    return BaseState::kIntact;
}

uint16_t HudsonArea::Refused(const IoResult& r, const char* operation, const char* file) {
    problem_ = r.ToStatus(operation, PathOf(file));
    return r.code;
}

void HudsonArea::Damaged(const char* file, const std::string& detail) {
    problem_ = Status::Error(ErrorCode::kDamaged, "open", PathOf(file), detail);
}

// Another program appending a message (or creating the base) passes through
// states in which the record counts disagree for a moment. Only a base that
// stays damaged for the whole bounded wait is taken for damaged.
HudsonArea::BaseState HudsonArea::SettledState() {
    BaseState state = CheckFiles();
    for (uint16_t i = 0; state == BaseState::kDamaged && i < retries_; ++i) {
        RetryPause();
        state = CheckFiles();
    }
    return state;
}

Status HudsonArea::Answer(uint16_t rc, const char* operation) {
    if (rc == 0) {
        problem_ = Status::OK();
        return problem_;
    }
    const std::string file = PathOf(kInfoFile);
    if (rc == kHudsonNotReady)
        problem_ = Status::Error(ErrorCode::kNotReady, operation, file,
                                 base_ ? "no message is loaded" : "the base is not open");
    // The factory says which board was asked for.
    if (rc == kHudsonBadBoard) problem_ = Status::Error(ErrorCode::kInvalid, operation, directory_);
    if (rc == kHudsonNoDirectory && problem_.ok())
        problem_ = Status::Error(ErrorCode::kNotFound, operation, directory_,
                                 "the directory could not be made");
    problem_ = Outcome(rc, operation, file);
    return problem_;
}

Status HudsonArea::OpenArea() {
    return Answer(OpenBase(), "open");
}

Status HudsonArea::CreateArea(uint16_t, uint16_t) {
    problem_ = Status::OK();
    return Answer(CreateBase(), "create");
}

Status HudsonArea::DeleteMsg() {
    return Answer(RemoveCurrent(), "delete");
}

Status HudsonArea::RewriteHeader() {
    return Answer(RewriteCurrent(), "rewrite");
}

uint16_t HudsonArea::OpenBase() {
    if (base_) return 0;
    problem_ = Status::OK();
    if (!ValidBoard()) return kHudsonBadBoard;
    switch (SettledState()) {
        case BaseState::kDamaged:
            return kHudsonDamaged;
        case BaseState::kAbsent:
            // A reader creates nothing: there is nothing to read.
            if (readOnly_) return kErrFileNotFound;
            if (const uint16_t e = CreateBase(); e != 0) return e;
            break;
        case BaseState::kIntact:
            break;
    }
    problem_ = Status::OK();
    problem_ = HudsonBase::Acquire(directory_, readOnly_, retries_, base_);
    if (!problem_.ok()) return kErrAccessDenied;  // answered as problem_ says
    // While another area of this process holds the lock, the image in memory
    // is newer than the file.
    if (!base_->IsLocked()) base_->LoadCounters();
    return 0;
}

Status HudsonArea::CloseArea() {
    if (locked_) UnlockArea();
    base_.reset();
    ForgetReads();
    knownRecords_ = 0;
    knownTextBytes_ = 0;
    headerChunk_.Invalidate();
    indexChunk_.Invalidate();
    toChunk_.Invalidate();
    textWindowBytes_ = 0;
    return Status::OK();
}

uint16_t HudsonArea::CreateBase() {
    if (readOnly_) return kErrAccessDenied;
    // Creating truncates: never over a base that is there, whole or damaged.
    switch (SettledState()) {
        case BaseState::kIntact:
            return 0;
        case BaseState::kDamaged:
            return kHudsonDamaged;
        case BaseState::kAbsent:
            break;
    }
    if (directory_.empty()) return kHudsonNoDirectory;
    problem_ = MakeAreaDirectory(directory_);
    if (!problem_.ok()) return kHudsonNoDirectory;
    // Nothing is truncated: a file that is there already is one of an earlier
    // creation that was cut short, or of another program creating the base at
    // this moment, and stays as it is.
    for (const char* name : {kIndexFile, kToIndexFile, kHeaderFile, kTextFile}) {
        File f;
        const IoResult r = CreateExclusive(f, PathOf(name), retries_);
        if (!r && r.code != kErrFileExists) return Refused(r, "create", name);
    }
    File info;
    if (const IoResult r = CreateExclusive(info, PathOf(kInfoFile), retries_); !r) {
        if (r.code != kErrFileExists) return Refused(r, "create", kInfoFile);
        const IoResult opened =
            OpenExisting(info, PathOf(kInfoFile), Sharing(kModeReadWriteDenyNone));
        if (!opened) return Refused(opened, "open", kInfoFile);
    }
    // The counters go into an msginfo.bbs that is still empty (or was cut
    // short by a creation that failed, before any message), under the base
    // lock: a creator racing with this one writes the same bytes, and one that
    // finished first may already have counted a message in them.
    if (const uint16_t e = LockRegion(info, kLockOffset, kLockLength, retries_); e != 0) {
        problem_ = e == kErrLockViolation
                       ? Status::Error(ErrorCode::kLocked, "lock", PathOf(kInfoFile),
                                       "another program holds the base")
                       : ResultStatus(e, "lock", PathOf(kInfoFile));
        return e;
    }
    if (info.Size() < static_cast<int64_t>(kInfoSize) && !AnyRecords()) {
        uint8_t buf[kInfoSize];
        EncodeInfo(InfoRecord{}, buf);
        info.WriteAt(0, buf, kInfoSize);
    }
    // Other creators may be writing their first messages already, so the
    // record files are no sign of anything here; the counters are.
    const bool whole = info.Size() == static_cast<int64_t>(kInfoSize);
    UnlockRegion(info, kLockOffset, kLockLength);
    info.Close();
    return whole ? 0 : kHudsonDamaged;
}

bool HudsonArea::AreaExists() {
    return CheckFiles() != BaseState::kAbsent;
}

bool HudsonArea::LockArea() {
    if (!base_) return false;
    if (locked_) return true;
    problem_ = base_->Lock(retries_);
    locked_ = problem_.ok();
    return locked_;
}

// Under the lock, before a change: the base must be sound, and its counters
// are made right first.
uint16_t HudsonArea::CheckBeforeWrite() {
    Status st = base_->PrepareWrite();
    if (st.ok()) return 0;
    problem_ = st;
    return st.Is(ErrorCode::kDamaged) ? kHudsonDamaged : kHudsonLockFailed;
}

Status HudsonArea::WriteCommit() {
    if (base_) base_->WriteCommit();
    return Status::OK();
}

Status HudsonArea::FlushCommit() {
    if (base_) base_->Flush();
    return Status::OK();
}

bool HudsonArea::UnlockArea() {
    if (!locked_) return true;
    locked_ = false;
    return base_->Unlock();
}

// --- Composing.

void HudsonArea::SetDest(const FidoAddress& a) {
    header_.destZone = static_cast<uint8_t>(a.zone);
    header_.destNet = a.net;
    header_.destNode = a.node;
    dest_ = a;
    // The header has no room for points: netmail carries them as kludges.
    if (kind_ == kNetmailArea && a.point != 0) PutLine("\x01TOPT " + IntToStr(a.point));
}

void HudsonArea::SetOrig(const FidoAddress& a) {
    header_.origZone = static_cast<uint8_t>(a.zone);
    header_.origNet = a.net;
    header_.origNode = a.node;
    orig_ = a;
    if (kind_ == kNetmailArea && a.point != 0)
        PutLine(
            "\x01"
            "FMPT " +
            IntToStr(a.point));
}

void HudsonArea::SetFrom(const std::string& name) {
    header_.whoFrom = CutTo(name, hdr::kNameCap);
}
void HudsonArea::SetTo(const std::string& name) {
    header_.whoTo = CutTo(name, hdr::kNameCap);
}
void HudsonArea::SetSubject(const std::string& text) {
    header_.subject = CutTo(text, hdr::kSubjectCap);
}
void HudsonArea::SetCost(uint16_t cost) {
    header_.cost = cost;
}
void HudsonArea::SetReplyTo(uint32_t num) {
    header_.prevReply = static_cast<uint16_t>(num);
}
void HudsonArea::SetNextReply(uint32_t num) {
    header_.nextReply = static_cast<uint16_t>(num);
}

void HudsonArea::SetDate(const std::string& date) {
    std::string d = PadLeft(date, '0', hdr::kDateCap);
    d[2] = '-';
    d[5] = '-';
    header_.postDate = d;
}

void HudsonArea::SetTime(const std::string& time) {
    std::string t = PadLeft(time, '0', hdr::kTimeCap);
    t[2] = ':';
    header_.postTime = t;
}

void HudsonArea::SetBit(uint8_t& field, uint8_t bit, bool on) {
    field = on ? static_cast<uint8_t>(field | bit) : static_cast<uint8_t>(field & ~bit);
}

void HudsonArea::SetLocal(bool on) {
    SetBit(header_.msgAttr, kAttrLocal, on);
}
void HudsonArea::SetReceived(bool on) {
    SetBit(header_.msgAttr, kAttrReceived, on);
}
void HudsonArea::SetPrivate(bool on) {
    SetBit(header_.msgAttr, kAttrPrivate, on);
}
void HudsonArea::SetCrash(bool on) {
    SetBit(header_.netAttr, kNetCrash, on);
}
void HudsonArea::SetKillSent(bool on) {
    SetBit(header_.netAttr, kNetKillSent, on);
}
void HudsonArea::SetFileAttach(bool on) {
    SetBit(header_.netAttr, kNetFileAttach, on);
}
void HudsonArea::SetReceiptReq(bool on) {
    SetBit(header_.netAttr, kNetReceiptReq, on);
}
void HudsonArea::SetAuditReq(bool on) {
    SetBit(header_.netAttr, kNetAuditReq, on);
}
void HudsonArea::SetIsReceipt(bool on) {
    SetBit(header_.netAttr, kNetReceipt, on);
}
void HudsonArea::SetFileReq(bool on) {
    SetBit(header_.netAttr, kNetFileReq, on);
}

void HudsonArea::PutChar(uint8_t c) {
    // A text the format cannot hold is not cut: WriteMsg refuses it.
    if (draftText_.size() < kMaxTextChars) {
        draftText_.push_back(static_cast<char>(c));
    } else {
        draftOverflow_ = true;
    }
}

void HudsonArea::PutKludge(const std::string& line) {
    // Netmail gets its FMPT and TOPT from SetOrig and SetDest, so the caller's
    // would repeat or contradict them. Nothing here writes an INTL, and the
    // header keeps only 8 bits of each zone, so a caller's INTL stays; on any
    // other board all three stay, the only record of what the header lacks.
    if (kind_ == kNetmailArea && (line.find("FMPT") == 1 || line.find("TOPT") == 1)) return;
    PutLine(line);
}

void HudsonArea::StartComposing() {
    ClearCurrent();
    draftText_.clear();
    draftOverflow_ = false;
    TextPos = 0;
    unsent_ = true;
}

void HudsonArea::NewMsg() {
    StartComposing();
    header_.postTime = "00:00";
    header_.postDate = "00-00-00";
    header_.whoTo = "* Blank *";
    header_.whoFrom = "* Blank *";
    header_.subject = "* Blank *";
    if (kind_ == kNetmailArea) header_.msgAttr |= kAttrNetmail;
}

uint16_t HudsonArea::WriteMsg() {
    if (!base_ || !ValidBoard()) return kHudsonNotReady;
    if (draftOverflow_) return kHudsonTextFull;
    // The draft stays for another try when the store fails; the text kept
    // is no longer the current message's until it is stored.
    textLoaded_ = false;
    text_ = draftText_;
    if ((text_.empty() || text_.back() != kLineEnd) && text_.size() < kMaxTextChars)
        text_.push_back(kLineEnd);
    return StoreAs(kind_);
}

uint16_t HudsonArea::StoreAs(uint8_t kind) {
    SetBit(header_.msgAttr, kAttrUnsentEcho, kind == kEchomailArea && unsent_);
    SetBit(header_.msgAttr, kAttrUnsentNet, kind == kNetmailArea && unsent_);
    SetBit(header_.netAttr, kNetSent, !unsent_);
    header_.board = static_cast<uint8_t>(board_);

    const bool wasLocked = locked_;
    problem_ = Status::OK();
    if (!wasLocked && !LockArea()) return kHudsonLockFailed;
    uint16_t e = CheckBeforeWrite();
    if (e == 0) e = StoreMessage(kind);
    // A lock taken here is given back whatever happened, so that a failed
    // write does not keep other programs out of the base.
    if (!wasLocked && !UnlockArea() && e == 0) e = kHudsonLockFailed;
    return e;
}

// Appends the message under the lock. Everything that can refuse it is
// checked before the first byte is written, so a refused message leaves the
// files as they were.
uint16_t HudsonArea::StoreMessage(uint8_t kind) {
    const std::string& text = text_;
    InfoRecord& counters = base_->Counters();
    if (counters.highMsg >= kMaxMsgNum) return kHudsonNumbersUsedUp;

    // A block cut short at the end of msgtxt.bbs (a writer that died) is left
    // alone; the text starts at the next whole block.
    const int64_t textBytes = base_->TextBytes();
    const uint32_t start = static_cast<uint32_t>((textBytes + kBlockSize - 1) / kBlockSize);
    const uint32_t blocks = BlocksForText(text.size());
    if (start > kFullTextFile || start + blocks > kBlockLimit) return kHudsonTextFull;

    const uint32_t record = RecordCount();
    const bool logged = unsent_ && (kind == kEchomailArea || kind == kNetmailArea);
    if (logged && record > 0xFFFF) return kHudsonNumbersUsedUp;  // the log holds u16 indexes
    const std::string& logPath = kind == kEchomailArea ? echoLogPath_ : netLogPath_;
    if (logged) {
        if (const uint16_t e = base_->OpenExportLog(logPath); e != 0) {
            problem_ = ResultStatus(e, "open", logPath);
            return e;
        }
    }

    header_.startBlock = static_cast<uint16_t>(start);
    header_.numBlocks = static_cast<uint16_t>(blocks);
    header_.msgNum = static_cast<uint16_t>(counters.highMsg + 1);

    // Text first and the index last: a writer killed in between leaves text
    // blocks nobody points at rather than an entry pointing at nothing.
    EncodeTextBlocks(text, blockBuf_);
    if (!blockBuf_.empty())
        base_->WriteAt(HudsonBase::Part::kText, static_cast<int64_t>(start) * kBlockSize,
                       blockBuf_.data(), blockBuf_.size());
    uint8_t hdrBuf[kHeaderSize];
    EncodeHeader(header_, hdrBuf);
    base_->WriteAt(HudsonBase::Part::kHeader, static_cast<int64_t>(record) * kHeaderSize, hdrBuf,
                   kHeaderSize);
    uint8_t toBuf[kToIndexSize];
    EncodeToName(header_.whoTo, toBuf);
    base_->WriteAt(HudsonBase::Part::kToIndex, static_cast<int64_t>(record) * kToIndexSize, toBuf,
                   kToIndexSize);
    uint8_t idxBuf[kIndexSize];
    EncodeIndex(IndexRecord{header_.msgNum, header_.board}, idxBuf);
    base_->WriteAt(HudsonBase::Part::kIndex, static_cast<int64_t>(record) * kIndexSize, idxBuf,
                   kIndexSize);

    counters.highMsg = header_.msgNum;
    ++counters.totalMsgs;
    ++counters.Active(board_);
    // Written now rather than only at unlock: a job killed later must not
    // leave numbers on disk that the counters would give out again.
    base_->SaveCounters();
    base_->Appended(record,
                    blocks == 0 ? textBytes : (static_cast<int64_t>(start) + blocks) * kBlockSize);
    curIndex_ = record;
    KeepWindows(hdrBuf, toBuf, idxBuf);

    if (logged) base_->LogForExport(logPath, static_cast<uint16_t>(record));

    curIndex_ = record;
    loaded_ = true;
    complete_ = true;
    textLoaded_ = true;
    addressesRead_ = true;
    draftText_.clear();
    return 0;
}

// --- Whole messages.

namespace {

struct AttributeBit {
    uint32_t record;
    bool inNetAttr;  // in NetAttr, else in MsgAttr
    uint8_t bit;
};
constexpr AttributeBit kAttributeBits[] = {
    {msgattr::kPrivate, false, kAttrPrivate},     {msgattr::kReceived, false, kAttrReceived},
    {msgattr::kLocal, false, kAttrLocal},         {msgattr::kKillSent, true, kNetKillSent},
    {msgattr::kFileAttach, true, kNetFileAttach}, {msgattr::kCrash, true, kNetCrash},
    {msgattr::kReceiptReq, true, kNetReceiptReq}, {msgattr::kAuditReq, true, kNetAuditReq},
    {msgattr::kIsReceipt, true, kNetReceipt},     {msgattr::kFileReq, true, kNetFileReq},
};

// Two digits of n (0 below 0, the last two above 99) at out.
void PutTwoDigitsOf(char* out, int32_t n) {
    const int32_t v = n < 0 ? 0 : n % 100;
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

// "mm-dd-yy" and "hh:mm", as the header keeps them, each made whole before
// it is stored.
void PutDateTexts(const DateTime& when, std::string& date, std::string& time) {
    char d[8] = {0, 0, '-', 0, 0, '-', 0, 0};
    PutTwoDigitsOf(d, when.month);
    PutTwoDigitsOf(d + 3, when.day);
    PutTwoDigitsOf(d + 6, when.year);
    date.assign(d, sizeof d);
    char t[5] = {0, 0, ':', 0, 0};
    PutTwoDigitsOf(t, when.hour);
    PutTwoDigitsOf(t + 3, when.min);
    time.assign(t, sizeof t);
}

}  // namespace

Status HudsonArea::ReadRecord(MsgRecord& r) {
    ReadHeader();
    if (!IsReadComplete())
        return Failure(Status::Error(
            ErrorCode::kDamaged, "read message", PathOf(kHeaderFile),
            "message " + std::to_string(header_.msgNum) + " could not be read whole"));
    LoadText();
    if (!IsReadComplete())
        return Failure(Status::Error(
            ErrorCode::kDamaged, "read message", PathOf(kTextFile),
            "the text of message " + std::to_string(header_.msgNum) + " could not be read whole"));
    TakeAddressesFromText();
    ClearKeepingRoom(r);
    r.from = header_.whoFrom;
    r.to = header_.whoTo;
    r.subject = header_.subject;
    r.orig = orig_;
    r.dest = dest_;
    r.cost = header_.cost;
    r.replyTo = header_.prevReply;
    r.nextReply = header_.nextReply;
    for (const AttributeBit& a : kAttributeBits)
        if ((a.inNetAttr ? header_.netAttr : header_.msgAttr) & a.bit) r.attributes |= a.record;
    if (!unsent_) r.attributes |= msgattr::kSent;
    r.written = DateTimeOfTexts(header_.postDate, header_.postTime);
    SplitMessageText(text_, r);
    r.netmail =
        (header_.msgAttr & kAttrNetmail) != 0 || kind_ == kNetmailArea || HasAddressKludges(r);
    TakeOriginAddress(r);
    RememberRead();
    return Status::OK();
}

namespace {
// At most this many messages are known as read at a time (a move's batch);
// those beyond are read again when asked about.
constexpr std::size_t kMostKnownReads = 4096;
}  // namespace

void HudsonArea::ForgetReads() {
    readWhole_.clear();
    readFields_.clear();
    readAsked_ = 0;
}

void HudsonArea::RememberRead() {
    // A reader holds no lock: others may change the base under it.
    if (!locked_ || readOnly_) return;
    if (!readWhole_.empty() && readWhole_.back().record >= curIndex_) ForgetReads();
    if (readWhole_.size() >= kMostKnownReads && readAsked_ > 0) {
        const uint32_t from = readWhole_[readAsked_].fieldsAt;
        readWhole_.erase(readWhole_.begin(),
                         readWhole_.begin() + static_cast<std::ptrdiff_t>(readAsked_));
        for (ReadWhole& r : readWhole_) r.fieldsAt -= from;
        readFields_.erase(readFields_.begin(), readFields_.begin() + from);
        readAsked_ = 0;
    }
    if (readWhole_.size() >= kMostKnownReads) return;
    const uint8_t* p = HeaderBytes(curIndex_);
    if (!p) return;
    // Room for a batch of headers at once, so that they are not copied again
    // while it grows.
    if (readFields_.capacity() == 0) readFields_.reserve(kMostKnownReads * kHeaderSize);
    readWhole_.push_back(ReadWhole{curIndex_, static_cast<uint32_t>(readFields_.size())});
    readFields_.insert(readFields_.end(), p, p + kHeaderSize);
}

bool HudsonArea::UnchangedSinceRead(uint32_t num) {
    if (!locked_ || readOnly_ || !base_ || readWhole_.empty() || scanEnded_ ||
        curNum_ != static_cast<int32_t>(num))
        return false;
    const auto known =
        std::lower_bound(readWhole_.begin(), readWhole_.end(), curIndex_,
                         [](const ReadWhole& r, uint32_t record) { return r.record < record; });
    if (known == readWhole_.end() || known->record != curIndex_) return false;
    // A move asks about its originals in the order it read them: those
    // before this one are done with.
    readAsked_ = static_cast<std::size_t>(known - readWhole_.begin());
    const uint8_t* read = readFields_.data() + known->fieldsAt;
    // The header as the file holds it under this lock (the windows are read
    // again at each lock), with a deletion that waits applied. The number is
    // the header's own: the one GetMsgNum gave when it was read.
    const uint8_t* p = HasRecord(curIndex_) ? HeaderBytes(curIndex_) : nullptr;
    if (!p || DecodeFixed16(p + hdr::kMsgNum) != num) return false;
    // The same bytes are the same fields; otherwise they may differ only
    // past the length of a string, where no field reaches.
    if (std::memcmp(p, read, kHeaderSize) == 0) return true;
    uint8_t now[kHeaderSize], then[kHeaderSize];
    const std::size_t n = PackHeaderFields(p, now);
    return n == PackHeaderFields(read, then) && std::memcmp(now, then, n) == 0;
}

// The format's result of a store as the program's error value.
Status HudsonArea::StoreFailure(uint16_t rc, std::size_t textSize) {
    switch (rc) {
        case kHudsonLockFailed:
            return Status::Error(ErrorCode::kLocked, "write message", PathOf(kInfoFile),
                                 "another program holds the base");
        case kHudsonTextFull:
            return Status::Error(
                ErrorCode::kFull, "write message", PathOf(kTextFile),
                "no room for " + std::to_string(textSize) + " more bytes: the file holds at most " +
                    std::to_string(kFullTextFile) + " blocks of " + std::to_string(kBlockChars));
        case kHudsonNumbersUsedUp:
            return Status::Error(
                ErrorCode::kFull, "write message", PathOf(kHeaderFile),
                "message numbers are used up (the highest is " + std::to_string(kMaxMsgNum) + ")");
        case kHudsonNotReady:
            return Status::Error(
                ErrorCode::kNotReady, "write message", PathOf(kHeaderFile),
                "the base is not open or the board is not 1 to " + std::to_string(kBoardCount));
        default:
            return Status::Error(ErrorCode::kIoError, "write message", PathOf(kHeaderFile),
                                 "the message could not be stored (" + std::to_string(rc) + ")");
    }
}

Status HudsonArea::WriteRecord(const MsgRecord& r) {
    StartComposing();
    // The header keeps 8 bits of a zone and no point: netmail carries its
    // full addresses in its address kludges. Other mail is stored as given,
    // without a copy of the record.
    MsgRecord withKludges;
    const bool netmail = r.netmail || kind_ == kNetmailArea;
    if (netmail) {
        withKludges = r;
        withKludges.netmail = true;
        const bool zoneFits = r.orig.zone == r.dest.zone && r.orig.zone <= 0xFF;
        AddAddressKludges(withKludges, zoneFits ? r.orig.zone : 0);
    }
    const MsgRecord& m = netmail ? withKludges : r;
    header_.destZone = static_cast<uint8_t>(m.dest.zone);
    header_.destNet = m.dest.net;
    header_.destNode = m.dest.node;
    header_.origZone = static_cast<uint8_t>(m.orig.zone);
    header_.origNet = m.orig.net;
    header_.origNode = m.orig.node;
    dest_ = m.dest;
    orig_ = m.orig;
    header_.whoFrom.assign(m.from, 0, hdr::kNameCap);
    header_.whoTo.assign(m.to, 0, hdr::kNameCap);
    header_.subject.assign(m.subject, 0, hdr::kSubjectCap);
    header_.cost = m.cost;
    header_.prevReply = static_cast<uint16_t>(m.replyTo);
    header_.nextReply = static_cast<uint16_t>(m.nextReply);
    PutDateTexts(m.written, header_.postDate, header_.postTime);
    for (const AttributeBit& a : kAttributeBits)
        SetBit(a.inNetAttr ? header_.netAttr : header_.msgAttr, a.bit, m.Has(a.record));
    SetBit(header_.msgAttr, kAttrNetmail, m.netmail);
    unsent_ = !m.Has(msgattr::kSent);
    // Laid out where the current message's text is kept, whose room it takes.
    AppendMessageText(text_, m);
    const std::size_t size = text_.size();
    if (size > kMaxTextChars) {
        text_.clear();
        return Status::Error(ErrorCode::kTooLarge, "write message", PathOf(kTextFile),
                             "a text of " + std::to_string(size) + " bytes is more than the " +
                                 std::to_string(kMaxTextChars) + " a Hudson message holds");
    }
    uint16_t rc = kHudsonNotReady;
    if (base_ && ValidBoard()) rc = StoreAs(m.netmail ? static_cast<uint8_t>(kNetmailArea) : kind_);
    if (rc != 0) {
        text_.clear();
        return Failure(StoreFailure(rc, size));
    }
    return Status::OK();
}

// --- The current message.

void HudsonArea::ClearCurrent() {
    header_ = HeaderRecord{};
    ForgetCurrent();
}

void HudsonArea::ForgetCurrent() {
    loaded_ = false;
    complete_ = false;
    textLoaded_ = false;
    addressesRead_ = false;
    text_.clear();
    orig_ = FidoAddress{};
    dest_ = FidoAddress{};
    unsent_ = false;
}

uint32_t HudsonArea::RecordCount() {
    return base_->LiveRecords();
}

// Records are only ever appended, so a count once seen stays valid while
// reading; it is asked again only past it.
bool HudsonArea::HasRecord(uint32_t i) {
    if (i < knownRecords_) return true;
    knownRecords_ = RecordCount();
    return i < knownRecords_;
}

// The records as this process sees them: those of a deletion that waits
// for the Commit (HudsonBase::DeferDeletion) read as the deletion will
// leave them.
const uint8_t* HudsonArea::HeaderBytes(uint32_t i) {
    const uint8_t* p = headerChunk_.Get(base_->HeaderFile(), i, base_->Generation());
    if (!p || !base_->DeletionWaits(i)) return p;
    std::copy(p, p + kHeaderSize, waitingHeader_.begin());
    waitingHeader_[hdr::kMsgAttr] |= kAttrDeleted;
    return waitingHeader_.data();
}

const uint8_t* HudsonArea::EntryBytes(uint32_t i) {
    const uint8_t* p = indexChunk_.Get(base_->IndexFile(), i, base_->Generation());
    uint8_t board = 0;
    if (!p || !base_->DeletionWaits(i, board)) return p;
    EncodeIndex(IndexRecord{kDeletedNum, board}, waitingEntry_.data());
    return waitingEntry_.data();
}

const uint8_t* HudsonArea::NameBytes(uint32_t i) {
    const uint8_t* p = toChunk_.Get(base_->ToIndexFile(), i, base_->Generation());
    if (!p || !base_->DeletionWaits(i)) return p;
    EncodeToName(kToDeleted, waitingName_.data());
    return waitingName_.data();
}

// Texts are only ever appended, so a size once seen stays valid while
// reading; it is asked again only past it. A text that is shorter after all
// is found when it is read (LoadText).
bool HudsonArea::TextWithinFile(int64_t end) {
    if (end <= knownTextBytes_) return true;
    knownTextBytes_ = base_->TextBytes();
    return end <= knownTextBytes_;
}

void HudsonArea::ReadHeader() {
    ForgetCurrent();
    // No such message, or past the last record: nothing to read.
    const uint8_t* p = base_ && HasRecord(curIndex_) ? HeaderBytes(curIndex_) : nullptr;
    if (!p) {
        header_ = HeaderRecord{};
        return;
    }
    DecodeHeader(p, header_);
    loaded_ = true;
    // Sent, or never to be sent: a tossed echo message waits for no export,
    // and one a tosser has scanned out no longer does.
    const bool waiting = (header_.msgAttr & (kAttrUnsentEcho | kAttrUnsentNet)) != 0;
    unsent_ = (header_.netAttr & kNetSent) == 0 && waiting;
    orig_ = FidoAddress{header_.origZone, header_.origNet, header_.origNode, 0};
    dest_ = FidoAddress{header_.destZone, header_.destNet, header_.destNode, 0};
    complete_ = TextWithinFile(TextEnd(header_));
}

// The names in place in the header window, as DecodeHeader would take them;
// the message is whole, for ReadHeader, when its text lies within the file.
bool HudsonArea::PeekNames(std::string_view& to, std::string_view& from) {
    const uint8_t* p = base_ && HasRecord(curIndex_) ? HeaderBytes(curIndex_) : nullptr;
    if (!p) return false;
    HeaderRecord blocks;
    blocks.startBlock = DecodeFixed16(p + hdr::kStartBlock);
    blocks.numBlocks = DecodeFixed16(p + hdr::kNumBlocks);
    if (!TextWithinFile(TextEnd(blocks))) return false;
    auto name = [p](std::size_t at) {
        return std::string_view(reinterpret_cast<const char*>(p + at + 1),
                                std::min<std::size_t>(p[at], hdr::kNameCap));
    };
    to = name(hdr::kWhoTo);
    from = name(hdr::kWhoFrom);
    return true;
}

void HudsonArea::LoadText() {
    if (textLoaded_) return;
    textLoaded_ = true;
    text_.clear();
    if (!loaded_ || !base_) return;
    // Whatever part of the blocks the file really holds; a header pointing
    // past its end reads as that part (and the message is not complete).
    const int64_t from = static_cast<int64_t>(header_.startBlock) * kBlockSize;
    int64_t wanted = static_cast<int64_t>(header_.numBlocks) * kBlockSize;
    // The size was asked just now when the text lies past it (ReadHeader).
    if (!complete_) wanted = std::max<int64_t>(0, std::min(wanted, knownTextBytes_ - from));
    if (wanted == 0) return;
    std::size_t got = 0;
    const uint8_t* blocks = TextBytes(from, static_cast<std::size_t>(wanted), got);
    if (got < static_cast<std::size_t>(wanted)) complete_ = false;
    DecodeTextBlocks(blocks, got, text_);
}

namespace {
// How much of msgtxt.bbs one read takes while texts are read in their order
// in the file: the texts of a few dozen messages of ordinary size.
constexpr std::size_t kTextWindowBytes = 64 * 1024;
}  // namespace

// Texts are only appended, and what this process writes, or another writes
// while this one did not hold the lock, moves the base to a new generation:
// the bytes of a window of the current generation are the file's. A text
// that starts at or shortly after the end of the last one read is taken with
// those that follow it in one read; any other is read alone.
const uint8_t* HudsonArea::TextBytes(int64_t from, std::size_t n, std::size_t& got) {
    const uint64_t generation = base_->Generation();
    const bool inOrder = lastTextEnd_ >= 0 && from >= lastTextEnd_ &&
                         from - lastTextEnd_ < static_cast<int64_t>(kTextWindowBytes);
    lastTextEnd_ = from + static_cast<int64_t>(n);
    if (generation == textWindowGeneration_ && from >= textWindowFrom_ &&
        from + static_cast<int64_t>(n) <=
            textWindowFrom_ + static_cast<int64_t>(textWindowBytes_)) {
        got = n;
        return textWindow_.data() + (from - textWindowFrom_);
    }
    const std::size_t take = inOrder ? std::max(n, kTextWindowBytes) : n;
    if (textWindow_.size() < take) textWindow_.resize(take);
    textWindowBytes_ = base_->TextFile().ReadAt(from, textWindow_.data(), take);
    textWindowFrom_ = from;
    textWindowGeneration_ = generation;
    got = std::min(n, textWindowBytes_);
    return textWindow_.data();
}

// Zones above 255 and points have no room in the header; whenever the text
// carries INTL, FMPT or TOPT (netmail written by any program, or a message
// copied here from netmail) they give the full addresses. A kludge line is
// one whose first character, line feeds after the line end before it aside,
// is the kludge character; the first line of each kind counts.
void HudsonArea::TakeAddressesFromText() {
    if (addressesRead_) return;
    addressesRead_ = true;
    LoadText();
    bool intl = false, fmpt = false, topt = false;
    const char* const text = text_.data();
    const std::size_t size = text_.size();
    std::size_t at = 0;
    while (at < size && !(intl && fmpt && topt)) {
        const void* found = std::memchr(text + at, kKludgeChar, size - at);
        if (found == nullptr) break;
        const std::size_t mark = static_cast<std::size_t>(static_cast<const char*>(found) - text);
        std::size_t lineStart = mark;
        while (lineStart > 0 && text[lineStart - 1] == '\n') --lineStart;
        if (lineStart > 0 && text[lineStart - 1] != kLineEnd) {
            at = mark + 1;  // inside a line: no kludge
            continue;
        }
        const void* cr = std::memchr(text + mark, kLineEnd, size - mark);
        const std::size_t end =
            cr == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(cr) - text);
        at = end + 1;
        // Each of the three begins with its own letter: most kludge lines
        // are told apart from them by it.
        const char first = mark + 1 < size ? text[mark + 1] : '\0';
        if (first != 'I' && first != 'F' && first != 'T') continue;
        auto is = [&](const char* word) { return text_.compare(mark + 1, 5, word) == 0; };
        if (!intl && is("INTL ")) {
            intl = true;
            const std::string rest = TrimChar(text_.substr(mark + 6, end - mark - 6), ' ');
            const std::size_t space = rest.find(' ');
            if (space != std::string::npos) {
                const int32_t dz = ZoneOf(rest.substr(0, space));
                const int32_t oz = ZoneOf(TrimChar(rest.substr(space + 1), ' '));
                if (dz > 0) dest_.zone = static_cast<uint16_t>(dz);
                if (oz > 0) orig_.zone = static_cast<uint16_t>(oz);
            }
        } else if (!fmpt && is("FMPT ")) {
            fmpt = true;
            const int32_t p = KludgeNumber(text_.substr(mark + 6, end - mark - 6));
            if (p >= 0) orig_.point = static_cast<uint16_t>(p);
        } else if (!topt && is("TOPT ")) {
            topt = true;
            const int32_t p = KludgeNumber(text_.substr(mark + 6, end - mark - 6));
            if (p >= 0) dest_.point = static_cast<uint16_t>(p);
        }
    }
}

void HudsonArea::RewindText() {
    Wrapped = false;
    AtEnd = false;
    TextPos = 0;
    LoadText();
}

uint8_t HudsonArea::GetChar() {
    if (!textLoaded_) LoadText();
    if (TextPos >= 0 && static_cast<std::size_t>(TextPos) < text_.size())
        return static_cast<uint8_t>(text_[TextPos++]);
    AtEnd = true;
    return 0;
}

void HudsonArea::AppendHeaderMark(std::string& out) {
    // The interface's mark, from the header as it stands, without a copy of
    // each field.
    AppendMarkFields(out, header_.whoFrom, header_.whoTo, header_.subject, header_.postDate,
                     header_.postTime);
}

std::string HudsonArea::GetFrom() {
    return header_.whoFrom;
}
std::string HudsonArea::GetTo() {
    return header_.whoTo;
}
std::string HudsonArea::GetSubject() {
    return header_.subject;
}
uint16_t HudsonArea::GetCost() {
    return header_.cost;
}
std::string HudsonArea::GetDate() {
    return header_.postDate;
}
std::string HudsonArea::GetTime() {
    return header_.postTime;
}
uint32_t HudsonArea::GetReplyTo() {
    return header_.prevReply;
}
uint32_t HudsonArea::GetNextReply() {
    return header_.nextReply;
}
uint32_t HudsonArea::GetMsgNum() {
    return header_.msgNum;
}

void HudsonArea::GetOrig(FidoAddress& a) {
    if (loaded_) TakeAddressesFromText();
    a = orig_;
}

void HudsonArea::GetDest(FidoAddress& a) {
    if (loaded_) TakeAddressesFromText();
    a = dest_;
}

bool HudsonArea::IsLocal() {
    return header_.msgAttr & kAttrLocal;
}
bool HudsonArea::IsCrash() {
    return header_.netAttr & kNetCrash;
}
bool HudsonArea::IsKillSent() {
    return header_.netAttr & kNetKillSent;
}
bool HudsonArea::IsFileAttach() {
    return header_.netAttr & kNetFileAttach;
}
bool HudsonArea::IsReceiptReq() {
    return header_.netAttr & kNetReceiptReq;
}
bool HudsonArea::IsAuditReq() {
    return header_.netAttr & kNetAuditReq;
}
bool HudsonArea::IsReceipt() {
    return header_.netAttr & kNetReceipt;
}
bool HudsonArea::IsFileReq() {
    return header_.netAttr & kNetFileReq;
}
bool HudsonArea::IsReceived() {
    return header_.msgAttr & kAttrReceived;
}
bool HudsonArea::IsPrivate() {
    return header_.msgAttr & kAttrPrivate;
}
bool HudsonArea::IsDeleted() {
    return header_.msgAttr & kAttrDeleted;
}
bool HudsonArea::IsUnsent() {
    return unsent_;
}
bool HudsonArea::IsReadComplete() {
    return loaded_ && complete_;
}

std::string HudsonArea::GetIdentity() {
    if (!ValidBoard()) return {};
    const std::string dir = CanonicalPath(directory_.empty() ? "." : directory_);
    if (dir.empty()) return {};
    return "hudson:" + dir + ":" + std::to_string(board_);
}

// --- Index scan.

// Entry i, following a live entry numbered previous (0 when not known). An
// entry that cannot be taken at its word is what its header says: a
// deletion cut short in its index write leaves a torn number, which would
// otherwise hide every message numbered below it. A writer mends such an
// entry under the lock at once, so that the counters are right even when
// nothing else is written.
bool HudsonArea::LoadIndexEntry(uint32_t i, uint16_t previous, IndexRecord& entry) {
    const uint8_t* p = EntryBytes(i);
    if (!p) return false;
    entry = DecodeIndex(p);
    if (!EntryNeedsHeader(entry, previous)) return true;
    const uint8_t* h = HeaderBytes(i);
    if (!h) return true;
    const IndexRecord wanted = IndexEntryFor(DecodeHeader(h));
    if (wanted == entry) return true;
    entry = wanted;
    if (locked_ && !readOnly_) {
        if (Status st = base_->PrepareWrite(); !st.ok()) problem_ = st;
    }
    return true;
}

bool HudsonArea::IsOwnEntry(const IndexRecord& entry) const {
    return entry.board == board_ && entry.msgNum != kDeletedNum;
}

// Numbers ascend in file order (messages are only appended), so the scan
// steps to the next entry of this board numbered above the one it stands on.
void HudsonArea::ScanForward(uint32_t from) {
    scanEnded_ = true;
    if (!base_) return;
    IndexRecord entry;
    uint16_t previous = 0;
    for (uint32_t i = from; HasRecord(i) && LoadIndexEntry(i, previous, entry); ++i) {
        if (entry.msgNum != kDeletedNum) previous = entry.msgNum;
        if (IsOwnEntry(entry) && entry.msgNum > curNum_) {
            curIndex_ = i;
            curNum_ = entry.msgNum;
            scanEnded_ = false;
            return;
        }
    }
}

void HudsonArea::ScanBackward(uint32_t from) {
    scanEnded_ = true;
    if (!base_) return;
    const uint32_t records = RecordCount();
    if (records == 0) return;
    IndexRecord entry;
    for (uint32_t i = std::min(from, records - 1) + 1; i-- > 0;) {
        if (LoadIndexEntry(i, 0, entry) && IsOwnEntry(entry) && entry.msgNum < curNum_) {
            curIndex_ = i;
            curNum_ = entry.msgNum;
            scanEnded_ = false;
            return;
        }
    }
}

void HudsonArea::SeekFirst(uint32_t num) {
    headerChunk_.Invalidate();
    indexChunk_.Invalidate();
    textWindowBytes_ = 0;
    knownRecords_ = 0;
    knownTextBytes_ = 0;
    curNum_ = num == 0 ? -1 : static_cast<int32_t>(std::min<uint32_t>(num, 0x10000)) - 1;
    ScanForward(0);
}

void HudsonArea::SeekNext() {
    ScanForward(curIndex_ + 1);
}

void HudsonArea::SeekPrior() {
    if (curIndex_ == 0) {
        scanEnded_ = true;
        return;
    }
    ScanBackward(curIndex_ - 1);
}

bool HudsonArea::SeekFound() {
    return !scanEnded_;
}

uint32_t HudsonArea::SavePosition() {
    return curIndex_;
}

void HudsonArea::RestorePosition(uint32_t token) {
    curIndex_ = token;
    IndexRecord entry;
    if (base_ && HasRecord(token) && LoadIndexEntry(token, 0, entry)) {
        // The scan goes on from the restored message.
        if (IsOwnEntry(entry)) curNum_ = entry.msgNum;
        scanEnded_ = false;
    }
}

// --- Recipient search, over all boards of the base.

void HudsonArea::SeekFirstFor(const std::string& name1, const std::string& name2) {
    headerChunk_.Invalidate();
    toChunk_.Invalidate();
    textWindowBytes_ = 0;
    knownRecords_ = 0;
    knownTextBytes_ = 0;
    toNext_ = 0;
    toName1_ = CutTo(TrimChar(UpperStr(name1), ' '), kToNameCap);
    toName2_ = CutTo(TrimChar(UpperStr(name2), ' '), kToNameCap);
    SeekNextFor();
}

void HudsonArea::SeekNextFor() {
    toFound_ = false;
    if (!base_) return;
    while (HasRecord(toNext_)) {
        const uint8_t* p = NameBytes(toNext_);
        if (!p) break;
        const uint32_t i = toNext_++;
        const std::string name = UpperStr(DecodeToName(p));
        // An empty search name is no name: it must not match blank recipients.
        const bool match =
            (!toName1_.empty() && name == toName1_) || (!toName2_.empty() && name == toName2_);
        if (!match) continue;
        curIndex_ = i;
        ReadHeader();
        if (loaded_ && !IsReceived() && !IsDeleted()) {
            toFound_ = true;
            return;
        }
    }
}

bool HudsonArea::FoundFor() {
    return toFound_;
}

// --- Counters, kinds, rewriting and deleting.

uint32_t HudsonArea::HighestNum() {
    return base_ ? base_->Counters().highMsg : 0;
}
uint16_t HudsonArea::TotalCount() {
    return base_ ? base_->Counters().totalMsgs : 0;
}
uint16_t HudsonArea::LowestNum() {
    return base_ ? base_->Counters().lowMsg : 0;
}

uint32_t HudsonArea::CountMsgs() {
    return base_ && ValidBoard() ? base_->Counters().Active(board_) : 0;
}

std::vector<uint16_t> HudsonArea::HighestPerBoard() {
    std::vector<uint16_t> highest(kBoardCount, 0);
    if (!base_) return highest;
    const uint32_t records = RecordCount();
    uint16_t previous = 0;
    IndexRecord e;
    for (uint32_t i = 0; i < records && LoadIndexEntry(i, previous, e); ++i) {
        if (e.msgNum != kDeletedNum) previous = e.msgNum;
        if (e.board < 1 || e.board > kBoardCount || e.msgNum == kDeletedNum) continue;
        highest[e.board - 1] = std::max(highest[e.board - 1], e.msgNum);
    }
    return highest;
}

// After this object rewrote the records at curIndex_: its windows keep them.
void HudsonArea::KeepWindows(const uint8_t* header, const uint8_t* toName, const uint8_t* entry) {
    const uint64_t before = base_->Generation();
    const uint64_t after = base_->NoteWritten();
    headerChunk_.Wrote(curIndex_, header, before, after);
    toChunk_.Wrote(curIndex_, toName, before, after);
    indexChunk_.Wrote(curIndex_, entry, before, after);
}

void HudsonArea::SetAreaKind(uint8_t kind) {
    kind_ = kind;
}
uint16_t HudsonArea::GetBoard() {
    return header_.board;
}
void HudsonArea::SetUnsent(bool on) {
    unsent_ = on;
}

uint16_t HudsonArea::RewriteCurrent() {
    if (!base_ || !loaded_) return kHudsonNotReady;
    const bool wasLocked = locked_;
    problem_ = Status::OK();
    if (!wasLocked && !LockArea()) return kHudsonLockFailed;
    if (const uint16_t e = CheckBeforeWrite(); e != 0) {
        if (!wasLocked) UnlockArea();
        return e;
    }
    // The records go straight to the files, so deletions that wait go first,
    // in their order (a rewrite must not get ahead of their counters).
    base_->FlushDeletions();
    // A deletion made meanwhile by another program stays a deletion: bringing
    // the message back would leave the counters short of it.
    // (Under the lock the window of headers is as current as the file.)
    const int64_t at = static_cast<int64_t>(curIndex_) * kHeaderSize;
    if (const uint8_t* disk = HeaderBytes(curIndex_); disk && (disk[hdr::kMsgAttr] & kAttrDeleted))
        header_.msgAttr |= kAttrDeleted;
    const bool deleted = header_.msgAttr & kAttrDeleted;
    uint8_t hdrBuf[kHeaderSize];
    EncodeHeader(header_, hdrBuf);
    base_->WriteAt(HudsonBase::Part::kHeader, at, hdrBuf, kHeaderSize);
    uint8_t toBuf[kToIndexSize];
    EncodeToName(deleted ? kToDeleted : IsReceived() ? kToReceived : header_.whoTo, toBuf);
    base_->WriteAt(HudsonBase::Part::kToIndex, static_cast<int64_t>(curIndex_) * kToIndexSize,
                   toBuf, kToIndexSize);
    uint8_t idxBuf[kIndexSize];
    EncodeIndex(IndexRecord{deleted ? kDeletedNum : header_.msgNum, header_.board}, idxBuf);
    base_->WriteAt(HudsonBase::Part::kIndex, static_cast<int64_t>(curIndex_) * kIndexSize, idxBuf,
                   kIndexSize);
    KeepWindows(hdrBuf, toBuf, idxBuf);
    if (!wasLocked && !UnlockArea()) return kHudsonLockFailed;
    return 0;
}

uint16_t HudsonArea::RemoveCurrent() {
    if (!base_) return kHudsonNotReady;
    const bool wasLocked = locked_;
    problem_ = Status::OK();
    if (!wasLocked && !LockArea()) return kHudsonLockFailed;
    if (const uint16_t e = CheckBeforeWrite(); e != 0) {
        if (!wasLocked) UnlockArea();
        return e;
    }
    // Under the lock the windows of records are as current as the files.
    const uint8_t* disk = curIndex_ < RecordCount() ? HeaderBytes(curIndex_) : nullptr;
    if (!disk) {
        if (!wasLocked) UnlockArea();
        return kHudsonNotReady;
    }
    DecodeHeader(disk, header_);
    // The message counts as long as its index entry is live: that entry is
    // written last, so a deletion killed after the header already had its
    // Deleted bit still takes the message off the counters when it is done
    // again.
    const uint8_t* entry = EntryBytes(curIndex_);
    const bool live = entry && DecodeIndex(entry).msgNum != kDeletedNum;
    if (live) {
        // Counters damaged by another program are not wrapped round below 0.
        InfoRecord& counters = base_->Counters();
        if (counters.totalMsgs > 0) --counters.totalMsgs;
        if (header_.board >= 1 && header_.board <= kBoardCount &&
            counters.Active(header_.board) > 0)
            --counters.Active(header_.board);
    }
    header_.msgAttr |= kAttrDeleted;
    // Written with the lock's other deletions, at the Commit or when the
    // lock is given back; the entry keeps the board as the header on disk
    // has it, also when the caller deletes without having read it first.
    base_->DeferDeletion(curIndex_, header_.board);
    // A lock the caller held stays held: the job goes on writing under it.
    if (!wasLocked && !UnlockArea()) return kHudsonLockFailed;
    return 0;
}

// --- Last-read pointers: one 400-byte record per user, one word per board.

namespace {
// Users are counted in 16 bits by the programs that keep user files; a larger
// number would only make the file huge.
constexpr uint32_t kMaxUser = 0xFFFF;
}  // namespace

uint32_t HudsonArea::GetLastRead(uint32_t user) {
    if (!ValidBoard() || user > kMaxUser) return 0;
    File f;
    if (!OpenExisting(f, PathOf(kLastReadFile), Sharing(kModeReadDenyWrite))) return 0;
    uint8_t word[2];
    const uint32_t value =
        f.ReadAt(LastReadOffset(user, board_), word, 2) == 2 ? DecodeFixed16(word) : 0;
    f.Close();
    return value;
}

void HudsonArea::SetLastRead(uint32_t user, uint32_t num) {
    if (readOnly_ || !ValidBoard() || user > kMaxUser) return;
    const OpenOptions exclusive = Sharing(kModeReadWriteExclusive);
    File f;
    if (const IoResult r = OpenExisting(f, PathOf(kLastReadFile), exclusive); !r) {
        // Only a file that is not there is created, and exclusively: a file
        // another program creates at the same instant is opened, not emptied.
        if (r.code != kErrFileNotFound) return;
        const IoResult created = CreateExclusive(f, PathOf(kLastReadFile), retries_);
        if (!created &&
            (created.code != kErrFileExists || !OpenExisting(f, PathOf(kLastReadFile), exclusive)))
            return;
    }
    // Users without a record yet get all-zero records up to this one.
    const int64_t recordEnd = static_cast<int64_t>(user + 1) * kLastReadSize;
    const int64_t size = f.Size();
    if (size < recordEnd) {
        const std::vector<uint8_t> zeros(static_cast<std::size_t>(recordEnd - size), 0);
        f.WriteAt(size, zeros.data(), zeros.size());
    }
    uint8_t word[2];
    EncodeFixed16(word, static_cast<uint16_t>(num));
    f.WriteAt(LastReadOffset(user, board_), word, 2);
    f.Close();
}

}  // namespace kestrel
