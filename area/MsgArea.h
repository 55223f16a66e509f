// The one abstraction through which every job reads and writes messages,
// whatever format stores them. Each storage format derives from MsgArea; the
// area factory is the only code that names the derived classes.
//
// Calling order: the factory creates and opens an area; LockArea; optionally
// SetAreaKind; read passes (SeekFirst, and while SeekFound: ReadRecord, or
// ReadHeader and the field views, SeekNext); writes (WriteRecord); Commit
// before deleting what was copied; UnlockArea (or CommitAndUnlock for both);
// CloseMsgArea.
//
// A message is written whole, as a MsgRecord (WriteRecord), and read whole
// (ReadRecord). The field views serve the jobs that look at a header without
// copying the message (the personal-mail scan), a reader marking a message
// received, and the tests. Composing a message field by field (NewMsg, the
// setters, PutKludge, WriteMsg) is no part of the interface: each format keeps
// its own for the tests that lay out its files by its rules.
//
// Message text is bytes in which a carriage return (13) ends a line; a line
// whose first byte is 1 (^A) is a kludge line. Failures are answered as a
// Status (common/Status.h); nothing here throws or prints. Every operation has a
// default for a format that has nothing to do for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "area/MsgRecord.h"
#include "common/Address.h"
#include "common/Status.h"
#include "common/platform/Open.h"

namespace kestrel {

enum AreaKind : uint8_t {
    kLocalArea = 0,
    kEchomailArea = 1,
    kNetmailArea = 2,
};

constexpr char kKludgeChar = '\x01';
constexpr char kLineEnd = '\r';

class MsgArea {
  public:
    // Text-reading state of the current message (see GetLine).
    bool Wrapped = false;  // the last GetLine cut its line; the next one continues it
    bool AtEnd = false;    // GetChar was asked beyond the end of the text
    int32_t TextPos = 0;   // where GetChar reads next, in the format's own scale

    MsgArea() = default;
    MsgArea(const MsgArea&) = delete;
    MsgArea& operator=(const MsgArea&) = delete;
    virtual ~MsgArea() = default;  // Destroy: releases the object and what it holds

    // ---- The area.
    // The format's path of the area (the id without its format letter).
    virtual void SetAreaPath(const std::string& path);
    // Opens the files of an existing area. The current position is then
    // before the first message.
    virtual Status OpenArea();
    // Closes the files; counters a lock still held has changed are written.
    virtual Status CloseArea();
    // Creates an empty area (an existing one is left as it is).
    virtual Status CreateArea(uint16_t maxMsgs, uint16_t keepDays);
    // The area's files are there (it may still fail to open).
    virtual bool AreaExists();
    // Takes the lock other programs honour before they write; counted, so
    // every call needs its UnlockArea. False when it was not obtained.
    virtual bool LockArea();
    virtual bool UnlockArea();
    // How messages written from now on are typed where the format types
    // them: local, echomail or netmail (AreaKind).
    virtual void SetAreaKind(uint8_t kind);

    // ---- Header fields RewriteHeader writes back over the current message.
    virtual void SetReplyTo(uint32_t num);
    virtual void SetNextReply(uint32_t num);
    virtual void SetReceived(bool on);
    // Not yet sent (netmail) or scanned out (echomail).
    virtual void SetUnsent(bool on);

    // ---- Finding messages. Numbers are the area's own; a deleted message
    // is never found.
    // The first message numbered num or above becomes current.
    virtual void SeekFirst(uint32_t num);
    virtual void SeekNext();
    virtual void SeekPrior();
    // There is a current message.
    virtual bool SeekFound();
    // The current position as a token RestorePosition goes back to.
    virtual uint32_t SavePosition();
    virtual void RestorePosition(uint32_t token);
    // The messages to name1 or name2 (letter case aside) not yet received,
    // one after another; FoundFor while there is one.
    virtual void SeekFirstFor(const std::string& name1, const std::string& name2);
    virtual void SeekNextFor();
    virtual bool FoundFor();
    // The highest number in use, and how many messages the area holds.
    virtual uint32_t HighestNum();
    virtual uint32_t CountMsgs();

    // ---- The current message, field by field (after ReadHeader).
    // Loads its header (and what the format needs to answer the views).
    virtual void ReadHeader();
    virtual std::string GetFrom();
    virtual std::string GetTo();
    virtual std::string GetSubject();
    // "MM-DD-YY", and "HH:MM" (or "HH:MM:SS" where the format keeps seconds).
    virtual std::string GetDate();
    virtual std::string GetTime();
    // The fields that tell one message from another, for a job that checks
    // an original is still the message it copied: GetFrom, GetTo,
    // GetSubject, GetDate and GetTime, a NUL between each two, appended to
    // out (a format may give them without making a string of each).
    virtual void AppendHeaderMark(std::string& out);
    // The mark's one layout, for a format that gives the fields from where it
    // keeps them: appended in one piece.
    static void AppendMarkFields(std::string& out, std::string_view from, std::string_view to,
                                 std::string_view subject, std::string_view date,
                                 std::string_view time);
    virtual uint32_t GetReplyTo();
    virtual uint32_t GetNextReply();
    virtual uint32_t GetMsgNum();
    // The number a reader shows (a position for formats numbered by id).
    virtual uint32_t GetDisplayNum();
    virtual void GetOrig(FidoAddress& a);
    virtual void GetDest(FidoAddress& a);
    virtual bool IsLocal();
    virtual bool IsReceived();
    virtual bool IsPrivate();
    virtual bool IsDeleted();
    // Waiting to be sent or scanned out; every reader of the format agrees.
    virtual bool IsUnsent();
    // Its text as a reader meets it (kludges, text, SEEN-BY and PATH), byte
    // by byte after RewindText; 0 and AtEnd once it is exhausted.
    virtual void RewindText();
    virtual uint8_t GetChar();
    // Writes the header fields the setters changed back over the current
    // message.
    virtual Status RewriteHeader();
    // Removes the current message (read by ReadHeader or ReadRecord, or just
    // written). The next SeekNext finds the one after it.
    virtual Status DeleteMsg();

    // ---- Last-read numbers of the area's users.
    virtual uint32_t GetLastRead(uint32_t user);
    virtual void SetLastRead(uint32_t user, uint32_t num);

    // The recipient and the sender of the current message exactly as
    // ReadHeader would give them, when the format can tell them without
    // loading the message and ReadHeader would read it whole: a scan that
    // compares only names then passes most messages without loading them.
    // The views last until the next call on the area. False when the caller
    // must ask ReadHeader instead.
    virtual bool PeekNames(std::string_view& /*to*/, std::string_view& /*from*/) { return false; }
    // True when the last ReadHeader loaded the current message and its whole
    // text is available. False when the message could not be read (its file
    // could not be opened, its records are damaged, its text is cut): the
    // getters then answer only what could really be read (empty when the
    // header itself could not be), and a job must neither copy nor delete it.
    virtual bool IsReadComplete();
    // True when the current message is message num exactly as this object
    // last read it whole (ReadHeader, ReadRecord), and the format can tell so
    // without reading it again. A move about to delete an original it copied
    // then spares the second read; false (read it again and compare) when
    // the format cannot tell, or the message may have changed since.
    virtual bool UnchangedSinceRead(uint32_t num);
    // A text that two area objects share exactly when they name the same
    // messages (the same files, and the same board of a Hudson base); empty
    // when it cannot be told. Lets a job refuse to copy an area onto itself.
    virtual std::string GetIdentity();
    // Set before OpenArea: the area is opened for reading only. It needs no
    // write access to its files, and nothing in them changes (no repair of
    // counters at lock time, no last-read update); writes and deletions fail.
    void SetReadOnly(bool on) { readOnly_ = on; }
    bool IsReadOnly() const { return readOnly_; }
    // Set before OpenArea: how often an open of the area's files is tried
    // while another program holds them, and how many 55 ms pauses a lock
    // waits. The factory gives each area the run's value.
    void SetRetries(uint16_t retries) { retries_ = retries; }
    uint16_t Retries() const { return retries_; }
    // Makes every message written and every deletion done since the last
    // Commit durable: its data, its index entry and the base's counters are in
    // the files and flushed to the disk (the directory too, for a new file).
    // Called with the area locked, before a job deletes the source messages
    // whose copies it wrote; a kill after Commit answers OK never loses them.
    // WriteCommit, then FlushCommit.
    Status Commit();
    // The same, the lock given up between the two halves (WriteCommit,
    // UnlockArea, FlushCommit): the node's other programs need not wait for
    // a disk slow to flush. Answers the first half that failed; the lock is
    // given up either way, and the commit is whole only when this answers OK.
    Status CommitAndUnlock();
    // The halves of a Commit. WriteCommit, with the area locked, puts into
    // the files what the format still keeps in memory (data, index entries,
    // counters). FlushCommit, locked or not, flushes to the disk what was
    // written since the last flush, through the files the area keeps open: it
    // writes nothing, so another program that has the base meanwhile meets
    // nothing half done, and at worst its own writes are flushed too.
    virtual Status WriteCommit();
    virtual Status FlushCommit();
    // Why the last OpenArea, CreateArea, LockArea, WriteRecord, DeleteMsg,
    // RewriteHeader or Commit that failed did so (what that call answered): a damaged base names
    // its file and what is wrong in it (kDamaged), a full one the limit it reached (kFull). OK when
    // the last of them succeeded or the format cannot tell.
    virtual Status LastStatus();
    // Set while a job moves messages into the area: a write that would take
    // the area past a limit of its own fails with kFull instead of making
    // room by removing older messages, which the move would then lose.
    void SetMoveTarget(bool on) { moveTarget_ = on; }
    bool IsMoveTarget() const { return moveTarget_; }
    // Set before the first LockArea while a job moves messages out of the
    // area: it will delete what it copied, so a format that prepares for
    // deletions (the watch of a *.MSG directory) does so from its first
    // look at the area instead of from its first deletion.
    void SetMoveSource(bool on) { moveSource_ = on; }
    bool IsMoveSource() const { return moveSource_; }

    // The current message whole (SeekFirst or SeekNext found it; the header
    // is read here): header, every attribute, dates to the second, kludges,
    // text bytes as stored, SEEN-BY and PATH. Not OK when it cannot be read
    // whole; the message must then be neither copied nor deleted. Afterwards
    // the message is loaded as after ReadHeader (DeleteMsg removes it).
    virtual Status ReadRecord(MsgRecord& out);
    // Stores r as a new message with what of it the format can hold. OK means
    // it is in the files (durable after Commit); it is then the current
    // message (GetMsgNum gives its number, DeleteMsg takes it back). A record
    // marked netmail, or one written into an area of kind netmail, is stored
    // as netmail.
    virtual Status WriteRecord(const MsgRecord& r);

    // Reads the next text line of at most n characters (n at most 255),
    // cutting a longer line at its last space (Wrapped then on).
    void GetLine(std::string& line, std::size_t n);
    bool IsSent() { return !IsUnsent(); }

  protected:
    bool readOnly_ = false;

    // Composing a message field by field is each format's own (its tests lay
    // out its files that way): the text of the message being composed, byte
    // by byte, and the helpers built on that.
    virtual void PutChar(uint8_t c);
    void PutString(const std::string& s);
    // Where a format holds the current message's text in memory and counts
    // TextPos in bytes of it: the bytes GetChar would return from TextPos
    // on, to the end of the text (none when GetChar would answer AtEnd at
    // once). False when the text is read otherwise (GetChar alone).
    virtual bool TextAhead(const uint8_t*& bytes, std::size_t& size);
    void PutLine(const std::string& s);

    // The format's own account of the last failure (LastStatus) when it has
    // one, else fallback.
    Status Failure(Status fallback);
    // What a format's own result code rc of operation on file means: OK for
    // 0, otherwise the format's account of the failure (LastStatus), or the
    // platform's meaning of rc when it has none.
    Status Outcome(uint16_t rc, const char* operation, const std::string& file);
    // Makes the directory dir and those above it; why not, with the errno.
    static Status MakeAreaDirectory(const std::string& dir);
    bool moveTarget_ = false;
    bool moveSource_ = false;
    uint16_t retries_ = kDefaultRetryCount;

    // The options for opening one of the area's files with mode.
    OpenOptions Sharing(uint8_t mode) const { return OpenOptions{mode, retries_}; }

    // The base PutKludge: drops ^A INTL, ^A FMPT and ^A TOPT (the formats
    // write their own from the addresses), writes any other line as text.
    void PutKludgeAsText(const std::string& line);
    // True when line is ^A followed by INTL, FMPT or TOPT.
    static bool IsAddressKludge(const std::string& line);
};

}  // namespace kestrel
