#include <chrono>
#include <utility>
#include <vector>

#include "app/Console.h"
#include "app/CopyMessage.h"
#include "app/MoveBatch.h"
#include "app/Reasons.h"
#include "app/Settings.h"
#include "app/StopSignals.h"
#include "area/AreaFactory.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// A tosser that keeps a message as bad notes below the AREA: line where the
// packet came from and why it was refused. Those notes are its own, not the
// message's: they are dropped.
bool IsTosserNote(const std::string& line) {
    return StartsWith(line, "PKTORIG:") || StartsWith(line, "PKTDEST:") ||
           StartsWith(line, "ERROR:");
}

bool IsKludge(const std::string& line) {
    return !line.empty() && line[0] == kKludgeChar;
}

// What stands in front of a bad message's own text: the AREA: line with the
// echo's tag (plain or as a ^A line), the message's ^A kludges and the
// tosser's notes. Formats that keep kludges apart from the text give them
// first, so ^A lines may come before the AREA: line as well as after it.
struct BadPreamble {
    std::string tag;
    std::vector<std::string> kludges;
    std::size_t textStart = 0;  // where the message's own text starts
};

// Line feeds and soft returns are no part of a line's words.
std::string Bare(const std::string& line) {
    std::string out;
    for (char c : line)
        if (c != '\n' && c != '\x8D') out.push_back(c);
    return out;
}

// Reads the message as a reader meets it up to its own text; false when no
// AREA: line comes before that.
bool ReadPreamble(const std::string& message, BadPreamble& preamble) {
    bool haveTag = false;
    std::size_t at = 0;
    while (at < message.size()) {
        std::size_t cr = message.find(kLineEnd, at);
        std::size_t end = cr == std::string::npos ? message.size() : cr;
        std::string line = Bare(message.substr(at, end - at));
        std::string bare = IsKludge(line) ? line.substr(1) : line;
        if (!haveTag && StartsWith(bare, "AREA:")) {
            preamble.tag = bare.substr(5);
            haveTag = true;
        } else if (IsKludge(line)) {
            preamble.kludges.push_back(line);
        } else if (!haveTag) {
            return false;
        } else if (!IsTosserNote(line)) {
            break;
        }
        at = cr == std::string::npos ? message.size() : cr + 1;
    }
    preamble.textStart = at;
    return haveTag;
}

// The message as its echo gets it: its kludges, then its own text with the
// bytes as they were stored, then its SEEN-BY and PATH lines.
MsgRecord EchoCopy(const MsgRecord& bad, const std::string& message, const BadPreamble& preamble) {
    MsgRecord copy = CopyOf(bad, CopyRule::kCopy);
    copy.kludges = preamble.kludges;
    copy.text = message.substr(preamble.textStart);
    copy.seenBy.clear();
    copy.path.clear();
    SplitTrailer(copy);
    return copy;
}

// What one import carries from message to message.
struct BadImport {
    Console& console;
    std::string badIdentity;
    uint32_t count = 0;
    Status result;  // the first failure reported
    // A commit or write the system refused: the import stops at once, and
    // this is its answer.
    Status fatal;
    // The bad area could not be locked again after it was given up for a
    // flush: the import ends there.
    bool badLost = false;
};

void NoteFailure(BadImport& import, Status failure) {
    if (import.result.ok()) import.result = std::move(failure);
}

// The header fields a bad message is known again by once its area was given
// up for a while.
struct HeaderText {
    std::string from, to, subject, date, time;
    bool operator==(const HeaderText&) const = default;
};

HeaderText HeaderOf(MsgArea& area) {
    return {area.GetFrom(), area.GetTo(), area.GetSubject(), area.GetDate(), area.GetTime()};
}

// What became of a bad message while its area was given up.
enum class Refound : uint8_t {
    kAsCopied,  // there as it was copied: it goes
    kGone,      // another program removed it: nothing left to delete
    kNot,       // changed, or the area is another program's now: it stays
};

// Flushes the echo's copy with the bad area given up as well (the tosser may
// be waiting for either lock), takes the bad area again and looks for its
// message num there as it was copied (was). The flush's answer; why tells
// what kept the message when it was not found as copied.
Status FlushAndRefind(MsgArea& bad, MsgArea& echo, uint32_t num, const HeaderText& was,
                      Refound& refound, Status& why, BadImport& import) {
    bad.UnlockArea();
    Status flushed = echo.FlushCommit();
    refound = Refound::kNot;
    if (!bad.LockArea()) {
        why = bad.LastStatus().ok() ? Status::Error(ErrorCode::kLocked, "lock", "the bad area")
                                    : bad.LastStatus();
        import.badLost = true;
        return flushed;
    }
    bad.SeekFirst(num);
    if (!bad.SeekFound()) {
        refound = Refound::kGone;
        return flushed;
    }
    if (bad.UnchangedSinceRead(num)) {
        refound = Refound::kAsCopied;
        return flushed;
    }
    bad.ReadHeader();
    if (bad.GetMsgNum() != num) {
        refound = Refound::kGone;
    } else if (bad.IsReadComplete() && HeaderOf(bad) == was) {
        refound = Refound::kAsCopied;
    } else {
        why = !bad.IsReadComplete()
                  ? bad.LastStatus()
                  : Status::Error(ErrorCode::kInvalid, "delete", "msg " + std::to_string(num),
                                  "another program changed it meanwhile");
    }
    return flushed;
}

// Moves the bad message read as record to its echo; true when it was moved.
// The bad area is locked on entry and on return, unless import.badLost.
bool ImportMessage(MsgArea& bad, const MsgRecord& record, BadImport& import) {
    Console& console = import.console;
    const std::string message = JoinMessageText(record);
    BadPreamble preamble;
    if (!ReadPreamble(message, preamble)) {
        console.Line(" * kludge AREA not found");
        NoteFailure(import, Status::Error(ErrorCode::kInvalid, "read AREA line",
                                          "msg " + std::to_string(bad.GetMsgNum())));
        return false;
    }
    const std::string& tag = preamble.tag;
    AreaPtr echo;
    const std::string echoId = "T" + tag;
    bool created = false;
    if (Status st = OpenArea(echoId, AreaAccess::kCreateMissing, echo, &created); !st.ok()) {
        console.Line(WithReason(" * Unable to open " + Shown(tag), st));
        NoteFailure(import, st);
        return false;
    }
    if (created) console.Line(" * Created new area " + Shown(echoId));
    bool moved = false;
    if (!import.badIdentity.empty() && echo->GetIdentity() == import.badIdentity) {
        // The tag names the bad area itself: nothing to move.
        console.Line(" * AREA:" + Shown(tag) + " is the bad area itself, msg stays");
        NoteFailure(import, Status::Error(ErrorCode::kInvalid, "move to", Shown(tag),
                                          "the bad area itself"));
    } else if (echo->LockArea()) {
        echo->SetAreaKind(kEchomailArea);
        echo->SetMoveTarget(true);
        const uint32_t num = bad.GetMsgNum();
        const HeaderText was = HeaderOf(bad);
        Status written = echo->WriteRecord(EchoCopy(record, message, preamble));
        // The copy is committed before the bad message goes.
        const uint32_t copyNum = echo->GetMsgNum();
        Status committed = written.ok() ? echo->WriteCommit() : Status::OK();
        echo->UnlockArea();
        Refound refound = Refound::kAsCopied;
        Status kept;
        if (written.ok() && committed.ok())
            committed = FlushAndRefind(bad, *echo, num, was, refound, kept, import);
        if (!written.ok() || !committed.ok()) {
            Status st =
                !written.ok() ? ExplainAreaFailure(echoId, *echo, written, true) : committed;
            console.Line(WithReason(" * Error saving message", st));
            NoteFailure(import, st);
            if (!committed.ok() || IsDiskFailure(written)) import.fatal = st;
        } else if (Status why = refound == Refound::kNot        ? kept
                                : refound == Refound::kAsCopied ? bad.DeleteMsg()
                                                                : Status::OK();
                   why.ok()) {
            PrintFoundMessage(console, ++import.count, record.subject, record.from, record.to);
            moved = true;
        } else {
            console.Line(WithReason(" * Unable to delete BAD msg " + std::to_string(num), why));
            NoteFailure(import, why);
            // It stays in the bad area, so its copy goes again: every run
            // would otherwise import it once more.
            const bool locked = echo->LockArea();
            if (!locked || !DeleteNumbered(*echo, copyNum)) {
                console.Line(WithReason(" * Unable to delete the copy in " + Shown(tag),
                                        echo->LastStatus()));
                echo->UnlockArea();
            } else {
                echo->CommitAndUnlock().IgnoreError();  // at worst the copy stays, a duplicate
            }
        }
    } else {
        Status why = LockFailure(*echo, echoId);
        console.Line(WithReason(" * Can't lock msg base: " + Shown(echoId), why));
        NoteFailure(import, why);
    }
    if (!moved) NoteFailure(import, Status::Error(ErrorCode::kIoError, "move to", Shown(tag)));
    CloseMsgArea(echo);
    return moved;
}

void ImportFromBadArea(const Settings& s, BadImport& import) {
    Console& console = import.console;
    AreaPtr bad;
    if (Status st = OpenArea(s.BadAreaId, AreaAccess::kExisting, bad); !st.ok()) {
        console.Line(WithReason(" * Unable to open " + s.BadAreaId, st));
        NoteFailure(import, st);
        return;
    }
    if (!bad->LockArea()) {
        Status st = LockFailure(*bad, s.BadAreaId);
        console.Line(WithReason(" * Can't lock input message base", st));
        NoteFailure(import, st);
        CloseMsgArea(bad);
        return;
    }
    import.badIdentity = bad->GetIdentity();
    bad->SetAreaKind(kEchomailArea);
    bad->SeekFirst(1);
    BatchLimit batch;
    LockTurns turns;
    batch.Start();
    while (bad->SeekFound() && import.fatal.ok() && !import.badLost && !StopRequested()) {
        MsgRecord record;
        Status read = bad->ReadRecord(record);
        const uint32_t num = bad->GetMsgNum();
        // A message that could not be read stays where it is.
        if (Status st = read; st.ok()) {
            ImportMessage(*bad, record, import);
        } else {
            // The import deletes what it moved: a cause on the writing side
            // (a read-only directory) is said as such.
            st = ExplainAreaFailure(s.BadAreaId, *bad, st, true);
            console.Line(
                WithReason(" * Unable to read BAD msg " + std::to_string(bad->GetMsgNum()), st));
            NoteFailure(import, st);
        }
        batch.Count();
        if (!batch.Reached() || !import.fatal.ok()) {
            // Sought by its number: the area was given up while the copy was
            // flushed, and its message may have gone meanwhile.
            bad->SeekFirst(num + 1);
            continue;
        }
        // The deletions so far are made durable, and the bad area's lock is
        // given up for a moment: the tosser may be waiting to put more there.
        const auto committing = std::chrono::steady_clock::now();
        Status committed = bad->CommitAndUnlock();
        batch.Finished(std::chrono::steady_clock::now() - committing);
        if (!committed.ok()) {
            console.Line(WithReason(" * Error saving message", committed));
            import.fatal = committed;
            CloseMsgArea(bad);
            return;
        }
        turns.GiveWay();
        if (!bad->LockArea()) {
            Status st = LockFailure(*bad, s.BadAreaId);
            console.Line(WithReason(" * Can't lock input message base", st));
            NoteFailure(import, st);
            bad->UnlockArea();
            CloseMsgArea(bad);
            return;
        }
        batch.Start();
        bad->SeekFirst(num + 1);
    }
    Status committed = bad->CommitAndUnlock();
    if (!committed.ok() && import.fatal.ok()) {
        console.Line(WithReason(" * Error saving message", committed));
        import.fatal = committed;
    }
    CloseMsgArea(bad);
}

}  // namespace

Status ImportBadMessages(const Settings& s, Console& console) {
    console.Line(" * Import BAD msg");
    BadImport import{console, {}, 0, {}, {}};
    ImportFromBadArea(s, import);
    console.Line(" * Total of " + std::to_string(import.count) + " bad MSG imported");
    if (!import.fatal.ok()) return import.fatal;
    if (StopRequested())
        return Status::Error(ErrorCode::kInterrupted, "import", s.BadAreaId,
                             "stopped by signal " + std::to_string(StopSignalReceived()));
    return import.result;
}

}  // namespace kestrel
