// Moving messages between areas in batches. A message leaves its source only
// once its copy is committed in the target (written, indexed, counted and
// flushed to the disk), so a kill at any instruction leaves it in one area
// or in both, never in neither. Committing each message alone would flush
// the disk once per message; a batch commits many at once instead.
//
// A batch also bounds how long the two bases stay locked: the tosser, mailer
// and reader of the node wait for those locks only so long, so both are
// released between batches and a batch ends after a short time however few
// messages it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "area/MsgArea.h"
#include "common/Status.h"

namespace kestrel {

// The most messages one batch copies before it is committed: after a kill,
// at most these are in both areas. Each commit flushes several files, which
// costs milliseconds on a disk, so few large batches are cheaper.
constexpr std::size_t kBatchMessages = 4096;
// The first batch of a move, before the cost of finishing one is known.
constexpr std::size_t kFirstBatchMessages = 16;
// How long a batch keeps the bases locked, copying and then committing and
// deleting: the node's other programs wait a second or so for a lock (this
// one 20 tries 55 ms apart), and must find it free within that time.
constexpr std::chrono::milliseconds kBatchTime{300};

// Waits between two batches with both locks given up. Another program that
// wants a lock tries it again every so often (this program every 55 ms, a
// tosser perhaps less often) rather than waiting on it, so a release that is
// taken back at once would go unseen.
void PauseBetweenBatches();

// A failure of the disk under a write or a flush (no space left, an I/O
// error): going on would fail again, so the run stops with a fatal I/O
// error's exit code once the job in hand has left its areas consistent.
inline bool IsDiskFailure(const Status& st) {
    return st.osError() != 0 && (st.Is(ErrorCode::kNoSpace) || st.Is(ErrorCode::kIoError));
}

// Finds the message numbered num in the locked area and deletes it; true
// when it is gone.
bool DeleteNumbered(MsgArea& area, uint32_t num);

// The limits of a batch: its messages, and its time, counting what finishing
// it will take (committing, and deleting the originals of a move) at the
// cost per message the last batch took.
class BatchLimit {
  public:
    void Start();
    void Count() { ++messages_; }
    bool Reached() const;
    std::size_t Messages() const { return messages_; }
    // The batch just finished after taking finishing for its messages.
    void Finished(std::chrono::steady_clock::duration finishing);

  private:
    std::size_t messages_ = 0;
    std::chrono::steady_clock::time_point started_;
    // Finishing per message, learnt from the batches before; negative while
    // none has finished.
    std::chrono::duration<double> finishingEach_{-1.0};
};

class MoveBatch {
  public:
    MoveBatch(MsgArea& source, MsgArea& target) : source_(source), target_(target) {}

    // Starts a batch: no copies yet, and its clock starts.
    void Start();
    // The source message sourceNum was written into the target as targetNum,
    // or not copied (targetNum 0).
    void Tried(uint32_t sourceNum, uint32_t targetNum);
    // The batch holds its messages or has taken its time.
    bool Full() const;

    // Ends the batch, both areas locked: unlocks the source, commits the
    // target and unlocks it, then locks the source again, deletes the
    // originals of the copies, commits the source and unlocks it. When the
    // target's commit fails, no original is deleted. A copy whose
    // original could not be deleted is deleted again from the target (every
    // run would add one more duplicate otherwise), and counts as not copied.
    // Answers the first commit that failed.
    Status Finish();

    // The messages of the batch in the order tried, each with its number in
    // the target once the batch is finished; 0 for one that stayed.
    struct Copy {
        uint32_t sourceNum;
        uint32_t targetNum;
        std::string mark;  // the original's header as copied (HeaderMark)
        Status why;        // why the original stayed after all
    };
    const std::vector<Copy>& Messages() const { return copies_; }

  private:
    // The header fields that tell one message from another, as one text.
    static std::string HeaderMark(MsgArea& area);
    Status FinishCopies();
    // Deletes the originals of the copies; the numbers of the copies whose
    // original could not be deleted (marked not copied).
    std::vector<uint32_t> DeleteOriginals();

    MsgArea& source_;
    MsgArea& target_;
    std::vector<Copy> copies_;
    BatchLimit limit_;
};

}  // namespace kestrel
