// Test support for JAM bases: bytes laid out by hand from the record tables
// (independent of the program's own encoders), and a reader for the files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/RecordBytes.h"
#include "support/TempDir.h"

namespace kestrel::testing {

inline std::vector<uint8_t> FixedHeaderBytes(uint32_t created, uint32_t modCounter, uint32_t active,
                                             uint32_t baseNum) {
    Bytes x;
    x.str(std::string("JAM\0", 4)).u32(created).u32(modCounter).u32(active).u32(0xFFFFFFFF);
    x.u32(baseNum).zeros(1000);
    return x.b;
}

struct HandSubfield {
    uint16_t id;
    std::string data;
    uint16_t reservedId = 0;
};

inline std::vector<uint8_t> SubfieldBytes(const std::vector<HandSubfield>& sfs) {
    Bytes x;
    for (const auto& s : sfs)
        x.u16(s.id).u16(s.reservedId).u32(uint32_t(s.data.size())).str(s.data);
    return x.b;
}

// The header fields a hand-made message sets; the rest are as another
// program would leave them.
struct HandMessage {
    uint32_t attribute = 0;
    uint32_t dateWritten = 0;
    uint32_t replyTo = 0, firstReply = 0, nextReply = 0;
    uint32_t cost = 0;
    std::vector<HandSubfield> subfields;
    std::string text;
    // Overrides for damaged bases.
    int64_t subfieldLenOverride = -1;
    int64_t textOffsetOverride = -1;
    int64_t textLenOverride = -1;
    uint32_t receiverCrc = 0x12345678;
    uint16_t revision = 1;
};

// A base built in memory: add messages, then write the four files.
struct HandBase {
    std::vector<uint8_t> jhr = FixedHeaderBytes(0x5F000000, 0, 0, 1);
    std::vector<uint8_t> jdt, jdx, jlr;
    uint32_t baseNum = 1;

    explicit HandBase(uint32_t base = 1) : baseNum(base) {
        jhr = FixedHeaderBytes(0x5F000000, 0, 0, base);
    }

    void SetActive(uint32_t n) { Put32(jhr, 12, n); }

    // Returns the header offset of the new message.
    uint32_t Add(const HandMessage& m) {
        const uint32_t offset = uint32_t(jhr.size());
        const std::vector<uint8_t> sub = SubfieldBytes(m.subfields);
        const uint32_t textOffset =
            m.textOffsetOverride >= 0 ? uint32_t(m.textOffsetOverride) : uint32_t(jdt.size());
        const uint32_t textLen =
            m.textLenOverride >= 0 ? uint32_t(m.textLenOverride) : uint32_t(m.text.size());
        const uint32_t subLen =
            m.subfieldLenOverride >= 0 ? uint32_t(m.subfieldLenOverride) : uint32_t(sub.size());
        const uint32_t number = baseNum + uint32_t(jdx.size() / 8);
        Bytes h;
        h.str(std::string("JAM\0", 4)).u16(m.revision).u16(0).u32(subLen).u32(0);
        h.u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(m.replyTo).u32(m.firstReply).u32(m.nextReply);
        h.u32(m.dateWritten).u32(0).u32(0).u32(number).u32(m.attribute).u32(0);
        h.u32(textOffset).u32(textLen).u32(0xFFFFFFFF).u32(m.cost);
        h.add(sub);
        jhr.insert(jhr.end(), h.b.begin(), h.b.end());
        jdt.insert(jdt.end(), m.text.begin(), m.text.end());
        AddIndex(m.receiverCrc, offset);
        return offset;
    }

    void AddIndex(uint32_t crc, uint32_t offset) {
        Bytes r;
        r.u32(crc).u32(offset);
        jdx.insert(jdx.end(), r.b.begin(), r.b.end());
    }

    void Write(const std::string& base) const {
        WriteBytes(base + ".jhr", jhr);
        WriteBytes(base + ".jdt", jdt);
        WriteBytes(base + ".jdx", jdx);
        WriteBytes(base + ".jlr", jlr);
    }
};

}  // namespace kestrel::testing
