// Text helpers: case mapping, trimming, fixed-width fields, number text and
// the zero-terminated fields of binary records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Strings.h"

namespace kestrel {
namespace {

// Feeds the text helpers tables of inputs and expected results, chosen around the points where an
// answer changes. The helpers work on bytes: case mapping touches ASCII letters alone, and widths
// and limits count bytes. The number and field helpers report no errors, so bad number text gives
// 0 and text that is too long is cut. The tests share no state and can run in any order.
TEST(CaseMapping, OnlyAsciiLettersChange) {
    std::string all;
    // All 256 byte values in order, so a byte's index is its value. The zero byte comes first,
    // which means the mapping must go by the string's length and not stop at a terminator.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    std::string up = UpperStr(all);
    std::string low = LowerStr(all);
    for (int c = 0; c < 256; ++c) {
        char ch = static_cast<char>(c);
        // The range checks do not depend on the locale, as toupper would. For 'a', 97 - 32 gives
        // 65, which is 'A'.
        char want_up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : ch;
        char want_low = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : ch;
        EXPECT_EQ(up[c], want_up) << "byte " << c;
        EXPECT_EQ(low[c], want_low) << "byte " << c;
        EXPECT_EQ(UpperChar(ch), want_up);
        EXPECT_EQ(LowerChar(ch), want_low);
    }
}

// A letter that follows a space, hyphen, apostrophe, digit or high byte starts a word and is
// raised; the other letters are lowered. In 3rd the digit is such a separator, so the r becomes R.
TEST(CaseMapping, CapitalizeWords) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"JOHN o'NEILL", "John O'Neill"},
        {"mcdonald-SMITH", "Mcdonald-Smith"},
        {"3rd", "3Rd"},
        {"  two  words ", "  Two  Words "},
        {"caf\xE9ROSE", "Caf\xE9Rose"},  // a byte above 127 separates words
    };
    for (const auto& c : cases) EXPECT_EQ(CapitalizeWords(c.in), c.out) << c.in;
}

TEST(SameTextIgnoreCase, AsciiOnly) {
    EXPECT_TRUE(SameTextIgnoreCase("Kestrel.Cfg", "KESTREL.CFG"));
    EXPECT_TRUE(SameTextIgnoreCase("", ""));
    EXPECT_FALSE(SameTextIgnoreCase("abc", "abcd"));
    EXPECT_FALSE(SameTextIgnoreCase("\xE9", "\xC9"));  // accented letters are not folded
    // The two differ by 32 just as a letter pair does, so a comparison that merely ignored that
    // bit would call them equal.
    EXPECT_FALSE(SameTextIgnoreCase("@", "`"));        // 0x40 and 0x60 are not letters
}

// In the tab row the outermost bytes are tabs, so trimming spaces changes nothing, not even the
// spaces next to the tabs. A text made up of the trimmed character alone becomes empty.
TEST(Trim, OnlyTheGivenCharacter) {
    const struct {
        const char* in;
        char c;
        const char* left;
        const char* right;
        const char* both;
    } cases[] = {
        {"  a b  ", ' ', "a b  ", "  a b", "a b"},
        {"     ", ' ', "", "", ""},
        {"", ' ', "", "", ""},
        {"\t a \t", ' ', "\t a \t", "\t a \t", "\t a \t"},
        {"00120", '0', "120", "0012", "12"},
        {"x", 'x', "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrimLeftChar(c.in, c.c), c.left) << '"' << c.in << '"';
        EXPECT_EQ(TrimRightChar(c.in, c.c), c.right) << '"' << c.in << '"';
        EXPECT_EQ(TrimChar(c.in, c.c), c.both) << '"' << c.in << '"';
        EXPECT_EQ(TrimCharView(c.in, c.c), c.both) << '"' << c.in << '"';
    }
}

// The width is exact both ways: short text is filled, long text loses its right end. That holds
// for PadLeft too, where 123 at width 2 gives 12 and not 23.
TEST(Pad, ExactWidthCutsOnTheRight) {
    const std::string name40(40, 'N');
    EXPECT_EQ(PadLeft("7", '0', 2), "07");
    EXPECT_EQ(PadLeft("123", '0', 2), "12");
    EXPECT_EQ(PadLeft("03-05-94", ' ', 8), "03-05-94");
    EXPECT_EQ(PadLeft("ab", ' ', 5), "   ab");
    EXPECT_EQ(PadLeft("ab", ' ', 0), "");
    EXPECT_EQ(PadRight(name40, ' ', 36), name40.substr(0, 36));
    EXPECT_EQ(PadRight("ab", '.', 5), "ab...");
    EXPECT_EQ(PadRight("", '-', 3), "---");
    EXPECT_EQ(PadLeft("", '0', 255), std::string(255, '0'));
}

TEST(Numbers, IntToStr) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-5), "-5");
    EXPECT_EQ(IntToStr(2147483647), "2147483647");
    // The positive counterpart of this value does not fit in 32 bits, so a conversion that negates
    // first would overflow here.
    EXPECT_EQ(IntToStr(INT32_MIN), "-2147483648");
}

// Outer spaces go first, then comes an optional sign, then an optional $ for hexadecimal. Whatever
// does not fit this form or the range gives 0, so a caller cannot tell bad text from a real zero.
// Decimal digits may reach 2147483647 with either sign, which is why -2147483648 gives 0.
// Hexadecimal takes eight significant digits as a 32-bit pattern, so $FFFFFFFF is -1.
TEST(Numbers, StrToIntOrZero) {
    const struct {
        const char* in;
        int32_t out;
    } cases[] = {
        {" 42 ", 42},
        {"-7", -7},
        {"+5", 5},
        {"$1F", 31},
        {"$1f", 31},
        {"-$10", -16},
        {"$", 0},
        {"-", 0},
        {"+", 0},
        {"-$", 0},
        {"", 0},
        {"   ", 0},
        {"12abc", 0},
        {"4 2", 0},
        {"\t4", 0},  // only spaces are trimmed
        {"2147483647", 2147483647},
        {"-2147483647", -2147483647},
        {"2147483648", 0},
        {"-2147483648", 0},
        {"4294967295", 0},
        {"4294967296", 0},
        {"99999999999999999999", 0},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"$000000001", 1},  // leading zeros are not significant digits
        {"$100000000", 0},  // nine significant digits
        {"$G", 0},
        {"+-1", 0},
        {"$-1", 0},
        {"0", 0},
        {"007", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(StrToIntOrZero(c.in), c.out) << '"' << c.in << '"';
}

TEST(Numbers, Hex) {
    EXPECT_EQ(HexByte(0), "00");
    EXPECT_EQ(HexByte(0xA5), "A5");
    EXPECT_EQ(HexWord(0x0F10), "0F10");
    EXPECT_EQ(HexLong(0), "00000000");
    // 2882400018 is 0xABCDEF12, written in upper case with the highest digit first.
    EXPECT_EQ(HexLong(2882400018u), "ABCDEF12");
    EXPECT_EQ(HexLong(0xFFFFFFFFu), "FFFFFFFF");
}

// A path with backslashes alone gets a backslash; the others get a slash, as does the mixed path
// whose last separator is one. An empty path stays empty, because a separator alone would name the
// root directory.
TEST(Paths, AddSeparator) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\MSG", "C:\\MSG\\"},
        {"C:\\MSG\\", "C:\\MSG\\"},
        {"", ""},
        {"/var/spool/fido/", "/var/spool/fido/"},
        {"net", "net/"},
        {"msg/net", "msg/net/"},
        {"C:\\MSG/net", "C:\\MSG/net/"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        AddSeparator(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// Positions count from 1, which leaves 0 free to mean not found. The last backslash of C:\A\B is
// the fifth character.
TEST(Paths, LastCharPos) {
    EXPECT_EQ(LastCharPos('\\', "C:\\A\\B"), 5u);
    EXPECT_EQ(LastCharPos('\\', "ABC"), 0u);
    EXPECT_EQ(LastCharPos('\\', ""), 0u);
    EXPECT_EQ(LastCharPos('A', "A"), 1u);
}

TEST(Asciiz, ReadStopsAtFirstZeroOrLength) {
    // The x and y behind the zero are leftovers that must not show up in the text. With a length
    // of 3 the limit is reached before the zero.
    const uint8_t field[8] = {'S', 'y', 's', 'o', 'p', 0, 'x', 'y'};
    EXPECT_EQ(AsciizToStr(field, 8), "Sysop");
    EXPECT_EQ(AsciizToStr(field, 3), "Sys");
    EXPECT_EQ(AsciizToStr(field, 0), "");
    const uint8_t full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(AsciizToStr(full, 4), "abcd");
}

TEST(Asciiz, WriteKeepsRoomForTheZeroAndLeavesTheRest) {
    // 0xEE marks bytes that nothing has written, so a store past the end of the field is visible.
    std::vector<uint8_t> buf(40, 0xEE);
    const std::string s40(40, 'q');
    // A 36-byte field holds 35 characters and the zero: bytes 0 to 34 take q and byte 35 is
    // cleared.
    StrToAsciiz(s40, 36, buf.data());
    for (int i = 0; i < 35; ++i) EXPECT_EQ(buf[i], 'q') << i;
    EXPECT_EQ(buf[35], 0);
    for (int i = 36; i < 40; ++i) EXPECT_EQ(buf[i], 0xEE) << "byte after the field changed: " << i;

    std::vector<uint8_t> small(6, 0xEE);
    StrToAsciiz("ab", 6, small.data());
    // The bytes behind the zero are not padded, so a caller that needs zeros there must clear the
    // buffer first.
    const uint8_t want[6] = {'a', 'b', 0, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(small.data(), want, 6), 0);

    uint8_t one = 0xEE;
    StrToAsciiz("abc", 1, &one);
    EXPECT_EQ(one, 0);
}

// ASCII text, empty text included, is valid UTF-8 as well. The CP866 row fails on its first byte:
// 0x8F is a continuation byte with no lead byte before it. Overlong forms, surrogates and values
// above U+10FFFF follow the bit pattern of UTF-8 and are refused all the same.
TEST(Utf8, ValidSequencesOnly) {
    struct Case {
        std::string text;
        bool ascii, utf8;
    } cases[] = {
        {"", true, true},
        {"plain text\r\n", true, true},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         false, true},                                                      // two-byte letters
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", false, true},  // Cyrillic
        {"\xE2\x82\xAC 5", false, true},                                    // euro sign
        {"\xF0\x9F\x98\x80", false, true},                                  // four bytes
        {"Caf\x82", false, false},                                          // a code-page byte
        {"\x8F\xE0\xA8\xA2\xA5\xE2", false, false},                         // CP866 text
        {"\xC3", false, false},                                             // cut short
        {"\xC3(", false, false},                                            // bad continuation
        {"\xC0\xAF", false, false},                                         // overlong
        {"\xED\xA0\x80", false, false},                                     // surrogate
        {"\xF4\x90\x80\x80", false, false},                                 // above U+10FFFF
        {"\xFF", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsAsciiText(c.text), c.ascii) << c.text;
        EXPECT_EQ(IsValidUtf8(c.text), c.utf8) << c.text;
    }
}

// The cut comes behind the last blank within the limit, and that blank stays with the left piece;
// without a blank the cut falls at the limit. In "one two three" with limit 10 the last such blank
// is byte 8, so the first piece has 8 bytes.
TEST(WrapLine, AtTheLastBlankThatFitsOrHard) {
    struct Case {
        std::string line;
        std::size_t limit;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", 10, {""}},
        {"short", 10, {"short"}},
        {"exactly 10", 10, {"exactly 10"}},
        {"one two three", 10, {"one two ", "three"}},
        {"one two three four five", 10, {"one two ", "three ", "four five"}},
        {"abcdefghijklmnop", 10, {"abcdefghij", "klmnop"}},
        {"abc defghijklmnopqrs", 10, {"abc ", "defghijklm", "nopqrs"}},
        {"ten chars  next", 10, {"ten chars ", " next"}},
        {"          ", 4, {"    ", "    ", "  "}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces = WrapLine(c.line, c.limit);
        EXPECT_EQ(pieces, c.pieces) << c.line;
        // Joined again, the pieces must give the line, so no blank may be dropped or added at a
        // cut.
        std::string joined;
        for (const std::string& p : pieces) {
            EXPECT_LE(p.size(), c.limit);
            joined += p;
        }
        EXPECT_EQ(joined, c.line);
    }
    // A long line of words and a long line without any blank both arrive whole.
    std::string words, solid(1000, 'x');
    // The numbered words shift the blanks against the limit, while solid forces hard cuts: 1000
    // bytes become 255, 255, 255 and 235.
    for (int i = 0; words.size() < 1000; ++i) words += "word" + std::to_string(i) + " ";
    for (const std::string& line : {words, solid}) {
        std::string joined;
        for (const std::string& p : WrapLine(line, 255)) {
            EXPECT_LE(p.size(), 255u);
            joined += p;
        }
        EXPECT_EQ(joined, line);
    }
}

// Names may contain dots of their own, so ru.linux keeps its tail. The match must end the path,
// which spares .sqdx and the dot in a directory name, and a name that is nothing but the extension
// is not emptied.
TEST(WithoutExtension, OnlyTheGivenExtensionsInAnyCase) {
    struct Case {
        std::string path, result;
    } cases[] = {
        {"/sq/ru.linux", "/sq/ru.linux"},
        {"/sq/ru.linux.sqd", "/sq/ru.linux"},
        {"/sq/ru.linux.SQI", "/sq/ru.linux"},
        {"/sq/ru.linux.Sql", "/sq/ru.linux"},
        {"/sq/echo.jhr", "/sq/echo.jhr"},
        {"/sq/echo.sqdx", "/sq/echo.sqdx"},
        {".sqd", ".sqd"},
        {"/sq.d/echo", "/sq.d/echo"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WithoutExtension(c.path, {".sqd", ".sqi", ".sql"}), c.result) << c.path;
}

}  // namespace
}  // namespace kestrel
