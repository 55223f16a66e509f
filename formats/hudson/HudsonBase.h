// The open files and the counters of one Hudson base directory, shared by
// every HudsonArea of this process that names a board of it.
//
// Two area objects on one base (the personal board of a base that is being
// scanned, a board moved to another board of the same base) must neither wait
// out the base lock against each other nor write back stale counters over each
// other's. So the process keeps one state per base: one set of handles, one
// counters image and one nested lock count. Other processes still see a single
// exclusive lock.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/FileShare.h"
#include "common/Status.h"
#include "formats/hudson/HudsonRecords.h"

namespace kestrel {

class HudsonBase {
  public:
    ~HudsonBase();
    HudsonBase(const HudsonBase&) = delete;
    HudsonBase& operator=(const HudsonBase&) = delete;

    // The state of the base in directory dir (ending in a separator), opening
    // its five files when no object of this process has them open yet.
    // The opens retry sharing conflicts retries times.
    // Not OK when one of the opens failed, naming its file. A base acquired
    // for reading only has its files open for reading, takes no lock and
    // writes nothing; it is kept apart from the one this process writes
    // through.
    static Status Acquire(const std::string& dir, bool readOnly, uint16_t retries,
                          std::shared_ptr<HudsonBase>& base);
    bool IsReadOnly() const { return readOnly_; }

    // Records that all three record files hold: the messages of the base. A
    // writer killed in the middle of an append leaves one more record in some
    // of the files; that slot is no message and the next append reuses it.
    uint32_t LiveRecords();

    // Under the lock, before the first change since the base was last known
    // sound: refuses (kDamaged, naming the file) a base whose records
    // disagree so that an append would land on a message, and recounts the
    // counters from msgidx.bbs, writing them when they were wrong (a writer
    // killed between its records and its counters leaves them one off).
    Status PrepareWrite();
    // Names a record the files hold for a message that is counted, yet that
    // not all three files have: what damage leaves, not an interrupted
    // append (which is not counted yet). Empty when there is none.
    std::string RecordsDisagree();
    // Names the message whose text msgtxt.bbs no longer holds whole, when
    // the file was cut short; empty when there is none.
    std::string TextFileCut();

    // Under the lock, before the first change: index entries that cannot
    // be what their headers say are written again from the headers. A
    // deletion cut short in the middle of its index write leaves such an
    // entry, a torn number that would stop every scan past it. kDamaged,
    // naming the record, when a header gives no number that fits in its
    // place; then nothing is written.
    Status HealIndex();

    // Writes what waits in memory under the lock (deletions, export log
    // entries, the counters).
    void WriteCommit();
    // Flushes everything written since the last call to the disk, locked or
    // not.
    void Flush();
    // Records were written; answers the new generation of the records.
    uint64_t NoteWritten();

    // The base's files, in the order a commit flushes them: texts and headers
    // before the index entries that make them messages, the counters last.
    enum class Part { kText, kHeader, kToIndex, kIndex, kInfo };
    // Writes n bytes at `at` of one of the files; the next Flush flushes
    // that file (and only the files written since the last one).
    void WriteAt(Part part, int64_t at, const void* bytes, std::size_t n);

    // A deletion under the lock: record `record` of board `board` waits in
    // memory and goes to the files with the others of the lock at the next
    // Commit or the outermost Unlock (FlushDeletions), so that a move out of
    // the base writes runs of records rather than four small writes per
    // message. Readers of this process see it at once (DeletionWaits).
    void DeferDeletion(uint32_t record, uint8_t board);
    // Whether the deletion of record i waits, and then its board.
    bool DeletionWaits(uint32_t record, uint8_t& board) const;
    bool DeletionWaits(uint32_t record) const {
        uint8_t board;
        return DeletionWaits(record, board);
    }
    // Writes the deletions that wait; the counters go first.
    void FlushDeletions();
    // Changes each time this process writes records and each time it takes
    // the lock (others may have written while it was free): a window of
    // records read at an older generation may be stale.
    uint64_t Generation() const { return generation_; }

    // The sizes of msghdr.bbs, msgidx.bbs, msgtoidx.bbs and msgtxt.bbs.
    // While this process holds the lock no other writer changes them, so
    // they are asked of the system once per lock and then kept by the
    // appends (Appended); unlocked, each call asks again.
    int64_t HeaderBytes() { return Sizes()[0]; }
    int64_t IndexBytes() { return Sizes()[1]; }
    int64_t ToIndexBytes() { return Sizes()[2]; }
    int64_t TextBytes() { return Sizes()[3]; }
    // Record `record` and the text blocks up to textEnd were written.
    void Appended(uint32_t record, int64_t textEnd);

    // Opens the export log of the given name (echomail.bbs, netmail.bbs)
    // under path, or creates it when missing, once per lock; 0, or the
    // result of the open that failed.
    uint16_t OpenExportLog(const std::string& path);
    // Lists record `record` in the log OpenExportLog opened, to be written
    // with the log's other entries of the lock at the next Commit or the
    // outermost Unlock. No tosser reads the log while the lock is held.
    void LogForExport(const std::string& path, uint16_t record);

    // For reading; writes go through WriteAt.
    File& InfoFile() { return info_; }
    File& HeaderFile() { return header_; }
    File& IndexFile() { return index_; }
    File& ToIndexFile() { return toIndex_; }
    File& TextFile() { return text_; }

    // The counters; the disk copy is current only while the base is unlocked
    // or right after SaveCounters.
    hudson::InfoRecord& Counters() { return counters_; }
    void LoadCounters();
    void SaveCounters();

    // Takes one level of the base lock: the outermost level asks the file
    // system for it and reloads the counters. Not OK when another program
    // keeps it for the whole bounded wait of retries pauses (kLocked), or the
    // file system refuses the lock.
    Status Lock(uint16_t retries);
    // Gives back one level; the outermost writes the counters and releases the
    // lock. False when the file system refused the release.
    bool Unlock();
    bool IsLocked() const { return depth_ > 0; }

  private:
    HudsonBase() = default;
    Status OpenFiles(const std::string& dir, uint16_t retries);
    const std::array<int64_t, 4>& Sizes();
    // Writes what waits under the lock ahead of the lock's end or a flush.
    void WriteWaiting();
    void WriteLogEntries();
    void CloseLogs();
    Status CheckAndHeal();
    void Recount();
    bool ShapeUnchanged();
    void RememberShape();
    static std::map<std::string, std::weak_ptr<HudsonBase>>& Registry();

    std::string key_;
    std::string dir_;  // as the area names it, ending in a separator
    File info_;
    File text_;
    File header_;
    File toIndex_;
    File index_;
    hudson::InfoRecord counters_;
    std::array<uint8_t, hudson::kInfoSize> onDisk_{};  // msginfo.bbs as last read or written
    uint16_t retries_ = kDefaultRetryCount;            // of the opens after Acquire
    int depth_ = 0;
    bool readOnly_ = false;
    bool prepared_ = false;  // PrepareWrite passed under the lock held now
    Status refused_;         // ... or why it refused the base under it
    File& FileOf(Part part);
    std::array<bool, 5> unsynced_{};  // by Part: written since the last Flush
    uint64_t generation_ = 1;
    bool sizesKept_ = false;  // sizes_ are current: the lock is held
    std::array<int64_t, 4> sizes_{};
    // The export logs opened under the lock held now, by path, with their
    // size (no other writer changes them meanwhile) and the entries that
    // wait; every log appended to since the last commit is flushed by it.
    struct ExportLog {
        File file;
        int64_t size = 0;
        std::vector<uint8_t> waiting;
    };
    std::map<std::string, ExportLog> logs_;
    std::set<std::string> logsWritten_;
    // The log named last: a job stores message after message into one.
    ExportLog* lastLog_ = nullptr;
    std::string lastLogPath_;
    ExportLog* FindLog(const std::string& path);
    // The deletions that wait, by ascending record.
    struct Deletion {
        uint32_t record;
        uint8_t board;
    };
    std::vector<Deletion> deletions_;
    // The files as this object last left them sound; while they are still
    // so, no other program changed the base.
    bool shapeKnown_ = false;
    std::array<int64_t, 4> knownSizes_{};
    std::array<uint8_t, hudson::kInfoSize> knownInfo_{};
};

// A window of whole fixed-size records of one base file, read a chunk at a
// time so that walking msgidx.bbs or msgtoidx.bbs costs one read per chunk.
class RecordChunk {
  public:
    RecordChunk(std::size_t recordSize, uint32_t perChunk)
        : recordSize_(recordSize), perChunk_(perChunk) {}
    // Record i, or null past the end of the file; read again when the
    // window is of another generation of the base (HudsonBase::Generation).
    const uint8_t* Get(File& f, uint32_t i, uint64_t generation);
    // Forgets what was read.
    void Invalidate() { count_ = 0; }
    // This object wrote record i as bytes, moving the base from generation
    // before to after: a window read at before stays current with the
    // record put into it.
    void Wrote(uint32_t i, const uint8_t* bytes, uint64_t before, uint64_t after);

  private:
    std::size_t recordSize_;
    uint32_t perChunk_;
    std::vector<uint8_t> buf_;
    uint32_t base_ = 0;
    uint32_t count_ = 0;
    uint64_t generation_ = 0;
};

}  // namespace kestrel
