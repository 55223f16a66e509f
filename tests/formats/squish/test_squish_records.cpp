// Record codecs against bytes laid out by hand from the record tables.
#include <gtest/gtest.h>

#include <set>

#include "formats/squish/SquishArea.h"
#include "formats/squish/SquishChains.h"
#include "formats/squish/SquishFixture.h"
#include "formats/squish/SquishRecords.h"
#include "formats/squish/SquishText.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::Long;
using testing::TempDir;
using testing::Word;
using testing::WriteBytes;

TEST(SquishHashName, KnownValues) {
    struct Case {
        const char* name;
        uint32_t hash;
    } cases[] = {
        {"abc", 26499},
        {"ABC", 26499},
        {"John Smith", 1887454712},
        {"JOHN SMITH", 1887454712},
        {"", 0},
        // Long enough for the top bits to fold back in; the result keeps 31 bits.
        {"Abcdefghijklmnopqrstuvwxyz", HashName("abcdefghijklmnopqrstuvwxyz")},
    };
    for (const Case& c : cases) EXPECT_EQ(HashName(c.name), c.hash) << c.name;
    EXPECT_EQ(HashName("abcdefghijklmnopqrstuvwxyz") & 0x80000000u, 0u);
    // Bytes above 127 are added unchanged, not case-folded.
    EXPECT_NE(HashName("\xC4"), HashName("\xE4"));
}

TEST(SquishHashName, ReceivedMessagesCarryTheHighBit) {
    EXPECT_EQ(IndexHash("abc", false), 26499u);
    EXPECT_EQ(IndexHash("abc", true), 26499u | 0x80000000u);
}

TEST(SquishRecords, BaseHeaderFieldsSitAtTheirOffsets) {
    SquishBaseHeader h;
    h.numMsgs = 0x01020304;
    h.highMsg = 0x05060708;
    h.skipMsgs = 0x0A0B0C0D;
    h.highWater = 0x11121314;
    h.nextUid = 0x21222324;
    h.baseName[0] = 'X';
    h.firstFrame = 0x31323334;
    h.lastFrame = 0x41424344;
    h.firstFree = 0x51525354;
    h.lastFree = 0x61626364;
    h.endOfData = 0x71727374;
    h.maxMsgs = 0x00000181;
    h.keepDays = 0x0192;
    h.extension[0] = 0xEE;
    h.extension[99] = 0xEF;
    std::vector<uint8_t> b(356, 0xCC);
    EncodeBaseHeader(h, b.data(), 356);
    EXPECT_EQ(Word(b, 0), 256);
    EXPECT_EQ(Long(b, 4), 0x01020304u);
    EXPECT_EQ(Long(b, 8), 0x05060708u);
    EXPECT_EQ(Long(b, 12), 0x0A0B0C0Du);
    EXPECT_EQ(Long(b, 16), 0x11121314u);
    EXPECT_EQ(Long(b, 20), 0x21222324u);
    EXPECT_EQ(b[24], 'X');
    EXPECT_EQ(Long(b, 104), 0x31323334u);
    EXPECT_EQ(Long(b, 108), 0x41424344u);
    EXPECT_EQ(Long(b, 112), 0x51525354u);
    EXPECT_EQ(Long(b, 116), 0x61626364u);
    EXPECT_EQ(Long(b, 120), 0x71727374u);
    EXPECT_EQ(Long(b, 124), 0x181u);
    EXPECT_EQ(Word(b, 128), 0x192);
    EXPECT_EQ(Word(b, 130), 28);
    for (std::size_t i = 132; i < 256; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[256], 0xEE);
    EXPECT_EQ(b[355], 0xEF);

    // Bytes a longer header carries beyond 256 survive a decode and encode.
    SquishBaseHeader back = DecodeBaseHeader(b.data(), 356);
    std::vector<uint8_t> again(356, 0);
    EncodeBaseHeader(back, again.data(), 356);
    EXPECT_EQ(again, b);
}

TEST(SquishRecords, FrameHeaderBytes) {
    SquishFrameHeader f;
    f.next = 0x1000;
    f.prev = 0x100;
    f.frameLength = 500;
    f.msgLength = 300;
    f.ctrlLength = 7;
    f.type = 1;
    std::vector<uint8_t> b(28, 0xCC);
    EncodeFrameHeader(f, b.data());
    const std::vector<uint8_t> want = {0x53, 0x44, 0xAE, 0xAF, 0x00, 0x10, 0,    0,    0x00, 0x01,
                                       0,    0,    0xF4, 0x01, 0,    0,    0x2C, 0x01, 0,    0,
                                       7,    0,    0,    0,    1,    0,    0,    0};
    EXPECT_EQ(b, want);
    SquishFrameHeader back = DecodeFrameHeader(b.data());
    EXPECT_EQ(back.next, 0x1000u);
    EXPECT_EQ(back.prev, 0x100u);
    EXPECT_EQ(back.frameLength, 500u);
    EXPECT_EQ(back.msgLength, 300u);
    EXPECT_EQ(back.ctrlLength, 7u);
    EXPECT_EQ(back.type, 1);
}

TEST(SquishRecords, MessageHeaderDatesHaveTheirHalvesExchanged) {
    SquishMsgHeader h;
    // 6 September 1989 19:16:00: date word 0x1326, time word 0x9A00.
    h.dateWritten = 0x13269A00u;
    h.dateArrived = 0x13260001u;
    h.orig = FidoAddress{2, 5, 7, 1};
    h.dest = FidoAddress{1, 2, 3, 0};
    h.replyTo = 77;
    h.replies[0] = 88;
    h.replies[8] = 99;
    h.attr = 0x10104;
    std::vector<uint8_t> b(238, 0xCC);
    EncodeMsgHeader(h, b.data());
    EXPECT_EQ(b[164], 0x26);
    EXPECT_EQ(b[165], 0x13);
    EXPECT_EQ(b[166], 0x00);
    EXPECT_EQ(b[167], 0x9A);
    EXPECT_EQ(Word(b, 168), 0x1326);
    EXPECT_EQ(Word(b, 170), 0x0001);
    EXPECT_EQ(Long(b, 0), 0x10104u);
    EXPECT_EQ(Word(b, 148), 2);
    EXPECT_EQ(Word(b, 150), 5);
    EXPECT_EQ(Word(b, 152), 7);
    EXPECT_EQ(Word(b, 154), 1);
    EXPECT_EQ(Word(b, 156), 1);
    EXPECT_EQ(Word(b, 162), 0);
    EXPECT_EQ(Long(b, 174), 77u);
    EXPECT_EQ(Long(b, 178), 88u);
    EXPECT_EQ(Long(b, 210), 99u);
    EXPECT_EQ(Long(b, 214), 0u);

    SquishMsgHeader back = DecodeSquishMsgHeader(b.data());
    EXPECT_EQ(back.dateWritten, 0x13269A00u);
    EXPECT_EQ(back.dateArrived, 0x13260001u);
    EXPECT_EQ(back.dest.node, 3);
}

TEST(SquishRecords, IndexRecordBytes) {
    std::vector<uint8_t> b(12, 0);
    EncodeIndexRecord(SquishIndexRecord{0x100, 7, 0x80006783u}, b.data());
    const std::vector<uint8_t> want = {0, 1, 0, 0, 7, 0, 0, 0, 0x83, 0x67, 0, 0x80};
    EXPECT_EQ(b, want);
    SquishIndexRecord r = DecodeSquishIndexRecord(b.data());
    EXPECT_EQ(r.offset, 0x100u);
    EXPECT_EQ(r.uid, 7u);
    EXPECT_EQ(r.hash, 0x80006783u);
}

TEST(SquishText, ControlInformationBecomesKludgeLines) {
    const std::string z(1, '\0');
    struct Case {
        std::string body;
        std::size_t ctrlLen;
        std::string text;
    } cases[] = {
        // Two kludges back to back, then the NUL.
        {"\1MSGID: 1\1PID: X" + z + "Hi\r" + z, 17, "\1MSGID: 1\r\1PID: X\rHi\r" + z},
        // No kludges: just the NUL.
        {z + "Hi\r" + z, 1, "Hi\r" + z},
        // Written without the closing NUL: the last kludge still ends its line.
        {"\1MSGID: 1Body\r", 9, "\1MSGID: 1\rBody\r"},
        // A line without ^A in the block runs on from the line before it.
        {"\1A: 1AREA:X" + z + "T", 12, "\1A: 1AREA:X\rT"},
        // A length beyond the body is cut to it.
        {std::string("\1X", 2), 50, "\1X\r"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> body(c.body.begin(), c.body.end());
        std::vector<uint8_t> got = BodyToText(body.data(), body.size(), c.ctrlLen);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.text);
    }
}

TEST(SquishText, ComposerKeepsOnlyKludgesBeforeTextInTheControlInformation) {
    SquishComposer c;
    c.PutKludge("AREA:FIDO");         // no ^A: a text line
    c.PutKludge("\1MSGID: 2:5/7 1");  // still before the text
    c.PutChar('H');
    c.PutChar('\r');
    c.PutKludge("\1Via x");  // after the text: part of it
    std::vector<uint8_t> body = c.Body();
    EXPECT_EQ(std::string(body.begin(), body.end()),
              std::string("\1MSGID: 2:5/7 1\0AREA:FIDO\rH\r\1Via x\r\0", 36));
    EXPECT_EQ(c.CtrlLength(), 16u);
}

// A text the caller keeps is taken where it lies: the body is the one the
// same text put as a copy makes, whatever is put before and after it, and
// clearing lets go of it.
TEST(SquishText, ComposerTakesAKeptTextAsACopyOfIt) {
    const std::string kept = "Line one\rLine two\r";
    auto compose = [&](SquishComposer& c, bool keep) {
        c.Clear();
        c.PutKludge("AREA:FIDO");
        c.PutKludge("\1MSGID: 2:5/7 1");
        if (keep) {
            c.PutKeptText(kept);
            c.PutKeptText("and a second\r");  // copied: one kept text at a time
        } else {
            c.PutText(kept);
            c.PutText("and a second\r");
        }
        c.PutKludge("\1Via x");
        c.PutChar('!');
        std::vector<uint8_t> body = c.Body();
        return std::string(body.begin(), body.end());
    };
    SquishComposer copying, keeping;
    const std::string copied = compose(copying, false);
    EXPECT_EQ(compose(keeping, true), copied);
    EXPECT_EQ(keeping.BodyLength(), copied.size());
    EXPECT_EQ(keeping.CtrlLength(), copying.CtrlLength());
    std::vector<uint8_t> appended = {7};
    keeping.AppendBody(appended);
    EXPECT_EQ(std::string(appended.begin() + 1, appended.end()), copied);
    keeping.Clear();
    EXPECT_EQ(keeping.BodyLength(), 2u);
    // A kept text as the first text still ends the control information.
    keeping.PutKeptText(kept);
    keeping.PutKludge("\1Late");
    std::vector<uint8_t> body = keeping.Body();
    EXPECT_EQ(std::string(body.begin(), body.end()),
              std::string("\0", 1) + kept + "\1Late\r" + std::string("\0", 1));
}

// The set of free frames: whatever order offsets come and go in, including
// offsets whose slots collide and offsets taken out of the middle of a run
// of them, it answers as an ordinary set does.
TEST(SquishFrameOffsetSet, AnswersAsAnOrdinarySetWhateverTheOrder) {
    FrameOffsetSet set;
    std::set<uint32_t> model;
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    EXPECT_FALSE(set.Has(0));
    for (int step = 0; step < 20000; ++step) {
        // Few distinct offsets, so that many of them share slots, and runs
        // of them are taken apart again.
        const uint32_t offset = 256 + 28 * (next() % 700);
        switch (next() % 3) {
            case 0:
            case 1:
                set.Insert(offset);
                model.insert(offset);
                break;
            default:
                set.Erase(offset);
                model.erase(offset);
        }
        ASSERT_EQ(set.Size(), model.size()) << step;
        if (step % 97 == 0) {
            for (uint32_t probe = 256; probe < 256 + 28 * 700; probe += 28)
                ASSERT_EQ(set.Has(probe), model.count(probe) == 1) << step << " " << probe;
        }
    }
    EXPECT_FALSE(set.Has(0));
    set.Clear();
    EXPECT_EQ(set.Size(), 0u);
    for (uint32_t probe = 256; probe < 256 + 28 * 700; probe += 28) EXPECT_FALSE(set.Has(probe));
}

// The window over the data file: a walk that looks at the frame before each
// one and the one after it, as a deletion does, with frames of every length
// (the largest as large as the window), gets every byte as the file holds
// it, and hears of every byte the file holds of a frame, whatever the window
// kept from before.
TEST(SquishDataWindow, AWalkLookingBackAndOnGetsTheFileAsItIs) {
    TempDir dir;
    const std::string name = dir / "window.sqd";
    auto byteAt = [](int64_t pos) { return static_cast<uint8_t>((pos * 131 + pos / 251) & 0xFF); };
    std::vector<uint8_t> bytes(700000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = byteAt(static_cast<int64_t>(i));
    WriteBytes(name, bytes);
    File file;
    ASSERT_TRUE(OpenExisting(file, name, OpenOptions{kModeReadDenyNone, 1}));
    SquishDataWindow window(file);
    const int64_t size = static_cast<int64_t>(bytes.size());
    auto expectBytes = [&](int64_t pos, std::size_t n, const uint8_t* at, std::size_t got) {
        ASSERT_EQ(got, static_cast<std::size_t>(std::min<int64_t>(n, size - pos))) << pos;
        for (std::size_t k = 0; k < got; ++k)
            ASSERT_EQ(at[k], byteAt(pos + static_cast<int64_t>(k))) << pos << "+" << k;
    };
    std::vector<int64_t> frames;
    uint32_t seed = 7;
    for (int64_t pos = 256; pos < size;) {
        frames.push_back(pos);
        seed = seed * 1103515245u + 12345u;
        // Mostly messages of a few kilobytes, now and then one as large as
        // the window or a little less.
        const uint32_t pick = (seed >> 8) % 16;
        const int64_t length = pick == 0   ? static_cast<int64_t>(SquishDataWindow::kSize)
                               : pick == 1 ? static_cast<int64_t>(SquishDataWindow::kSize) - 300
                                           : 28 + static_cast<int64_t>((seed >> 12) % 6000);
        pos += length;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const int64_t at = frames[i];
        const int64_t end = i + 1 < frames.size() ? frames[i + 1] : size;
        const uint8_t* p = nullptr;
        std::size_t got = window.Peek(at, 28, p);
        expectBytes(at, 28, p, got);
        if (i > 0) {
            got = window.Peek(frames[i - 1], 28, p);
            expectBytes(frames[i - 1], 28, p, got);
        }
        const std::size_t whole = static_cast<std::size_t>(end - at);
        EXPECT_EQ(window.Holds(at, whole), static_cast<int64_t>(whole)) << at;
        if (whole <= SquishDataWindow::kSize / 2) {
            got = window.Peek(at, whole, p);
            expectBytes(at, whole, p, got);
        }
        uint8_t copy[28];
        got = window.ReadAt(end, copy, sizeof copy);
        expectBytes(end, sizeof copy, copy, got);
    }
}

// The index in memory: deletions at the front one after the other (a move),
// near the front, in the middle and at the end, with appends between them,
// leave it as an ordinary array of the same records would be.
TEST(SquishIndexInMemory, AnswersAsAnOrdinaryArrayWhateverIsDeleted) {
    SquishIndexInMemory index;
    std::vector<SquishIndexRecord> model;
    uint32_t next = 1;
    auto append = [&](int n) {
        for (int k = 0; k < n; ++k, ++next) {
            const SquishIndexRecord r{256 + 28 * next, next, next * 7};
            index.push_back(r);
            model.push_back(r);
        }
    };
    auto same = [&](int step) {
        ASSERT_EQ(index.size(), model.size()) << step;
        for (std::size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(index[i].uid, model[i].uid) << step << " " << i;
        ASSERT_EQ(static_cast<std::size_t>(index.end() - index.begin()), model.size()) << step;
    };
    append(3000);
    uint32_t seed = 99;
    for (int step = 0; step < 6000 && !model.empty(); ++step) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t pick = (seed >> 8) % 10;
        // Mostly the first, as a move deletes; now and then anywhere.
        std::size_t at = 0;
        if (pick == 7) at = (seed >> 12) % model.size();
        if (pick == 8) at = model.size() - 1;
        if (pick == 9) at = std::min<std::size_t>(model.size() - 1, (seed >> 12) % 5);
        index.erase(at);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        if (step % 700 == 0) append(200);
        if (step % 97 == 0) {
            ASSERT_NO_FATAL_FAILURE(same(step));
        }
    }
    ASSERT_NO_FATAL_FAILURE(same(-1));
    index.assign(model.begin(), model.end());
    ASSERT_NO_FATAL_FAILURE(same(-2));
    index.clear();
    EXPECT_EQ(index.size(), 0u);
}

}  // namespace
}  // namespace kestrel
