// Helpers of the Hudson tests: boards opened on a temporary base, messages
// posted and read back, and record bytes laid out by hand from the tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/FileShare.h"
#include "formats/hudson/HudsonArea.h"
#include "support/RecordBytes.h"
#include "support/TempDir.h"

namespace kestrel::hudsontest {

using testing::ReadBytes;
using testing::TempDir;
using testing::Word;
using testing::WriteBytes;

// The area path the factory hands over: three digits of board, then the base.
inline std::string BoardPath(int board, const std::string& dir) {
    std::string num = std::to_string(board);
    while (num.size() < 3) num = "0" + num;
    return num + dir + "/";
}

inline Status OpenBoard(HudsonArea& area, int board, const std::string& dir,
                        uint8_t kind = kLocalArea, uint16_t retries = kDefaultRetryCount) {
    area.SetAreaPath(BoardPath(board, dir));
    area.SetRetries(retries);
    area.SetAreaKind(kind);
    return area.OpenArea();
}

struct Post {
    std::string from = "Joe Sender";
    std::string to = "Sysop";
    std::string subject = "Subject";
    std::string text = "Hello\r";
};

inline uint16_t WritePost(HudsonArea& area, const Post& p) {
    area.NewMsg();
    area.SetFrom(p.from);
    area.SetTo(p.to);
    area.SetSubject(p.subject);
    area.SetDate("03-05-94");
    area.SetTime("09:05");
    area.PutString(p.text);
    return area.WriteMsg();
}

inline std::string ReadAllText(MsgArea& area) {
    area.RewindText();
    std::string text;
    for (uint8_t c = area.GetChar(); !area.AtEnd; c = area.GetChar())
        text.push_back(static_cast<char>(c));
    return text;
}

// The numbers SeekFirst/SeekNext visit.
inline std::vector<uint32_t> VisitNumbers(HudsonArea& area) {
    std::vector<uint32_t> nums;
    for (area.SeekFirst(1); area.SeekFound(); area.SeekNext()) {
        area.ReadHeader();
        nums.push_back(area.GetMsgNum());
    }
    return nums;
}

// Record bytes by hand.
using testing::Append;
using testing::Put16;
// A string field as Hudson stores it: its length byte, then the characters.
inline void PutStr(std::vector<uint8_t>& b, std::size_t at, const std::string& s) {
    b[at] = static_cast<uint8_t>(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) b[at + 1 + i] = static_cast<uint8_t>(s[i]);
}

// A 187-byte header laid out from the record table.
struct HandHeader {
    uint16_t num = 1, prev = 0, next = 0, timesRead = 0, start = 0, blocks = 1;
    uint16_t destNet = 0, destNode = 0, origNet = 0, origNode = 0;
    uint8_t destZone = 0, origZone = 0;
    uint16_t cost = 0;
    uint8_t msgAttr = 0, netAttr = 0, board = 1;
    std::string time = "09:05", date = "03-05-94", to = "Sysop", from = "Joe Sender",
                subject = "Subject";

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b(187, 0);
        Put16(b, 0, num);
        Put16(b, 2, prev);
        Put16(b, 4, next);
        Put16(b, 6, timesRead);
        Put16(b, 8, start);
        Put16(b, 10, blocks);
        Put16(b, 12, destNet);
        Put16(b, 14, destNode);
        Put16(b, 16, origNet);
        Put16(b, 18, origNode);
        b[20] = destZone;
        b[21] = origZone;
        Put16(b, 22, cost);
        b[24] = msgAttr;
        b[25] = netAttr;
        b[26] = board;
        PutStr(b, 27, time);
        PutStr(b, 33, date);
        PutStr(b, 42, to);
        PutStr(b, 78, from);
        PutStr(b, 114, subject);
        return b;
    }
};

inline std::vector<uint8_t> IndexBytes(uint16_t num, uint8_t board) {
    return {static_cast<uint8_t>(num), static_cast<uint8_t>(num >> 8), board};
}

inline std::vector<uint8_t> ToBytes(const std::string& name) {
    std::vector<uint8_t> b(36, 0);
    PutStr(b, 0, name);
    return b;
}

// One text block: a length byte and 255 characters, unused ones zero.
inline std::vector<uint8_t> BlockBytes(const std::string& chars, int lengthByte = -1) {
    std::vector<uint8_t> b(256, 0);
    b[0] = static_cast<uint8_t>(lengthByte >= 0 ? lengthByte : static_cast<int>(chars.size()));
    for (std::size_t i = 0; i < chars.size() && i < 255; ++i)
        b[1 + i] = static_cast<uint8_t>(chars[i]);
    return b;
}

inline std::vector<uint8_t> InfoBytes(uint16_t low, uint16_t high, uint16_t total,
                                      const std::vector<std::pair<int, uint16_t>>& active) {
    std::vector<uint8_t> b(406, 0);
    Put16(b, 0, low);
    Put16(b, 2, high);
    Put16(b, 4, total);
    for (auto [board, n] : active) Put16(b, 4 + 2 * board, n);
    return b;
}

}  // namespace kestrel::hudsontest
