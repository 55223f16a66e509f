// Test support: a *.MSG message file laid out by hand from the header's
// record table: the 190-byte header (names, subject, date text and the
// attribute word; every other number zero), then the text and its NUL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/RecordBytes.h"

namespace kestrel::testing {

struct HandMsgFile {
    std::string from = "Joe User";
    std::string to = "All";
    std::string subject = "Subject";
    std::string dateText = "22 Dec 26  12:34:00";
    uint16_t attributes = 0;
    std::string text;

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b(190, 0);
        PutText(b, 0, from);
        PutText(b, 36, to);
        PutText(b, 72, subject);
        PutText(b, 144, dateText);
        Put16(b, 186, attributes);
        PutText(b, 190, text);
        b.push_back(0);
        return b;
    }
};

}  // namespace kestrel::testing
