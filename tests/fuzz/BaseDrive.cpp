#include "BaseDrive.h"

#include <filesystem>
#include <map>

#include "FuzzInput.h"
#include "app/CopyMessage.h"
#include "area/AreaFactory.h"
#include "area/MsgRecord.h"

namespace kestrel::fuzz {

namespace {

// More messages or text bytes than any input can describe: a walk or a text
// that goes on past them goes on for ever.
constexpr uint32_t kStepGuard = 1u << 21;

const char kWrittenTo[] = "Fuzz Reader";
const char kWrittenLine[] = "Written over fuzzed files";

// The current message as a job reads it: the whole record, copied as a
// move copies it, then the header and text line by line as a reader program
// shows them.
void ReadMessage(MsgArea& area) {
    MsgRecord record;
    if (area.ReadRecord(record).ok()) (void)MessageLines(CopyOf(record, CopyRule::kMove));
    area.ReadHeader();
    (void)area.GetMsgNum();
    (void)area.IsReadComplete();
    (void)area.IsDeleted();
    (void)area.GetFrom();
    (void)area.GetTo();
    (void)area.GetSubject();
    (void)area.GetDate();
    (void)area.GetTime();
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

// The message numbered num reads back as WrittenRecord wrote it. False when
// another message comes first: in a damaged base whose numbers do not
// ascend, an older message with a higher number may, and the walks stop at
// it as other readers do.
bool ReadsBack(MsgArea& area, uint32_t num) {
    area.SeekFirst(num);
    Check(area.SeekFound(), "a message written is found");
    area.ReadHeader();
    if (area.GetMsgNum() != num) return false;
    MsgRecord back;
    Check(area.ReadRecord(back).ok(), "a message written reads back whole");
    Check(back.to == kWrittenTo, "a message written keeps its recipient");
    bool found = false;
    for (const std::string& line : MessageLines(back)) found = found || line == kWrittenLine;
    Check(found, "a message written keeps its text");
    return true;
}

// Writes a message and reads it back: the jobs delete a source message once
// its copy is written. Its number, or 0 when it was not written or cannot be
// told apart.
uint32_t WriteAndReadBack(MsgArea& area) {
    MsgRecord record;
    record.from = "Fuzz Writer";
    record.to = kWrittenTo;
    record.subject = "Fuzz";
    record.written = DateTime{2003, 1, 2, 4, 5, 6};
    record.kludges = {"\x01MSGID: 1:2/3 4"};
    record.text = std::string(kWrittenLine) + "\r";
    if (!area.WriteRecord(record).ok()) return 0;
    const uint32_t num = area.GetMsgNum();
    return ReadsBack(area, num) ? num : 0;
}

// Every file of dir with its bytes.
std::map<std::string, Bytes> Snapshot(const std::string& dir) {
    std::map<std::string, Bytes> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) files[e.path().filename().string()] = ReadFile(e.path());
    return files;
}

// The first message that reads whole is marked received, then deleted.
void RewriteAndDeleteFirst(MsgArea& area) {
    area.SeekFirst(0);
    if (!area.SeekFound()) return;
    area.ReadHeader();
    if (!area.IsReadComplete()) return;
    area.SetReceived(true);
    // A damaged base may refuse either; the walks after them read what is left.
    area.RewriteHeader().IgnoreError();  // a damaged base may refuse either
    area.DeleteMsg().IgnoreError();
    area.SetLastRead(0, area.HighestNum());
}

}  // namespace

void DriveArea(const std::string& id, const std::string& dir) {
    AreaPtr area;
    const std::map<std::string, Bytes> before = Snapshot(dir);
    if (OpenMsgAreaForReading(id, area)) {
        if (area->LockArea()) {
            ReadEveryMessage(*area);
            area->UnlockArea();
        }
        CloseMsgArea(area);
    }
    Check(Snapshot(dir) == before, "an area opened for reading changes no file");

    if (!OpenMsgArea(id, area)) return;
    uint32_t written = 0;
    bool committed = false;
    if (area->LockArea()) {
        ReadEveryMessage(*area);
        RewriteAndDeleteFirst(*area);
        written = WriteAndReadBack(*area);
        committed = area->Commit().ok();
        area->UnlockArea();
    }
    ReadEveryMessage(*area);
    CloseMsgArea(area);

    // What a commit made durable is there for the next program that opens
    // the area.
    if (written == 0 || !committed) return;
    Check(OpenMsgAreaForReading(id, area), "an area written opens again");
    if (area->LockArea()) {
        ReadsBack(*area, written);
        area->UnlockArea();
    }
    CloseMsgArea(area);
}

}  // namespace kestrel::fuzz
