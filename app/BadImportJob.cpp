#include <vector>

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
};

// Reads up to the message's own text, which the next read then starts with;
// false when no AREA: line comes before it.
bool ReadPreamble(MsgArea& bad, BadPreamble& preamble) {
    bool haveTag = false;
    std::string line;
    for (;;) {
        int32_t lineStart = bad.TextPos;
        bool atEnd = bad.AtEnd;
        if (!ReadTextLine(bad, line)) return haveTag;
        std::string bare = IsKludge(line) ? line.substr(1) : line;
        if (!haveTag && StartsWith(bare, "AREA:")) {
            preamble.tag = bare.substr(5);
            haveTag = true;
        } else if (IsKludge(line)) {
            preamble.kludges.push_back(line);
        } else if (!haveTag) {
            return false;
        } else if (!IsTosserNote(line)) {
            bad.TextPos = lineStart;
            bad.AtEnd = atEnd;
            return true;
        }
    }
}

// Copies the current bad message into its echo; true when the copy was
// written whole.
bool CopyToEcho(MsgArea& bad, const BadPreamble& preamble, MsgArea& echo) {
    echo.SetAreaKind(kEchomailArea);
    echo.NewMsg();
    CopyHeader(bad, echo);
    for (const std::string& kludge : preamble.kludges) echo.PutKludge(kludge);
    CopyMessageText(bad, echo);
    return bad.IsReadComplete() && echo.WriteMsg() == 0;
}

// Moves the current bad message to its echo; true when it was moved.
bool ImportMessage(MsgArea& bad, const std::string& badIdentity, uint32_t& count) {
    bad.RewindText();
    BadPreamble preamble;
    if (!ReadPreamble(bad, preamble)) {
        OutLine(" * kludge AREA not found");
        return false;
    }
    const std::string& tag = preamble.tag;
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
        if (CopyToEcho(bad, preamble, *echo)) {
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
