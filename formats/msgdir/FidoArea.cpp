#include "formats/msgdir/FidoArea.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "common/Coding.h"
#include "common/DateTime.h"
#include "common/Strings.h"
#include "formats/msgdir/FidoRecords.h"

namespace kestrel {

using namespace fido;

namespace {

// StoreImage: every number tried was taken by the time it was claimed.
constexpr uint16_t kNoNumberClaimed = 10;

constexpr int32_t kTextStart = static_cast<int32_t>(kHeaderSize);
constexpr const char* kLastReadName = "lastread";
// Up to this many new files are flushed one by one at a Commit; more go in
// one flush of the file system.
constexpr std::size_t kFilesSyncedOneByOne = 4;
// From this many files on, an area that only receives is watched rather than
// listed again at every lock: a listing costs about as much per file as a
// watch costs per new file (0.4 microseconds each), and a batch brings up to
// a few thousand files.
constexpr std::size_t kWatchedFrom = 4096;

int32_t DigitsOrZero(const std::string& s) {
    return StrToIntOrZero(s);
}

}  // namespace

int32_t MsgNumberOfName(const std::string& name) {
    std::size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 10) return 0;
    if (!SameTextIgnoreCase(name.substr(dot + 1), "MSG")) return 0;
    int64_t n = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        char c = name[i];
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

FidoArea::FidoArea() : image_(kHeaderSize, 0) {
    TextPos = kTextStart;
    textEnd_ = kTextStart - 1;
}

FidoArea::~FidoArea() {
    CloseMsgFile();
}

void FidoArea::SetAreaPath(const std::string& path) {
    CloseMsgFile();
    readStamps_.Clear();
    dir_.Close();
    ListAgain();
    areaDir_ = CutTo(path, kMaxString - 1);
    AddSeparator(areaDir_);
}

Status FidoArea::OpenArea() {
    ListAgain();
    if (AreaExists()) return Status::OK();
    return Status::Error(ErrorCode::kNotFound, "open", DirectoryShown(), "no such directory");
}

// The message file a ReadHeader opened stays open until the next message is
// read; closing the area does not touch it.
Status FidoArea::CloseArea() {
    return Status::OK();
}

Status FidoArea::CreateArea(uint16_t, uint16_t) {
    if (readOnly_) return RefuseReadOnly("create");
    return MakeAreaDirectory(DirectoryShown());
}

Status FidoArea::FlushCommit() {
    if (readOnly_ || (unsynced_.empty() && !directoryChanged_)) return Status::OK();
    if (!DirectoryReady()) return dirStatus_;
    // Each new file's bytes, then the directory that names the new files and
    // no longer names the erased ones. Many new files cost one flush of the
    // file system rather than one each, where that flush is known to reach
    // the disk for every file (a local file system).
    if (unsynced_.size() > kFilesSyncedOneByOne && dir_.IsLocal()) {
        if (const IoResult r = dir_.SyncFileSystem(); !r)
            return r.ToStatus("sync", DirectoryShown());
        unsynced_.clear();
        directoryChanged_ = false;
        return Status::OK();
    }
    for (const std::string& name : unsynced_) {
        // The message ReadHeader holds is synced through its own handle: a
        // second open of it would meet its deny mode and skip the flush.
        if (msgFile_.IsOpen() && msgFile_.Name() == areaDir_ + name) {
            msgFile_.SyncData();
            continue;
        }
        File f;
        if (const IoResult r = dir_.OpenFile(f, name, Sharing(kModeReadDenyNone)); !r) {
            if (r.code == kErrFileNotFound) continue;  // taken back meanwhile
            // Not flushed: the originals of its message must stay.
            return r.ToStatus("open", areaDir_ + name);
        }
        f.SyncData();
        f.Close();
    }
    unsynced_.clear();
    if (!directoryChanged_) return Status::OK();
    if (const IoResult r = dir_.Sync(); !r) return r.ToStatus("sync", DirectoryShown());
    directoryChanged_ = false;
    return Status::OK();
}

// Past kFilesSyncedOneByOne names the Commit flushes the whole file system,
// which needs no names: a batch of thousands keeps a few. Off this machine's
// own disks each file is flushed by itself, so every name is kept.
void FidoArea::NoteUnsynced(int32_t n) {
    if (unsynced_.size() <= kFilesSyncedOneByOne || !dir_.IsLocal())
        unsynced_.push_back(numbers_.NameOf(n));
}

bool FidoArea::AreaExists() {
    return !areaDir_.empty() && DirExists(areaDir_);
}

std::string FidoArea::MsgFileName(int32_t n) const {
    return areaDir_ + IntToStr(n) + ".msg";
}

bool FidoArea::MsgExists(int32_t n) {
    EnsureListed();
    return n > 0 && DirectoryReady() && dir_.HasFile(numbers_.NameOf(n));
}

std::string FidoArea::DirectoryShown() const {
    return areaDir_.size() > 1 ? areaDir_.substr(0, areaDir_.size() - 1) : areaDir_;
}

bool FidoArea::DirectoryReady() {
    if (dir_.IsOpen()) return true;
    if (areaDir_.empty()) {
        dirStatus_ = Status::Error(ErrorCode::kNotReady, "open", "*.MSG area", "no directory");
        return false;
    }
    const IoResult r = dir_.Open(areaDir_);
    dirStatus_ = r.ToStatus("open directory", DirectoryShown());
    return r.ok();
}

// One listing serves the walks and writes that follow: the numbers found,
// kept up to date with this object's own changes. Names that differ only in
// letter case are one message.
bool FidoArea::ReadListing() {
    // The files of the area as this object last knew them.
    std::size_t files = numbers_.Count();
    numbers_.Clear();
    sawTempFiles_ = false;
    changedSinceListing_ = false;
    bool listed = DirectoryReady();
    if (listed) {
        // Counted at the first listing, which then takes its memory in one
        // piece; a listing again finds the room the last one took. Files
        // added meanwhile only grow it the usual way.
        if (numbers_.Capacity() == 0 && dir_.CountFiles(files)) numbers_.Reserve(files);
        // A writer hears of every change to the entries from here on, where
        // the system can tell them all, once it deletes (the source of a
        // move, from its first listing on, or any area once it deleted a
        // message) or its area is large: its own changes then keep the
        // listing, and only another program's change reads the directory
        // again. A smaller area that only receives is listed again at its
        // next lock, for less than a watch costs each new file; elsewhere
        // the directory's time tells, as for a reader, which changes nothing.
        watched_ =
            !readOnly_ && (deletes_ || moveSource_ || files >= kWatchedFrom) && dir_.WatchEntries();
        listedStamp_ = dir_.TakeStamp();
        lastReadName_.clear();
        // Nearly every name is a message's; no message's name is shaped like
        // a temporary file's or the last-read file's.
        listed = dir_.ListFiles([this](const std::string& name) {
            if (numbers_.AddListed(name)) return;
            if (IsTempFileName(name))
                sawTempFiles_ = true;
            else if (name.size() == 8 && SameTextIgnoreCase(name, kLastReadName))
                lastReadName_ = name;
        });
        if (!listed) {
            const int err = errno;
            dirStatus_ = Status::FromErrno(err, "list", DirectoryShown());
            numbers_.Clear();
        }
    }
    numbers_.Sorted();
    highNum_ = numbers_.Highest();
    // A directory that could not be read is no empty area: the next use
    // tries again, and a lock says why it cannot be had.
    listed_ = listed;
    if (!listed) status_ = dirStatus_;
    return listed;
}

void FidoArea::EnsureListed() {
    if (!listed_) static_cast<void>(ReadListing());  // an empty walk; the lock says why
}

bool FidoArea::LockArea() {
    // A directory nobody changed since it was listed is not read again (the
    // deletions of a move come right after its copies), nor one that only
    // this object changed since, where that can be told.
    const bool current = listed_ && (watched_ && dir_.Watching()
                                         ? dir_.OnlyOwnChanges()
                                         : !changedSinceListing_ && dir_.Unchanged(listedStamp_));
    return (current || ReadListing()) && MsgArea::LockArea();
}

uint32_t FidoArea::HighestNum() {
    EnsureListed();
    return static_cast<uint32_t>(highNum_);
}

uint32_t FidoArea::CountMsgs() {
    ReadListing();
    return static_cast<uint32_t>(numbers_.Count());
}

std::string FidoArea::GetIdentity() {
    std::string canonical = CanonicalPath(areaDir_);
    return canonical.empty() ? std::string() : "F" + canonical;
}

// ---- header image ---------------------------------------------------------

uint16_t FidoArea::HeaderWord(std::size_t offset) const {
    return DecodeFixed16(&image_[offset]);
}

void FidoArea::PutHeaderWord(std::size_t offset, uint16_t v) {
    readNum_ = 0;
    EncodeFixed16(&image_[offset], v);
}

std::string FidoArea::HeaderString(std::size_t offset, std::size_t max) const {
    return AsciizToStr(&image_[offset], max);
}

// Characters and one NUL; the bytes after the NUL keep what the image held.
void FidoArea::PutHeaderString(std::size_t offset, const std::string& s, std::size_t max) {
    readNum_ = 0;
    const std::size_t n = std::min(s.size(), max);
    std::memcpy(&image_[offset], s.data(), n);
    image_[offset + n] = 0;
}

void FidoArea::SetAttr(uint16_t mask, bool on) {
    uint16_t attr = HeaderWord(kAttributes.offset);
    PutHeaderWord(kAttributes.offset, on ? (attr | mask) : (attr & ~mask));
}

bool FidoArea::TestAttr(uint16_t mask) const {
    return (HeaderWord(kAttributes.offset) & mask) != 0;
}

void FidoArea::SetFrom(const std::string& name) {
    PutHeaderString(kFrom.offset, name, 35);
}
void FidoArea::SetTo(const std::string& name) {
    PutHeaderString(kTo.offset, name, 35);
}
void FidoArea::SetSubject(const std::string& text) {
    PutHeaderString(kSubject.offset, text, 71);
}
void FidoArea::SetCost(uint16_t cost) {
    PutHeaderWord(kCost.offset, cost);
}
void FidoArea::SetReplyTo(uint32_t num) {
    PutHeaderWord(kReplyTo.offset, static_cast<uint16_t>(num));
}
void FidoArea::SetNextReply(uint32_t num) {
    PutHeaderWord(kNextReply.offset, static_cast<uint16_t>(num));
}

void FidoArea::SetDate(const std::string& date) {
    TakeDetails();
    readNum_ = 0;
    dateText_ = CutTo(date, 8);
    std::string d = PadRight(date, ' ', 8);
    uint16_t month = static_cast<uint16_t>(DigitsOrZero(d.substr(0, 2)));
    std::string text = d.substr(3, 2) + " " + MonthAbbrev(month) + " " + d.substr(6, 2) + "  ";
    std::copy(text.begin(), text.end(), image_.begin() + kDateText.offset);
}

void FidoArea::SetTime(const std::string& time) {
    TakeDetails();
    timeText_ = CutTo(time, 5);
    std::string t = CutTo(time + ":00", 8);
    PutHeaderString(kTimeText.offset, t, 8);
}

void FidoArea::SetLocal(bool on) {
    SetAttr(msgattr::kLocal, on);
}
void FidoArea::SetReceived(bool on) {
    SetAttr(msgattr::kReceived, on);
}
void FidoArea::SetPrivate(bool on) {
    SetAttr(msgattr::kPrivate, on);
}
void FidoArea::SetCrash(bool on) {
    SetAttr(msgattr::kCrash, on);
}
void FidoArea::SetHold(bool on) {
    SetAttr(msgattr::kHold, on);
}
void FidoArea::SetKillSent(bool on) {
    SetAttr(msgattr::kKillSent, on);
}
void FidoArea::SetFileAttach(bool on) {
    SetAttr(msgattr::kFileAttach, on);
}
void FidoArea::SetReceiptReq(bool on) {
    SetAttr(msgattr::kReceiptReq, on);
}
void FidoArea::SetAuditReq(bool on) {
    SetAttr(msgattr::kAuditReq, on);
}
void FidoArea::SetIsReceipt(bool on) {
    SetAttr(msgattr::kIsReceipt, on);
}
void FidoArea::SetFileReq(bool on) {
    SetAttr(msgattr::kFileReq, on);
}
// Not yet sent clears the sent bit.
void FidoArea::SetUnsent(bool on) {
    SetAttr(msgattr::kSent, !on);
}

bool FidoArea::IsLocal() {
    return TestAttr(msgattr::kLocal);
}
bool FidoArea::IsCrash() {
    return TestAttr(msgattr::kCrash);
}
bool FidoArea::IsKillSent() {
    return TestAttr(msgattr::kKillSent);
}
bool FidoArea::IsFileAttach() {
    return TestAttr(msgattr::kFileAttach);
}
bool FidoArea::IsReceiptReq() {
    return TestAttr(msgattr::kReceiptReq);
}
bool FidoArea::IsAuditReq() {
    return TestAttr(msgattr::kAuditReq);
}
bool FidoArea::IsReceipt() {
    return TestAttr(msgattr::kIsReceipt);
}
bool FidoArea::IsFileReq() {
    return TestAttr(msgattr::kFileReq);
}
bool FidoArea::IsReceived() {
    return TestAttr(msgattr::kReceived);
}
bool FidoArea::IsPrivate() {
    return TestAttr(msgattr::kPrivate);
}
bool FidoArea::IsUnsent() {
    return !TestAttr(msgattr::kSent);
}
bool FidoArea::IsDeleted() {
    return !MsgExists(curNum_);
}

std::string FidoArea::GetFrom() {
    return HeaderString(kFrom.offset, 35);
}
std::string FidoArea::GetTo() {
    return HeaderString(kTo.offset, 35);
}
std::string FidoArea::GetSubject() {
    return HeaderString(kSubject.offset, 71);
}
void FidoArea::AppendHeaderMark(std::string& out) {
    // As GetFrom, GetTo and GetSubject answer them: to the first NUL. Laid
    // out in one piece: a move marks every message it reads.
    TakeDetails();
    auto length = [this](std::size_t offset, std::size_t max) {
        const void* nul = std::memchr(&image_[offset], 0, max);
        return nul != nullptr
                   ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - &image_[offset])
                   : max;
    };
    auto field = [this, &length](std::size_t offset, std::size_t max) {
        return std::string_view(reinterpret_cast<const char*>(&image_[offset]),
                                length(offset, max));
    };
    AppendMarkFields(out, field(kFrom.offset, 35), field(kTo.offset, 35),
                     field(kSubject.offset, 71), dateText_, timeText_);
}
uint16_t FidoArea::GetCost() {
    return HeaderWord(kCost.offset);
}
uint32_t FidoArea::GetReplyTo() {
    return HeaderWord(kReplyTo.offset);
}
uint32_t FidoArea::GetNextReply() {
    return HeaderWord(kNextReply.offset);
}

// ---- composing --------------------------------------------------------------

void FidoArea::CloseMsgFile() {
    if (msgFile_.IsOpen()) msgFile_.Close();
}

void FidoArea::ClearImage() {
    detailsPending_ = false;
    fieldDateRead_ = false;
    image_.assign(kHeaderSize, 0);
    textEnd_ = kTextStart - 1;
    readNum_ = 0;
}

void FidoArea::NewMsg() {
    readResult_ = 0;
    loaded_ = false;
    TextPos = kTextStart;
    msgDest_.zone = msgDest_.point = 0;
    msgOrig_.zone = msgOrig_.point = 0;
    CloseMsgFile();
    ClearImage();
}

void FidoArea::PutChar(uint8_t c) {
    TakeDetails();
    readNum_ = 0;
    // The format has no size limit: the image grows with the text, by the
    // byte at its end (the vector takes its room in growing steps).
    std::size_t pos = static_cast<std::size_t>(TextPos);
    if (pos == image_.size()) {
        image_.push_back(c);
    } else {
        if (pos > image_.size()) image_.resize(pos + 1, 0);
        image_[pos] = c;
    }
    if (TextPos > textEnd_) textEnd_ = TextPos;
    ++TextPos;
}

void FidoArea::StartLine() {
    if (TextPos != kTextStart && image_[static_cast<std::size_t>(TextPos) - 1] != '\r')
        PutChar('\r');
}

void FidoArea::WriteIntlLine() {
    StartLine();
    PutLine(std::string(1, kKludgeChar) + "INTL " + FormatAddress3D(msgDest_) + " " +
            FormatAddress3D(msgOrig_));
}

void FidoArea::SetDest(const FidoAddress& a) {
    TakeDetails();
    msgDest_ = a;
    PutHeaderWord(kDestNet.offset, a.net);
    PutHeaderWord(kDestNode.offset, a.node);
    if (areaKind_ != kNetmailArea) return;
    if (a.point != 0) {
        StartLine();
        PutLine(std::string(1, kKludgeChar) + "TOPT " + IntToStr(a.point));
    }
    if (msgOrig_.zone != 0) WriteIntlLine();
}

void FidoArea::SetOrig(const FidoAddress& a) {
    TakeDetails();
    msgOrig_ = a;
    PutHeaderWord(kOrigNet.offset, a.net);
    PutHeaderWord(kOrigNode.offset, a.node);
    if (areaKind_ != kNetmailArea) return;
    if (a.point != 0) {
        StartLine();
        PutLine(std::string(1, kKludgeChar) + "FMPT " + IntToStr(a.point));
    }
    if (msgDest_.zone != 0) WriteIntlLine();
}

// A netmail area writes its own address kludges from the addresses, so the
// caller's are dropped there; anywhere else they are the only record of the
// zones and points and are kept.
void FidoArea::PutKludge(const std::string& line) {
    if (areaKind_ == kNetmailArea)
        PutKludgeAsText(line);
    else
        PutLine(line);
}

namespace {

void PutPacked(std::vector<uint8_t>& image, std::size_t offset, PackedDateTime p) {
    EncodeFixed16(&image[offset], static_cast<uint16_t>(p >> 16));
    EncodeFixed16(&image[offset + 2], static_cast<uint16_t>(p & 0xFFFF));
}

PackedDateTime GetPacked(const std::vector<uint8_t>& image, std::size_t offset) {
    return (static_cast<PackedDateTime>(DecodeFixed16(&image[offset])) << 16) |
           DecodeFixed16(&image[offset + 2]);
}

}  // namespace

uint16_t FidoArea::WriteMsg() {
    if (readOnly_) {
        curNum_ = 0;
        return kErrAccessDenied;
    }
    PutChar(0);
    PutPacked(image_, kDateArrived.offset, NowPacked());
    std::string d = PadRight(dateText_, ' ', 8);
    std::string t = PadRight(timeText_, ' ', 5);
    DateTime written;
    written.year = FullYear(DigitsOrZero(d.substr(6, 2)));
    written.month = DigitsOrZero(d.substr(0, 2));
    written.day = DigitsOrZero(d.substr(3, 2));
    written.hour = DigitsOrZero(t.substr(0, 2));
    written.min = DigitsOrZero(t.substr(3, 2));
    PutPacked(image_, kDateWritten.offset, PackDateTime(written));
    return StoreImage();
}

Status FidoArea::WriteRecord(const MsgRecord& r) {
    if (readOnly_)
        return Status::Error(ErrorCode::kAccessDenied, "write message", DirectoryShown(),
                             "the area is open for reading only");
    // The first NUL ends a text here. NULs that only pad the end of a text
    // are dropped; one inside it would cut off what follows for every
    // reader, so such a message stays where it is.
    std::size_t textSize = r.text.size();
    while (textSize > 0 && r.text[textSize - 1] == '\0') --textSize;
    if (r.text.find('\0') < textSize)
        return Status::Error(ErrorCode::kTooLarge, "write message", DirectoryShown(),
                             "a *.MSG text cannot hold the NUL byte inside this one");
    NewMsg();
    // Most records are stored as they come; a copy is made only of one whose
    // text loses its padding or that gains address kludges.
    const bool netmail = r.netmail || areaKind_ == kNetmailArea;
    std::optional<MsgRecord> adjusted;
    if (netmail || textSize != r.text.size()) {
        adjusted = r;
        adjusted->text.resize(textSize);
        adjusted->netmail = netmail;
        // Zones and points have no room in the header: netmail carries them
        // in its address kludges, which tossers route by.
        AddAddressKludges(*adjusted, defaultZone_);
    }
    const MsgRecord& m = adjusted ? *adjusted : r;
    msgDest_ = m.dest;
    msgOrig_ = m.orig;
    PutHeaderString(kFrom.offset, m.from, 35);
    PutHeaderString(kTo.offset, m.to, 35);
    PutHeaderString(kSubject.offset, m.subject, 71);
    PutHeaderWord(kDestNet.offset, m.dest.net);
    PutHeaderWord(kDestNode.offset, m.dest.node);
    PutHeaderWord(kOrigNet.offset, m.orig.net);
    PutHeaderWord(kOrigNode.offset, m.orig.node);
    PutHeaderWord(kCost.offset, m.cost);
    PutHeaderWord(kReplyTo.offset, static_cast<uint16_t>(m.replyTo));
    PutHeaderWord(kNextReply.offset, static_cast<uint16_t>(m.nextReply));
    PutHeaderWord(kAttributes.offset, static_cast<uint16_t>(m.attributes & msgattr::kAll));
    static_assert(kDateText.size == kFidoDateTextSize + 1, "the date text and its NUL");
    PutFidoDateText(reinterpret_cast<char*>(&image_[kDateText.offset]), m.written);
    image_[kDateText.offset + kFidoDateTextSize] = 0;
    const PackedDateTime written = PackDateTime(m.written);
    PutPacked(image_, kDateWritten.offset, written);
    PutPacked(image_, kDateArrived.offset,
              m.arrived.year != 0 ? PackDateTime(m.arrived) : NowPacked());
    char text[8];
    PutPackedDate(text, written);
    AssignCopy(dateText_, text, 8);
    PutPackedTime(text, written);
    AssignCopy(timeText_, text, 5);
    // The text is laid out behind the header in the image's own room, which
    // a move keeps from message to message.
    AppendMessageText(image_, m);
    TextPos = static_cast<int32_t>(image_.size());
    textEnd_ = TextPos - 1;
    PutChar(0);
    uint16_t rc = StoreImage();
    if (rc != 0)
        return Failure(
            rc == kNoNumberClaimed
                ? Status::Error(ErrorCode::kFull, "write message", DirectoryShown(),
                                "no free message number: every one tried was taken")
                : Status::Error(
                      rc == kErrAccessDenied ? ErrorCode::kAccessDenied : ErrorCode::kIoError,
                      "write message", DirectoryShown(),
                      "no message file could be stored (" + IntToStr(rc) + ")"));
    return Status::OK();
}

Status FidoArea::ReadRecord(MsgRecord& r) {
    // The message ReadHeader just read is not read a second time.
    if (readNum_ == 0 || readNum_ != curNum_) ReadHeader();
    if (!IsReadComplete())
        return Failure(Status::Error(ErrorCode::kDamaged, "read message", MsgFileName(curNum_),
                                     "the message file could not be read whole"));
    TakeDetails();
    ClearKeepingRoom(r);
    AssignAsciiz(r.from, &image_[kFrom.offset], 35);
    AssignAsciiz(r.to, &image_[kTo.offset], 35);
    AssignAsciiz(r.subject, &image_[kSubject.offset], 71);
    r.cost = GetCost();
    r.replyTo = GetReplyTo();
    r.nextReply = GetNextReply();
    r.attributes = HeaderWord(kAttributes.offset) & msgattr::kAll;
    r.written = WrittenDate();
    PackedDateTime arrived = GetPacked(image_, kDateArrived.offset);
    if (arrived != 0) r.arrived = UnpackDateTime(arrived);
    std::size_t end = static_cast<std::size_t>(textEnd_) + 1;
    std::size_t start = std::min(static_cast<std::size_t>(kTextStart), end);
    // The text ends at its first NUL (the library's search: texts are long).
    const char* first = reinterpret_cast<const char*>(image_.data()) + start;
    const void* nul = std::memchr(first, 0, end - start);
    const std::size_t length = nul != nullptr
                                   ? static_cast<std::size_t>(static_cast<const char*>(nul) - first)
                                   : end - start;
    SplitMessageText(std::string_view(first, length), r);
    // The zones and points ReadHeader took from INTL, FMPT and TOPT, or the
    // zone of the node for a message that names none.
    r.orig = msgOrig_;
    r.dest = msgDest_;
    r.netmail = areaKind_ == kNetmailArea || HasAddressKludges(r);
    TakeOriginAddress(r);
    return Status::OK();
}

// The date text to the second as other programs write it; the packed stamp
// (two-second steps) when the text is in another layout or none.
DateTime FidoArea::WrittenDate() {
    TakeDetails();  // which reads the text in the usual layout
    if (fieldDateRead_) return fieldDate_;
    DateTime dt;
    PackedDateTime packed = GetPacked(image_, kDateWritten.offset);
    if (dateText_ != kUnknownDate) {
        dt = DateTimeOfTexts(dateText_, timeText_);
        DateTime p = UnpackDateTime(packed);
        // Layouts without seconds get them from the stamp of the same minute.
        if (packed != 0 && p.year == dt.year && p.month == dt.month && p.day == dt.day &&
            p.hour == dt.hour && p.min == dt.min)
            dt.sec = p.sec;
        return dt;
    }
    return packed != 0 ? UnpackDateTime(packed) : dt;
}

// What writers killed before us left behind; a live writer's file is locked
// and stays. Looked for once, and only when the listing saw such a name.
void FidoArea::RemoveAbandonedFiles() {
    if (cleanedUp_) return;
    EnsureListed();
    cleanedUp_ = true;
    if (sawTempFiles_) RemoveAbandonedTempFiles(areaDir_);
}

uint16_t FidoArea::StoreImage() {
    curNum_ = 0;
    status_ = Status::OK();
    if (!DirectoryReady()) {
        status_ = dirStatus_;
        return kErrPathNotFound;
    }
    EnsureListed();
    RemoveAbandonedFiles();
    int32_t n = highNum_;
    // Tossers keep their high-water mark in message 1 and never export it
    // (some do so in netmail directories too), so mail that is to be sent
    // never gets that number.
    if (areaKind_ != kLocalArea && n < 1) n = 1;

    // The message is written whole before it gets its name, so no reader
    // ever sees part of it: into a file with no name where the file system
    // makes one (a writer killed meanwhile leaves nothing), else into a
    // temporary file that is renamed.
    File& file = newFile_;
    std::string tempName;
    bool unnamed = true;
    IoResult made = dir_.CreateUnnamed(file);
    if (made.code == kErrNotSupported) {
        unnamed = false;
        made = dir_.CreateTemp(file, tempName, retries_);
    }
    if (!made) {
        status_ = made.ToStatus("create message file", DirectoryShown());
        return made.code;
    }
    file.Write(image_.data(), static_cast<std::size_t>(textEnd_) + 1);

    // A name is never replaced (while the file is open, a temporary one stays locked): a number
    // another writer claimed first is skipped, so two writers can never overwrite each other's
    // message. After a collision the directory is looked at again, so a writer that fell far
    // behind another one catches up in one step instead of running out of attempts.
    IoResult named{kErrAccessDenied, EEXIST};
    std::string name;
    for (uint16_t attempt = 0; attempt < retries_; ++attempt) {
        ++n;
        // A name of the number in another letter case counts as taken.
        if (numbers_.Has(n)) continue;
        name = numbers_.NameOf(n);
        named = unnamed ? dir_.Publish(file, name) : dir_.RenameNoReplace(tempName, name);
        if (named.code == kErrNotSupported && unnamed) {
            // The system cannot name such a file after all: the way of a
            // temporary name, from the start.
            file.Close();
            return StoreImage();
        }
        if (named.code != kErrAccessDenied) break;
        RetryPause();
        ReadListing();
        n = std::max(n, highNum_);
    }
    if (!named) {
        // No number could be claimed: the temporary file is no message and
        // would only litter the directory.
        if (!unnamed) static_cast<void>(dir_.Erase(tempName));  // else it was never seen
        file.Close();
        if (named.code == kErrAccessDenied) return kNoNumberClaimed;
        status_ = named.ToStatus(unnamed ? "link" : "rename", areaDir_ + name);
        return named.code;
    }
    // Closed only once named: while it had its temporary name the open file
    // kept it locked, so no cleaner took it for abandoned.
    file.Close();
    numbers_.Add(n);
    NoteUnsynced(n);
    directoryChanged_ = true;
    changedSinceListing_ = true;
    curNum_ = n;
    highNum_ = std::max(highNum_, n);
    loaded_ = true;
    readResult_ = 0;
    return 0;
}

// ---- reading ----------------------------------------------------------------

uint8_t FidoArea::GetChar() {
    if (TextPos >= kTextStart && TextPos <= textEnd_)
        return image_[static_cast<std::size_t>(TextPos++)];
    AtEnd = true;
    return 0;
}

bool FidoArea::TextAhead(const uint8_t*& bytes, std::size_t& size) {
    bytes = image_.data();
    size = 0;
    if (TextPos >= kTextStart && TextPos <= textEnd_) {
        bytes += TextPos;
        size = static_cast<std::size_t>(textEnd_ - TextPos) + 1;
    }
    return true;
}

void FidoArea::RewindText() {
    TextPos = kTextStart;
    AtEnd = false;
    Wrapped = false;
}

void FidoArea::ReadHeader() {
    CloseMsgFile();
    loaded_ = false;
    readNum_ = 0;
    fieldDateRead_ = false;
    status_ = Status::OK();
    // A reader needs no write access and keeps no one out.
    const OpenOptions options = Sharing(readOnly_ ? kModeReadDenyNone : kModeReadWriteExclusive);
    EnsureListed();
    const std::string& name = numbers_.NameOf(curNum_);
    std::size_t got = 0;
    readResult_ = 10;
    // A message that may be deleted later is stamped before it is read, so
    // that the deletion can tell it unchanged (UnchangedSinceRead); the
    // stamp's size lets the file be read in one go.
    FileStamp stamp;
    if (curNum_ <= 0) {
        status_ = Status::Error(ErrorCode::kNotReady, "read", areaDir_, "no message is current");
    } else if (!DirectoryReady()) {
        status_ = dirStatus_;
    } else if (const IoResult r = dir_.OpenFile(msgFile_, name, options); !r) {
        status_ = r.ToStatus("open", areaDir_ + name);
    } else {
        // A file that cannot be stamped is read all the same, and read
        // again before it is deleted.
        if (!readOnly_ && !TakeFileStamp(msgFile_, stamp)) stamp.trusted = false;
        // Read to the end: a read the system refused is no end of the file.
        const IoResult red = ReadToEnd(msgFile_, image_, got, static_cast<std::size_t>(stamp.size));
        if (!red) {
            status_ = red.ToStatus("read", areaDir_ + name);
            CloseMsgFile();
        } else if (!readOnly_ && got >= kHeaderSize &&
                   (got == kHeaderSize || image_[got - 1] != 0) &&
                   MayStillBeWritten(msgFile_, stamp, dir_.IsLocal())) {
            // A text that does not end in its NUL may be one another program
            // is still writing: moved now, the part that is there would
            // arrive, and the rest go into a file nobody finds any more.
            status_ = Status::Error(ErrorCode::kLocked, "read", areaDir_ + name,
                                    "another program is still writing it");
            CloseMsgFile();
        } else {
            readResult_ = 0;
        }
    }
    if (readResult_ == 0) {
        std::fill(image_.begin() + static_cast<std::ptrdiff_t>(std::min(got, kHeaderSize)),
                  image_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize), 0);
        textEnd_ = static_cast<int32_t>(got) - 1;
        loaded_ = got >= kHeaderSize;
        if (loaded_) readNum_ = curNum_;
        // A file that grew or shrank while it was read is not the one stamped.
        if (!loaded_ || static_cast<int64_t>(got) != stamp.size) stamp.trusted = false;
    }
    if (curNum_ > 0) readStamps_.Remember(curNum_, stamp);  // forgotten unless trusted
    if (readResult_ != 0) {
        // Nothing of a previous message may show through a failed read.
        ClearImage();
        dateText_.clear();
        timeText_.clear();
    }
    msgDest_ = {defaultZone_, HeaderWord(kDestNet.offset), HeaderWord(kDestNode.offset), 0};
    msgOrig_ = {defaultZone_, HeaderWord(kOrigNet.offset), HeaderWord(kOrigNode.offset), 0};
    RewindText();
    detailsPending_ = readResult_ == 0;
}

// A scan that looks at the names of each message never needs the date texts
// or the address kludges: they are taken from the image when first asked for.
void FidoArea::TakeDetails() {
    if (!detailsPending_) return;
    detailsPending_ = false;
    if (!ParseDateTime()) {
        dateText_ = kUnknownDate;
        timeText_ = kUnknownTime;
    }
    // Zones and points travel in kludges; they are taken whatever the area's
    // kind, so a netmail area read as echomail (a conversion) keeps them. The
    // caller's place in the text is kept.
    const int32_t pos = TextPos;
    const bool atEnd = AtEnd, wrapped = Wrapped;
    RewindText();
    ScanAddressKludges();
    TextPos = pos;
    AtEnd = atEnd;
    Wrapped = wrapped;
}

std::string FidoArea::GetDate() {
    TakeDetails();
    return dateText_;
}

std::string FidoArea::GetTime() {
    TakeDetails();
    return timeText_;
}

void FidoArea::GetOrig(FidoAddress& a) {
    TakeDetails();
    a = msgOrig_;
}

void FidoArea::GetDest(FidoAddress& a) {
    TakeDetails();
    a = msgDest_;
}

namespace {

// Whether the keyword of a kludge line, between its ^A and its first space,
// is word in any letter case.
bool IsKeyword(std::string_view keyword, const char* word) {
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (word[i] == '\0' || UpperChar(keyword[i]) != word[i]) return false;
    return word[keyword.size()] == '\0';
}

}  // namespace

// As GetLine would begin the next line: line feeds and soft returns are
// passed over, anything else is its first byte (a line end or the end of the
// text leaves it empty).
bool FidoArea::NextLineIsKludge() const {
    if (TextPos < kTextStart) return false;
    for (int32_t p = TextPos; p <= textEnd_; ++p) {
        const uint8_t c = image_[static_cast<std::size_t>(p)];
        if (c != '\n' && c != 0x8D) return c == static_cast<uint8_t>(kKludgeChar);
    }
    return false;
}

void FidoArea::ScanAddressKludges() {
    std::string& line = scratch_;
    auto skipSpaces = [&line](std::size_t& i) {
        while (i < line.size() && line[i] == ' ') ++i;
    };
    auto number = [&line](std::size_t from, std::size_t to) {
        return static_cast<uint16_t>(
            StrToIntOrZero(std::string_view(line).substr(from, to - from)));
    };
    while (!AtEnd) {
        // A line that does not begin with ^A ends the kludges: told by its
        // first byte, without reading it.
        if (!Wrapped && !NextLineIsKludge()) break;
        GetLine(line, 128);
        if (line.empty() || line[0] != kKludgeChar) break;
        std::size_t p = line.find(' ');
        if (p == std::string::npos) continue;
        const std::string_view keyword = std::string_view(line).substr(1, p - 1);
        std::size_t i = p;
        if (IsKeyword(keyword, "INTL")) {
            skipSpaces(i);
            std::size_t colon = line.find(':', i);
            if (colon == std::string::npos) continue;
            msgDest_.zone = number(i, colon);
            std::size_t space = line.find(' ', colon);
            if (space == std::string::npos) continue;
            i = space;
            skipSpaces(i);
            colon = line.find(':', i);
            if (colon == std::string::npos) continue;
            msgOrig_.zone = number(i, colon);
        } else if (IsKeyword(keyword, "TOPT") || IsKeyword(keyword, "FMPT")) {
            skipSpaces(i);
            const std::size_t end = std::min(line.find(' ', i), line.size());
            (IsKeyword(keyword, "TOPT") ? msgDest_ : msgOrig_).point = number(i, end);
        }
    }
}

// Decodes the four date layouts other programs write into the date text:
// its characters to the first NUL, padded with spaces to the field's width,
// read at fixed places.
bool FidoArea::ParseDateTime() {
    const uint8_t* field = &image_[kDateText.offset];
    const void* nul = std::memchr(field, 0, kDateText.size);
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - field)
                       : kDateText.size;
    // The usual layout is read to the second once, for the texts and for the
    // written date of the record: the texts are its fields.
    fieldDateRead_ = ParseFidoDateText(
        std::string_view(reinterpret_cast<const char*>(field), length), fieldDate_);
    if (fieldDateRead_) {
        char date[8] = {0, 0, '-', 0, 0, '-', 0, 0};
        PutTwoDigits(date, fieldDate_.month);
        PutTwoDigits(date + 3, fieldDate_.day);
        PutTwoDigits(date + 6, fieldDate_.year % 100);
        char time[5] = {0, 0, ':', 0, 0};
        PutTwoDigits(time, fieldDate_.hour);
        PutTwoDigits(time + 3, fieldDate_.min);
        AssignCopy(timeText_, time, sizeof time);
        AssignCopy(dateText_, date, sizeof date);
        return true;
    }
    // Other layouts: the field's characters to its first NUL and spaces
    // after it (the layouts are told apart by where their spaces stand); in
    // the texts made of it a space reads as 0.
    auto at = [field, length](std::size_t i) {
        return i < length ? static_cast<char>(field[i]) : ' ';
    };
    auto copy = [&at](char* to, std::size_t from, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const char c = at(from + i);
            to[i] = c == ' ' ? '0' : c;
        }
    };
    char time[5], date[8];
    // "MM-DD-YY" from a day, a month's name and a year.
    auto fromName = [&](std::size_t day, std::size_t month, std::size_t year) {
        const char name[3] = {at(month), at(month + 1), at(month + 2)};
        const int m = MonthOfAbbrev(std::string_view(name, 3));
        date[0] = static_cast<char>('0' + m / 10);
        date[1] = static_cast<char>('0' + m % 10);
        date[2] = '-';
        copy(date + 3, day, 2);
        date[5] = '-';
        copy(date + 6, year, 2);
    };
    if (at(2) == ' ' && at(10) == ' ') {
        copy(time, 11, 5);
        fromName(0, 3, 7);
    } else if (at(2) == ' ') {
        copy(time, 10, 5);
        fromName(0, 3, 7);
    } else if (at(3) == ' ') {
        copy(time, 14, 5);
        fromName(4, 7, 11);
    } else if (at(2) == '-') {
        copy(time, 11, 5);
        copy(date, 3, 3);
        copy(date + 3, 0, 3);
        copy(date + 6, 8, 2);
    } else {
        return false;
    }
    AssignCopy(timeText_, time, sizeof time);
    AssignCopy(dateText_, date, sizeof date);
    return true;
}

// ---- positioning ------------------------------------------------------------

void FidoArea::SeekFirst(uint32_t num) {
    curNum_ = static_cast<int32_t>(num) - 1;
    SeekNext();
}

void FidoArea::SeekNext() {
    EnsureListed();
    const int32_t from = std::max(curNum_, 0);
    curNum_ = numbers_.After(from);
    if (curNum_ != 0) return;
    // At the end of the listing: another program may just have added the
    // message above the highest, and then the directory is read again.
    const int32_t above = std::max(from, highNum_) + 1;
    if (above <= 0 || !DirectoryReady() || !dir_.HasFile(numbers_.NameOf(above))) return;
    ReadListing();
    curNum_ = numbers_.After(from);
}

void FidoArea::SeekPrior() {
    EnsureListed();
    curNum_ = curNum_ > 0 ? numbers_.Before(curNum_) : 0;
}

void FidoArea::SeekFirstFor(const std::string& name1, const std::string& name2) {
    searchName1_ = UpperStr(CutTo(name1, 35));
    searchName2_ = UpperStr(CutTo(name2, 35));
    curNum_ = 0;
    SeekNextFor();
}

void FidoArea::SeekNextFor() {
    SeekFirst(static_cast<uint32_t>(curNum_) + 1);
    while (curNum_ != 0) {
        ReadHeader();
        std::string to = UpperStr(GetTo());
        if ((to == searchName1_ || to == searchName2_) && !IsReceived()) return;
        SeekNext();
    }
}

Status FidoArea::RewriteHeader() {
    if (readOnly_) return RefuseReadOnly("rewrite");
    if (!msgFile_.IsOpen())
        return Status::Error(ErrorCode::kNotReady, "rewrite", DirectoryShown(),
                             "no message was read");
    msgFile_.WriteAt(0, image_.data(), kHeaderSize);
    readStamps_.Forget(curNum_);
    EnsureListed();
    NoteUnsynced(curNum_);
    return Status::OK();
}

bool FidoArea::UnchangedSinceRead(uint32_t num) {
    if (readOnly_ || curNum_ <= 0 || static_cast<uint32_t>(curNum_) != num) return false;
    const std::optional<FileStamp> stamp = readStamps_.Find(curNum_);
    EnsureListed();
    return stamp && DirectoryReady() && dir_.FileUnchanged(numbers_.NameOf(curNum_), *stamp);
}

Status FidoArea::RefuseReadOnly(const char* operation) const {
    return Status::Error(ErrorCode::kAccessDenied, operation, DirectoryShown(),
                         "the area was opened for reading only");
}

Status FidoArea::DeleteMsg() {
    status_ = Status::OK();
    if (readOnly_) return RefuseReadOnly("delete");
    CloseMsgFile();
    readNum_ = 0;
    if (!DirectoryReady()) {
        status_ = dirStatus_;
        return status_;
    }
    EnsureListed();
    const std::string& name = numbers_.NameOf(curNum_);
    if (const IoResult r = dir_.Erase(name); !r) {
        const Status why = r.ToStatus("erase", areaDir_ + name);
        status_ = Status::Error(why.code(), "erase", why.file(), "not erased: " + why.detail(),
                                why.osError());
        return status_;
    }
    directoryChanged_ = true;
    changedSinceListing_ = true;
    deletes_ = true;
    readStamps_.Forget(curNum_);
    numbers_.Remove(curNum_);
    highNum_ = numbers_.Highest();
    return Status::OK();
}

// ---- last-read numbers --------------------------------------------------------

uint32_t FidoArea::GetLastRead(uint32_t user) {
    // The listing tells whether there is such a file, and its spelling: a
    // look-up of a missing name in any letter case would read the whole
    // directory again and keep its names.
    EnsureListed();
    if (listed_ && lastReadName_.empty()) return 0;
    std::string name = areaDir_ + (listed_ ? lastReadName_ : std::string(kLastReadName));
    int64_t end = 2 * (static_cast<int64_t>(user) + 1);
    if (end > FileSizeByName(name)) return 0;
    uint8_t entry[2] = {0, 0};
    // A reader may have no write access to the file.
    const OpenOptions options = Sharing(readOnly_ ? kModeReadDenyNone : kModeReadWriteExclusive);
    if (ReadBlockAt(name, options, entry, 2, static_cast<int32_t>(2 * user)) != 0) return 0;
    return DecodeFixed16(entry);
}

void FidoArea::SetLastRead(uint32_t user, uint32_t num) {
    if (readOnly_) return;
    EnsureListed();
    if (lastReadName_.empty()) lastReadName_ = kLastReadName;  // as it is about to be made
    std::string name = areaDir_ + lastReadName_;
    int64_t end = 2 * (static_cast<int64_t>(user) + 1);
    if (end > INT32_MAX) return;
    const OpenOptions exclusive = Sharing(kModeReadWriteExclusive);
    // A file that cannot be extended is found short by the read below.
    if (end > FileSizeByName(name))
        static_cast<void>(ZeroExtendFile(name, exclusive, static_cast<int32_t>(end)));
    uint8_t entry[2];
    if (ReadBlockAt(name, exclusive, entry, 2, static_cast<int32_t>(2 * user)) != 0) return;
    EncodeFixed16(entry, static_cast<uint16_t>(num));
    // A last-read pointer that cannot be written costs a reader its place,
    // never a message; SetLastRead has no result to carry it.
    static_cast<void>(WriteBlockAt(name, exclusive, entry, 2, static_cast<int32_t>(2 * user)));
}

}  // namespace kestrel
