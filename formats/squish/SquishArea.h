// A Squish message base: data file (.sqd) of frames, index (.sqi) and
// last-read file (.sql), shared with the node's other programs. Writers
// serialise on an exclusive lock of byte 0 of the data file; the base header
// and the whole index are read when the lock is taken and written back at
// Commit, when the lock is released, and as soon as a frame has moved between
// the chains (the first deletion since the lock or the last Commit, a reused
// free frame); the deletions that follow it are written together at the
// Commit. Message numbers are unique ids; display numbers are positions in
// the index, from 1.
//
// The index decides which messages the base holds (SquishRepair.h): header
// counts and chain ends that disagree with it, left by a writer that was
// killed, are put right under the lock before the next write. A damaged base
// is refused, naming what is wrong (LastStatus); a damaged message reads as
// incomplete and is left where it is; nothing is written on the strength of a
// link that has not been checked.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "area/MsgArea.h"
#include "common/FileShare.h"
#include "formats/squish/SquishChains.h"
#include "formats/squish/SquishRecords.h"
#include "formats/squish/SquishRepair.h"
#include "formats/squish/SquishText.h"

namespace kestrel {

// Result codes besides 0 and the operating system's open errors.
constexpr uint16_t kSquishLockFailed = 5;
constexpr uint16_t kSquishIndexOpenFailed = 100;
constexpr uint16_t kSquishAlreadyOpen = 176;
constexpr uint16_t kSquishIndexFull = 999;  // also: an index too long to load
constexpr uint16_t kSquishBadHeaderLength = 1001;
constexpr uint16_t kSquishDamaged = 1002;
constexpr uint16_t kSquishNoMessage = 1003;  // no current message, or it is gone
constexpr uint16_t kSquishTooLarge = 1004;   // the message would not fit the format's offsets
constexpr uint16_t kSquishFull = 1005;       // a move would take the base past its maximum
constexpr uint16_t kSquishReadOnly = 1006;   // the area was opened for reading only

// The index in memory, in chain order, in one array: a move deletes from
// the front, one message after the other, and a deletion there only moves
// where the records start; one near the front moves those before it. A
// look-up is an addition.
class SquishIndexInMemory {
  public:
    using iterator = std::vector<SquishIndexRecord>::iterator;
    using const_iterator = std::vector<SquishIndexRecord>::const_iterator;

    std::size_t size() const { return all_.size() - head_; }
    SquishIndexRecord& operator[](std::size_t i) { return all_[head_ + i]; }
    const SquishIndexRecord& operator[](std::size_t i) const { return all_[head_ + i]; }
    iterator begin() { return all_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() { return all_.end(); }
    const_iterator begin() const { return all_.begin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return all_.end(); }
    void clear() {
        all_.clear();
        head_ = 0;
    }
    template <typename It>
    void assign(It first, It last) {
        all_.assign(first, last);
        head_ = 0;
    }
    void assign(std::vector<SquishIndexRecord>&& records) {
        all_ = std::move(records);
        head_ = 0;
    }
    void push_back(const SquishIndexRecord& r) { all_.push_back(r); }
    // Removes the record at position i (from 0).
    void erase(std::size_t i) {
        if (i < size() / 2) {
            // Those before it move up by one.
            std::move_backward(begin(), begin() + static_cast<std::ptrdiff_t>(i),
                               begin() + static_cast<std::ptrdiff_t>(i) + 1);
            ++head_;
        } else {
            all_.erase(begin() + static_cast<std::ptrdiff_t>(i));
        }
        // The room given up at the front goes once it is as large as the rest.
        if (head_ == all_.size()) {
            clear();
        } else if (head_ >= 1024 && head_ * 2 >= all_.size()) {
            all_.erase(all_.begin(), all_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

  private:
    std::vector<SquishIndexRecord> all_;
    std::size_t head_ = 0;  // records before it are gone
};

class SquishArea : public MsgArea {
  public:
    // Composing field by field (the format's own tests lay out its files so).
    using MsgArea::PutLine;
    using MsgArea::PutString;
    SquishArea() = default;
    ~SquishArea() override { CloseFiles(); }

    void SetAreaPath(const std::string& path) override;
    Status OpenArea() override;
    Status CloseArea() override;
    Status CreateArea(uint16_t maxMsgs, uint16_t keepDays) override;
    bool AreaExists() override;
    bool LockArea() override;
    bool UnlockArea() override;

    void SetDest(const FidoAddress& a) { hdr_.dest = a; }
    void SetOrig(const FidoAddress& a) { hdr_.orig = a; }
    void SetFrom(const std::string& name);
    void SetTo(const std::string& name);
    void SetSubject(const std::string& text);
    void SetReplyTo(uint32_t num) override { hdr_.replyTo = num; }
    void SetNextReply(uint32_t num) override { hdr_.replies[0] = num; }
    void SetDate(const std::string& date);
    void SetTime(const std::string& time);
    void SetLocal(bool on) { SetAttr(on, msgattr::kLocal); }
    void SetReceived(bool on) override { SetAttr(on, msgattr::kReceived); }
    void SetPrivate(bool on) { SetAttr(on, msgattr::kPrivate); }
    void SetCrash(bool on) { SetAttr(on, msgattr::kCrash); }
    void SetHold(bool on) { SetAttr(on, msgattr::kHold); }
    void SetKillSent(bool on) { SetAttr(on, msgattr::kKillSent); }
    void SetFileAttach(bool on) { SetAttr(on, msgattr::kFileAttach); }
    void SetReceiptReq(bool on) { SetAttr(on, msgattr::kReceiptReq); }
    void SetAuditReq(bool on) { SetAttr(on, msgattr::kAuditReq); }
    void SetIsReceipt(bool on) { SetAttr(on, msgattr::kIsReceipt); }
    void SetFileReq(bool on) { SetAttr(on, msgattr::kFileReq); }
    void PutChar(uint8_t c) override;
    void PutKludge(const std::string& line);
    uint16_t WriteMsg();

    uint8_t GetChar() override;
    std::string GetFrom() override;
    std::string GetTo() override;
    std::string GetSubject() override;
    void AppendHeaderMark(std::string& out) override;
    std::string GetDate() override;
    std::string GetTime() override;
    uint32_t GetReplyTo() override { return hdr_.replyTo; }
    uint32_t GetNextReply() override { return hdr_.replies[0]; }
    uint32_t GetMsgNum() override;
    void GetOrig(FidoAddress& a) override { a = hdr_.orig; }
    void GetDest(FidoAddress& a) override { a = hdr_.dest; }
    bool IsLocal() override { return HasAttr(msgattr::kLocal); }
    bool IsCrash() { return HasAttr(msgattr::kCrash); }
    bool IsKillSent() { return HasAttr(msgattr::kKillSent); }
    bool IsFileAttach() { return HasAttr(msgattr::kFileAttach); }
    bool IsReceiptReq() { return HasAttr(msgattr::kReceiptReq); }
    bool IsAuditReq() { return HasAttr(msgattr::kAuditReq); }
    bool IsReceipt() { return HasAttr(msgattr::kIsReceipt); }
    bool IsFileReq() { return HasAttr(msgattr::kFileReq); }
    bool IsReceived() override { return HasAttr(msgattr::kReceived); }
    bool IsPrivate() override { return HasAttr(msgattr::kPrivate); }
    bool IsDeleted() override { return false; }
    bool IsUnsent() override { return !HasAttr(msgattr::kSent) && !HasAttr(sqattr::kScanned); }
    uint32_t SavePosition() override { return GetMsgNum(); }
    void RestorePosition(uint32_t token) override { SeekFirst(token); }
    void ReadHeader() override;
    void RewindText() override;
    void NewMsg();
    void SeekFirst(uint32_t num) override;
    void SeekNext() override;
    void SeekPrior() override;
    bool SeekFound() override { return HasCurrent(); }
    void SeekFirstFor(const std::string& name1, const std::string& name2) override;
    void SeekNextFor() override;
    bool FoundFor() override { return SeekFound(); }
    uint32_t HighestNum() override { return base_.nextUid > 0 ? base_.nextUid - 1 : 0; }
    void SetAreaKind(uint8_t kind) override { areaKind_ = kind; }
    uint16_t GetBoard() { return 0; }
    Status RewriteHeader() override;
    Status DeleteMsg() override;
    void SetUnsent(bool on) override;
    uint32_t CountMsgs() override;
    uint32_t GetLastRead(uint32_t user) override;
    void SetLastRead(uint32_t user, uint32_t num) override;
    uint32_t GetDisplayNum() override { return curPos_; }
    bool IsReadComplete() override { return readComplete_; }
    bool PeekNames(std::string_view& to, std::string_view& from) override;
    Status ReadRecord(MsgRecord& out) override;
    Status WriteRecord(const MsgRecord& r) override;
    bool UnchangedSinceRead(uint32_t num) override;
    std::string GetIdentity() override;
    Status WriteCommit() override;
    Status FlushCommit() override;
    Status LastStatus() override { return status_; }

    // The base path in use: directory and name, without extension.
    const std::string& BasePath() const { return basePath_; }

    // A message header's bytes, as their 128-bit digest (Digest128).
    using HeaderDigest = std::array<uint64_t, 2>;

  private:
    // What a look at the files found: the data file's length, its header's
    // bytes and the index file's bytes.
    struct FilesSeen {
        int64_t dataSize = -1;
        UnclearedBytes header;
        UnclearedBytes index;
        int64_t indexSize = -1;
        bool operator==(const FilesSeen&) const = default;
    };
    // The base header and index as they stand in the files.
    struct Snapshot {
        SquishBaseHeader base;
        uint16_t headerLen = 0;
        std::vector<SquishIndexRecord> records;
        // The index file's records as they stand, where cleaning them changed
        // anything; otherwise they are records.
        std::vector<SquishIndexRecord> raw;
        bool rawDiffers = false;
        const std::vector<SquishIndexRecord>& Raw() const { return rawDiffers ? raw : records; }
        uint32_t maxUid = 0;       // the largest unique id in the index file
        bool indexUntidy = false;  // the index file holds more than records
        std::string indexDamage;   // records out of order: readable, not writable
        std::string damage;        // what is wrong, when loading failed
        std::string damageFile;    // and in which file
        // The bytes it was read from: a later look that finds the same has
        // nothing new to decode.
        FilesSeen seen;
    };

    std::string FileName(const char* ext) const { return basePath_ + ext; }
    void CloseFiles();
    // Reads base header and index; the index decides what the base holds.
    uint16_t LoadSnapshot(Snapshot& s);
    // Reads what a snapshot is made of, as it stands.
    void LookAtFiles(FilesSeen& seen);
    uint16_t ReadBaseHeader(Snapshot& s);
    uint16_t ReadIndex(Snapshot& s);
    // LoadSnapshot without the lock, read again under it when what it found
    // may be another writer's update caught halfway.
    uint16_t LoadUnlocked(Snapshot& s);
    // Takes a fresh snapshot for an unlocked reader; on failure the area
    // shows no messages rather than an index that no longer matches.
    void RefreshUnlocked();
    // Takes the snapshot as the base in memory, and what it was read from.
    void TakeUnlocked(Snapshot& s);
    // A fresh look at the files finds the very bytes the base in memory was
    // taken from.
    bool UnchangedSinceSeen();
    void WriteBack();
    // Puts the deletions made since the last write-back into the files.
    void FlushDeletions();
    void WriteIndex();
    void WriteHeader();
    // Under the lock: whether the header or the index file disagree with the
    // index, so that the frames must be looked at (SquishRepair.h).
    bool NeedsRepair(const Snapshot& s);
    // Under the lock, an index that cannot be used as it stands: takes it
    // from the message chain when the chain shows a deletion cut short in
    // its last write (SquishRepair.h). False, s unchanged, otherwise.
    bool IndexFromChain(Snapshot& s);
    // Puts the repair planned at the lock into the files; before any write.
    void PrepareWrite();
    void ApplyRepair(const SquishRepair& plan);
    // A chain found inconsistent under the lock: plans and applies a repair
    // once per lock. False (the status set) when the base cannot be repaired.
    bool RepairNow();
    // Records why an operation failed; returns rc.
    uint16_t Fail(uint16_t rc, ErrorCode code, const std::string& operation,
                  const std::string& file, const std::string& detail);
    uint16_t Fail(uint16_t rc, Status why) {
        status_ = std::move(why);
        return rc;
    }
    uint16_t Damaged(const std::string& operation, const std::string& detail) {
        return Fail(kSquishDamaged, ErrorCode::kDamaged, operation, FileName(".sqd"), detail);
    }
    uint16_t RefuseReadOnly(const std::string& operation);
    // The interface's answer for a result code of the operations below, kept
    // as LastStatus.
    Status Answer(uint16_t rc, const char* operation);
    uint16_t OpenBase();
    uint16_t CreateBase(uint16_t maxMsgs, uint16_t keepDays);
    uint16_t RemoveCurrent();
    uint16_t RewriteCurrent();
    // Makes the message of uid current again after the index was reloaded.
    void RefindCurrent(uint32_t uid);

    // Locks for the length of one call unless the caller holds the lock; 0
    // or the result code of the failure.
    uint16_t LockForCall(bool& took);
    void UnlockAfterCall(bool took);

    // ReadHeader's work: false, and the current message left as it was,
    // when no whole message lies where the index says. With digest, the
    // digest of the header's bytes too.
    bool LoadHeader(HeaderDigest* digest = nullptr);
    // Whether a whole message lies at offset, its frame header decoded into
    // f; its message header decoded into decoded and digested into digest
    // where they are given, and where the window holds the frame (valid up
    // to the next read of the data file) into header.
    bool WholeMessageAt(uint32_t offset, SquishFrameHeader& f, SquishMsgHeader* decoded,
                        HeaderDigest* digest, const uint8_t** header = nullptr);
    // Whether the frame whose header lies at frame, room bytes held from
    // there on, holds a whole message header and room the whole message:
    // WholeMessageAt's checks where the window holds all they look at.
    static bool MessageFitsFrame(const uint8_t* frame, int64_t room);
    // Messages read whole now are kept as known: under this program's lock.
    bool RemembersReads() const;
    // Keeps the current message, just read whole, as known.
    void RememberRead(const HeaderDigest& digest);
    // The n bytes of the current message's body after its header: where
    // the window holds them, valid up to the next read of the data file, or
    // read into room when they are too many for it; nullptr when the file
    // no longer holds them all.
    const uint8_t* ReadBody(std::size_t n, std::vector<uint8_t>& room);
    uint16_t StoreMessage();
    uint16_t RemoveAt(uint32_t pos);
    void PurgeExcess(uint32_t keepPos);
    void ClearCurrent();
    void PackDate();

    void SetAttr(bool on, uint32_t mask);
    bool HasAttr(uint32_t mask) const { return (hdr_.attr & mask) != 0; }
    uint32_t Count() const { return static_cast<uint32_t>(records_.size()); }
    // A message is current: what SeekFound says, asked without a virtual call.
    bool HasCurrent() const { return curPos_ >= 1 && curPos_ <= Count(); }
    // Changes under the lock that the files do not hold yet.
    bool Unwritten() const { return dirty_ || !pendingFrees_.empty(); }

    std::string basePath_;
    File dataFile_;
    File indexFile_;
    SquishDataWindow window_{dataFile_};  // every read and write of the data file
    SquishBaseHeader base_;
    uint16_t headerLen_ = sqbase::kSize;
    SquishIndexInMemory records_;
    uint32_t maxUid_ = 0;  // no unique id handed out may be at or below it
    // What the base in memory was read from without the lock; empty once
    // the base in memory is this program's own (the lock taken).
    std::optional<FilesSeen> seen_;
    FilesSeen looked_;  // a later look, compared with it
    bool locked_ = false;
    bool dirty_ = false;                  // base_ or records_ changed since the lock was taken
    std::optional<SquishChains> chains_;  // while locked
    std::optional<SquishRepair> repair_;  // planned at the lock, applied before a write
    // Messages deleted from records_ whose frames are still on the message
    // chain in the files: a batch of deletions is written out at once.
    std::vector<SquishFreedFrame> pendingFrees_;
    bool deletedSinceCommit_ = false;
    bool repairedThisLock_ = false;
    bool unsynced_ = false;  // written since the last Commit flushed the files
    Status status_;

    SquishFrameHeader frame_;
    SquishMsgHeader hdr_;
    uint32_t curFrame_ = 0;  // frame of the message whose header is loaded, 0: none
    uint32_t curPos_ = 0;    // position in the index from 1; 0 before the first
    bool justDeleted_ = false;
    bool readComplete_ = false;
    std::vector<uint8_t> readText_;  // the current message as GetChar delivers it
    // Messages read whole under a lock, by rising unique id, with where they
    // lay and their header's bytes as read (UnchangedSinceRead).
    struct ReadWhole {
        uint32_t uid;
        uint32_t offset;
        HeaderDigest digest;
    };
    std::deque<ReadWhole> readWhole_;

    SquishComposer composer_;
    std::vector<uint8_t> frameOut_;  // the frame being written, its room kept
    std::string dateText_;
    std::string timeText_;

    std::string searchName1_;
    std::string searchName2_;
    uint32_t searchHash1_ = 0;
    uint32_t searchHash2_ = 0;

    uint8_t areaKind_ = kLocalArea;
};

}  // namespace kestrel
