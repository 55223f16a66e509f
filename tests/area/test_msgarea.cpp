/*
 * Checks how MsgArea cuts a message's text into lines, filters kludges and answers by default,
 * through TextArea, which serves a string and gathers what is put into it. The GetLine tests read
 * each text both byte by byte and through TextAhead, and both ways must give the same lines. Each
 * of them calls RewindText first, so that TextPos, AtEnd and Wrapped start from known values.
 */
#include <gtest/gtest.h>

#include "area/MsgArea.h"

namespace kestrel {
namespace {

// A message area over a text in memory: just enough to read and compose.
// Its text is read byte by byte through GetChar, or, inMemory, from where
// it lies.
class TextArea : public MsgArea {
  public:
    explicit TextArea(std::string text = "", bool inMemory = false)
        : text_(std::move(text)), inMemory_(inMemory) {}
    uint8_t GetChar() override {
        // A negative TextPos is ruled out before the cast, which would turn it into a huge index.
        // Reading the last byte leaves AtEnd alone; only a read beyond it sets the flag.
        if (TextPos >= 0 && static_cast<std::size_t>(TextPos) < text_.size())
            return static_cast<uint8_t>(text_[static_cast<std::size_t>(TextPos++)]);
        AtEnd = true;
        return 0;
    }
    void RewindText() override {
        TextPos = 0;
        AtEnd = Wrapped = false;
    }
    void PutChar(uint8_t c) override { written.push_back(static_cast<char>(c)); }
    // The kludge writing the formats share.
    void PutKludge(const std::string& line) { PutKludgeAsText(line); }

    std::string written;

  private:
    // Hands out what lies from TextPos on without moving TextPos; at the end the size is 0. The
    // result tells whether the caller may use it, so with inMemory false the text goes through
    // GetChar.
    bool TextAhead(const uint8_t*& bytes, std::size_t& size) override {
        bytes = reinterpret_cast<const uint8_t*>(text_.data());
        size = 0;
        if (TextPos >= 0 && static_cast<std::size_t>(TextPos) < text_.size()) {
            bytes += TextPos;
            size = text_.size() - static_cast<std::size_t>(TextPos);
        }
        return inMemory_;
    }

    std::string text_;
    bool inMemory_;
};

struct LineCase {
    const char* name;
    std::string text;
    std::size_t width;
    std::vector<std::pair<std::string, bool>> lines;  // line, Wrapped after it
};

TEST(GetLine, CutsAtTheLastSpaceAndJoinsAgain) {
    std::string words80 = std::string(70, 'a') + " bbbbbbb ccc";  // 82 characters
    std::string hundred(100, 'x');
    // In the first case 78 characters reach just to the end of the b's, yet the cut falls after
    // the space at 71. "abcd" at width 4 is full before its CR is seen, so it counts as wrapped
    // and an empty line follows.
    const LineCase cases[] = {
        {"cut at last space",
         words80 + "\r",
         78,
         {{std::string(70, 'a') + " ", true}, {"bbbbbbb ccc", false}}},
        {"hard cut without spaces",
         hundred + "\r",
         78,
         {{std::string(78, 'x'), true}, {std::string(22, 'x'), false}}},
        {"no final line end", "last line", 78, {{"last line", false}, {"", false}}},
        {"NUL ends the text",
         std::string("one\rtwo\0three\r", 14),
         78,
         {{"one", false}, {"two", false}}},
        {"line feeds and soft returns skipped",
         "a\nb\x8D"
         "c\r\nd\r",
         78,
         {{"abc", false}, {"d", false}}},
        {"exactly N characters then CR", "abcd\r", 4, {{"abcd", true}, {"", false}}},
        {"leading spaces of a continuation skipped",
         "aaaa    bb\r",
         6,
         {{"aaaa  ", true}, {"bb", false}}},
    };
    for (const bool inMemory : {false, true}) {
        for (const LineCase& c : cases) {
            TextArea area(c.text, inMemory);
            area.RewindText();
            std::string line;
            for (const auto& [want, wrapped] : c.lines) {
                area.GetLine(line, c.width);
                EXPECT_EQ(line, want) << c.name << (inMemory ? " (in memory)" : "");
                EXPECT_EQ(area.Wrapped, wrapped) << c.name << ": " << want;
            }
            // Where the next read starts: the same however the text is read.
            TextArea byChar(c.text);
            byChar.RewindText();
            for (std::size_t i = 0; i < c.lines.size(); ++i) byChar.GetLine(line, c.width);
            EXPECT_EQ(area.TextPos, byChar.TextPos) << c.name;
            EXPECT_EQ(area.AtEnd, byChar.AtEnd) << c.name;
        }
    }
}

TEST(GetLine, PiecesOfALongTextAddUpToIt) {
    std::string text;
    // Single spaces only, as spaces that begin a continuation are skipped and the pieces would
    // then not add up.
    for (int i = 0; i < 50; ++i) text += "word" + std::to_string(i) + (i % 7 ? " " : "");
    for (const bool inMemory : {false, true}) {
        TextArea area(text + "\r", inMemory);
        area.RewindText();
        std::string joined, line;
        do {
            area.GetLine(line, 78);
            EXPECT_LE(line.size(), 78u);
            joined += line;
        } while (area.Wrapped);
        EXPECT_EQ(joined, text);
    }
}

TEST(PutKludge, DropsOnlyAddressKludgesAtTheStart) {
    TextArea area;
    area.PutKludge("\x01INTL 1:2/3 2:5/7");
    // The literal is split because F is a hex digit and would be read as part of the \x01 escape.
    area.PutKludge(
        "\x01"
        "FMPT 1");
    area.PutKludge("\x01TOPT 2");
    EXPECT_EQ(area.written, "");
    area.PutKludge("\x01MSGID: 2:5/7 12345678");
    // INTL further along the line does not make it an address kludge.
    area.PutKludge("\x01PID: x INTL");
    EXPECT_EQ(area.written, "\x01MSGID: 2:5/7 12345678\r\x01PID: x INTL\r");
}

TEST(MsgAreaDefaults, LockAlwaysSucceedsAndSentIsNotUnsent) {
    TextArea area;
    EXPECT_TRUE(area.LockArea());
    EXPECT_TRUE(area.UnlockArea());
    EXPECT_TRUE(area.IsSent());
    EXPECT_TRUE(area.IsReadComplete());
}

}  // namespace
}  // namespace kestrel
