#include <gtest/gtest.h>

#include <string>

#include "app/CopyMessage.h"

namespace kestrel {
namespace {

// An area over a text in memory that records what a copy hands it: kludges
// as "<K>" and the line, text bytes as they come.
class MemoryArea : public MsgArea {
  public:
    explicit MemoryArea(std::string text = {}) : text_(std::move(text)) {}

    uint8_t GetChar() override {
        if (TextPos >= 0 && static_cast<std::size_t>(TextPos) < text_.size())
            return static_cast<uint8_t>(text_[TextPos++]);
        AtEnd = true;
        return 0;
    }
    void RewindText() override {
        TextPos = 0;
        AtEnd = false;
        Wrapped = false;
    }
    void PutChar(uint8_t c) override { received += static_cast<char>(c); }
    void PutKludge(const std::string& line) override { received += "<K>" + line + "\r"; }

    std::string received;

  private:
    std::string text_;
};

std::string Copied(const std::string& text, std::string* msgId = nullptr) {
    MemoryArea source(text), target;
    source.RewindText();
    CopyMessageText(source, target, msgId);
    return target.received;
}

struct TextCase {
    const char* what;
    std::string source;
    std::string target;
};

TEST(CopyMessageText, CarriesEveryLineWholeAndKludgesApart) {
    const std::string x78(78, 'x');
    const std::string words =
        "one two three four five six seven eight nine ten eleven twelve "
        "thirteen fourteen fifteen sixteen";
    const std::string seenBy =
        "SEEN-BY: 280/1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 "
        "21 22 23 24 25 26 27 28 29 30";
    const std::string via = "\x01Via 2:280/1 @20261222.123456.UTC kestrel 1.04 " + x78;
    const TextCase cases[] = {
        {"plain lines", "Hello\rWorld\r", "Hello\rWorld\r"},
        {"empty lines stay", "a\r\r\rb\r", "a\r\r\rb\r"},
        {"last line without a line end gets one", "a\rb", "a\rb\r"},
        {"line feeds and soft returns are skipped", "a\r\nb\x8D c\r", "a\rb c\r"},
        {"a NUL ends the text", std::string("a\r\0b\r", 5), "a\r"},
        {"a long line of words arrives as one line", words + "\r", words + "\r"},
        {"100 characters without a space", std::string(100, 'y') + "\r",
         std::string(100, 'y') + "\r"},
        {"a space right behind 78 characters is kept", x78 + " tail\r", x78 + " tail\r"},
        {"two spaces at a cut are both kept", std::string(77, 'z') + "  end\r",
         std::string(77, 'z') + "  end\r"},
        {"a long ^A kludge stays one kludge", via + "\rtext\r", "<K>" + via + "\rtext\r"},
        {"a long SEEN-BY stays one kludge", seenBy + "\r\x01PATH: 280/1\r",
         "<K>" + seenBy + "\r<K>\x01PATH: 280/1\r"},
        {"an AREA: line in the body goes to PutKludge", "hi\rAREA:FOO\rbye\r",
         "hi\r<K>AREA:FOO\rbye\r"},
        {"AREA: inside a line is text", "see AREA:FOO\r", "see AREA:FOO\r"},
        {"bytes above 127 pass unchanged", "\xE4\xF6\xFC\xC3\r", "\xE4\xF6\xFC\xC3\r"},
        {"an empty text gives nothing", "", ""},
    };
    for (const TextCase& c : cases) EXPECT_EQ(Copied(c.source), c.target) << c.what;
}

TEST(CopyMessageText, RemembersTheLastMsgIdWhenAsked) {
    std::string msgId = "untouched";
    Copied("no kludges\r", &msgId);
    EXPECT_EQ(msgId, "untouched");

    Copied("\x01MSGID: 2:280/1 00000001\rtext\r\x01MSGID: 2:280/1 00000002\r\x01REPLY: x\r",
           &msgId);
    EXPECT_EQ(msgId, "\x01MSGID: 2:280/1 00000002");
}

TEST(ReadTextLine, GivesWholeLinesThenReportsTheEnd) {
    MemoryArea area(std::string(300, 'q') + "\rlast");
    area.RewindText();
    std::string line;
    ASSERT_TRUE(ReadTextLine(area, line));
    EXPECT_EQ(line, std::string(300, 'q'));
    ASSERT_TRUE(ReadTextLine(area, line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(ReadTextLine(area, line));
    EXPECT_TRUE(line.empty());
}

}  // namespace
}  // namespace kestrel
