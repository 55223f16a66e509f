// A Hudson base: the six files of the base directory, read as board 1.
#include "BaseDrive.h"
#include "Readers.h"
#include "formats/hudson/HudsonRecords.h"
#include "formats/hudson/HudsonTestSupport.h"

namespace kestrel::fuzz {

namespace {

// The order is the input format: HandLaidBase joins its parts in this same order, and the
// last-read file comes last, so it has no length prefix.
const std::vector<std::string>& FileNames() {
    static const std::vector<std::string> names = {hudson::kInfoFile,    hudson::kIndexFile,
                                                   hudson::kToIndexFile, hudson::kHeaderFile,
                                                   hudson::kTextFile,    hudson::kLastReadFile};
    return names;
}

std::string BoardId(int board, const std::string& dir) {
    return "H" + hudsontest::BoardPath(board, dir);
}

// Three messages on boards 1 and 2, one deleted, one text of two blocks.
Bytes HandLaidBase() {
    using namespace hudsontest;
    Bytes info = InfoBytes(1, 4, 3, {{1, 2}, {2, 1}});
    Bytes idx, toidx, hdr, txt;
    struct Message {
        uint16_t num;
        uint8_t board;
        uint8_t msgAttr;
        std::string to;
        std::vector<std::string> blocks;
    };
    const std::vector<Message> messages = {
        {1, 1, 0, "Sysop", {"\x01MSGID: 2:5/7 1\rHello\r"}},
        {2, 2, 0x08, "All", {"Other board\r"}},
        {3, 1, 0, "All", {std::string(255, 'x'), " and the rest\r"}},
        {4, 1, 0x01, "Gone", {"Deleted\r"}},
    };
    // Index of the next free text block. The messages start at 0, 1, 2 and 4, since the third
    // takes two blocks.
    uint16_t block = 0;
    for (const Message& m : messages) {
        HandHeader h;
        h.num = m.num;
        h.board = m.board;
        h.msgAttr = m.msgAttr;
        h.to = m.to;
        h.start = block;
        h.blocks = uint16_t(m.blocks.size());
        Append(hdr, h.Bytes());
        // A deleted message, bit 0x01, loses its number and recipient in the two indexes, while
        // its header keeps both; the three files still get one record per message, in step.
        Append(idx, IndexBytes(m.msgAttr & 0x01 ? hudson::kDeletedNum : m.num, m.board));
        Append(toidx, ToBytes(m.msgAttr & 0x01 ? "* Deleted *" : m.to));
        for (const std::string& b : m.blocks) Append(txt, BlockBytes(b));
        block = uint16_t(block + m.blocks.size());
    }
    Bytes lastread(hudson::kLastReadSize, 0);
    lastread[0] = 1;
    return JoinInput({info, idx, toidx, hdr, txt, lastread});
}

}  // namespace

// DriveArea writes to its base, so CheckAndMend gets a second directory filled from the same
// input, not what the first run left.
void RunHudson(const uint8_t* data, std::size_t size) {
    const std::string dir = FreshDir("hudson");
    WriteFiles(dir, FileNames(), SplitInput(data, size, FileNames().size()));
    DriveArea(BoardId(1, dir), dir);
    const std::string mend = FreshDir("hudson-mend");
    WriteFiles(mend, FileNames(), SplitInput(data, size, FileNames().size()));
    CheckAndMend(BoardId(1, mend), mend);
}

// One hand-laid base and two posted ones. FreshDir empties the directory on each round, so
// JoinFiles must read the files back before the next.
std::vector<Bytes> HudsonSeeds() {
    std::vector<Bytes> seeds = {HandLaidBase()};
    for (int count : {1, 5}) {
        const std::string dir = FreshDir("hudson-seed");
        PostSamples(BoardId(1, dir), count, count);
        PostSamples(BoardId(2, dir), 1, 2);
        seeds.push_back(JoinFiles(dir, FileNames()));
    }
    return seeds;
}

}  // namespace kestrel::fuzz
