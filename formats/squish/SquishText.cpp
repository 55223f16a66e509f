#include "formats/squish/SquishText.h"

#include <algorithm>
#include <cstring>

#include "area/MsgRecord.h"

namespace kestrel {

namespace {
constexpr uint8_t kCtrlA = 1;
constexpr uint8_t kCr = 13;
}  // namespace

void SquishComposer::Clear() {
    ctrl_.clear();
    text_.clear();
    textBegun_ = false;
}

void SquishComposer::PutKludge(const std::string& line) {
    if (!textBegun_ && !line.empty() && static_cast<uint8_t>(line[0]) == kCtrlA) {
        ctrl_ += line;
        return;
    }
    // An AREA: or SEEN-BY: line before the text stays a text line, where other
    // programs look for it, and does not end the kludges that may follow it.
    text_ += line;
    text_.push_back(static_cast<char>(kCr));
}

void SquishComposer::PutTrailer(const MsgRecord& r) {
    const std::size_t before = text_.size();
    AppendTrailer(text_, r);
    textBegun_ = textBegun_ || text_.size() != before;
}

std::vector<uint8_t> SquishComposer::Body() const {
    std::vector<uint8_t> body;
    body.reserve(BodyLength());
    AppendBody(body);
    return body;
}

void SquishComposer::AppendBody(std::vector<uint8_t>& out) const {
    // Copied whole, each byte written once: the texts are kept as
    // characters, the body as bytes.
    out.reserve(out.size() + BodyLength());
    const auto* ctrl = reinterpret_cast<const uint8_t*>(ctrl_.data());
    out.insert(out.end(), ctrl, ctrl + ctrl_.size());
    out.push_back(0);
    const auto* text = reinterpret_cast<const uint8_t*>(text_.data());
    out.insert(out.end(), text, text + text_.size());
    out.push_back(0);
}

std::vector<uint8_t> BodyToText(const uint8_t* body, std::size_t bodyLen, std::size_t ctrlLen) {
    ctrlLen = std::min(ctrlLen, bodyLen);
    std::size_t ctrlEnd = std::find(body, body + ctrlLen, 0) - body;
    std::vector<uint8_t> out;
    out.reserve(bodyLen + ctrlEnd / 8 + 2);
    for (std::size_t i = 0; i < ctrlEnd; ++i) {
        // Only a ^A starts the next kludge line.
        if (body[i] == kCtrlA && i > 0) out.push_back(kCr);
        out.push_back(body[i]);
    }
    if (ctrlEnd > 0) out.push_back(kCr);
    out.insert(out.end(), body + ctrlLen, body + bodyLen);
    return out;
}

}  // namespace kestrel
