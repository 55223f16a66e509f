// Test support for Squish bases: files laid out by hand from the record
// tables (literal offsets, independent of the program's encoders), and a
// fixture that owns a base in a fresh directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "formats/squish/SquishArea.h"
#include "support/PeerOnCopy.h"
#include "support/RecordBytes.h"
#include "support/RunProgram.h"
#include "support/StatusAssert.h"
#include "support/TempDir.h"

namespace kestrel::testing {

// A base header of 256 bytes as the table gives it.
struct BaseFields {
    uint32_t numMsgs = 0;
    uint32_t highMsg = 0;
    uint32_t skipMsgs = 0;
    uint32_t nextUid = 1;
    uint32_t firstFrame = 0;
    uint32_t lastFrame = 0;
    uint32_t firstFree = 0;
    uint32_t lastFree = 0;
    uint32_t endOfData = 256;
    uint32_t maxMsgs = 0;
};

inline std::vector<uint8_t> BaseHeaderBytes(const BaseFields& f) {
    std::vector<uint8_t> b(256, 0);
    Put16(b, 0, 256);
    Put32(b, 4, f.numMsgs);
    Put32(b, 8, f.highMsg);
    Put32(b, 12, f.skipMsgs);
    Put32(b, 20, f.nextUid);
    Put32(b, 104, f.firstFrame);
    Put32(b, 108, f.lastFrame);
    Put32(b, 112, f.firstFree);
    Put32(b, 116, f.lastFree);
    Put32(b, 120, f.endOfData);
    Put32(b, 124, f.maxMsgs);
    Put16(b, 130, 28);
    return b;
}

struct FrameFields {
    uint32_t next = 0;
    uint32_t prev = 0;
    uint32_t frameLength = 0;
    uint32_t msgLength = 0;
    uint32_t ctrlLength = 0;
    uint16_t type = 0;
};

// A frame header at offset at of data.
inline void PutFrame(std::vector<uint8_t>& data, std::size_t at, const FrameFields& f) {
    Put32(data, at + 0, 0xAFAE4453u);
    Put32(data, at + 4, f.next);
    Put32(data, at + 8, f.prev);
    Put32(data, at + 12, f.frameLength);
    Put32(data, at + 16, f.msgLength);
    Put32(data, at + 20, f.ctrlLength);
    Put16(data, at + 24, f.type);
    Put16(data, at + 26, 0);
}

struct FrameView {
    uint32_t id, next, prev, frameLength, msgLength, ctrlLength;
    uint16_t type;
};

inline FrameView FrameAt(const std::vector<uint8_t>& d, std::size_t at) {
    return FrameView{Long(d, at),      Long(d, at + 4),  Long(d, at + 8), Long(d, at + 12),
                     Long(d, at + 16), Long(d, at + 20), Word(d, at + 24)};
}

struct IndexView {
    uint32_t offset, uid, hash;
};

inline std::vector<IndexView> IndexOf(const std::vector<uint8_t>& sqi) {
    std::vector<IndexView> out;
    for (std::size_t at = 0; at + 12 <= sqi.size(); at += 12) {
        out.push_back({Long(sqi, at), Long(sqi, at + 4), Long(sqi, at + 8)});
    }
    return out;
}

// The header, the index and both chains agree: the message chain runs from
// the header's first frame to its last through the index's frames in order,
// the free chain from its first to its last, linked both ways, with frames of
// the free type, and the header counts the index.
inline void ExpectBaseAgrees(const std::vector<uint8_t>& d, const std::vector<uint8_t>& sqi,
                             const std::string& what) {
    std::vector<IndexView> idx = IndexOf(sqi);
    EXPECT_EQ(Long(d, 4), idx.size()) << what;
    uint32_t prev = 0;
    std::size_t i = 0;
    for (uint32_t p = Long(d, 104); p != 0 && i <= idx.size(); p = FrameAt(d, p).next) {
        ASSERT_LT(i, idx.size()) << what;
        EXPECT_EQ(p, idx[i].offset) << what;
        EXPECT_EQ(FrameAt(d, p).prev, prev) << what;
        prev = p;
        ++i;
    }
    EXPECT_EQ(i, idx.size()) << what;
    EXPECT_EQ(Long(d, 108), prev) << what;
    prev = 0;
    for (uint32_t p = Long(d, 112), n = 0; p != 0 && n < 10000; p = FrameAt(d, p).next, ++n) {
        EXPECT_EQ(FrameAt(d, p).prev, prev) << what;
        EXPECT_EQ(FrameAt(d, p).type, 1u) << what;
        prev = p;
    }
    EXPECT_EQ(Long(d, 116), prev) << what;
    // And no frame is lost to both: the frames follow one another up to the
    // end of data, each a message of the index or a free frame.
    std::set<uint32_t> known;
    for (const IndexView& r : idx) known.insert(r.offset);
    for (uint32_t p = Long(d, 112), n = 0; p != 0 && n < 10000; p = FrameAt(d, p).next, ++n) {
        known.insert(p);
    }
    uint32_t at = Word(d, 0) != 0 ? Word(d, 0) : 256;
    const uint32_t end = Long(d, 120);
    EXPECT_LE(end, d.size()) << what;
    while (at < end && at + 28 <= d.size()) {
        EXPECT_EQ(known.count(at), 1u) << what << ": the frame at " << at << " is in no chain";
        at += 28 + FrameAt(d, at).frameLength;
    }
    EXPECT_EQ(at, end) << what;
}

inline void ExpectBaseAgrees(const std::string& base, const std::string& what) {
    ExpectBaseAgrees(ReadBytes(base + ".sqd"), ReadBytes(base + ".sqi"), what);
}

// How the independent peer reads a base: whether it could, and how many
// messages it lists. available is false when the peer is not installed.
struct PeerReading {
    bool available = false;
    int exitCode = -1;
    int messages = 0;
    std::string err;
};

inline PeerReading PeerRead(const std::string& base) {
    const PeerListing run = ListOnCopy("squish", base);
    PeerReading r;
    r.available = run.available;
    r.exitCode = run.exitCode;
    r.err = run.err;
    r.messages = run.Messages();
    return r;
}

// A base left by a writer that holds count messages: its chains, index and
// header agree, the index has count records, and the independent reader (when
// it is there) lists as many.
inline void ExpectBaseHolds(const std::string& base, uint32_t count, const std::string& what) {
    ExpectBaseAgrees(base, what);
    EXPECT_EQ(IndexOf(ReadBytes(base + ".sqi")).size(), count) << what;
    PeerReading peer = PeerRead(base);
    if (peer.available) {
        EXPECT_EQ(peer.exitCode, 0) << what << ": " << peer.err;
        EXPECT_EQ(peer.messages, static_cast<int>(count)) << what;
    }
}

// A directory with one base named "area" in it.
class SquishBaseTest : public ::testing::Test {
  protected:
    std::string Base() const { return dir / "area"; }
    std::string Sqd() const { return Base() + ".sqd"; }
    std::string Sqi() const { return Base() + ".sqi"; }
    std::string Sql() const { return Base() + ".sql"; }

    void CreateAndOpen(uint16_t maxMsgs = 0) {
        area.SetAreaPath(Base());
        ASSERT_OK(area.CreateArea(maxMsgs, 0));
        ASSERT_OK(area.OpenArea());
    }

    // Writes the files of a base laid out by hand, then opens it.
    Status OpenFixture(const std::vector<uint8_t>& sqd, const std::vector<uint8_t>& sqi) {
        WriteBytes(Sqd(), sqd);
        WriteBytes(Sqi(), sqi);
        WriteBytes(Sql(), std::string());
        area.SetAreaPath(Base());
        return area.OpenArea();
    }

    // One message with a plain text; the result of WriteMsg.
    uint16_t Post(const std::string& to, const std::string& text, bool received = false) {
        area.NewMsg();
        area.SetFrom("Sysop");
        area.SetTo(to);
        area.SetSubject("Test");
        area.SetDate("09-06-89");
        area.SetTime("19:16");
        area.SetReceived(received);
        area.PutString(text);
        return area.WriteMsg();
    }

    // Reads the current message's text as GetLine gives it.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        area.RewindText();
        std::string line;
        for (int guard = 0; guard < 10000; ++guard) {
            area.GetLine(line, 78);
            if (area.AtEnd && line.empty()) break;
            lines.push_back(line);
        }
        return lines;
    }

    TempDir dir;
    SquishArea area;
};

}  // namespace kestrel::testing
