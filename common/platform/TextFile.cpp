// Text files read line by line.
#include <algorithm>
#include <cstring>

#include "common/platform/Internal.h"

namespace kestrel {

using namespace platform;

namespace {
// Reads a file through a 16384-byte buffer and gives out its lines without their line ends.
// ReadLine and ReadWholeLine share ReadLineUpTo, which calls Fill whenever the buffer is used up
// and so joins lines that cross its edge.
constexpr std::size_t kTextBufferSize = 16384;
constexpr std::size_t kMaxTextLine = 255;
}  // namespace

IoResult TextFile::Open(const std::string& name, uint16_t retries) {
    Close();
    const IoResult r = OpenWithMode(file_, name, OpenOptions{kModeReadDenyNone, retries}, false);
    if (!r) return r;
    buf_.resize(kTextBufferSize);
    start_ = end_ = 0;
    eof_ = false;
    return r;
}

bool TextFile::Fill() {
    if (eof_) return false;
    start_ = 0;
    end_ = file_.Read(buf_.data(), buf_.size());
    if (end_ == 0) eof_ = true;
    return end_ > 0;
}

bool TextFile::ReadLine(std::string& line) {
    return ReadLineUpTo(line, kMaxTextLine);
}

bool TextFile::ReadWholeLine(std::string& line) {
    // One below npos, because limit + 1 would otherwise wrap to 0 and no character would be kept.
    return ReadLineUpTo(line, std::string::npos - 1);
}

bool TextFile::ReadLineUpTo(std::string& line, std::size_t limit) {
    line.clear();
    if (!file_.IsOpen()) return false;
    std::size_t total = 0;  // length of the whole line, cut or not
    char last = 0;
    bool any = false;
    for (;;) {
        if (start_ == end_ && !Fill()) break;
        // Tells an empty line from the end of the file; a last line without LF is still returned.
        any = true;
        const char* begin = buf_.data() + start_;
        const std::size_t avail = end_ - start_;
        const void* lf = std::memchr(begin, '\n', avail);
        const std::size_t n =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : avail;
        // One character past the cut is kept so that a CR before the LF is seen.
        const std::size_t room = limit + 1 > line.size() ? limit + 1 - line.size() : 0;
        line.append(begin, std::min(n, room));
        // Left alone when n is 0, so a CR that ended the previous buffer is still seen.
        if (n > 0) last = begin[n - 1];
        total += n;
        start_ += n;
        if (lf) {
            ++start_;
            break;
        }
    }
    if (!any) return false;
    if (last == '\r') --total;
    // 255 characters and CR LF: 256 kept, total lowered to 255, the CR goes. 300 characters: 256
    // kept, cut to 255.
    line.resize(std::min({line.size(), total, limit}));
    return true;
}

void TextFile::Close() {
    file_.Close();
    start_ = end_ = 0;
    eof_ = false;
}

IoResult OpenTextShared(TextFile& f, const std::string& name, uint16_t retries) {
    return f.Open(name, retries);
}

}  // namespace kestrel
