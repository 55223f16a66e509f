#include "app/Console.h"
#include "app/CopyMessage.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

// Text from the network shown on the console: control bytes would move the
// cursor or garble a log, so they are shown as '?'.
std::string Printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    return text;
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The echo tag of the AREA: line that opens the text (with or without ^A);
// false when the first line is something else.
bool ReadAreaTag(MsgArea& bad, std::string& tag) {
    std::string line;
    ReadTextLine(bad, line);
    if (!line.empty() && line[0] == kKludgeChar) line.erase(0, 1);
    if (!StartsWith(line, "AREA:")) return false;
    tag = line.substr(5);
    return true;
}

// A tosser that keeps a message as bad notes below the AREA: line where the
// packet came from and why it was refused. Those notes are its own, not the
// message's: they are skipped.
bool IsTosserNote(const std::string& line) {
    return StartsWith(line, "PKTORIG:") || StartsWith(line, "PKTDEST:") ||
           StartsWith(line, "ERROR:");
}

void SkipTosserNotes(MsgArea& bad) {
    std::string line;
    for (;;) {
        int32_t lineStart = bad.TextPos;
        bool atEnd = bad.AtEnd;
        if (!ReadTextLine(bad, line)) return;
        if (!IsTosserNote(line)) {
            // Read that line again in the copy.
            bad.TextPos = lineStart;
            bad.AtEnd = atEnd;
            return;
        }
    }
}

// Copies the current bad message into the echo of tag; true when the copy
// was written whole.
bool CopyToEcho(MsgArea& bad, MsgArea& echo) {
    echo.SetAreaKind(kEchomailArea);
    echo.NewMsg();
    CopyHeader(bad, echo);
    CopyMessageText(bad, echo);
    return bad.IsReadComplete() && echo.WriteMsg() == 0;
}

// Moves the current bad message to its echo; true when it was moved.
bool ImportMessage(MsgArea& bad, const std::string& badIdentity, uint32_t& count) {
    bad.RewindText();
    std::string tag;
    if (!ReadAreaTag(bad, tag)) {
        OutLine(" * kludge AREA not found");
        return false;
    }
    SkipTosserNotes(bad);
    AreaPtr echo;
    if (!OpenOrCreateMsgArea("T" + tag, echo)) {
        OutLine(" * Unable to open " + Printable(tag));
        return false;
    }
    bool moved = false;
    if (!badIdentity.empty() && echo->GetIdentity() == badIdentity) {
        // The tag names the bad area itself: nothing to move.
        OutLine(" * AREA:" + Printable(tag) + " is the bad area itself, msg stays");
    } else if (echo->LockArea()) {
        if (CopyToEcho(bad, *echo)) {
            // The subject and names are printed from the bad message, before
            // it is gone.
            std::string subject = bad.GetSubject(), from = bad.GetFrom(), to = bad.GetTo();
            if (bad.DeleteMsg() == 0) {
                PrintFoundMessage(++count, subject, from, to);
                moved = true;
            } else {
                // It stays in the bad area, so its copy goes again: every run
                // would otherwise import it once more.
                echo->DeleteMsg();
            }
        }
        echo->UnlockArea();
    }
    CloseMsgArea(echo);
    return moved;
}

void ImportFromBadArea(uint32_t& count) {
    const Settings& s = TheSettings();
    AreaPtr bad;
    if (!OpenMsgArea(s.BadAreaId, bad)) {
        OutLine(" * Unable to open " + s.BadAreaId);
        return;
    }
    if (!bad->LockArea()) {
        OutLine(" * Can't lock input message base");
        CloseMsgArea(bad);
        return;
    }
    const std::string badIdentity = bad->GetIdentity();
    bad->SetAreaKind(kEchomailArea);
    bad->SeekFirst(1);
    while (bad->SeekFound()) {
        bad->ReadHeader();
        // A message that could not be read stays where it is.
        if (bad->IsReadComplete())
            ImportMessage(*bad, badIdentity, count);
        else
            OutLine(" * Unable to read BAD msg " + std::to_string(bad->GetMsgNum()));
        bad->SeekNext();
    }
    bad->UnlockArea();
    CloseMsgArea(bad);
}

}  // namespace

void ImportBadMessages() {
    OutLine(" * Import BAD msg");
    uint32_t count = 0;
    ImportFromBadArea(count);
    OutLine(" * Total of " + std::to_string(count) + " bad MSG imported");
}

}  // namespace kestrel
