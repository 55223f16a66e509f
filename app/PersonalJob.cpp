#include <algorithm>
#include <string_view>

#include "app/Console.h"
#include "app/CopyMessage.h"
#include "app/Reasons.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "area/DupeBase.h"
#include "common/Crc.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

// What one scan carries from area to area.
struct PersonalScan {
    const Settings& settings;
    Console& console;
    DupeBase& dupes;
    std::string personalIdentity;  // the personal area's, when it could be told
    uint32_t found = 0;
    Status result;  // the first failure reported
};

// The name is upper, letter case aside. Asked of every message a scan
// passes: no copy of the name is made for it.
bool SameName(std::string_view name, std::string_view upper) {
    return name.size() == upper.size() &&
           std::equal(name.begin(), name.end(), upper.begin(),
                      [](char a, char b) { return UpperChar(a) == b; });
}

bool IsToSysop(std::string_view to, const Settings& s) {
    return SameName(to, s.SysopUpper) || SameName(to, s.SysopSwapped) || SameName(to, "SYSOP");
}

bool IsFromSysop(std::string_view from, const Settings& s) {
    return SameName(from, s.SysopUpper) || SameName(from, s.SysopSwapped);
}

bool IsPersonal(MsgArea& area, const Settings& s) {
    return IsToSysop(area.GetTo(), s) || (IsFromSysop(area.GetFrom(), s) && area.IsSent());
}

// A message whose names say it is not personal, told without loading it
// where the format can; any other is read and judged whole.
bool PassesByName(MsgArea& area, const Settings& s) {
    std::string_view to, from;
    return area.PeekNames(to, from) && !IsToSysop(to, s) && !IsFromSysop(from, s);
}

// The last ^AMSGID line of the message (empty when it has none).
std::string FindMsgId(const MsgRecord& record) {
    std::string msgId;
    for (const std::string& line : MessageLines(record))
        if (line.rfind("\x01MSGID:", 0) == 0) msgId = line;
    return msgId;
}

// The key that tells a message again on every run. A partial MSGID address is
// completed from the message's own origin, not from whatever message came
// before, and a MSGID that does not parse falls back to the key of a message
// without one: either way the key depends on this message alone.
DupeKey MessageKey(MsgArea& area, const MsgRecord& record) {
    DupeKey key;
    area.GetOrig(key.address);
    std::string msgId = FindMsgId(record);
    if (!msgId.empty() && KeyFromMsgId(msgId, key)) return key;
    area.GetOrig(key.address);
    key.value = static_cast<int32_t>(Crc32(area.GetTime() + area.GetDate()));
    return key;
}

// Copies the message into the personal area; OK when the copy was stored,
// otherwise the failure, said on the console.
Status CopyToPersonal(const Settings& s, const MsgRecord& source, const std::string& tag,
                      Console& console) {
    AreaPtr personal;
    bool created = false;
    Status st = OpenArea(s.PersonalAreaId, AreaAccess::kCreateMissing, personal, &created);
    if (!st.ok()) {
        console.Line(WithReason(" * Unable to open msg base: " + s.PersonalAreaId, st));
        return st;
    }
    if (created) console.Line(" * Created new area " + s.PersonalAreaId);
    if (personal->LockArea()) {
        personal->SetAreaKind(kEchomailArea);
        MsgRecord copy = CopyOf(source, CopyRule::kCopy);
        // The echo it came from, ahead of every other kludge.
        if (!tag.empty())
            copy.kludges.insert(copy.kludges.begin(), std::string(1, kKludgeChar) + "AREA:" + tag);
        st = personal->WriteRecord(copy);
        if (!st.ok()) {
            st = ExplainAreaFailure(s.PersonalAreaId, *personal, st, true);
            console.Line(WithReason(" * Error saving message", st));
        }
        personal->UnlockArea();
    } else {
        st = LockFailure(*personal, s.PersonalAreaId);
        console.Line(WithReason(" * Can't lock msg base: " + s.PersonalAreaId, st));
    }
    CloseMsgArea(personal);
    return st;
}

std::string PersonalIdentity(const Settings& s);

// Copies the current message, personal, into the personal area unless an
// earlier run did; the header fields the key is made of are those of the
// record.
void TakePersonal(MsgArea& area, const std::string& tag, PersonalScan& scan) {
    MsgRecord record;
    if (!area.ReadRecord(record).ok()) return;
    DupeKey key = MessageKey(area, record);
    // The key is remembered only once the copy is stored, so a copy that
    // failed is tried again on the next run.
    if (scan.dupes.Contains(key)) {
        // Copied on an earlier run.
    } else if (Status copied = CopyToPersonal(scan.settings, record, tag, scan.console);
               copied.ok()) {
        scan.dupes.Insert(key);
        PrintFoundMessage(scan.console, ++scan.found, area.GetSubject(), area.GetFrom(),
                          area.GetTo());
        if (scan.personalIdentity.empty()) scan.personalIdentity = PersonalIdentity(scan.settings);
    } else if (scan.result.ok()) {
        scan.result = copied;
    }
}

void ScanMessages(MsgArea& area, const std::string& id, const std::string& tag,
                  PersonalScan& scan) {
    const Settings& s = scan.settings;
    area.SeekFirst(1);
    while (area.SeekFound()) {
        if (PassesByName(area, s)) {
            area.SeekNext();
            continue;
        }
        area.ReadHeader();
        if (!area.IsReadComplete()) {
            // It may be mail for the sysop: said, so that the run does not
            // pass for a complete scan, and read again on the next one.
            Status why = area.LastStatus();
            if (why.ok())
                why = Status::Error(ErrorCode::kIoError, "read", id,
                                    "msg " + std::to_string(area.GetMsgNum()) + " not read whole");
            scan.console.Line(
                WithReason(" * Unable to read MSG " + std::to_string(area.GetMsgNum()), why));
            if (scan.result.ok()) scan.result = why;
        }
        // Only a personal message is read whole.
        else if (IsPersonal(area, s)) {
            TakePersonal(area, tag, scan);
        }
        area.SeekNext();
    }
}

void ScanAreaForPersonal(const std::string& id, const std::string& tag, PersonalScan& scan) {
    AreaPtr area;
    // Only read: the scan needs no write access to the areas and leaves them
    // as they were, counters left wrong by others included.
    if (Status st = OpenArea(id, AreaAccess::kForReading, area); !st.ok()) {
        scan.console.Line(WithReason(" * Unable to open input message base", st));
        if (scan.result.ok()) scan.result = st;
        return;
    }
    // The personal area itself holds only copies: scanning it would copy
    // them into themselves.
    if (!scan.personalIdentity.empty() && area->GetIdentity() == scan.personalIdentity) {
        CloseMsgArea(area);
        return;
    }
    if (!area->LockArea()) {
        Status st = LockFailure(*area, id);
        scan.console.Line(WithReason(" * Can't lock input message base", st));
        if (scan.result.ok()) scan.result = st;
        CloseMsgArea(area);
        return;
    }
    area->SetAreaKind(tag.empty() ? kNetmailArea : kEchomailArea);
    ScanMessages(*area, id, tag, scan);
    area->UnlockArea();
    CloseMsgArea(area);
}

std::string PersonalIdentity(const Settings& s) {
    AreaPtr personal;
    if (!OpenMsgArea(s.PersonalAreaId, personal)) return {};
    std::string identity = personal->GetIdentity();
    CloseMsgArea(personal);
    return identity;
}

void ScanAllAreas(PersonalScan& scan) {
    const Settings& s = scan.settings;
    Console& console = scan.console;
    console.ResetAreaList();
    console.AreaEntry(0, "Netmail");
    ScanAreaForPersonal(s.NetmailAreaId, "", scan);
    TextFile areasBbs;
    const IoResult opened = s.AreasBbsPath.empty()
                                ? IoResult{kErrFileNotFound, 0}
                                : OpenTextShared(areasBbs, s.AreasBbsPath, s.RetryCount);
    if (!opened) {
        scan.result = AreasBbsProblem(s, opened);
        console.Line(WithReason(" * Areas.Bbs not found", scan.result));
        return;
    }
    uint16_t areaNumber = 0;
    AreasBbsReader reader;
    std::string line, tag, id;
    while (reader.NextArea(areasBbs, line, tag, id)) {
        console.AreaEntry(++areaNumber, tag);
        ScanAreaForPersonal(id, tag, scan);
    }
    areasBbs.Close();
    console.CloseAreaEntry();
    console.Line(" * Total of " + std::to_string(scan.found) + " personal MSG found");
}

}  // namespace

Status ScanPersonalMail(const Settings& s, Console& console) {
    console.Line(" * Search personal MSG");
    const std::string dupeFile = s.ProgramDir + kDupeFileName;
    IoResult opened;
    std::unique_ptr<DupeBase> dupes = OpenDupeBase(dupeFile, kDupeCapacity, s.RetryCount, &opened);
    if (!dupes) {
        // Without the memory of what was copied, every message would be copied again.
        Status why =
            opened.code == kErrSharingViolation
                ? Status::Error(ErrorCode::kLocked, "open", dupeFile, "another program has it open")
                : opened.ToStatus("open", dupeFile);
        if (why.ok()) why = Status::Error(ErrorCode::kIoError, "open", dupeFile);
        console.Line(WithReason(
            " * Unable to open " + std::string(kDupeFileName) + ", no personal MSG copied", why));
        return why;
    }
    PersonalScan scan{s, console, *dupes, PersonalIdentity(s), 0, {}};
    ScanAllAreas(scan);
    CloseDupeBase(dupes);
    return scan.result;
}

}  // namespace kestrel
