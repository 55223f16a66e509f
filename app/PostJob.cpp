#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/Console.h"
#include "app/Kludges.h"
#include "app/Reasons.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "common/DateTime.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

// A NUL byte ends a message's text for every reader, so one inside a line of
// the text file would silently cut the message there.
std::string WithoutNul(std::string line) {
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

// The lines of the text file, each longer one wrapped into lines that fit:
// every character arrives, in order.
std::vector<std::string> ReadTextLines(TextFile& text) {
    std::vector<std::string> lines;
    std::string line;
    while (text.ReadWholeLine(line))
        for (std::string& piece : WrapLine(WithoutNul(line), kPostLineChars))
            lines.push_back(std::move(piece));
    return lines;
}

// Composes and writes the message.
Status ComposeAndWrite(const Settings& s, MsgArea& area, TextFile& text, Console& console) {
    const std::vector<std::string> lines = ReadTextLines(text);
    std::string body;
    for (const std::string& line : lines) body += line;
    if (s.PostKind == kNetmailArea) {
        // A netmail area needs its netmail kind to carry the zones and points
        // that tossers route by.
        area.SetAreaKind(kNetmailArea);
    }
    std::string message;
    for (const std::string& line : lines) message += line + kLineEnd;
    message += std::string("---") + kLineEnd;
    if (s.PostKind == kEchomailArea)
        message +=
            " * Origin: " + s.SystemName + " (" + FormatAddress(s.OrigAddress) + ")" + kLineEnd;
    const MsgRecord record =
        OwnMessage(s, s.PostKind == kNetmailArea, CapitalizeWords(s.FromName),
                   CapitalizeWords(s.ToName), s.Subject, s.DestAddress, message);
    if (Status st = area.WriteRecord(record); !st.ok()) {
        st = ExplainAreaFailure(s.PostAreaId, area, st, true);
        console.Line(WithReason(" * Error saving message", st));
        return st;
    }
    console.Line(" * Written Msg " + IntToStr(static_cast<int32_t>(area.GetDisplayNum())) + " in " +
                 CutTo(s.PostAreaId, 30));
    return Status::OK();
}

}  // namespace

Status PostTextFile(const Settings& s, Console& console) {
    Status result;
    TextFile text;
    if (const IoResult opened = text.Open(s.TextFileName, s.RetryCount); !opened) {
        result = TextFileProblem(s.TextFileName, opened);
        console.Line(WithReason(" * Unable to open msg text file: " + s.TextFileName, result));
    } else {
        AreaPtr area;
        bool created = false;
        result = OpenArea(s.PostAreaId, AreaAccess::kCreateMissing, area, &created);
        if (!result.ok()) {
            console.Line(WithReason(" * Unable to open msg base: " + s.PostAreaId, result));
        } else {
            if (created) console.Line(" * Created new area " + s.PostAreaId);
            if (area->LockArea()) {
                result = ComposeAndWrite(s, *area, text, console);
                // The text file may be erased only once its message is
                // durable; the base is not kept locked while the disk
                // flushes. Without /E the text file stays, and the flush is
                // left to the system.
                if (result.ok() && s.DoErase) {
                    result = area->CommitAndUnlock();
                    if (!result.ok()) console.Line(" * " + result.ToString());
                } else {
                    area->UnlockArea();
                }
            } else {
                // Said, so that a run from cron does not pass for a post;
                // the text file stays for the next try.
                result = LockFailure(*area, s.PostAreaId);
                console.Line(WithReason(" * Can't lock msg base: " + s.PostAreaId, result));
            }
            CloseMsgArea(area);
        }
        text.Close();
    }
    // The text file is erased only once its message is safely stored.
    if (s.DoErase && result.ok()) {
        if (EraseFile(s.TextFileName)) {
            console.Line(s.TextFileName + " erased");
        } else {
            // Posted, but the file stays: the next run would post it again.
            result = Status::FromErrno(errno, "erase", s.TextFileName);
            console.Line(WithReason(" * Unable to erase " + s.TextFileName, result));
        }
    }
    return result;
}

}  // namespace kestrel
