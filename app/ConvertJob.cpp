#include "app/ConvertJob.h"

#include <map>
#include <set>
#include <vector>

#include "app/Console.h"
#include "app/CopyMessage.h"
#include "app/MoveBatch.h"
#include "app/Reasons.h"
#include "app/Settings.h"
#include "app/StopSignals.h"
#include "area/AreaFactory.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

constexpr const char* kConversionFile = "MsgCvt.Cfg";
constexpr const char* kOldAreasFile = "OldAreas.Bbs";
constexpr std::size_t kIdShown = 28;

// How a move ended: every message moved (or there was nothing to move), or
// something stayed behind and the move must be tried again.
enum class MoveResult { kComplete, kIncomplete };

// Two areas that hold the same messages: copying one onto the other would
// meet its own new messages again and again.
bool SameArea(MsgArea& source, MsgArea& target) {
    std::string a = source.GetIdentity();
    std::string b = target.GetIdentity();
    return !a.empty() && a == b;
}

// An area that exists but did not open (another program holds it) still has
// messages to move; one that does not exist has nothing to move.
bool SourceExists(const std::string& id) {
    AreaPtr area;
    if (!CreateAreaObject(id, area)) return false;
    bool exists = area->AreaExists();
    DisposeMsgArea(area);
    return exists;
}

// Copies the message read as record into target: its number there, or 0
// when it stays where it is only (why then says why). The record becomes
// the copy: it is not copied again on its way.
uint32_t CopyOneMessage(MsgRecord& record, MsgArea& target, Status& why) {
    TurnIntoCopy(record, CopyRule::kMove);
    why = target.WriteRecord(record);
    if (!why.ok()) return 0;
    return target.GetMsgNum();
}

// What a move did: the messages moved and kept, and why the first one kept
// stayed.
struct MoveTotals {
    uint32_t moved = 0;
    uint32_t kept = 0;
    Status firstKept;
};

// The area's summary line: " * Moved: n Kept: n", and the reason when
// messages stayed behind.
std::string MoveSummary(const MoveTotals& t) {
    std::string line = " * Moved: " + std::to_string(t.moved) + " Kept: " + std::to_string(t.kept);
    return t.kept > 0 ? WithReason(line, t.firstKept) : line;
}

// What one conversion run carries from area to area.
struct Conversion {
    const Settings& settings;
    Console& console;
    // What the node's netmail area stands for on disk, learnt once per run
    // before any other area is open (a base that is open cannot always be
    // opened a second time).
    std::string netmailIdentity;
    // The first write or flush the system refused: no further move starts.
    Status failure;
};

// No further move starts once the system refused a write or a signal asked
// the run to stop.
bool Stopping(const Conversion& run) {
    return !run.failure.ok() || StopRequested();
}

void LearnNetmailIdentity(Conversion& run) {
    run.netmailIdentity.clear();
    AreaPtr netmail;
    const std::string& netmailId = run.settings.NetmailAreaId;
    if (netmailId.empty() || !OpenMsgArea(netmailId, netmail)) return;
    run.netmailIdentity = netmail->GetIdentity();
    CloseMsgArea(netmail);
}

// The node's netmail area, named by its id or by the files it stands for.
bool IsNetmailArea(const Conversion& run, const std::string& id, MsgArea& area) {
    const std::string& netmailId = run.settings.NetmailAreaId;
    if (netmailId.empty()) return false;
    if (SameAreaId(id, netmailId)) return true;
    return !run.netmailIdentity.empty() && area.GetIdentity() == run.netmailIdentity;
}

// Moves the messages in batches (MoveBatch), both areas locked on entry and
// unlocked on return. Batches follow one another for a turn of about a
// second, then the locks stay free for a while (LockTurns).
MoveResult CopyAllMessages(Conversion& run, MsgArea& source, MsgArea& target, uint8_t kind,
                           const std::string& sourceId, const std::string& targetId) {
    Console& console = run.console;
    uint32_t lastRead = source.GetLastRead(0);
    target.SetAreaKind(kind);
    source.SetAreaKind(kind);
    source.SeekFirst(1);
    console.ProgressStart(" * Total: " + RightAligned(source.HighestNum(), 5) + " Current: ");
    MoveResult result = MoveResult::kComplete;
    MoveTotals totals;
    LockTurns turns;
    MoveBatch batch(source, target, turns);
    std::string ending;  // the line that says why the move ended early
    uint32_t next = 1;
    std::vector<Status> whys;  // for each message of the batch, why it was not copied
    // Read into one record, message after message: the room of its text is
    // taken once for the move.
    MsgRecord record;
    for (;;) {
        batch.Start(turns.Due());
        source.SeekFirst(next);
        whys.clear();
        Status refused;
        while (source.SeekFound() && !batch.Full() && !StopRequested()) {
            // A message that could not be read whole is not copied: the copy
            // would be short, and its original would go once it is committed.
            Status why = source.ReadRecord(record);
            uint32_t oldNum = source.GetMsgNum();
            uint32_t newNum = why.ok() ? CopyOneMessage(record, target, why) : 0;
            batch.Tried(oldNum, newNum);
            whys.push_back(why);
            if (newNum != 0 && oldNum == lastRead) target.SetLastRead(0, newNum);
            next = oldNum + 1;
            source.SeekNext();
            // A write the system refused ends the run; any other message
            // that could not be copied (a full target refuses each) just
            // stays where it is.
            if (IsDiskFailure(why)) {
                refused = why;
                break;
            }
        }
        const bool more = source.SeekFound();
        Status finished = batch.Finish();
        // Each message is shown once its fate is known: the number of its
        // copy, or 0 when it stayed where it was.
        const std::vector<MoveBatch::Copy>& tried = batch.Messages();
        for (std::size_t i = 0; i < tried.size(); ++i) {
            if (tried[i].targetNum == 0) {
                result = MoveResult::kIncomplete;
                Status why = !whys[i].ok() ? whys[i] : !finished.ok() ? finished : tried[i].why;
                if (totals.kept++ == 0) totals.firstKept = why;
            } else {
                ++totals.moved;
            }
            // Made only where it is shown: a log gets the summary alone.
            if (!console.IsPlain())
                console.ProgressStep(RightAligned(tried[i].sourceNum, 5) + " > " +
                                     RightAligned(tried[i].targetNum, 5));
        }
        if (!finished.ok() || !refused.ok()) {
            // What the target took is moved; the rest stays in the source,
            // and the line says why.
            const Status& why = finished.ok() ? refused : finished;
            ending = WithReason(" * Error saving message", why);
            if (!finished.ok() || IsDiskFailure(why)) run.failure = why;
            result = MoveResult::kIncomplete;
            break;
        }
        if (!more) break;
        if (StopRequested()) {
            result = MoveResult::kIncomplete;
            break;
        }
        // The next batch: the locks were given up meanwhile, and stay free
        // for a while once the turn is over.
        const bool pause = turns.Over();
        if (pause) turns.GiveWay();
        if (!target.LockArea()) {
            ending = WithReason(" * Can't lock output message base", LockFailure(target, targetId));
            target.UnlockArea();
            result = MoveResult::kIncomplete;
            break;
        }
        if (!source.LockArea()) {
            ending = WithReason(" * Can't lock input message base", LockFailure(source, sourceId));
            source.UnlockArea();
            target.UnlockArea();
            result = MoveResult::kIncomplete;
            break;
        }
        if (pause) turns.Taken();
    }
    console.ProgressEnd(MoveSummary(totals), totals.kept > 0);
    if (!ending.empty()) console.Line(ending);
    return result;
}

// Moves every message of the source area into the target area.
MoveResult CopyArea(Conversion& run, const std::string& sourceId, const std::string& targetId) {
    Console& console = run.console;
    console.Line(" * " + CutTo(sourceId, kIdShown) + " *--=> " + CutTo(targetId, kIdShown));
    if (!sourceId.empty() && SameAreaId(sourceId, targetId)) {
        console.Line(" * Input and output are the same message base, nothing copied");
        return MoveResult::kComplete;
    }
    AreaPtr source;
    if (Status st = OpenArea(sourceId, AreaAccess::kExisting, source); !st.ok()) {
        console.Line(WithReason(" * Unable to open input message base", st));
        return SourceExists(sourceId) ? MoveResult::kIncomplete : MoveResult::kComplete;
    }
    AreaPtr target;
    bool created = false;
    if (Status st = OpenArea(targetId, AreaAccess::kCreateMissing, target, &created); !st.ok()) {
        console.Line(WithReason(" * Unable to open/create output message base", st));
        CloseMsgArea(source);
        return MoveResult::kIncomplete;
    }
    if (created) console.Line(" * Created new area " + targetId);
    // A base at its maximum refuses the moved messages instead of making
    // room by purging the oldest, which the move would then have lost.
    target->SetMoveTarget(true);
    // The source deletes what it copies: it is listed once for the whole
    // move, not again after its first deletions.
    source->SetMoveSource(true);
    MoveResult result = MoveResult::kIncomplete;
    if (SameArea(*source, *target)) {
        console.Line(" * Input and output are the same message base, nothing copied");
        result = MoveResult::kComplete;
    } else if (!target->LockArea()) {
        console.Line(
            WithReason(" * Can't lock output message base", LockFailure(*target, targetId)));
    } else if (!source->LockArea()) {
        console.Line(
            WithReason(" * Can't lock input message base", LockFailure(*source, sourceId)));
        target->UnlockArea();
    } else {
        // Moving the netmail area, both sides are netmail: each format then
        // keeps zones and points the way it stores them for netmail (the
        // address kludges of *.MSG and Hudson, the header of JAM and Squish),
        // and the sent flag stays the netmail one.
        bool netmail =
            IsNetmailArea(run, sourceId, *source) || IsNetmailArea(run, targetId, *target);
        result = CopyAllMessages(run, *source, *target, netmail ? kNetmailArea : kEchomailArea,
                                 sourceId, targetId);
    }
    CloseMsgArea(source);
    CloseMsgArea(target);
    return result;
}

}  // namespace

bool ParseConversionLine(const std::string& raw, std::string& sourceId, std::string& targetId) {
    std::string line = TrimChar(raw, ' ');
    if (line.size() < 4 || UpperStr(line.substr(0, 4)) != "CVT ") return false;
    std::string rest = TrimLeftChar(line.substr(4), ' ');
    std::size_t space = rest.find(' ');
    sourceId = rest.substr(0, space);
    targetId =
        space == std::string::npos ? std::string() : TrimLeftChar(rest.substr(space + 1), ' ');
    return true;
}

namespace {

// Runs the moves the file names; false when one of them did not finish.
bool RunConversionFile(Conversion& run, const std::string& name) {
    TextFile file;
    if (const IoResult opened = OpenTextShared(file, name, run.settings.RetryCount); !opened) {
        // No file: no moves asked for. One that is there but cannot be read
        // holds moves that did not happen.
        if (!FileExists(name)) return true;
        run.console.Line(WithReason(" * Unable to read " + name, opened.ToStatus("open", name)));
        return false;
    }
    bool complete = true;
    std::string line, sourceId, targetId;
    while (file.ReadLine(line))
        if (Stopping(run) || (ParseConversionLine(line, sourceId, targetId) &&
                              CopyArea(run, sourceId, targetId) == MoveResult::kIncomplete))
            complete = false;
    file.Close();
    return complete;
}

// An area list (the saved one, or Areas.Bbs itself): the first line of each
// tag, with its id.
struct OldArea {
    std::string id;
    std::string line;
};

std::map<std::string, OldArea> ReadOldAreas(const std::string& name, uint16_t retries) {
    std::map<std::string, OldArea> areas;
    TextFile file;
    if (!OpenTextShared(file, name, retries)) return areas;
    AreasBbsReader reader;
    std::string line, tag, id;
    while (reader.NextArea(file, line, tag, id)) areas.emplace(tag, OldArea{id, line});
    file.Close();
    return areas;
}

// Saves Areas.Bbs as the list the next run compares with. The line of an area
// whose move did not finish keeps its old location, so the next run moves
// what stayed behind instead of forgetting it. A list that could not be saved
// fails the job: the next run would compare with the old list and take the
// moves of this one for undone, or miss the sysop's next ones.
Status SaveOldAreas(Console& console, const std::string& areasBbs, const std::string& name,
                    const std::map<std::string, OldArea>& old,
                    const std::set<std::string>& unfinished, uint16_t retries) {
    TextFile file;
    if (const IoResult opened = OpenTextShared(file, areasBbs, retries); !opened) {
        const Status why = TextFileProblem(areasBbs, opened);
        console.Line(WithReason(" * OldAreas.Bbs not updated", why));
        return why;
    }
    std::vector<std::string> lines;
    std::set<std::string> seen;
    AreasBbsReader reader;
    std::string line, tag, id;
    while (file.ReadLine(line)) {
        reader.ParseLine(line, tag, id);
        bool firstOfTag = !tag.empty() && seen.insert(tag).second;
        if (firstOfTag && unfinished.count(tag) != 0)
            lines.push_back(old.at(tag).line);
        else
            lines.push_back(line);
    }
    file.Close();
    const Status saved = ReplaceTextFile(name, lines, retries);
    console.Line(saved.ok() ? " * Update OldAreas.Bbs"
                            : WithReason(" * OldAreas.Bbs not updated", saved));
    return saved;
}

// The moves of this run that are refused, each with the tag whose echo it
// would merge into: a move into the location another tag of Areas.Bbs has
// now, or had before this run (a swap, a cycle, a chain, or two tags at one
// place). Moving any of them would put two echoes into one area, and no
// program could part them again; they stay where they are, and the sysop
// moves them through a free location. A move into a place that only the
// refused move of another tag would free happens in a later run, once that
// place is free.
std::map<std::string, std::string> PlanRefusedMoves(const std::map<std::string, OldArea>& old,
                                                    const std::map<std::string, OldArea>& current) {
    // Every location a tag of Areas.Bbs has or had, as SameAreaId compares
    // ids, with its tags.
    std::map<std::string, std::set<std::string>> owners;
    for (const auto& [tag, area] : current) {
        if (!area.id.empty()) owners[UpperStr(area.id)].insert(tag);
        auto known = old.find(tag);
        if (known != old.end() && !known->second.id.empty())
            owners[UpperStr(known->second.id)].insert(tag);
    }
    std::map<std::string, std::string> refused;
    for (const auto& [tag, area] : current) {
        auto known = old.find(tag);
        if (area.id.empty() || known == old.end() || known->second.id.empty() ||
            SameAreaId(known->second.id, area.id))
            continue;  // no move
        for (const std::string& other : owners[UpperStr(area.id)]) {
            if (other != tag) {
                refused.emplace(tag, other);
                break;
            }
        }
    }
    return refused;
}

}  // namespace

Status ConvertAreas(const Settings& s, Console& console) {
    Conversion run{s, console, {}, {}};
    console.ResetAreaList();
    LearnNetmailIdentity(run);
    const std::string conversionFile = s.ProgramDir + kConversionFile;
    Status result;
    if (!RunConversionFile(run, conversionFile))
        result = Status::Error(ErrorCode::kIoError, "move", conversionFile,
                               "messages stayed behind in a source area");

    TextFile areasBbs;
    const IoResult opened = s.AreasBbsPath.empty()
                                ? IoResult{kErrFileNotFound, 0}
                                : OpenTextShared(areasBbs, s.AreasBbsPath, s.RetryCount);
    if (!opened) {
        Status why = AreasBbsProblem(s, opened);
        console.Line(WithReason(" * Areas.Bbs not found", why));
        return run.failure.ok() ? why : run.failure;
    }
    console.Line(" * Convert MSG areas");
    const std::string oldAreasName = s.ProgramDir + kOldAreasFile;
    const std::map<std::string, OldArea> old = ReadOldAreas(oldAreasName, s.RetryCount);
    const std::map<std::string, std::string> refused =
        PlanRefusedMoves(old, ReadOldAreas(s.AreasBbsPath, s.RetryCount));
    uint16_t areaNumber = 0;
    uint16_t converted = 0;
    bool rewrite = false;
    std::set<std::string> unfinished;
    std::set<std::string> seen;
    AreasBbsReader reader;
    std::string line, tag, id;
    while (reader.NextArea(areasBbs, line, tag, id)) {
        console.AreaEntry(++areaNumber, tag);
        // Only the first line of a tag counts, as for every lookup by tag.
        if (!seen.insert(tag).second) continue;
        auto known = old.find(tag);
        if (known == old.end() || known->second.id.empty()) {
            rewrite = true;
        } else if (refused.count(tag) != 0) {
            // Kept at its old location in OldAreas.Bbs, so that the move
            // is tried again once the sysop has mended Areas.Bbs.
            rewrite = true;
            unfinished.insert(tag);
            console.Line(" * Not moved: " + tag + " into " + CutTo(id, kIdShown) +
                         " would merge it with " + refused.at(tag));
        } else if (!SameAreaId(known->second.id, id)) {
            rewrite = true;
            console.CloseAreaEntry();
            // Once the run is stopping, the moves not begun are left for the
            // next run, which still knows the old locations.
            if (Stopping(run) || CopyArea(run, known->second.id, id) == MoveResult::kIncomplete)
                unfinished.insert(tag);
            ++converted;
        }
    }
    areasBbs.Close();
    console.CloseAreaEntry();
    console.Line(" * Total of " + std::to_string(converted) + " converted MSG areas");
    const Status saved =
        rewrite ? SaveOldAreas(console, s.AreasBbsPath, oldAreasName, old, unfinished, s.RetryCount)
                : Status::OK();
    if (!run.failure.ok()) return run.failure;
    if (StopRequested())
        return Status::Error(ErrorCode::kInterrupted, "move", s.AreasBbsPath,
                             "stopped by signal " + std::to_string(StopSignalReceived()));
    if (result.ok() && !saved.ok()) result = saved;
    if (result.ok() && !refused.empty())
        result = Status::Error(ErrorCode::kInvalid, "move", s.AreasBbsPath,
                               "moves refused, they would merge echoes: " + refused.begin()->first);
    if (result.ok() && !unfinished.empty())
        result = Status::Error(ErrorCode::kIoError, "move", s.AreasBbsPath,
                               "messages stayed behind in " + *unfinished.begin());
    return result;
}

}  // namespace kestrel
