// The body of a Squish message: control information (the ^A kludge lines that
// came before the text, back to back, then a NUL) followed by the text (lines
// ended by carriage returns, then a NUL). Both are kept whole, however long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

struct MsgRecord;

// A message body being composed.
class SquishComposer {
  public:
    void Clear();
    void PutChar(uint8_t c) {
        text_.push_back(static_cast<char>(c));
        textBegun_ = true;
    }
    // Text bytes, as PutChar each of them.
    void PutText(const std::string& text) {
        text_ += text;
        textBegun_ = textBegun_ || !text.empty();
    }
    // A kludge line as handed over: ^A lines before any text join the control
    // information; every other line goes into the text.
    void PutKludge(const std::string& line);
    // The SEEN-BY and PATH lines of r behind the text put so far.
    void PutTrailer(const MsgRecord& r);

    // Control information and text, each with its closing NUL.
    std::vector<uint8_t> Body() const;
    // The same at the end of out.
    void AppendBody(std::vector<uint8_t>& out) const;
    std::size_t BodyLength() const { return ctrl_.size() + text_.size() + 2; }
    uint32_t CtrlLength() const { return static_cast<uint32_t>(ctrl_.size() + 1); }
    std::size_t TextLength() const { return text_.size(); }
    // The control information and the text, each without its NUL.
    std::string_view Ctrl() const { return ctrl_; }
    std::string_view Text() const { return text_; }

  private:
    std::string ctrl_;
    std::string text_;
    // A text byte has been put: later kludges belong to the text.
    bool textBegun_ = false;
};

// The text a reader gets from a stored body: the control information as ^A
// lines, each ended by a carriage return, then the text. The control
// information ends at its NUL or at ctrlLen, whichever comes first, so a
// block written without the NUL still ends its last line.
std::vector<uint8_t> BodyToText(const uint8_t* body, std::size_t bodyLen, std::size_t ctrlLen);

}  // namespace kestrel
