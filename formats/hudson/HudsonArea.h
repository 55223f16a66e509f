// One board of a Hudson base. A base is one directory of shared files holding
// up to 200 boards (HudsonRecords.h); a board is a view of them: reading walks
// msgidx.bbs for the entries of its board, writing appends to the four record
// files and counts the message in msginfo.bbs; deleting marks its records,
// together with the lock's other deletions at the Commit (HudsonBase). Other
// programs use the same files at the same time; writers serialise on the
// base lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "area/MsgArea.h"
#include "formats/hudson/HudsonBase.h"
#include "formats/hudson/HudsonRecords.h"

namespace kestrel {

// Result codes of the Hudson operations beyond the operating system's own.
constexpr uint16_t kHudsonNoDirectory = 1;      // CreateArea: directory not made
constexpr uint16_t kHudsonLockFailed = 5;       // WriteMsg, DeleteMsg
constexpr uint16_t kHudsonTextFull = 99;        // msgtxt.bbs cannot take the text whole
constexpr uint16_t kHudsonNumbersUsedUp = 100;  // the next number would be 65535
constexpr uint16_t kHudsonNotReady = 101;       // the base is not open, or no message is loaded
constexpr uint16_t kHudsonDamaged = 5000;       // OpenArea, CreateArea: damaged base
constexpr uint16_t kHudsonBadBoard = 5001;      // the area id names no board 1-200

class HudsonArea : public MsgArea {
  public:
    // Composing field by field (the format's own tests lay out its files so).
    using MsgArea::PutLine;
    using MsgArea::PutString;
    HudsonArea();
    ~HudsonArea() override;

    // Three digits of board number, then the base directory.
    void SetAreaPath(const std::string& path) override;
    Status OpenArea() override;
    Status CloseArea() override;
    Status CreateArea(uint16_t maxMsgs, uint16_t keepDays) override;
    bool AreaExists() override;
    bool LockArea() override;
    bool UnlockArea() override;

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
    void AppendHeaderMark(std::string& out) override;
    std::string GetTo() override;
    std::string GetSubject() override;
    uint16_t GetCost();
    std::string GetDate() override;
    std::string GetTime() override;
    uint32_t GetReplyTo() override;
    uint32_t GetNextReply() override;
    uint32_t GetMsgNum() override;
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
    uint32_t SavePosition() override;
    void RestorePosition(uint32_t token) override;
    void ReadHeader() override;
    void RewindText() override;
    void NewMsg();
    void SeekFirst(uint32_t num) override;
    void SeekNext() override;
    void SeekPrior() override;
    bool SeekFound() override;
    void SeekFirstFor(const std::string& name1, const std::string& name2) override;
    void SeekNextFor() override;
    bool FoundFor() override;
    uint32_t HighestNum() override;
    void SetAreaKind(uint8_t kind) override;
    uint16_t GetBoard();
    // The base directory: empty or ending in a separator.
    const std::string& Directory() const { return directory_; }
    Status RewriteHeader() override;
    Status DeleteMsg() override;
    void SetUnsent(bool on) override;
    uint32_t CountMsgs() override;
    uint32_t GetLastRead(uint32_t user) override;
    void SetLastRead(uint32_t user, uint32_t num) override;
    bool IsReadComplete() override;
    bool PeekNames(std::string_view& to, std::string_view& from) override;
    bool UnchangedSinceRead(uint32_t num) override;
    Status ReadRecord(MsgRecord& out) override;
    Status WriteRecord(const MsgRecord& r) override;
    std::string GetIdentity() override;
    Status WriteCommit() override;
    Status FlushCommit() override;
    Status LastStatus() override { return problem_; }
    // A store's result (kHudsonTextFull, ...) as the program's error value.
    Status StoreFailure(uint16_t rc, std::size_t textSize);

    // Counters of the whole base.
    uint16_t TotalCount();
    uint16_t LowestNum();
    // The highest live message number per board (index b - 1 for board b),
    // from msgidx.bbs; entries of boards outside 1-200 are skipped.
    std::vector<uint16_t> HighestPerBoard();

  private:
    enum class BaseState { kIntact, kAbsent, kDamaged };
    // Whether any of the record files holds a byte.
    bool AnyRecords();
    BaseState CheckFiles();
    BaseState SettledState();
    void Damaged(const char* file, const std::string& detail);
    uint16_t CheckBeforeWrite();
    // Keeps why an open or create of one of the base's files failed; its code.
    uint16_t Refused(const IoResult& r, const char* operation, const char* file);
    // The interface's answer for a result code of the operations below, kept
    // as LastStatus.
    Status Answer(uint16_t rc, const char* operation);
    uint16_t OpenBase();
    uint16_t CreateBase();
    uint16_t RemoveCurrent();
    uint16_t RewriteCurrent();
    std::string PathOf(const char* name) const { return directory_ + name; }
    bool ValidBoard() const { return board_ >= 1 && board_ <= hudson::kBoardCount; }

    uint32_t RecordCount();
    bool HasRecord(uint32_t i);
    bool LoadIndexEntry(uint32_t i, uint16_t previous, hudson::IndexRecord& entry);
    const uint8_t* HeaderBytes(uint32_t i);
    const uint8_t* EntryBytes(uint32_t i);
    const uint8_t* NameBytes(uint32_t i);
    bool TextWithinFile(int64_t end);
    bool IsOwnEntry(const hudson::IndexRecord& entry) const;
    void KeepWindows(const uint8_t* header, const uint8_t* toName, const uint8_t* entry);
    void ScanForward(uint32_t from);
    void ScanBackward(uint32_t from);
    void ClearCurrent();
    // ClearCurrent but for the header, which the caller fills.
    void ForgetCurrent();
    void LoadText();
    // n bytes of msgtxt.bbs from `from`, of which got are there.
    const uint8_t* TextBytes(int64_t from, std::size_t n, std::size_t& got);
    void TakeAddressesFromText();
    uint16_t StoreMessage(uint8_t kind);
    // Stores header_ and text_ as a message of the given kind, which becomes
    // the current one.
    uint16_t StoreAs(uint8_t kind);
    // NewMsg without the header's defaults, for a caller that sets every
    // field.
    void StartComposing();
    void SetBit(uint8_t& field, uint8_t bit, bool on);

    std::string directory_;    // empty or ending in a separator
    std::string echoLogPath_;  // the export logs in directory_
    std::string netLogPath_;
    uint16_t board_ = 0;
    uint8_t kind_ = kLocalArea;
    std::shared_ptr<HudsonBase> base_;
    bool locked_ = false;  // this object holds one level of the base lock
    Status problem_;       // why the last refusal was made

    // The current message, and the header being composed: one record serves
    // both, so that the setters followed by RewriteHeader change the current
    // message, and NewMsg starts it afresh.
    hudson::HeaderRecord header_;
    uint32_t curIndex_ = 0;
    bool loaded_ = false;         // header_ holds the record at curIndex_
    bool complete_ = false;       // ... and its whole text lies in msgtxt.bbs
    bool textLoaded_ = false;     // text_ holds its text
    bool addressesRead_ = false;  // the text's INTL/FMPT/TOPT were applied
    std::string text_;            // also the text being stored
    FidoAddress orig_;            // zone and point beyond what the header holds
    FidoAddress dest_;
    bool unsent_ = false;

    // The messages ReadRecord read whole under the lock, by rising record,
    // each with where its header's bytes as read start in readFields_, one
    // after the other. One whose header in the file, read again under the
    // lock, still holds those bytes, or fields that pack to the same
    // (hudson::PackHeaderFields), is the message that was read, field for
    // field. Those before readAsked_ were asked about (UnchangedSinceRead)
    // and make room for new ones.
    void RememberRead();
    void ForgetReads();
    struct ReadWhole {
        uint32_t record;
        uint32_t fieldsAt;
    };
    std::vector<ReadWhole> readWhole_;
    std::vector<uint8_t> readFields_;
    std::size_t readAsked_ = 0;

    uint32_t knownRecords_ = 0;   // records seen in the base while reading
    int64_t knownTextBytes_ = 0;  // the size of msgtxt.bbs as last seen while reading

    // Headers, read a window at a time.
    RecordChunk headerChunk_;
    // Bytes of msgtxt.bbs: the last text read, or, while texts are read in
    // the order they lie in the file (a move out, a scan), a window of them.
    std::vector<uint8_t> textWindow_;
    int64_t textWindowFrom_ = 0;
    std::size_t textWindowBytes_ = 0;
    uint64_t textWindowGeneration_ = 0;
    int64_t lastTextEnd_ = -1;  // where the last text read ends in the file
    // The text blocks of the message being stored.
    std::vector<uint8_t> blockBuf_;
    // The records of a deletion that waits, as it will leave them.
    std::array<uint8_t, hudson::kHeaderSize> waitingHeader_{};
    std::array<uint8_t, hudson::kIndexSize> waitingEntry_{};
    std::array<uint8_t, hudson::kToIndexSize> waitingName_{};

    // Index scan over msgidx.bbs.
    RecordChunk indexChunk_;
    int32_t curNum_ = 0;
    bool scanEnded_ = true;

    // Recipient search over msgtoidx.bbs.
    RecordChunk toChunk_;
    uint32_t toNext_ = 0;
    bool toFound_ = false;
    std::string toName1_;
    std::string toName2_;

    // The text being composed.
    std::string draftText_;
    bool draftOverflow_ = false;
};

}  // namespace kestrel
