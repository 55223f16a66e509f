#include "BaseDrive.h"

#include "FuzzInput.h"
#include "app/CopyMessage.h"
#include "area/AreaFactory.h"

namespace kestrel::fuzz {

namespace {

// More messages or text bytes than any input can describe: a walk or a text
// that goes on past them goes on for ever.
constexpr uint32_t kStepGuard = 1u << 21;

const char kWrittenTo[] = "Fuzz Reader";
const char kWrittenLine[] = "Written over fuzzed files";

// The current message as a job reads it: header, then the text copied
// line by line, then read again as a reader program shows it.
void ReadMessage(MsgArea& area) {
    area.ReadHeader();
    (void)area.GetMsgNum();
    (void)area.IsReadComplete();
    (void)area.IsDeleted();
    (void)area.GetReplyTo();
    (void)area.GetNextReply();
    MsgArea sink;  // takes what a copy would write and keeps none of it
    sink.NewMsg();
    CopyHeader(area, sink);
    area.RewindText();
    CopyMessageText(area, sink);
    area.RewindText();
    std::string line;
    uint32_t steps = 0;
    while (!area.AtEnd) {
        area.GetLine(line, 79);
        Check(++steps < kStepGuard, "the text of a message ends");
    }
}

void ReadEveryMessage(MsgArea& area) {
    (void)area.CountMsgs();
    (void)area.HighestNum();
    (void)area.GetLastRead(0);
    uint32_t steps = 0;
    uint32_t last = 0;
    bool any = false;
    for (area.SeekFirst(0); area.SeekFound(); area.SeekNext()) {
        Check(++steps < kStepGuard, "a walk forwards ends");
        ReadMessage(area);
        last = area.SavePosition();
        any = true;
    }
    if (any) {
        steps = 0;
        for (area.RestorePosition(last); area.SeekFound(); area.SeekPrior()) {
            Check(++steps < kStepGuard, "a walk backwards ends");
            ReadMessage(area);
        }
    }
    steps = 0;
    for (area.SeekFirstFor("Sysop", "All"); area.FoundFor(); area.SeekNextFor()) {
        Check(++steps < kStepGuard, "a search by recipient ends");
        ReadMessage(area);
    }
}

// A message written successfully must read back whole: the jobs delete a
// source message once its copy is written.
void WriteAndReadBack(MsgArea& area) {
    area.NewMsg();
    area.SetFrom("Fuzz Writer");
    area.SetTo(kWrittenTo);
    area.SetSubject("Fuzz");
    area.SetDate("01-02-03");
    area.SetTime("04:05");
    area.PutKludge("\x01MSGID: 1:2/3 4");
    area.PutLine(kWrittenLine);
    if (area.WriteMsg() != 0) return;
    const uint32_t num = area.GetMsgNum();
    area.SeekFirst(num);
    Check(area.SeekFound(), "a message written is found");
    area.ReadHeader();
    // In a damaged base whose numbers do not ascend, an older message with a
    // higher number may come first; the walks stop at it, as other readers do.
    if (area.GetMsgNum() != num) return;
    Check(area.IsReadComplete(), "a message written reads back whole");
    Check(area.GetTo() == kWrittenTo, "a message written keeps its recipient");
    area.RewindText();
    std::string line;
    bool found = false;
    for (uint32_t steps = 0; !area.AtEnd && !found; ++steps) {
        Check(steps < kStepGuard, "the text of a message written ends");
        area.GetLine(line, 79);
        found = line == kWrittenLine;
    }
    Check(found, "a message written keeps its text");
}

// The first message that reads whole is marked received, then deleted.
void RewriteAndDeleteFirst(MsgArea& area) {
    area.SeekFirst(0);
    if (!area.SeekFound()) return;
    area.ReadHeader();
    if (!area.IsReadComplete()) return;
    area.SetReceived(true);
    area.RewriteHeader();
    area.DeleteMsg();
    area.SetLastRead(0, area.HighestNum());
}

}  // namespace

void DriveArea(const std::string& id) {
    AreaPtr area;
    if (OpenMsgAreaForReading(id, area)) {
        if (area->LockArea()) {
            ReadEveryMessage(*area);
            area->UnlockArea();
        }
        CloseMsgArea(area);
    }
    if (!OpenMsgArea(id, area)) return;
    if (area->LockArea()) {
        ReadEveryMessage(*area);
        WriteAndReadBack(*area);
        RewriteAndDeleteFirst(*area);
        (void)area->Commit();
        area->UnlockArea();
    }
    ReadEveryMessage(*area);
    CloseMsgArea(area);
}

}  // namespace kestrel::fuzz
