#include <algorithm>

#include "app/Console.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "common/DateTime.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

std::string MsgIdKludge(const Settings& s) {
    return std::string(1, kKludgeChar) + "MSGID: " + FormatAddress(s.OrigAddress) + " " +
           LowerStr(HexLong(NextMsgIdSerial(s.ProgramDir)));
}

// A NUL byte ends a message's text for every reader, so one inside a line of
// the text file would silently cut the message there.
std::string WithoutNul(std::string line) {
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

// Composes and writes the message.
Status ComposeAndWrite(const Settings& s, MsgArea& area, TextFile& text, Console& console) {
    if (s.PostKind == kNetmailArea) {
        // A netmail area needs its netmail kind to carry the zones and points
        // that tossers route by.
        area.SetAreaKind(kNetmailArea);
    }
    area.NewMsg();
    area.SetFrom(CapitalizeWords(s.FromName));
    area.SetTo(CapitalizeWords(s.ToName));
    area.SetSubject(s.Subject);
    area.SetPrivate(s.PostKind == kNetmailArea);
    area.SetDate(PackedToDateStr(NowPacked()));
    area.SetTime(PackedToTimeStr(NowPacked()));
    area.SetLocal(true);
    area.SetOrig(s.OrigAddress);
    area.SetDest(s.DestAddress);
    area.PutKludge(MsgIdKludge(s));
    area.PutKludge(std::string(1, kKludgeChar) + "PID: " + s.Banner);
    std::string line;
    while (text.ReadLine(line)) area.PutLine(WithoutNul(line));
    area.PutLine("---");
    if (s.PostKind == kEchomailArea)
        area.PutLine(" * Origin: " + s.SystemName + " (" + FormatAddress(s.OrigAddress) + ")");
    if (area.WriteMsg() != 0) {
        console.Line(" * Error saving message");
        return Status::Error(ErrorCode::kIoError, "write message", s.PostAreaId);
    }
    console.Line(" * Written Msg " + IntToStr(static_cast<int32_t>(area.GetDisplayNum())) + " in " +
                 CutTo(s.PostAreaId, 30));
    return Status::OK();
}

}  // namespace

Status PostTextFile(const Settings& s, Console& console) {
    Status result;
    TextFile text;
    if (!text.Open(s.TextFileName)) {
        console.Line(" * Unable to open msg text file: " + s.TextFileName);
        result = Status::Error(ErrorCode::kNotFound, "open", s.TextFileName);
    } else {
        AreaPtr area;
        if (!OpenOrCreateMsgArea(s.PostAreaId, area)) {
            console.Line(" * Unable to open msg base: " + s.PostAreaId);
            result = Status::Error(ErrorCode::kIoError, "open", s.PostAreaId);
        } else {
            if (area->LockArea()) {
                result = ComposeAndWrite(s, *area, text, console);
                area->UnlockArea();
            } else {
                result = Status::Error(ErrorCode::kLocked, "lock", s.PostAreaId);
            }
            CloseMsgArea(area);
        }
        text.Close();
    }
    // The text file is erased only once its message is safely stored.
    if (s.DoErase && result.ok() && EraseFile(s.TextFileName))
        console.Line(s.TextFileName + " erased");
    return result;
}

}  // namespace kestrel
