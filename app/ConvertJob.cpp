#include <map>
#include <set>
#include <vector>

#include "app/Console.h"
#include "app/CopyMessage.h"
#include "app/Settings.h"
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

// Moves one message; the new number, 0 when it stayed in the source.
uint32_t MoveMessage(MsgArea& source, MsgArea& target, uint32_t oldNum, uint32_t lastRead) {
    // A message that could not be read whole is neither copied nor deleted:
    // the copy would be short and the original gone.
    if (!source.IsReadComplete()) return 0;
    target.NewMsg();
    source.RewindText();
    CopyHeader(source, target);
    CopyMessageText(source, target);
    if (!source.IsReadComplete()) return 0;
    if (target.WriteMsg() != 0) return 0;
    uint32_t newNum = target.GetMsgNum();
    if (source.DeleteMsg() != 0) {
        // The original stays, so the copy goes again (it is the target's
        // current message): every run would otherwise add one more duplicate.
        target.DeleteMsg();
        return 0;
    }
    if (oldNum == lastRead) target.SetLastRead(0, newNum);
    return newNum;
}

// What the node's netmail area stands for on disk, learnt once per run
// before any other area is open (a base that is open cannot always be
// opened a second time).
std::string& NetmailIdentity() {
    static std::string identity;
    return identity;
}

void LearnNetmailIdentity() {
    NetmailIdentity().clear();
    AreaPtr netmail;
    if (TheSettings().NetmailAreaId.empty() || !OpenMsgArea(TheSettings().NetmailAreaId, netmail))
        return;
    NetmailIdentity() = netmail->GetIdentity();
    CloseMsgArea(netmail);
}

// The node's netmail area, named by its id or by the files it stands for.
bool IsNetmailArea(const std::string& id, MsgArea& area) {
    const std::string& netmailId = TheSettings().NetmailAreaId;
    if (netmailId.empty()) return false;
    if (SameAreaId(id, netmailId)) return true;
    return !NetmailIdentity().empty() && area.GetIdentity() == NetmailIdentity();
}

MoveResult CopyAllMessages(MsgArea& source, MsgArea& target, uint8_t kind) {
    uint32_t lastRead = source.GetLastRead(0);
    target.SetAreaKind(kind);
    source.SetAreaKind(kind);
    source.SeekFirst(1);
    Out(" * Total: " + RightAligned(source.HighestNum(), 5) + " Current: ");
    MoveResult result = MoveResult::kComplete;
    while (source.SeekFound()) {
        source.ReadHeader();
        uint32_t oldNum = source.GetMsgNum();
        uint32_t newNum = MoveMessage(source, target, oldNum, lastRead);
        if (newNum == 0) result = MoveResult::kIncomplete;
        Out(RightAligned(oldNum, 5) + " > " + RightAligned(newNum, 5) + std::string(13, '\b'));
        source.SeekNext();
    }
    Out("\r" + std::string(79, ' ') + "\r");
    return result;
}

// Moves every message of the source area into the target area.
MoveResult CopyArea(const std::string& sourceId, const std::string& targetId) {
    OutLine(" * " + CutTo(sourceId, kIdShown) + " *--=> " + CutTo(targetId, kIdShown));
    if (!sourceId.empty() && SameAreaId(sourceId, targetId)) {
        OutLine(" * Input and output are the same message base, nothing copied");
        return MoveResult::kComplete;
    }
    AreaPtr source;
    if (!OpenMsgArea(sourceId, source)) {
        OutLine(" * Unable to open input message base");
        return SourceExists(sourceId) ? MoveResult::kIncomplete : MoveResult::kComplete;
    }
    AreaPtr target;
    if (!OpenOrCreateMsgArea(targetId, target)) {
        OutLine(" * Unable to open/create output message base");
        CloseMsgArea(source);
        return MoveResult::kIncomplete;
    }
    MoveResult result = MoveResult::kIncomplete;
    if (SameArea(*source, *target)) {
        OutLine(" * Input and output are the same message base, nothing copied");
        result = MoveResult::kComplete;
    } else if (!target->LockArea()) {
        OutLine(" * Can't lock output message base");
    } else if (!source->LockArea()) {
        OutLine(" * Can't lock input message base");
        target->UnlockArea();
    } else {
        // Moving the netmail area, both sides are netmail: each format then
        // keeps zones and points the way it stores them for netmail (the
        // address kludges of *.MSG and Hudson, the header of JAM and Squish),
        // and the sent flag stays the netmail one.
        bool netmail = IsNetmailArea(sourceId, *source) || IsNetmailArea(targetId, *target);
        result = CopyAllMessages(*source, *target, netmail ? kNetmailArea : kEchomailArea);
        source->UnlockArea();
        target->UnlockArea();
    }
    CloseMsgArea(source);
    CloseMsgArea(target);
    return result;
}

// A conversion line of MsgCvt.Cfg: "CVT", the source id and the target id.
// The ids keep the letter case typed: their paths name Linux files.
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

void RunConversionFile(const std::string& name) {
    TextFile file;
    if (!OpenTextShared(file, name)) return;
    std::string line, sourceId, targetId;
    while (file.ReadLine(line))
        if (ParseConversionLine(line, sourceId, targetId)) CopyArea(sourceId, targetId);
    file.Close();
}

// The saved area list: the first line of each tag, with its id.
struct OldArea {
    std::string id;
    std::string line;
};

std::map<std::string, OldArea> ReadOldAreas(const std::string& name) {
    std::map<std::string, OldArea> areas;
    TextFile file;
    if (!OpenTextShared(file, name)) return areas;
    AreasBbsReader reader;
    std::string line, tag, id;
    while (file.ReadLine(line)) {
        reader.ParseLine(line, tag, id);
        if (!tag.empty()) areas.emplace(tag, OldArea{id, line});
    }
    file.Close();
    return areas;
}

// Saves Areas.Bbs as the list the next run compares with. The line of an area
// whose move did not finish keeps its old location, so the next run moves
// what stayed behind instead of forgetting it.
void SaveOldAreas(const std::string& areasBbs, const std::string& name,
                  const std::map<std::string, OldArea>& old,
                  const std::set<std::string>& unfinished) {
    TextFile file;
    if (!OpenTextShared(file, areasBbs)) return;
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
    if (ReplaceTextFile(name, lines)) OutLine(" * Update OldAreas.Bbs");
}

}  // namespace

void ConvertAreas() {
    const Settings& s = TheSettings();
    ResetAreaList();
    LearnNetmailIdentity();
    RunConversionFile(s.ProgramDir + kConversionFile);

    TextFile areasBbs;
    if (s.AreasBbsPath.empty() || !OpenTextShared(areasBbs, s.AreasBbsPath)) {
        OutLine(" * Areas.Bbs not found");
        return;
    }
    OutLine(" * Convert MSG areas");
    const std::string oldAreasName = s.ProgramDir + kOldAreasFile;
    const std::map<std::string, OldArea> old = ReadOldAreas(oldAreasName);
    uint16_t areaNumber = 0;
    uint16_t converted = 0;
    bool rewrite = false;
    std::set<std::string> unfinished;
    std::set<std::string> seen;
    AreasBbsReader reader;
    std::string line, tag, id;
    while (areasBbs.ReadLine(line)) {
        reader.ParseLine(line, tag, id);
        if (tag.empty()) continue;
        PrintAreaEntry(++areaNumber, tag);
        // Only the first line of a tag counts, as for every lookup by tag.
        if (!seen.insert(tag).second) continue;
        auto known = old.find(tag);
        if (known == old.end() || known->second.id.empty()) {
            rewrite = true;
        } else if (!SameAreaId(known->second.id, id)) {
            rewrite = true;
            CloseAreaEntry();
            if (CopyArea(known->second.id, id) == MoveResult::kIncomplete) unfinished.insert(tag);
            ++converted;
        }
    }
    areasBbs.Close();
    CloseAreaEntry();
    OutLine(" * Total of " + std::to_string(converted) + " converted MSG areas");
    if (rewrite) SaveOldAreas(s.AreasBbsPath, oldAreasName, old, unfinished);
}

}  // namespace kestrel
