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
           LowerStr(HexLong(NextMsgIdSerial()));
}

// A NUL byte ends a message's text for every reader, so one inside a line of
// the text file would silently cut the message there.
std::string WithoutNul(std::string line) {
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

// Composes and writes the message; true when it was written.
bool ComposeAndWrite(const Settings& s, MsgArea& area, TextFile& text) {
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
        OutLine(" * Error saving message");
        return false;
    }
    OutLine(" * Written Msg " + IntToStr(static_cast<int32_t>(area.GetDisplayNum())) + " in " +
            CutTo(s.PostAreaId, 30));
    return true;
}

}  // namespace

void PostTextFile() {
    const Settings& s = TheSettings();
    bool written = false;
    TextFile text;
    if (!text.Open(s.TextFileName)) {
        OutLine(" * Unable to open msg text file: " + s.TextFileName);
    } else {
        AreaPtr area;
        if (!OpenOrCreateMsgArea(s.PostAreaId, area)) {
            OutLine(" * Unable to open msg base: " + s.PostAreaId);
        } else {
            if (area->LockArea()) {
                written = ComposeAndWrite(s, *area, text);
                area->UnlockArea();
            }
            CloseMsgArea(area);
        }
        text.Close();
    }
    // The text file is erased only once its message is safely stored.
    if (s.DoErase && written && EraseFile(s.TextFileName)) OutLine(s.TextFileName + " erased");
}

}  // namespace kestrel
