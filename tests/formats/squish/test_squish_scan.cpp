// The names a scan peeks at without loading a message, against what
// ReadHeader loads: a base laid out by hand, names stored as other programs
// store them, and damaged frames, which the peek must leave to ReadHeader.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "formats/squish/SquishArea.h"
#include "formats/squish/SquishFixture.h"
#include "support/StatusAssert.h"

namespace kestrel {
namespace {

using testing::BaseFields;
using testing::BaseHeaderBytes;
using testing::FrameFields;
using testing::Put32;
using testing::PutFrame;
using testing::TempDir;
using testing::WriteBytes;

// A message as laid out by hand: its name fields' bytes as stored (36 each,
// without a NUL where the name fills the field) and a text.
struct HandMessage {
    std::string to, from;
    std::string text = "hi\r";
    // Damage done to its frame once it is laid out.
    enum class Damage {
        kNone,
        kFrameId,
        kShortMessage,
        kControlTooLong,
        kPastTheFile
    } damage = Damage::kNone;
};

void PutName(std::vector<uint8_t>& d, std::size_t at, const std::string& name) {
    for (std::size_t i = 0; i < name.size() && i < sqmsg::kNameSize; ++i)
        d[at + i] = static_cast<uint8_t>(name[i]);
}

// Lays the messages out one behind the other, chained and indexed.
void WriteBase(const std::string& base, const std::vector<HandMessage>& messages) {
    std::vector<uint8_t> sqd(256, 0);
    std::vector<uint8_t> sqi;
    std::vector<std::size_t> frames;
    for (const HandMessage& m : messages) {
        const std::size_t at = sqd.size();
        frames.push_back(at);
        const uint32_t msgLength = static_cast<uint32_t>(sqmsg::kSize + m.text.size() + 1);
        sqd.resize(at + sqframe::kSize + msgLength, 0);
        FrameFields f;
        f.prev = frames.size() > 1 ? static_cast<uint32_t>(frames[frames.size() - 2]) : 0;
        f.frameLength = msgLength;
        f.msgLength = msgLength;
        f.ctrlLength = 0;
        if (m.damage == HandMessage::Damage::kShortMessage) f.msgLength = sqmsg::kSize - 1;
        if (m.damage == HandMessage::Damage::kControlTooLong) f.ctrlLength = msgLength;
        if (m.damage == HandMessage::Damage::kPastTheFile) f.frameLength = f.msgLength += 4000;
        PutFrame(sqd, at, f);
        if (m.damage == HandMessage::Damage::kFrameId) Put32(sqd, at, 0x12345678u);
        const std::size_t header = at + sqframe::kSize;
        PutName(sqd, header + sqmsg::kFrom, m.from);
        PutName(sqd, header + sqmsg::kTo, m.to);
        for (std::size_t i = 0; i < m.text.size(); ++i)
            sqd[header + sqmsg::kSize + i] = static_cast<uint8_t>(m.text[i]);
        std::vector<uint8_t> rec(12, 0);
        Put32(rec, 0, static_cast<uint32_t>(at));
        Put32(rec, 4, static_cast<uint32_t>(frames.size()));
        sqi.insert(sqi.end(), rec.begin(), rec.end());
    }
    for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        Put32(sqd, frames[i] + 4, static_cast<uint32_t>(frames[i + 1]));
    BaseFields b;
    b.numMsgs = b.highMsg = static_cast<uint32_t>(messages.size());
    b.nextUid = static_cast<uint32_t>(messages.size()) + 1;
    b.firstFrame = frames.empty() ? 0 : static_cast<uint32_t>(frames.front());
    b.lastFrame = frames.empty() ? 0 : static_cast<uint32_t>(frames.back());
    b.endOfData = static_cast<uint32_t>(sqd.size());
    const std::vector<uint8_t> head = BaseHeaderBytes(b);
    std::copy(head.begin(), head.end(), sqd.begin());
    WriteBytes(base + ".sqd", sqd);
    WriteBytes(base + ".sqi", sqi);
    WriteBytes(base + ".sql", std::string());
}

// What one message gave: the peek (when it answered) and ReadHeader.
struct Seen {
    bool peeked = false;
    std::string peekTo, peekFrom;
    bool complete = false;
    std::string to, from;
};

// Walks the base as the scan does, peeking first and then reading every
// message; as a reader, and as a writer under the lock.
std::vector<Seen> WalkPeeking(const std::string& base, bool readOnly) {
    SquishArea a;
    a.SetAreaPath(base);
    a.SetReadOnly(readOnly);
    EXPECT_OK(a.OpenArea());
    EXPECT_TRUE(a.LockArea());
    std::vector<Seen> seen;
    for (a.SeekFirst(1); a.SeekFound(); a.SeekNext()) {
        Seen s;
        std::string_view to, from;
        s.peeked = a.PeekNames(to, from);
        if (s.peeked) {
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

TEST(SquishPeekNames, GivesWhatReadHeaderGivesAndLeavesDamagedFramesToIt) {
    using Damage = HandMessage::Damage;
    struct Case {
        const char* what;
        HandMessage message;
    };
    const std::string full(sqmsg::kNameSize, 'n');
    const Case cases[] = {
        {"plain", {"John Smith", "Ann"}},
        {"empty names", {"", ""}},
        {"a zero byte ends the name", {std::string("Joe\0junk", 8), std::string("Ann\0x", 5)}},
        {"names that fill their fields", {full, full}},
        {"a name one short of its field", {std::string(35, 't'), std::string(34, 'f')}},
        {"an empty text", {"All", "Bob", ""}},
        {"a text larger than the window", {"Far", "Away", std::string(100000, 'w')}},
        {"a frame without its id", {"Sysop", "Bob", "hi\r", Damage::kFrameId}},
        {"a message shorter than its header", {"Sysop", "Bob", "hi\r", Damage::kShortMessage}},
        {"control information longer than the message",
         {"Sysop", "Bob", "hi\r", Damage::kControlTooLong}},
    };
    std::vector<HandMessage> messages;
    for (const Case& c : cases) messages.push_back(c.message);
    // Enough ordinary messages after them that the window is read again and
    // again, and last one whose frame runs past the end of the file.
    for (int i = 0; i < 300; ++i)
        messages.push_back({"All", "Sender " + std::to_string(i), std::string(900, 'x') + "\r"});
    TempDir dir;
    // A writer takes no lock of a base whose end of data the last frame runs
    // past: only a reader walks up to that one.
    const std::string writers = dir / "writers";
    WriteBase(writers, messages);
    messages.push_back({"Sysop", "Last", "hi\r", Damage::kPastTheFile});
    const std::string readers = dir / "readers";
    WriteBase(readers, messages);

    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "a reader" : "a writer under the lock");
        if (!readOnly) messages.pop_back();
        const std::vector<Seen> seen = WalkPeeking(readOnly ? readers : writers, readOnly);
        ASSERT_EQ(seen.size(), messages.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const Seen& s = seen[i];
            SCOPED_TRACE(i < std::size(cases) ? cases[i].what : "message " + std::to_string(i));
            const bool damaged = messages[i].damage != Damage::kNone;
            EXPECT_EQ(s.complete, !damaged);
            EXPECT_EQ(s.peeked, !damaged);
            if (!s.peeked) continue;
            EXPECT_EQ(s.peekTo, s.to);
            EXPECT_EQ(s.peekFrom, s.from);
        }
        EXPECT_EQ(seen[0].peekTo, "John Smith");
        EXPECT_EQ(seen[2].peekTo, "Joe");
        EXPECT_EQ(seen[2].peekFrom, "Ann");
        EXPECT_EQ(seen[3].peekTo.size(), sqmsg::kNameReadChars);
        EXPECT_EQ(seen[4].peekFrom.size(), 34u);
    }
}

}  // namespace
}  // namespace kestrel
