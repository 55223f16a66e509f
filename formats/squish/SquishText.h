// The body of a Squish message: control information (the ^A kludge lines that
// came before the text, back to back, then a NUL) followed by the text (lines
// ended by carriage returns, then a NUL). Both are kept whole, however long.
#pragma once

#include <array>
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
        Tail().push_back(static_cast<char>(c));
        textBegun_ = true;
    }
    // Text bytes, as PutChar each of them.
    void PutText(const std::string& text) {
        Tail() += text;
        textBegun_ = textBegun_ || !text.empty();
    }
    // PutText of bytes the caller keeps as they are until the body has been
    // written or the composer cleared: a whole record's text, not copied
    // here on its way into the frame.
    void PutKeptText(std::string_view text);
    // A kludge line as handed over: ^A lines before any text join the control
    // information; every other line goes into the text.
    void PutKludge(const std::string& line);
    // The SEEN-BY and PATH lines of r behind the text put so far.
    void PutTrailer(const MsgRecord& r);

    // Control information and text, each with its closing NUL.
    std::vector<uint8_t> Body() const;
    // The same at the end of out.
    void AppendBody(std::vector<uint8_t>& out) const;
    std::size_t BodyLength() const { return ctrl_.size() + TextLength() + 2; }
    uint32_t CtrlLength() const { return static_cast<uint32_t>(ctrl_.size() + 1); }
    std::size_t TextLength() const { return text_.size() + kept_.size() + after_.size(); }
    // The control information without its NUL, and the text, without its
    // NUL, in the parts it is made of, one behind the other.
    std::string_view Ctrl() const { return ctrl_; }
    std::array<std::string_view, 3> TextParts() const { return {text_, kept_, after_}; }

  private:
    // Where text put now goes: behind the kept text once there is one.
    std::string& Tail() { return kept_.empty() ? text_ : after_; }
    std::string ctrl_;
    std::string text_;
    std::string_view kept_;  // the caller's, behind text_
    std::string after_;      // behind kept_
    // A text byte has been put: later kludges belong to the text.
    bool textBegun_ = false;
};

// The text a reader gets from a stored body: the control information as ^A
// lines, each ended by a carriage return, then the text. The control
// information ends at its NUL or at ctrlLen, whichever comes first, so a
// block written without the NUL still ends its last line.
std::vector<uint8_t> BodyToText(const uint8_t* body, std::size_t bodyLen, std::size_t ctrlLen);

}  // namespace kestrel
