// A reference set of messages, laid out once, and the one table of what each
// storage format holds of a message: the tests that move messages between
// formats compare what arrives field by field with what every format on the
// way could keep.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "area/MsgRecord.h"
#include "common/Address.h"

namespace kestrel::testing {

// What a format keeps of a message. Names, subjects and addresses of the
// reference set fit every format, so they are not in the table.
struct FormatHolds {
    const char* name;
    char letter;          // of the area id
    int32_t writtenStep;  // seconds to which the written date is kept
    int32_t arrivedStep;  // 0: no arrival date at all
    uint32_t attributes;  // msgattr bits
    bool cost;
};

constexpr uint32_t kAllAttributes = msgattr::kAll;

// The one table. *.MSG: the date text to the second, the arrival stamp in
// two-second steps, the whole attribute word. JAM: seconds since 1970, no
// is-receipt bit. Squish: the packed stamps (the date text beside the
// written one keeps its odd second), no cost. Hudson: minutes, no arrival
// date, no hold bit.
inline const std::vector<FormatHolds>& FormatTable() {
    static const std::vector<FormatHolds> table = {
        {"msg", 'F', 1, 2, kAllAttributes, true},
        {"jam", 'J', 1, 1, kAllAttributes & ~msgattr::kIsReceipt, true},
        {"squish", 'S', 1, 2, kAllAttributes, false},
        {"hudson", 'H', 60, 0, kAllAttributes & ~msgattr::kHold, true},
    };
    return table;
}

inline void PrintTo(const FormatHolds& f, std::ostream* os) {
    *os << f.name;
}

// What is kept after a message went through all of the given formats.
inline FormatHolds Through(const std::vector<FormatHolds>& formats) {
    FormatHolds all{"", 0, 1, 1, kAllAttributes, true};
    for (const FormatHolds& f : formats) {
        all.writtenStep = std::max(all.writtenStep, f.writtenStep);
        all.arrivedStep = f.arrivedStep == 0 || all.arrivedStep == 0
                              ? 0
                              : std::max(all.arrivedStep, f.arrivedStep);
        all.attributes &= f.attributes;
        all.cost = all.cost && f.cost;
    }
    return all;
}

inline DateTime At(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t min,
                   int32_t sec) {
    return DateTime{year, month, day, hour, min, sec};
}

struct ReferenceMessage {
    std::string name;
    MsgRecord record;
};

inline MsgRecord EchoBase(const std::string& subject) {
    MsgRecord r;
    r.from = "Ivan Petrov";
    r.to = "All";
    r.subject = subject;
    r.orig = FidoAddress{2, 5020, 1, 0};
    r.dest = FidoAddress{2, 5020, 0, 0};
    r.written = At(2026, 12, 20, 12, 42, 2);
    r.arrived = At(2026, 12, 21, 8, 0, 2);
    r.kludges = {"\x01MSGID: 2:5020/1 6d2f0a01", "\x01PID: Reader 1.0"};
    r.text = "Text of the message.\r--- Reader 1.0\r * Origin: Somewhere (2:5020/1)\r";
    r.seenBy = {"SEEN-BY: 5020/1 2 3"};
    r.path = {"\x01PATH: 5020/1"};
    return r;
}

// The reference set: every case alone in a message of its own.
inline std::vector<ReferenceMessage> ReferenceSet() {
    std::vector<ReferenceMessage> set;
    set.push_back({"even seconds", EchoBase("Even seconds")});

    MsgRecord odd = EchoBase("Odd seconds");
    odd.written = At(2026, 12, 20, 12, 42, 3);
    odd.arrived = At(2026, 12, 21, 8, 0, 5);
    set.push_back({"odd seconds", odd});

    struct Attr {
        const char* name;
        uint32_t bit;
    };
    const Attr attrs[] = {
        {"private", msgattr::kPrivate},
        {"crash", msgattr::kCrash},
        {"received", msgattr::kReceived},
        {"sent", msgattr::kSent},
        {"file attach", msgattr::kFileAttach},
        {"kill sent", msgattr::kKillSent},
        {"local", msgattr::kLocal},
        {"hold", msgattr::kHold},
        {"file request", msgattr::kFileReq},
        {"receipt request", msgattr::kReceiptReq},
        {"is receipt", msgattr::kIsReceipt},
        {"audit request", msgattr::kAuditReq},
    };
    for (const Attr& a : attrs) {
        MsgRecord r = EchoBase(std::string("Attribute ") + a.name);
        r.attributes = a.bit;
        set.push_back({std::string("attribute ") + a.name, r});
    }

    MsgRecord cp866 = EchoBase("CP866");
    // "Нет" and "Нам" in CP866: the capital EN is 0x8D.
    cp866.kludges.push_back(
        "\x01"
        "CHRS: CP866 2");
    cp866.text = "\x8D\xA5\xE2, \x8D\xA0\xAC.\r\x8D\r * Origin: Somewhere (2:5020/1)\r";
    set.push_back({"cp866 with 0x8D", cp866});

    MsgRecord lf = EchoBase("Line feeds");
    lf.text = "One\r\nTwo\nThree\r\n\r * Origin: Somewhere (2:5020/1)\r";
    set.push_back({"line feeds", lf});

    MsgRecord longKludges = EchoBase("Long kludges");
    std::string via = "\x01Via 2:5020/1 @20261220.124202.UTC Tosser 1.0";
    while (via.size() < 300) via += " and more";
    longKludges.kludges.push_back(via);
    std::string seenBy = "SEEN-BY:";
    for (int n = 1; n <= 60; ++n) seenBy += " " + std::to_string(100 + n);
    longKludges.seenBy = {seenBy, "SEEN-BY: 5030/1 5031/2"};
    longKludges.path = {"\x01PATH: 5020/1 5030/1", "\x01PATH: 5031/2"};
    set.push_back({"long kludges, SEEN-BY and PATH", longKludges});

    MsgRecord point = EchoBase("Point in zone 3");
    point.from = "Point User";
    point.orig = FidoAddress{3, 633, 267, 5};
    point.dest = FidoAddress{2, 5020, 0, 0};
    point.kludges = {"\x01MSGID: 3:633/267.5 00000001"};
    point.text = "From a point.\r * Origin: Far away (3:633/267.5)\r";
    set.push_back({"a point of another zone", point});

    MsgRecord net;
    net.from = "Point Sysop";
    net.to = "Remote Point";
    net.subject = "Netmail across zones";
    net.orig = FidoAddress{2, 5020, 1, 3};
    net.dest = FidoAddress{1, 234, 56, 7};
    net.written = At(2026, 12, 19, 23, 59, 59);
    net.arrived = At(2026, 12, 20, 0, 0, 1);
    net.attributes = msgattr::kPrivate | msgattr::kLocal;
    net.cost = 5;
    net.netmail = true;
    net.kludges = {"\x01INTL 1:234/56 2:5020/1",
                   "\x01"
                   "FMPT 3",
                   "\x01TOPT 7", "\x01MSGID: 2:5020/1.3 1a2b3c4d"};
    net.text = "Hello across the zones.\r\rRegards\r";
    set.push_back({"netmail with INTL, FMPT and TOPT", net});

    MsgRecord bad = EchoBase("Bad mail");
    bad.kludges = {"\x01MSGID: 2:5020/1 0000bad0"};
    bad.text = "AREA:RU.UNKNOWN.ECHO\rText of the lost echo.\r * Origin: Somewhere (2:5020/1)\r";
    set.push_back({"bad-area message", bad});
    return set;
}

inline std::vector<std::string> WithoutAddressKludges(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (!IsAddressKludgeLine(l)) out.push_back(l);
    return out;
}

inline std::string DateText(const DateTime& dt) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", dt.year, dt.month, dt.day,
                  dt.hour, dt.min, dt.sec);
    return buf;
}

inline DateTime ToStep(DateTime dt, int32_t step) {
    dt.sec -= dt.sec % step;
    return dt;
}

// Compares what arrived with what was sent, as far as holds allows. Reply
// links are compared when keepLinks (a move gives them up).
inline void ExpectHeld(const MsgRecord& want, const MsgRecord& got, const FormatHolds& holds,
                       bool keepLinks) {
    EXPECT_EQ(got.from, want.from);
    EXPECT_EQ(got.to, want.to);
    EXPECT_EQ(got.subject, want.subject);
    EXPECT_EQ(FormatAddress(got.orig), FormatAddress(want.orig));
    EXPECT_EQ(FormatAddress(got.dest), FormatAddress(want.dest));
    EXPECT_EQ(DateText(got.written), DateText(ToStep(want.written, holds.writtenStep)));
    if (holds.arrivedStep != 0) {
        EXPECT_EQ(DateText(got.arrived), DateText(ToStep(want.arrived, holds.arrivedStep)));
    }
    EXPECT_EQ(got.attributes, want.attributes & holds.attributes);
    EXPECT_EQ(got.cost, holds.cost ? want.cost : 0);
    if (keepLinks) {
        EXPECT_EQ(got.replyTo, want.replyTo);
        EXPECT_EQ(got.nextReply, want.nextReply);
    }
    EXPECT_EQ(got.netmail, want.netmail);
    // Address kludges are kept or made from the addresses, as the format
    // needs them; the addresses above are what they say.
    EXPECT_EQ(WithoutAddressKludges(got.kludges), WithoutAddressKludges(want.kludges));
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.seenBy, want.seenBy);
    EXPECT_EQ(got.path, want.path);
}

}  // namespace kestrel::testing
