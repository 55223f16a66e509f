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
    kept_ = {};
    after_.clear();
    textBegun_ = false;
}

void SquishComposer::PutKeptText(std::string_view text) {
    if (text.empty()) return;
    if (!kept_.empty()) {
        // One kept text at a time: a second one is copied.
        after_ += text;
    } else {
        kept_ = text;
    }
    textBegun_ = true;
}

void SquishComposer::PutKludge(const std::string& line) {
    if (!textBegun_ && !line.empty() && static_cast<uint8_t>(line[0]) == kCtrlA) {
        ctrl_ += line;
        return;
    }
    // An AREA: or SEEN-BY: line before the text stays a text line, where other
    // programs look for it, and does not end the kludges that may follow it.
    std::string& tail = Tail();
    tail += line;
    tail.push_back(static_cast<char>(kCr));
}

void SquishComposer::PutTrailer(const MsgRecord& r) {
    std::string& tail = Tail();
    const std::size_t before = tail.size();
    AppendTrailer(tail, r);
    textBegun_ = textBegun_ || tail.size() != before;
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
    for (const std::string_view part : TextParts()) {
        const auto* text = reinterpret_cast<const uint8_t*>(part.data());
        out.insert(out.end(), text, text + part.size());
    }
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
