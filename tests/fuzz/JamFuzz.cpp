// A JAM base: its header, text, index and last-read files.
#include "BaseDrive.h"
#include "Readers.h"
#include "formats/jam/JamFixture.h"

namespace kestrel::fuzz {

namespace {

// Input parts pair with these names by position, so the order must match the JoinInput call in
// HandLaidBase; a swap would put index bytes into the text file.
const std::vector<std::string> kFiles = {"base.jhr", "base.jdt", "base.jdx", "base.jlr"};

// Messages as another program leaves them: subfields of every kind, a
// deleted one, and a text without a final line end.
Bytes HandLaidBase() {
    using testing::HandBase;
    using testing::HandMessage;
    HandBase hb;
    HandMessage full;
    full.attribute = 0x01000000 | 0x2000 | 0x8 | 0x10;
    full.dateWritten = 762858420;
    full.replyTo = 1;
    full.cost = 7;
    full.subfields = {
        {4711, "other program's data", 9},
        {2, "Sender Name"},
        {3, "Sysop"},
        {6, "Subject line"},
        {0, "2:201/329.5@fidonet"},
        {1, "1:2/3"},
        {4, "2:201/329 1234abcd"},
        {2000, "TZUTC: -0500"},
        {2001, "201/100 329"},
        {2002, "201/329"},
        {5, "2:201/100 1"},
    };
    // The literal is cut after \x8D because a hex escape takes in every hex digit that follows,
    // and the b of "break" is one.
    full.text =
        "Line one\r\nsoft\x8D"
        "break\rLast";
    hb.Add(full);
    HandMessage deleted;
    deleted.attribute = 0x80000000u;
    deleted.subfields = {{3, "All"}};
    deleted.text = "deleted\r";
    hb.Add(deleted);
    HandMessage plain;
    plain.subfields = {{3, "All"}, {2, "Other"}};
    plain.text = "Plain\r";
    hb.Add(plain);
    // Three messages are added and one is marked deleted, so the base counts two active.
    hb.SetActive(2);
    hb.jlr = testing::Bytes().u32(0x12345678).u32(1).u32(2).u32(3).b;
    return JoinInput({hb.jhr, hb.jdt, hb.jdx, hb.jlr});
}

}  // namespace

void RunJam(const uint8_t* data, std::size_t size) {
    const std::string dir = FreshDir("jam");
    WriteFiles(dir, kFiles, SplitInput(data, size, kFiles.size()));
    DriveArea("J" + dir + "/base", dir);
    // The input is split again into a second directory, so CheckAndMend starts from the raw bytes
    // whatever DriveArea left in the first.
    const std::string mend = FreshDir("jam-mend");
    WriteFiles(mend, kFiles, SplitInput(data, size, kFiles.size()));
    CheckAndMend("J" + mend + "/base", mend);
}

std::vector<Bytes> JamSeeds() {
    std::vector<Bytes> seeds = {HandLaidBase()};
    // With the hand-laid base this gives three seeds, the written ones holding one and four
    // messages of three lines.
    for (int count : {1, 4}) {
        const std::string dir = FreshDir("jam-seed");
        PostSamples("J" + dir + "/base", count, 3);
        seeds.push_back(JoinFiles(dir, kFiles));
    }
    return seeds;
}

}  // namespace kestrel::fuzz
