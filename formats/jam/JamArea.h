// A JAM message base: four files sharing one base path (.jhr headers, .jdt
// texts, .jdx index, .jlr last-read records), shared with the node's other
// programs. Writers serialise on a lock of byte 0 of .jhr; new texts, headers
// and index records are only ever appended.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "area/MsgArea.h"
#include "common/FileShare.h"
#include "formats/jam/JamAppends.h"
#include "formats/jam/JamDeletions.h"
#include "formats/jam/JamRecords.h"
#include "formats/jam/JamSubfields.h"
#include "formats/jam/JamTextSpool.h"
#include "formats/jam/JamWindows.h"

namespace kestrel {

class JamArea : public MsgArea {
  public:
    // Composing field by field (the format's own tests lay out its files so).
    using MsgArea::PutLine;
    using MsgArea::PutString;
    JamArea() = default;
    ~JamArea() override;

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
    void SetCost(uint16_t cost) { header_.cost = cost; }
    void SetReplyTo(uint32_t num) override { header_.replyTo = num; }
    void SetNextReply(uint32_t num) override { header_.firstReply = num; }
    void SetDate(const std::string& date);
    void SetTime(const std::string& time);
    void SetLocal(bool on) { SetAttribute(jam_attr::kLocal, on); }
    void SetReceived(bool on) override { SetAttribute(jam_attr::kRead, on); }
    void SetPrivate(bool on) { SetAttribute(jam_attr::kPrivate, on); }
    void SetCrash(bool on) { SetAttribute(jam_attr::kCrash, on); }
    void SetHold(bool on) { SetAttribute(jam_attr::kHold, on); }
    void SetKillSent(bool on) { SetAttribute(jam_attr::kKillSent, on); }
    void SetFileAttach(bool on) { SetAttribute(jam_attr::kFileAttach, on); }
    void SetReceiptReq(bool on) { SetAttribute(jam_attr::kReceiptReq, on); }
    void SetAuditReq(bool on) { SetAttribute(jam_attr::kConfirmReq, on); }
    void SetFileReq(bool on) { SetAttribute(jam_attr::kFileRequest, on); }
    void PutChar(uint8_t c) override;
    void PutKludge(const std::string& line);
    uint16_t WriteMsg();

    uint8_t GetChar() override;
    std::string GetFrom() override {
        ResolveNames();
        return from_;
    }
    std::string GetTo() override {
        ResolveNames();
        return to_;
    }
    std::string GetSubject() override {
        ResolveNames();
        return subject_;
    }
    uint16_t GetCost() { return static_cast<uint16_t>(header_.cost); }
    std::string GetDate() override {
        ResolveDates();
        return date_;
    }
    std::string GetTime() override {
        ResolveDates();
        return time_;
    }
    uint32_t GetReplyTo() override { return header_.replyTo; }
    uint32_t GetNextReply() override { return header_.firstReply; }
    uint32_t GetReplyNext() { return header_.nextReply; }
    void SetReplyNext(uint32_t num) { header_.nextReply = num; }
    uint32_t GetMsgNum() override { return msgNum_; }
    void GetOrig(FidoAddress& a) override {
        ResolveAddresses();
        a = orig_;
    }
    void GetDest(FidoAddress& a) override {
        ResolveAddresses();
        a = dest_;
    }
    bool IsLocal() override { return HasAttribute(jam_attr::kLocal); }
    bool IsCrash() { return HasAttribute(jam_attr::kCrash); }
    bool IsHold() { return HasAttribute(jam_attr::kHold); }
    bool IsKillSent() { return HasAttribute(jam_attr::kKillSent); }
    bool IsFileAttach() { return HasAttribute(jam_attr::kFileAttach); }
    bool IsReceiptReq() { return HasAttribute(jam_attr::kReceiptReq); }
    bool IsAuditReq() { return HasAttribute(jam_attr::kConfirmReq); }
    bool IsReceipt() { return false; }
    bool IsFileReq() { return HasAttribute(jam_attr::kFileRequest); }
    bool IsReceived() override { return HasAttribute(jam_attr::kRead); }
    bool IsPrivate() override { return HasAttribute(jam_attr::kPrivate); }
    bool IsDeleted() override { return HasAttribute(jam_attr::kDeleted); }
    bool IsUnsent() override { return !HasAttribute(jam_attr::kSent); }
    uint32_t SavePosition() override;
    void RestorePosition(uint32_t token) override { current_ = token; }
    void ReadHeader() override;
    void RewindText() override;
    void NewMsg();
    void SeekFirst(uint32_t num) override;
    void SeekNext() override;
    void SeekPrior() override;
    bool SeekFound() override;
    void SeekFirstFor(const std::string& name1, const std::string& name2) override;
    void SeekNextFor() override;
    bool FoundFor() override { return SeekFound(); }
    uint32_t HighestNum() override;
    void SetAreaKind(uint8_t kind) override { kind_ = kind; }
    uint16_t GetBoard() { return 0; }
    // The base path in use: directory and name, without extension.
    const std::string& BasePath() const { return basePath_; }
    Status RewriteHeader() override;
    Status DeleteMsg() override;
    void SetUnsent(bool on) override { SetAttribute(jam_attr::kSent, !on); }
    uint32_t CountMsgs() override { return fixed_.activeMsgs; }
    uint32_t GetLastRead(uint32_t user) override;
    void SetLastRead(uint32_t user, uint32_t num) override;
    bool IsReadComplete() override { return readComplete_; }
    bool PeekNames(std::string_view& to, std::string_view& from) override;
    void AppendHeaderMark(std::string& out) override;
    bool UnchangedSinceRead(uint32_t num) override;
    Status ReadRecord(MsgRecord& out) override;
    Status WriteRecord(const MsgRecord& r) override;
    std::string GetIdentity() override;
    Status WriteCommit() override;
    Status FlushCommit() override;
    Status LastStatus() override { return problem_; }

    // Names of the base's files, in lower case unless a file of that name
    // already exists in another case.
    std::string HeaderFileName() const { return basePath_ + ".jhr"; }
    std::string TextFileName() const { return basePath_ + ".jdt"; }
    std::string IndexFileName() const { return basePath_ + ".jdx"; }
    std::string LastReadFileName() const { return basePath_ + ".jlr"; }

    // For tests: the text being composed has moved partly to a spill file.
    bool IsSpilling() const { return text_.IsSpilling(); }

  private:
    void SetAttribute(uint32_t bit, bool on);
    bool HasAttribute(uint32_t bit) const { return (header_.attribute & bit) != 0; }
    bool IsOpen() const { return jhr_.IsOpen() && jdt_.IsOpen() && jdx_.IsOpen(); }
    void CloseFiles();
    int64_t Highest();
    int64_t Base() const { return fixed_.baseMsgNum; }
    void ClearWindows();
    // The sizes of the files. Under the lock only this program changes them:
    // they are learnt once per lock, the index first (the headers and texts
    // it names were written before it), and kept up to date by its appends.
    // Without the lock each call asks the file.
    int64_t HeaderFileSize();
    int64_t TextFileSize();
    int64_t IndexFileSize();
    void LearnSizes();
    // Bytes of .jhr and .jdt: through the windows under the lock, where only
    // this program changes the files, and from the files themselves without.
    // The windows are emptied when the lock is taken and kept in step with
    // every write, so that what a change under the lock starts from (the
    // index record and header of the current message) is read through them.
    bool ReadHeaderBytes(uint64_t offset, void* out, std::size_t n);
    bool ReadText(uint64_t offset, void* out, std::size_t n);
    // The same n bytes as the whole of out.
    bool ReadTextInto(uint64_t offset, std::size_t n, std::string& out);

    // The index record of message num; false for an empty slot or when .jdx
    // holds no whole record for it.
    bool LocateIndex(int64_t num, JamIndexRecord& out);
    bool ReadMsgHeader(uint32_t offset, JamMsgHeader& out);
    // True when seeks stop at num: its slot is used and its header is not
    // marked deleted by whichever program deleted it.
    bool IsLiveMessage(int64_t num);
    // Reads the subfield area of the header at offset into raw; false when
    // it is not inside .jhr or larger than a sound one.
    bool ReadSubfields(uint32_t offset, const JamMsgHeader& h, std::vector<uint8_t>& raw);
    // The same, walked for the parts asked for; false when it is damaged.
    bool LoadSubfields(uint32_t offset, const JamMsgHeader& h, std::vector<uint8_t>& raw,
                       unsigned parts, JamMessageFields& out);
    // Makes the names, addresses and date texts of the message ReadHeader
    // loaded, which it leaves until they are asked for, each apart: a walk
    // that only compares dates needs no addresses, and a move that checks a
    // message before deleting it needs none of them.
    void ResolveNames();
    void ResolveDetails();
    // The header's date written as a date and time, made once for the
    // record and the date texts of a message alike.
    const DateTime& WrittenDateTime();
    bool writtenKnown_ = false;
    uint32_t writtenSeconds_ = 0;
    DateTime written_;
    void ResolveAddresses();
    void ResolveDates();
    // Lays out the read stream of the message ReadHeader loaded: its lines
    // and the length of its text. False when it does not fit the stream.
    bool PrepareStream();
    // The header of message num as ReadHeader needs it: its index slot used,
    // its header whole, signed, outside the fixed header, with its subfields
    // whole and its text inside their files; the subfields are left in
    // subfieldBytes_. problem_ says what is wrong otherwise.
    bool LoadMessage(int64_t num, JamIndexRecord& rec, JamMsgHeader& h);
    void NoteDamage(const std::string& file, const std::string& detail);
    // Under the lock, before the first change since the base was last known
    // sound: every index record is checked against the files, and the count
    // of live messages in the fixed header is corrected when it is wrong
    // (left so by a writer that was killed, this program or another). False,
    // with problem_ set, when a write could land where a record says another
    // message lives: the base is then refused for writing.
    bool CheckBeforeWrite();
    bool WriteRefused(uint16_t& result);
    void SaveFixedHeader();
    // Puts the deletions waiting in memory into the files, with the fixed
    // header in the same pass.
    void WriteDeletions();
    // Puts the messages appended and waiting in memory into the files.
    void WriteAppends();
    // ReadHeader without writing what waits first: the message just
    // appended reads back from the windows.
    void LoadCurrent();
    // The same for the message StoreComposed just appended, from what it was
    // composed of, without reading it back.
    void AdoptStored();
    // Makes the header h at offset of .jhr, whose subfields CurrentSubfields
    // gives, the loaded message.
    void TakeLoaded(const JamMsgHeader& h, uint32_t offset);
    void RememberShape();
    bool ShapeUnchanged();
    // The messages ReadRecord read whole stay known as read while nobody
    // else changed the base: under the lock, and across a release after
    // which its modification counter and sizes are as they were left.
    void RememberRead();
    void NoteRelease();
    void CheckReadsStillHold();
    bool LastTextByteEndsLine(const JamMsgHeader& h, uint32_t len);
    uint32_t AreaLineLength(const JamMsgHeader& h, uint32_t len);
    bool TextByte(uint64_t index, uint8_t& c);
    // Forgets the message in memory; the names stay with kKeepNames, for a
    // message stored from them.
    static constexpr bool kKeepNames = true;
    void ClearReadState(bool keepNames = false);
    void StepTo(int step);

    // Composing.
    // A new message without text, subfields or date texts.
    void StartComposing();
    // Completes record_: room for the header, the kludge subfields PutKludge
    // laid out behind it, then those of the names and addresses.
    void ComposeRecord();
    // A message composed without NewMsg after one was stored, which reads
    // its subfields from record_ still: they are copied apart first.
    void KeepStoredSubfields();
    uint32_t ComposedDate() const;
    uint16_t AppendMessage();
    // The interface's answer for a result code of the operations below, kept
    // as LastStatus.
    Status Answer(uint16_t rc, const char* operation);
    uint16_t OpenBase();
    uint16_t CreateBase();
    uint16_t RemoveCurrent();
    uint16_t RewriteCurrent();
    // Stores the composed message (dates and type already in header_).
    uint16_t StoreComposed();

    std::string basePath_;
    File jhr_, jdt_, jdx_;
    JamFixedHeader fixed_;
    bool fixedDirty_ = false;
    // Deletions under the lock after the first since it was taken or last
    // committed, not yet in the files.
    JamPendingDeletions pending_;
    // Messages appended under the lock, not yet in the files.
    JamPendingAppends appends_;
    bool deletedSinceCommit_ = false;
    Status problem_;         // why the last refusal or unreadable message was so
    bool unsynced_ = false;  // written since the last Commit
    // The base as this object last knew it sound (sizes and modification
    // counter); while the base is still so, nobody else changed it.
    bool shapeKnown_ = false;
    bool checkedThisLock_ = false;
    bool writableThisLock_ = false;
    int64_t knownJhr_ = 0, knownJdt_ = 0, knownJdx_ = 0;
    uint32_t knownModCounter_ = 0;
    int lockCount_ = 0;
    bool lockHeld_ = false;
    bool sizesKnown_ = false;  // the sizes below hold the files' sizes under this lock
    int64_t sizeJhr_ = 0, sizeJdt_ = 0, sizeJdx_ = 0;
    uint8_t kind_ = kLocalArea;

    // The composed message, or the current one after ReadHeader.
    JamMsgHeader header_;
    uint32_t msgNum_ = 0;
    FidoAddress dest_, orig_;
    std::string from_, to_, subject_, date_, time_;

    // Composing.
    // The header and subfields of the message composed or appended last:
    // up to kludgesEnd_, room for the header and the kludge subfields in the
    // order given.
    std::vector<uint8_t> record_ = std::vector<uint8_t>(jam_msg::kSize);
    std::size_t kludgesEnd_ = jam_msg::kSize;
    JamTextSpool text_;
    bool lineOpen_ = false;  // the last byte given did not end a line

    // Reading.
    int64_t current_ = 0;  // message number of the current position
    JamIndexWindow index_;
    JamHeaderWindow headers_;
    JamTextWindow window_;
    bool readComplete_ = false;
    uint32_t loadedOffset_ = 0;           // .jhr offset of the header ReadHeader loaded
    std::string kludgeText_;              // ^A lines ahead of the text
    std::string trailerText_;             // SEEN-BY and PATH lines after it
    uint32_t leadLength_ = 0;             // bytes of the text's AREA: line, read first
    uint32_t shownLen_ = 0;               // text bytes read, without the NULs that pad its end
    bool streamReady_ = false;            // the four above are laid out for the current message
    bool namesPending_ = false;           // from_, to_ and subject_ are still to be made
    bool addressesPending_ = false;       // orig_ and dest_ are still to be made
    bool datesPending_ = false;           // date_ and time_ are still to be made
    std::vector<uint8_t> subfieldBytes_;  // the current message's subfield area
    bool subfieldsComposed_ = false;      // ... unless it is the one in record_
    std::span<const uint8_t> CurrentSubfields() const {
        if (subfieldsComposed_) return std::span<const uint8_t>(record_).subspan(jam_msg::kSize);
        return subfieldBytes_;
    }
    std::vector<uint8_t> searchBytes_;  // a subfield area met while searching
    // A message read whole: its number, and what of its index record and
    // header says it is still the one read.
    struct ReadWhole {
        int64_t num;
        uint32_t offset, attribute, subfieldLen, textOffset, textLen, dateWritten, msgNum;
        uint32_t replyTo, firstReply, nextReply, cost;
        bool operator==(const ReadWhole&) const = default;
    };
    static ReadWhole ReadKey(int64_t num, uint32_t offset, const JamMsgHeader& h);
    std::vector<ReadWhole> readWhole_;  // by rising number
    // Those before this one were asked about (UnchangedSinceRead) and make
    // room for new ones.
    std::size_t readAsked_ = 0;
    void ForgetReads();
    bool releaseKnown_ = false;  // the shape below is the one left at the last release
    uint32_t releasedModCounter_ = 0;
    int64_t releasedJhr_ = 0, releasedJdt_ = 0, releasedJdx_ = 0;
    // Addresses and their texts as made last, for the origin and the
    // destination: the messages of a base mostly carry the same few, so a
    // move makes each once. Those parsed and those formatted are kept apart,
    // as a text parsed may differ from the one its address is written as.
    struct AddressText {
        FidoAddress address;
        std::string text;
    };
    AddressText parsed_[2], formatted_[2];
    static const FidoAddress& Parsed(AddressText& last, std::string_view text);
    static std::string_view Formatted(AddressText& last, const FidoAddress& a);
    std::string searchNames_[2];
    uint32_t searchCrcs_[2] = {0, 0};
};

}  // namespace kestrel
