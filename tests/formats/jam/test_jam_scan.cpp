// The names a scan peeks at without loading a message, against what
// ReadHeader loads: bases laid out by hand, names stored as other programs
// store them, and damaged records, which the peek must leave to ReadHeader.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "formats/jam/JamArea.h"
#include "support/StatusAssert.h"
#include "tests/formats/jam/JamFixture.h"

namespace kestrel {
namespace {

using testing::HandBase;
using testing::HandMessage;
using testing::TempDir;

constexpr uint16_t kFrom = 2, kTo = 3, kSubject = 6, kMsgId = 4, kSeenBy = 2001;

// What one message gave: the peek (when it answered) and ReadHeader.
struct Seen {
    // Stays false when the peek gave no answer; the two peeked names are then empty and mean
    // nothing.
    bool peeked = false;
    std::string peekTo, peekFrom;
    bool complete = false;
    std::string to, from;
};

// Walks the base under its lock as the scan does, peeking first and then
// reading every message whole.
std::vector<Seen> WalkPeeking(const std::string& base) {
    // For each message the peek comes first, so it cannot lean on a header that ReadHeader has
    // already loaded for it. ReadHeader then has to find the same message, which also shows that
    // peeking does not move the position.
    JamArea a;
    a.SetAreaPath(base);
    a.SetReadOnly(true);
    // The checks here are of the EXPECT kind because the function returns a value, and an ASSERT
    // can only stand in a function returning void.
    EXPECT_OK(a.OpenArea());
    EXPECT_TRUE(a.LockArea());
    std::vector<Seen> seen;
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        Seen s;
        std::string_view to, from;
        s.peeked = a.PeekNames(to, from);
        if (s.peeked) {
            // The views do not own their characters, so the names are copied before the next call
            // on the area can change what lies behind them.
            s.peekTo = to;
            s.peekFrom = from;
        }
        a.ReadHeader();
        s.complete = a.IsReadComplete();
        s.to = a.GetTo();
        s.from = a.GetFrom();
        seen.push_back(s);
    }
    a.UnlockArea();
    EXPECT_OK(a.CloseArea());
    return seen;
}

HandMessage Named(std::vector<testing::HandSubfield> subfields, const std::string& text = "hi\r") {
    HandMessage m;
    m.subfields = std::move(subfields);
    m.text = text;
    return m;
}

TEST(JamPeekNames, GivesTheNamesReadHeaderGivesForEveryWayTheyAreStored) {
    struct Case {
        const char* what;
        HandMessage message;
    };
    // Longer than a name field can hold, so both ways of reading have to cut it at the same
    // length, kJamNameCapacity.
    const std::string longName(80, 'n');
    const Case cases[] = {
        {"plain", Named({{kFrom, "Ann"}, {kTo, "John Smith"}, {kSubject, "Hello"}})},
        {"recipient first", Named({{kTo, "Sysop"}, {kFrom, "Bob"}})},
        {"no names at all", Named({{kSubject, "Nobody"}})},
        {"empty names", Named({{kFrom, ""}, {kTo, ""}})},
        {"a later subfield replaces an earlier one",
         Named({{kTo, "First"}, {kFrom, "A"}, {kTo, "Second"}, {kFrom, "B"}})},
        {"a zero byte ends the name", Named({{kFrom, std::string("Ann\0junk", 8)}, {kTo, "Joe"}})},
        {"a name longer than the field is cut", Named({{kFrom, longName}, {kTo, longName}})},
        {"names after kludges and lines", Named({{kMsgId, "2:280/1 12345678"},
                                                 {kSeenBy, "280/1 2"},
                                                 {kTo, "John Smith"},
                                                 {kFrom, "Zed"}})},
        {"an empty text", Named({{kFrom, "Ann"}, {kTo, "All"}}, "")},
        {"a subfield area larger than the header window",
         Named({{kSeenBy, std::string(40000, 's')}, {kTo, "Far"}, {kFrom, "Away"}})},
    };
    TempDir dir;
    const std::string base = dir / "echo";
    HandBase hb;
    for (const Case& c : cases) hb.Add(c.message);
    // Enough ordinary messages after them that the header window is read again.
    for (int i = 0; i < 300; ++i)
        hb.Add(Named({{kFrom, "Sender " + std::to_string(i)},
                      {kTo, "All"},
                      {kSeenBy, std::string(200, 'x')}}));
    // An index record takes 8 bytes, so the size of the index gives the number of messages: ten
    // cases and 300 ordinary ones, 310 in all.
    hb.SetActive(static_cast<uint32_t>(hb.jdx.size() / 8));
    hb.Write(base);

    const std::vector<Seen> seen = WalkPeeking(base);
    ASSERT_EQ(seen.size(), std::size(cases) + 300);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        SCOPED_TRACE(i < std::size(cases) ? cases[i].what : "ordinary message");
        // Every message here is sound, even the one with the 40000-byte subfield. That one may go
        // without a peek, but ReadHeader must still load it.
        EXPECT_TRUE(s.complete);
        if (!s.peeked) {
            // Only a subfield area the window cannot hold is left to ReadHeader.
            EXPECT_EQ(std::string(cases[i].what), "a subfield area larger than the header window");
            continue;
        }
        EXPECT_EQ(s.peekTo, s.to);
        EXPECT_EQ(s.peekFrom, s.from);
    }
    // Fixed names for a few cases, since the comparison above would also hold if the peek and
    // ReadHeader were wrong in the same way.
    EXPECT_EQ(seen[0].peekTo, "John Smith");
    EXPECT_EQ(seen[4].peekTo, "Second");
    EXPECT_EQ(seen[5].peekFrom, "Ann");
    EXPECT_EQ(seen[6].peekFrom.size(), kJamNameCapacity);
}

TEST(JamPeekNames, LeavesEveryDamagedMessageToReadHeader) {
    struct Case {
        const char* what;
        // The function has to add the second index record itself: some kinds of damage change the
        // message before it is added, others the bytes afterwards, and the first two add an index
        // record alone.
        void (*damage)(HandBase&, HandMessage&);
    };
    const Case cases[] = {
        {"header offset past the end of .jhr",
         [](HandBase& hb, HandMessage&) { hb.AddIndex(0, 99999); }},
        {"header offset inside the fixed header",
         [](HandBase& hb, HandMessage&) { hb.AddIndex(0, 0); }},
        {"header without its signature",
         [](HandBase& hb, HandMessage& m) {
             const uint32_t at = hb.Add(m);
             hb.jhr[at] = 'X';
         }},
        {"header cut by the end of .jhr",
         [](HandBase& hb, HandMessage& m) {
             hb.Add(m);
             // The record is 76 bytes of header plus subfields of 18 and 11, 105 in all. Cutting
             // 90 leaves 15, so not even the fixed part is whole.
             hb.jhr.resize(hb.jhr.size() - 90);
         }},
        {"subfield area past the end of .jhr",
         [](HandBase& hb, HandMessage& m) {
             m.subfieldLenOverride = 5000;
             hb.Add(m);
         }},
        {"subfield area of 4 GB",
         [](HandBase& hb, HandMessage& m) {
             // Added to a position behind the fixed header, this length wraps in 32 bits: 1024 +
             // 0xFFFFFFF0 gives 1008, which would seem to lie inside the file.
             m.subfieldLenOverride = 0xFFFFFFF0;
             hb.Add(m);
         }},
        {"subfield data past its area",
         [](HandBase& hb, HandMessage& m) {
             // The area ends after 5 of the 10 bytes of "John Smith". The filler added below keeps
             // the file long enough, so only the check against the area can catch it.
             m.subfieldLenOverride = 8 + 5;
             hb.Add(m);
             hb.jhr.resize(hb.jhr.size() + 100, 'x');
         }},
        {"subfield head cut by its area",
         [](HandBase& hb, HandMessage& m) {
             // The first subfield fits exactly with its 8 + 9 bytes, and 4 bytes are left where
             // the next head needs 8.
             m.subfieldLenOverride = 8 + 9 + 4;
             m.subfields = {{kTo, "Recipient"}, {kFrom, "Sender"}};
             hb.Add(m);
         }},
        {"text offset past .jdt",
         [](HandBase& hb, HandMessage& m) {
             // Header and subfields are sound in the two text cases, so the names could be read;
             // the peek must still decline, because ReadHeader will not take the message as
             // complete.
             m.textOffsetOverride = 70000;
             hb.Add(m);
         }},
        {"text length past .jdt",
         [](HandBase& hb, HandMessage& m) {
             m.textLenOverride = 0xFFFFFFFF;
             hb.Add(m);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string base = dir / "echo";
        HandBase hb;
        // A good message goes first, which shows that damage in one record does not stop the peek
        // at another.
        hb.Add(Named({{kTo, "All"}, {kFrom, "Good"}}));
        HandMessage bad = Named({{kTo, "John Smith"}, {kFrom, "Bad"}});
        c.damage(hb, bad);
        hb.SetActive(2);
        hb.Write(base);

        const std::vector<Seen> seen = WalkPeeking(base);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seen[0].peeked);
        EXPECT_EQ(seen[0].peekFrom, "Good");
        EXPECT_FALSE(seen[1].peeked);
        EXPECT_FALSE(seen[1].complete);
    }
}

// The peek is refused before the lock and answered after it at the same position, with no new seek
// between, so the lock alone makes the difference.
TEST(JamPeekNames, TellsNothingWithoutTheLock) {
    TempDir dir;
    const std::string base = dir / "echo";
    HandBase hb;
    hb.Add(Named({{kTo, "All"}, {kFrom, "Ann"}}));
    hb.SetActive(1);
    hb.Write(base);
    JamArea a;
    a.SetAreaPath(base);
    ASSERT_OK(a.OpenArea());
    a.SeekFirst(1);
    ASSERT_TRUE(a.SeekFound());
    std::string_view to, from;
    EXPECT_FALSE(a.PeekNames(to, from));
    ASSERT_TRUE(a.LockArea());
    EXPECT_TRUE(a.PeekNames(to, from));
    EXPECT_EQ(from, "Ann");
    a.UnlockArea();
}

}  // namespace
}  // namespace kestrel
