#include <gtest/gtest.h>

#include "area/MsgArea.h"

namespace kestrel {
namespace {

// A message area over a text in memory: just enough to read and compose.
class TextArea : public MsgArea {
  public:
    explicit TextArea(std::string text = "") : text_(std::move(text)) {}
    uint8_t GetChar() override {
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
    std::string text_;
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
    for (const LineCase& c : cases) {
        TextArea area(c.text);
        area.RewindText();
        std::string line;
        for (const auto& [want, wrapped] : c.lines) {
            area.GetLine(line, c.width);
            EXPECT_EQ(line, want) << c.name;
            EXPECT_EQ(area.Wrapped, wrapped) << c.name << ": " << want;
        }
    }
}

TEST(GetLine, PiecesOfALongTextAddUpToIt) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "word" + std::to_string(i) + (i % 7 ? " " : "");
    TextArea area(text + "\r");
    area.RewindText();
    std::string joined, line;
    do {
        area.GetLine(line, 78);
        EXPECT_LE(line.size(), 78u);
        joined += line;
    } while (area.Wrapped);
    EXPECT_EQ(joined, text);
}

TEST(PutKludge, DropsOnlyAddressKludgesAtTheStart) {
    TextArea area;
    area.PutKludge("\x01INTL 1:2/3 2:5/7");
    area.PutKludge(
        "\x01"
        "FMPT 1");
    area.PutKludge("\x01TOPT 2");
    EXPECT_EQ(area.written, "");
    area.PutKludge("\x01MSGID: 2:5/7 12345678");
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
