// A Squish base: its index, data and last-read files.
#include "BaseDrive.h"
#include "Readers.h"
#include "area/AreaFactory.h"
#include "formats/squish/SquishFixture.h"

namespace kestrel::fuzz {

namespace {

const std::vector<std::string> kFiles = {"base.sqi", "base.sqd", "base.sql"};

// A base another program wrote: a longer base header, a control area without
// its closing NUL, a text with soft returns.
Bytes HandLaidBase() {
    using namespace testing;
    const uint32_t hl = 300;
    const std::string ctrl = "\1MSGID: 1:2/3 abcd";
    const std::string text = "First line\r\nSecond\x8D line\r";
    // 238 header bytes, 18 of control text and 25 of message text make 281.
    const uint32_t msgLen = uint32_t(238 + ctrl.size() + text.size());
    BaseFields f;
    f.numMsgs = 1;
    f.highMsg = 1;
    // One past the id 7 that the index entry below gives the only message.
    f.nextUid = 8;
    f.firstFrame = hl;
    f.lastFrame = hl;
    // The frame starts at 300, its header takes 28 bytes, the message 281 and spare room 10, so
    // the data ends at 619.
    f.endOfData = hl + 28 + msgLen + 10;
    Bytes d = BaseHeaderBytes(f);
    Put16(d, 0, uint16_t(hl));
    // Filler up to byte 300 keeps the first frame where the stored header length says; a reader
    // that assumed a shorter header would meet 0x5A bytes instead.
    d.resize(hl, 0x5A);
    PutFrame(d, hl, FrameFields{0, 0, msgLen + 10, msgLen, uint32_t(ctrl.size()), 0});
    Bytes hdr(238, 0);
    PutText(hdr, 40, "Bob");
    d.insert(d.end(), hdr.begin(), hdr.end());
    d.insert(d.end(), ctrl.begin(), ctrl.end());
    d.insert(d.end(), text.begin(), text.end());
    d.resize(f.endOfData, 0);
    Bytes idx(12, 0);
    Put32(idx, 0, hl);
    Put32(idx, 4, 7);
    // The hash has to be of the same name as the one put at offset 40 of the message header.
    Put32(idx, 8, HashName("Bob"));
    return JoinInput({idx, d, Bytes(4, 0)});
}

}  // namespace

void RunSquish(const uint8_t* data, std::size_t size) {
    const std::string dir = FreshDir("squish");
    WriteFiles(dir, kFiles, SplitInput(data, size, kFiles.size()));
    DriveArea("S" + dir + "/base", dir);
    const std::string mend = FreshDir("squish-mend");
    WriteFiles(mend, kFiles, SplitInput(data, size, kFiles.size()));
    CheckAndMend("S" + mend + "/base", mend);
}

std::vector<Bytes> SquishSeeds() {
    std::vector<Bytes> seeds = {HandLaidBase()};
    for (int count : {1, 4}) {
        const std::string dir = FreshDir("squish-seed");
        PostSamples("S" + dir + "/base", count, 2);
        // Only the four-message base loses a message; the other would be left empty.
        if (count > 1) {
            // A deleted message leaves a free frame behind.
            AreaPtr area;
            Check(OpenMsgArea("S" + dir + "/base", area) && area->LockArea(), "seed base opens");
            // DeleteMsg works on the current message, so the area is first placed at number 2 and
            // its header read.
            area->SeekFirst(2);
            area->ReadHeader();
            Check(area->DeleteMsg().ok(), "a seed message is deleted");
            area->UnlockArea();
            CloseMsgArea(area);
        }
        seeds.push_back(JoinFiles(dir, kFiles));
    }
    return seeds;
}

}  // namespace kestrel::fuzz
