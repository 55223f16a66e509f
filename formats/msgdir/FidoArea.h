// A *.MSG area: one directory, one file per message named by its number
// (1.msg, 2.msg, ...), each a 190-byte header followed by the text. There is
// no index and no lock: the numbers present in the directory are the area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "area/MsgArea.h"
#include "common/DateTime.h"
#include "common/FileShare.h"
#include "formats/msgdir/MsgNumbers.h"
#include "formats/msgdir/ReadStamps.h"

namespace kestrel {

// The number a *.MSG file name stands for, or 0 when it is no message: the
// part before the first dot must be a decimal number above 0 and the
// extension MSG in any case.
int32_t MsgNumberOfName(const std::string& name);

class FidoArea : public MsgArea {
  public:
    // Composing field by field (the format's own tests lay out its files so).
    using MsgArea::PutLine;
    using MsgArea::PutString;
    FidoArea();
    ~FidoArea() override;

    void SetDefaultZone(uint16_t zone) { defaultZone_ = zone; }

    void SetAreaPath(const std::string& path) override;
    Status OpenArea() override;
    Status CloseArea() override;
    Status CreateArea(uint16_t maxMsgs, uint16_t keepDays) override;
    bool AreaExists() override;
    // Reads the directory again: each batch of a job that locks the area
    // sees what other programs added or removed since the last one. False
    // when the directory cannot be read (LastStatus says why).
    bool LockArea() override;

    void SetDest(const FidoAddress& a);
    void SetOrig(const FidoAddress& a);
    void SetFrom(const std::string& name);
    void SetTo(const std::string& name);
    void SetSubject(const std::string& text);
    void SetCost(uint16_t cost);
    void SetReplyTo(uint32_t num) override;
    void SetNextReply(uint32_t num) override;
    void SetDate(const std::string& date);
    void SetTime(const std::string& time);
    void SetLocal(bool on);
    void SetReceived(bool on) override;
    void SetPrivate(bool on);
    void SetCrash(bool on);
    void SetHold(bool on);
    void SetKillSent(bool on);
    void SetFileAttach(bool on);
    void SetReceiptReq(bool on);
    void SetAuditReq(bool on);
    void SetIsReceipt(bool on);
    void SetFileReq(bool on);
    void PutChar(uint8_t c) override;
    void PutKludge(const std::string& line);
    uint16_t WriteMsg();

    uint8_t GetChar() override;
    std::string GetFrom() override;
    std::string GetTo() override;
    std::string GetSubject() override;
    uint16_t GetCost();
    // Straight from the image.
    void AppendHeaderMark(std::string& out) override;
    std::string GetDate() override;
    std::string GetTime() override;
    uint32_t GetReplyTo() override;
    uint32_t GetNextReply() override;
    uint32_t GetMsgNum() override { return static_cast<uint32_t>(curNum_); }
    void GetOrig(FidoAddress& a) override;
    void GetDest(FidoAddress& a) override;
    bool IsLocal() override;
    bool IsCrash();
    bool IsKillSent();
    bool IsFileAttach();
    bool IsReceiptReq();
    bool IsAuditReq();
    bool IsReceipt();
    bool IsFileReq();
    bool IsReceived() override;
    bool IsPrivate() override;
    bool IsDeleted() override;
    bool IsUnsent() override;
    uint32_t SavePosition() override { return static_cast<uint32_t>(curNum_); }
    void RestorePosition(uint32_t token) override { curNum_ = static_cast<int32_t>(token); }
    void ReadHeader() override;
    void RewindText() override;
    void NewMsg();
    void SeekFirst(uint32_t num) override;
    void SeekNext() override;
    void SeekPrior() override;
    bool SeekFound() override { return curNum_ != 0; }
    void SeekFirstFor(const std::string& name1, const std::string& name2) override;
    void SeekNextFor() override;
    bool FoundFor() override { return SeekFound(); }
    uint32_t HighestNum() override;
    void SetAreaKind(uint8_t kind) override { areaKind_ = kind; }
    Status RewriteHeader() override;
    Status DeleteMsg() override;
    void SetUnsent(bool on) override;
    uint32_t CountMsgs() override;
    uint32_t GetLastRead(uint32_t user) override;
    void SetLastRead(uint32_t user, uint32_t num) override;
    bool IsReadComplete() override { return curNum_ != 0 && readResult_ == 0 && loaded_; }
    // By one look at its file: the one read, with the size and change times
    // it had then, in an area open for writing.
    bool UnchangedSinceRead(uint32_t num) override;
    // Why the last read, write or deletion of a message failed.
    Status LastStatus() override { return status_; }
    Status ReadRecord(MsgRecord& out) override;
    Status WriteRecord(const MsgRecord& r) override;
    std::string GetIdentity() override;
    // The directory of the messages, ending in a separator.
    const std::string& Directory() const { return areaDir_; }
    // New files are written whole under their names at once: a Commit only
    // flushes them.
    Status FlushCommit() override;

    // The file name of message n in this area (lower case, as created).
    std::string MsgFileName(int32_t n) const;

  private:
    // The image's text from TextPos on, for GetLine.
    bool TextAhead(const uint8_t*& bytes, std::size_t& size) override;
    void SetAttr(uint16_t mask, bool on);
    bool TestAttr(uint16_t mask) const;
    uint16_t HeaderWord(std::size_t offset) const;
    void PutHeaderWord(std::size_t offset, uint16_t v);
    std::string HeaderString(std::size_t offset, std::size_t max) const;
    void PutHeaderString(std::size_t offset, const std::string& s, std::size_t max);
    void StartLine();
    void WriteIntlLine();
    bool ParseDateTime();
    DateTime WrittenDate();
    uint16_t StoreImage();
    Status RefuseReadOnly(const char* operation) const;
    void ScanAddressKludges();
    bool NextLineIsKludge() const;
    // The date texts and the zones and points of the message ReadHeader
    // read, taken from its image once they are first needed.
    void TakeDetails();
    // Lists the directory: the messages and the highest number in it. The
    // listing is read by LockArea, or when it is first needed after
    // OpenArea. False when the directory cannot be read.
    bool ReadListing();
    void ListAgain() { listed_ = false; }
    void EnsureListed();
    bool MsgExists(int32_t n);
    // The open directory every file of the area is reached through, opened
    // on first use; false when the directory cannot be opened.
    bool DirectoryReady();
    // The directory as messages name it, without the closing separator.
    std::string DirectoryShown() const;
    // The first write of an object erases what writers killed earlier left.
    void RemoveAbandonedFiles();
    // Message n was written and is not yet flushed.
    void NoteUnsynced(int32_t n);
    void CloseMsgFile();
    void ClearImage();

    std::vector<uint8_t> image_;  // header at 0-189, text behind it
    File msgFile_;                // the message ReadHeader opened; held until the next
    File newFile_;  // the message StoreImage writes; its name's room is kept for the next
    uint16_t readResult_ = 0;
    bool loaded_ = false;  // the image holds the current message as read from its file
    std::string areaDir_;
    FidoAddress msgDest_;
    FidoAddress msgOrig_;
    uint16_t defaultZone_ = 1;
    std::string dateText_;
    std::string timeText_;
    std::string scratch_;  // a piece of the image looked at for a moment; its room is kept
    int32_t curNum_ = 0;
    std::string searchName1_;
    std::string searchName2_;
    uint8_t areaKind_ = kLocalArea;
    int32_t highNum_ = 0;
    int32_t textEnd_ = 0;  // index of the last image byte that belongs to the message
    // Written since the last Commit: files whose bytes and a directory whose
    // entries are not yet forced to the disk.
    std::vector<std::string> unsynced_;  // names in the directory, the first few
    bool directoryChanged_ = false;
    bool cleanedUp_ = false;  // abandoned temporary files were looked for
    DirectoryHandle dir_;
    MsgNumbers numbers_;
    bool listed_ = false;
    DirectoryHandle::Stamp listedStamp_;
    bool changedSinceListing_ = false;  // by this object, since the listing
    bool watched_ = false;              // every change since the listing is heard of
    bool deletes_ = false;              // this object deleted a message (its listing is watched)
    bool sawTempFiles_ = false;         // the last listing had names shaped like temporary files
    std::string lastReadName_;          // of the last-read file in the last listing; empty for none
    Status dirStatus_;                  // why the directory could not be opened
    Status status_;
    int32_t readNum_ = 0;          // the message the image holds as ReadHeader read it whole
    bool detailsPending_ = false;  // TakeDetails has yet to read the image ReadHeader loaded
    // The date text of the image ReadHeader loaded, to the second, where it
    // is in the usual layout (TakeDetails reads it).
    bool fieldDateRead_ = false;
    DateTime fieldDate_;
    ReadStamps readStamps_;  // of the messages lately read whole, for UnchangedSinceRead
};

}  // namespace kestrel
