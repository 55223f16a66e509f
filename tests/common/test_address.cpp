// Node addresses: parsing against a base address, formatting and order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Address.h"
#include "support/Addresses.h"

namespace kestrel {
namespace {

using testing::Addr;

// Writes the point even when it is 0, unlike FormatAddress, and so shows all four fields without
// leaning on the code under test.
std::string Show(const FidoAddress& a) {
    return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
           "." + std::to_string(a.point);
}

TEST(ParseAddress, AgainstBaseTable) {
    const FidoAddress base = Addr(2, 50, 100, 7);
    // Zone, net and node missing from the text come from the base, but a missing point is 0: "104"
    // gives 2:50/104.0, not the base's point 7. Spaces around a field and anything from @ on are
    // dropped, while a space inside a number fails. A $ marks hexadecimal, so $10 is 16.
    const struct {
        std::string text;
        std::string result;  // zone:net/node.point afterwards
        bool ok;
    } cases[] = {
        {"2:53/104.3", "2:53/104.3", true},
        {"2:53/104.3@fidonet", "2:53/104.3", true},
        {"  1:2/3  ", "1:2/3.0", true},
        {"53/104", "2:53/104.0", true},
        {"104", "2:50/104.0", true},
        {".5", "2:50/100.5", true},
        {"", "2:50/100.0", true},
        {"     ", "2:50/100.0", true},
        {"@fidonet", "2:50/100.0", true},
        {"3:", "3:50/100.0", true},
        {"2:53/", "2:53/100.0", true},
        {"2 : 53 / 104", "2:53/104.0", true},
        {":53/1", "9:9/9.9", false},
        {"/1", "9:9/9.9", false},
        {"2:53/1.", "9:9/9.9", false},
        {"2:53/1.x", "9:9/9.9", false},
        {"2:53/1/2", "9:9/9.9", false},
        {"2:5 3/1", "9:9/9.9", false},
        {"-1:1/1", "9:9/9.9", false},  // a field is 0 to 65535, never wrapped
        {"$10:1/1", "16:1/1.0", true},
        {"$ffff:1/1", "65535:1/1.0", true},  // upper-cased before the digits are read
        {"65535:65535/65535.65535", "65535:65535/65535.65535", true},
        {"65536:1/1", "9:9/9.9", false},
        {"99999:1/1", "9:9/9.9", false},
        {"2:99999/1", "9:9/9.9", false},
        {"2:1/99999", "9:9/9.9", false},
        {"2:1/1.65536", "9:9/9.9", false},
        {"$10000:1/1", "9:9/9.9", false},
        {"2147483648:1/1", "9:9/9.9", false},  // does not fit 32 bits
        {"\t2:1/1", "9:9/9.9", false},         // tabs are not trimmed
        {"2:53/104.3 @dom", "2:53/104.3", true},
        {"x", "9:9/9.9", false},
        {"2:53/104.3.4", "9:9/9.9", false},
        {"00002:053/0104.03", "2:53/104.3", true},  // leading zeros, read plainly too
        {"2::53/1", "9:9/9.9", false},
        {"2:53:1/1", "9:9/9.9", false},
        {"2:53/1.65535", "2:53/1.65535", true},
        {"2:53/104 ", "2:53/104.0", true},  // a trailing space is trimmed
    };
    for (const auto& c : cases) {
        // Preset to an address that no good case yields, so that 9:9/9.9 afterwards shows that a
        // failed parse left the result alone.
        FidoAddress result = Addr(9, 9, 9, 9);
        EXPECT_EQ(ParseAddress(c.text, base, result), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(Show(result), c.result) << '"' << c.text << '"';
    }
}

// A text of digits and separators alone is read in one pass; with a space
// behind it, it goes the general way (trimmed, each field looked for). Both
// must read every such text alike: all of up to seven characters of a few
// digits and the separators, and fields past 65535.
TEST(ParseAddress, PlainTextReadAsTheGeneralWayReadsIt) {
    const FidoAddress base = Addr(2, 50, 100, 7);
    // A plain char array without a closing NUL, so its sizeof is the number of characters, 5.
    const char alphabet[] = {'0', '7', ':', '/', '.'};
    std::string text;
    std::size_t checked = 0;
    // A failed ASSERT leaves only this lambda, not the test; the text is then not counted, and the
    // total below is wrong too.
    auto check = [&](const std::string& t) {
        FidoAddress plain = Addr(9, 9, 9, 9), general = Addr(9, 9, 9, 9);
        const bool plainOk = ParseAddress(t, base, plain);
        const bool generalOk = ParseAddress(t + " ", base, general);
        ASSERT_EQ(plainOk, generalOk) << '"' << t << '"';
        ASSERT_EQ(Show(plain), Show(general)) << '"' << t << '"';
        ++checked;
    };
    for (std::size_t length = 0; length <= 7; ++length) {
        // Works as a counter in base 5 whose first place turns fastest; each place is an index
        // into the alphabet.
        std::vector<std::size_t> digit(length, 0);
        for (;;) {
            text.clear();
            for (std::size_t d : digit) text += alphabet[d];
            check(text);
            // Adds one and carries: {4, 0} becomes {0, 1}. From {4, 4} the carry runs out past the
            // last place, i equals the length and this length is done. Length 0 stops after one
            // round, which checks the empty text.
            std::size_t i = 0;
            while (i < length && ++digit[i] == sizeof alphabet) digit[i++] = 0;
            if (i == length) break;
        }
    }
    // The powers of 5 from 0 to 7, 97656 texts, prove that the counter skipped none.
    EXPECT_EQ(checked, 1u + 5 + 25 + 125 + 625 + 3125 + 15625 + 78125);
    // The alphabet can spell 77777 but not 65535 or 65536, so the exact limit is tried here in
    // each field.
    for (const char* t : {"65535:65535/65535.65535", "65536:1/1", "1:65536/1", "1:1/65536",
                          "1:1/1.65536", "99999999999", "2:1/0065535", "1:2/3.4.5"})
        check(t);
}

TEST(ParseAddress, SameVariableAsBaseAndResult) {
    FidoAddress a = Addr(2, 50, 100, 7);
    // The base's fields must be used before the result overwrites them. Zone 2 survives from the
    // base, and the old point 7 gives way to 0.
    EXPECT_TRUE(ParseAddress("53/1", a, a));
    EXPECT_EQ(Show(a), "2:53/1.0");
    EXPECT_TRUE(ParseAddress(".4", a, a));
    EXPECT_EQ(Show(a), "2:53/1.4");
}

TEST(ParseAddress, AbsurdlyLongTextDoesNotCrash) {
    FidoAddress a = Addr(1, 1, 1, 1);
    // The number is far beyond any integer type, so it has to be refused, not wrapped, and the
    // address must stay unchanged.
    EXPECT_FALSE(ParseAddress(std::string(100000, '9'), a, a));
    EXPECT_EQ(Show(a), "1:1/1.1");
    EXPECT_FALSE(ParseAddress(std::string(5000, ':') + std::string(5000, '/'), a, a));
    EXPECT_EQ(Show(a), "1:1/1.1");
}

TEST(FormatAddress, PointOnlyWhenNotZero) {
    EXPECT_EQ(FormatAddress(Addr(2, 53, 104, 0)), "2:53/104");
    EXPECT_EQ(FormatAddress(Addr(2, 53, 104, 3)), "2:53/104.3");
    // Leaves the point out even when it is not 0.
    EXPECT_EQ(FormatAddress3D(Addr(2, 53, 104, 3)), "2:53/104");
    EXPECT_EQ(FormatAddress(Addr(0, 0, 0, 0)), "0:0/0");
    EXPECT_EQ(FormatAddress(Addr(65535, 65535, 65535, 65535)), "65535:65535/65535.65535");
}

TEST(FormatAddress, RoundTripsThroughParse) {
    const FidoAddress samples[] = {Addr(1, 2, 3, 4), Addr(65535, 0, 65535, 0), Addr(0, 0, 0, 1)};
    for (const FidoAddress& a : samples) {
        FidoAddress back = Addr(9, 9, 9, 9);
        // The base shares no field with the samples, so a field lost in formatting would come back
        // as 7. A point of 0 is not written, and parsing restores it as 0.
        ASSERT_TRUE(ParseAddress(FormatAddress(a), Addr(7, 7, 7, 7), back));
        EXPECT_TRUE(SameAddress(a, back)) << FormatAddress(a);
    }
}

TEST(AddressOrder, FieldByFieldUnsigned) {
    EXPECT_TRUE(AddressLess(Addr(1, 2, 3, 4), Addr(1, 2, 3, 5)));
    EXPECT_FALSE(AddressLess(Addr(1, 2, 3, 5), Addr(1, 2, 3, 5)));
    // The zone decides first, however large the fields after it are.
    EXPECT_FALSE(AddressLess(Addr(2, 1, 1, 0), Addr(1, 65535, 65535, 65535)));
    EXPECT_TRUE(AddressLess(Addr(1, 65535, 65535, 65535), Addr(2, 1, 1, 0)));
    // As a signed 16-bit number 40000 would be -25536 and sort before 1.
    EXPECT_TRUE(AddressLess(Addr(1, 1, 1, 0), Addr(1, 1, 40000, 0)));  // unsigned, not signed
    EXPECT_TRUE(SameAddress(Addr(1, 2, 3, 4), Addr(1, 2, 3, 4)));
    EXPECT_FALSE(SameAddress(Addr(1, 2, 3, 4), Addr(1, 2, 3, 0)));
    // A zone of 0 is compared like any other value and does not match every zone.
    EXPECT_FALSE(SameAddress(Addr(1, 2, 3, 4), Addr(0, 2, 3, 4)));
}

}  // namespace
}  // namespace kestrel
