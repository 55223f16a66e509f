// The names a scan peeks at without loading a message, against what
// ReadHeader loads, on a base laid out by hand: names of every length the
// record allows or claims, other boards' messages between, and texts that
// lie past the end of msgtxt.bbs, which the peek must leave to ReadHeader.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/formats/hudson/HudsonTestSupport.h"

namespace kestrel::hudsontest {
namespace {

TEST(HudsonPeekNames, GivesTheNamesReadHeaderGivesAndLeavesCutTextsToIt) {
    struct Case {
        const char* what;
        std::string to, from;
        int toLengthByte = -1;  // a length byte of its own, when not the name's
        bool textPastEnd = false;
        uint8_t board = 1;
    };
    const Case cases[] = {
        {"plain", "John Smith", "Ann"},
        {"empty names", "", ""},
        {"names that fill the field", std::string(35, 't'), std::string(35, 'f')},
        {"a length byte longer than the field", std::string(35, 'x'), "Bob", 200},
        {"a length byte shorter than the name", "Sysop and more", "Cy", 5},
        {"another board's message", "Sysop", "Other", -1, false, 2},
        {"a text past the end of the file", "Sysop", "Cut", -1, true},
        {"after it", "All", "Dee"},
    };
    TempDir dir;
    const std::string base = dir.path();
    std::vector<uint8_t> headers, index, toIndex, texts;
    uint16_t num = 0;
    for (const Case& c : cases) {
        HandHeader h;
        h.num = ++num;
        h.board = c.board;
        h.to = c.to;
        h.from = c.from;
        h.start = static_cast<uint16_t>(texts.size() / 256);
        h.blocks = 1;
        if (c.textPastEnd) h.start = 500;
        std::vector<uint8_t> bytes = h.Bytes();
        if (c.toLengthByte >= 0) bytes[42] = static_cast<uint8_t>(c.toLengthByte);
        Append(headers, bytes);
        Append(index, IndexBytes(h.num, h.board));
        Append(toIndex, ToBytes(c.to));
        if (!c.textPastEnd) Append(texts, BlockBytes("Hello\r"));
    }
    WriteBytes(base + "/msghdr.bbs", headers);
    WriteBytes(base + "/msgidx.bbs", index);
    WriteBytes(base + "/msgtoidx.bbs", toIndex);
    WriteBytes(base + "/msgtxt.bbs", texts);
    WriteBytes(base + "/msginfo.bbs", InfoBytes(1, num, num, {{1, num - 1}, {2, 1}}));

    HudsonArea a;
    ASSERT_TRUE(OpenBoard(a, 1, base).ok());
    ASSERT_TRUE(a.LockArea());
    std::vector<std::string> visited;
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        std::string_view to, from;
        const bool peeked = a.PeekNames(to, from);
        const std::string peekTo(to), peekFrom(from);
        a.ReadHeader();
        const std::string what = cases[a.GetMsgNum() - 1].what;
        SCOPED_TRACE(what);
        visited.push_back(what);
        EXPECT_EQ(peeked, a.IsReadComplete());
        if (!peeked) continue;
        EXPECT_EQ(peekTo, a.GetTo());
        EXPECT_EQ(peekFrom, a.GetFrom());
    }
    a.UnlockArea();
    EXPECT_EQ(visited,
              (std::vector<std::string>{"plain", "empty names", "names that fill the field",
                                        "a length byte longer than the field",
                                        "a length byte shorter than the name",
                                        "a text past the end of the file", "after it"}));
}

}  // namespace
}  // namespace kestrel::hudsontest
