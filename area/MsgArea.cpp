/*
 * Supplies the neutral defaults a storage format inherits and the logic the formats share on top
 * of their overrides. Commit and CommitAndUnlock fix the order of the two virtual halves, Failure
 * and Outcome turn result codes into a Status, and GetLine cuts message text into lines from
 * either TextAhead or GetChar. Wrapped, AtEnd and TextPos carry the reading state from one GetLine
 * call to the next.
 */
#include "area/MsgArea.h"

#include <cstring>

#include "common/FileShare.h"

namespace kestrel {

// Base defaults: a format keeps these for what it does not store.
void MsgArea::SetAreaPath(const std::string&) {}
Status MsgArea::OpenArea() {
    return Status::OK();
}
Status MsgArea::CloseArea() {
    return Status::OK();
}
Status MsgArea::CreateArea(uint16_t, uint16_t) {
    return Status::OK();
}
bool MsgArea::AreaExists() {
    return false;
}
bool MsgArea::LockArea() {
    return true;
}
bool MsgArea::UnlockArea() {
    return true;
}
void MsgArea::SetReplyTo(uint32_t) {}
void MsgArea::SetNextReply(uint32_t) {}
void MsgArea::SetReceived(bool) {}
void MsgArea::PutChar(uint8_t) {}
// GetLine takes this 0 as the end of the text, so a format without text yields one empty line and
// AtEnd.
uint8_t MsgArea::GetChar() {
    return 0;
}
std::string MsgArea::GetFrom() {
    return {};
}
std::string MsgArea::GetTo() {
    return {};
}
std::string MsgArea::GetSubject() {
    return {};
}
std::string MsgArea::GetDate() {
    return {};
}
std::string MsgArea::GetTime() {
    return {};
}
void MsgArea::AppendHeaderMark(std::string& out) {
    AppendMarkFields(out, GetFrom(), GetTo(), GetSubject(), GetDate(), GetTime());
}

void MsgArea::AppendMarkFields(std::string& out, std::string_view from, std::string_view to,
                               std::string_view subject, std::string_view date,
                               std::string_view time) {
    // The 4 is for the NULs between five fields: lengths 2, 2, 2, 8 and 5 add 23 bytes. The views
    // must not point into out, since the resize may move its buffer.
    const std::size_t at = out.size();
    out.resize(at + from.size() + to.size() + subject.size() + date.size() + time.size() + 4);
    char* p = out.data() + at;
    for (const std::string_view field : {from, to, subject, date}) {
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!field.empty()) std::memcpy(p, field.data(), field.size());
        p += field.size();
        *p++ = '\0';
    }
    if (!time.empty()) std::memcpy(p, time.data(), time.size());
}
uint32_t MsgArea::GetReplyTo() {
    return 0;
}
uint32_t MsgArea::GetNextReply() {
    return 0;
}
uint32_t MsgArea::GetMsgNum() {
    return 0;
}
void MsgArea::GetOrig(FidoAddress&) {}
void MsgArea::GetDest(FidoAddress&) {}
bool MsgArea::IsLocal() {
    return false;
}
bool MsgArea::IsReceived() {
    return false;
}
bool MsgArea::IsPrivate() {
    return false;
}
bool MsgArea::IsDeleted() {
    return false;
}
bool MsgArea::IsUnsent() {
    return false;
}
uint32_t MsgArea::SavePosition() {
    return 0;
}
void MsgArea::RestorePosition(uint32_t) {}
void MsgArea::ReadHeader() {}
void MsgArea::RewindText() {}
void MsgArea::SeekFirst(uint32_t) {}
void MsgArea::SeekNext() {}
void MsgArea::SeekPrior() {}
bool MsgArea::SeekFound() {
    return false;
}
void MsgArea::SeekFirstFor(const std::string&, const std::string&) {}
void MsgArea::SeekNextFor() {}
bool MsgArea::FoundFor() {
    return false;
}
uint32_t MsgArea::HighestNum() {
    return 0;
}
void MsgArea::SetAreaKind(uint8_t) {}
Status MsgArea::RewriteHeader() {
    return Status::OK();
}
Status MsgArea::DeleteMsg() {
    return Status::OK();
}
void MsgArea::SetUnsent(bool) {}
uint32_t MsgArea::CountMsgs() {
    return 0;
}
uint32_t MsgArea::GetLastRead(uint32_t) {
    return 0;
}
void MsgArea::SetLastRead(uint32_t, uint32_t) {}
uint32_t MsgArea::GetDisplayNum() {
    return GetMsgNum();
}
bool MsgArea::IsReadComplete() {
    return true;
}
bool MsgArea::UnchangedSinceRead(uint32_t) {
    return false;
}
Status MsgArea::Commit() {
    Status written = WriteCommit();
    return written.ok() ? FlushCommit() : written;
}
Status MsgArea::CommitAndUnlock() {
    Status written = WriteCommit();
    // Unlocking comes before the result is tested, so a failed write gives up the lock too.
    UnlockArea();
    return written.ok() ? FlushCommit() : written;
}
Status MsgArea::WriteCommit() {
    return Status::OK();
}
Status MsgArea::FlushCommit() {
    return Status::OK();
}
Status MsgArea::LastStatus() {
    return Status::OK();
}

Status MsgArea::Failure(Status fallback) {
    Status own = LastStatus();
    return own.ok() ? fallback : own;
}

Status MsgArea::Outcome(uint16_t rc, const char* operation, const std::string& file) {
    // Success is settled before LastStatus is asked, so an earlier failure the format still
    // remembers cannot turn it into an error.
    if (rc == 0) return Status::OK();
    return Failure(IoResult{rc, 0}.ToStatus(operation, file));
}

Status MsgArea::MakeAreaDirectory(const std::string& dir) {
    if (MakeDirPath(dir)) return Status::OK();
    // The error number is read straight after the failed call, before another call can change it.
    // If it is 0, the general error below still keeps the failure from passing as OK.
    if (const int e = LastOsError(); e != 0) return Status::FromErrno(e, "create directory", dir);
    return Status::Error(ErrorCode::kIoError, "create directory", dir, "not made");
}

// Unlike most defaults this one fails: an OK would let a job believe it holds a message and go on
// to delete the original.
Status MsgArea::ReadRecord(MsgRecord&) {
    return Status::Error(ErrorCode::kNotReady, "read message", GetIdentity(),
                         "this area holds no messages");
}

Status MsgArea::WriteRecord(const MsgRecord&) {
    return Status::Error(ErrorCode::kNotReady, "write message", GetIdentity(),
                         "this area holds no messages");
}

std::string MsgArea::GetIdentity() {
    return {};
}

void MsgArea::PutString(const std::string& s) {
    for (char c : s) PutChar(static_cast<uint8_t>(c));
}

void MsgArea::PutLine(const std::string& s) {
    PutString(s);
    PutChar(static_cast<uint8_t>(kLineEnd));
}

bool MsgArea::IsAddressKludge(const std::string& line) {
    // The keyword must start right after the ^A; the same word further on in
    // the line (a subject quoting it, say) does not count.
    return line.find("INTL") == 1 || line.find("FMPT") == 1 || line.find("TOPT") == 1;
}

void MsgArea::PutKludgeAsText(const std::string& line) {
    if (IsAddressKludge(line)) return;
    PutLine(line);
}

bool MsgArea::TextAhead(const uint8_t*&, std::size_t&) {
    return false;
}

void MsgArea::GetLine(std::string& line, std::size_t n) {
    // n must be above 0: with 0 the loop reads nothing and each call returns an empty line without
    // moving on.
    if (n > 255) n = 255;
    line.clear();
    std::size_t lastSpaceLen = 0;
    int32_t afterLastSpace = 0;
    bool done = false;
    // A text held in memory is read from there, without a call per byte;
    // its end is met as GetChar meets it.
    const uint8_t* ahead = nullptr;
    std::size_t left = 0;
    // Asked afresh on each call, because the previous one may have set TextPos back to a cut.
    const bool inMemory = !AtEnd && TextAhead(ahead, left);
    while (!done && line.size() < n && !AtEnd) {
        uint8_t c = 0;
        if (!inMemory) {
            c = GetChar();
        } else if (left == 0) {
            AtEnd = true;
        } else {
            c = *ahead++;
            --left;
            ++TextPos;
        }
        switch (c) {
            case 0:
                AtEnd = true;
                break;
            case 13:
                done = true;
                break;
            case 10:
            case 0x8D:
                break;
            case ' ':
                // Continuation of a cut line: the space it was cut at is not
                // repeated at the start of the next piece.
                if (line.empty() && Wrapped) break;
                line.push_back(' ');
                lastSpaceLen = line.size();
                // The position is remembered rather than computed from the line's length, since
                // skipped bytes move TextPos without adding to the line.
                afterLastSpace = TextPos;
                break;
            default:
                line.push_back(static_cast<char>(c));
                break;
        }
    }
    // A last line without a carriage return comes back together with AtEnd, so a caller must use
    // the line before it stops on AtEnd.
    if (done || AtEnd) {
        Wrapped = false;
        return;
    }
    Wrapped = true;
    // With n 10, "Hello brave world" is read up to "Hello brav", cut back to "Hello " and TextPos
    // set to 6, so the next call starts at "brave". A piece without a space stays at its full n
    // characters and TextPos is left alone.
    if (lastSpaceLen > 0) {
        line.resize(lastSpaceLen);
        TextPos = afterLastSpace;
    }
}

}  // namespace kestrel
