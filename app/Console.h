// Console output of the jobs: the lines they print and the progress they
// show, with the area list drawn as a tree. A job writes to the Console it is
// handed; the program hands it standard output, a test one that keeps the text.
#pragma once

#include <cstdint>
#include <string>

namespace kestrel {

class Console {
  public:
    virtual ~Console() = default;

    // Writes text as it stands (no line end); like Line it first ends an
    // open area-list entry line.
    void Out(const std::string& text);
    // Writes text and ends the line; first ends an open area-list entry line
    // so that the entry keeps its corner.
    void Line(const std::string& text);
    // Ends an open area-list entry line, if any (AreaListOpen goes off).
    void CloseAreaEntry();
    // Prints an area-list entry (number right-aligned in 4, " - ", tag)
    // without ending the line, turning the previous open entry's corner into
    // a tee.
    void AreaEntry(uint16_t number, const std::string& tag);
    bool AreaListOpen() const { return areaListOpen_; }
    // Forgets an open entry (start of a new list).
    void ResetAreaList() { areaListOpen_ = false; }
    // Makes everything written so far visible.
    virtual void Flush() {}

    // A plain console writes a log, not a screen: no carriage return and no
    // backspace ever reaches it. Progress is not shown there; each progress
    // ends in one summary line instead, and an area-list entry is written
    // once its corner is known.
    void SetPlain(bool on) { plain_ = on; }
    bool IsPlain() const { return plain_; }
    // Progress on one line: the heading, then steps that each overwrite the
    // one before, then the line is cleared. On a plain console only the
    // summary of ProgressEnd is written; a terminal gets it too when
    // alwaysSay (something the sysop must read, say messages left behind).
    void ProgressStart(const std::string& heading);
    void ProgressStep(const std::string& step);
    void ProgressEnd(const std::string& summary, bool alwaysSay);

  protected:
    // Where the bytes go, exactly as the jobs produced them.
    virtual void Write(const std::string& bytes) = 0;

  private:
    void Put(const std::string& bytes) {
        if (!bytes.empty()) Write(bytes);
    }
    bool areaListOpen_ = false;
    bool plain_ = false;
    std::string pendingEntry_;  // a plain console's open entry, without its corner
};

// The program's console: standard output; a failed write there ends the
// program. Plain when standard output is not a terminal (a log, a pipe).
class StdoutConsole : public Console {
  public:
    StdoutConsole();
    void Flush() override;

  protected:
    void Write(const std::string& bytes) override;
};

// A console that keeps what was written, for a caller that looks at it
// afterwards (carriage returns and backspaces of the progress included).
class ConsoleBuffer : public Console {
  public:
    const std::string& Text() const { return text_; }
    void Clear() { text_.clear(); }

  protected:
    void Write(const std::string& bytes) override { text_ += bytes; }

  private:
    std::string text_;
};

// The line-drawing bytes 0xC3, 0xC0, 0xC4 as the console shows them: UTF-8
// box-drawing characters under a UTF-8 locale, code page 437 bytes otherwise.
std::string TreeTee();
std::string TreeCorner();
std::string TreeLine();

// Text from other systems (subjects, names, echo tags) as the console shows
// it: control bytes (below 0x20 and 0x7F) become "\x1b"-style escapes, and
// on a UTF-8 console so do the C1 controls (U+0080-U+009F) and stray bytes
// 0x80-0x9F that start no character. The stored messages are not touched.
std::string Shown(const std::string& text);
// The same for a console of the given character set.
std::string ShownFor(const std::string& text, bool utf8);

}  // namespace kestrel
