#include "formats/jam/JamTextSpool.h"

#include <algorithm>
#include <cstdlib>

namespace kestrel {

std::string TemporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && dir[0] != '\0') ? std::string(dir) : std::string("/tmp");
}

JamTextSpool::JamTextSpool() {
    buffer_.reserve(kBlockSize);
}

JamTextSpool::~JamTextSpool() {
    Clear();
}

void JamTextSpool::Put(uint8_t b) {
    // A buffer that could not be spilled grows on; another spill file is
    // tried only when it holds another whole block, not at every byte.
    if (buffer_.size() >= kBlockSize && buffer_.size() % kBlockSize == 0) Spill();
    buffer_.push_back(b);
}

void JamTextSpool::Put(const uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        if (buffer_.size() >= kBlockSize && buffer_.size() % kBlockSize == 0) Spill();
        // Up to the next whole block, where the byte-wise rule looks again.
        const std::size_t take = std::min(n, kBlockSize - buffer_.size() % kBlockSize);
        buffer_.insert(buffer_.end(), bytes, bytes + take);
        bytes += take;
        n -= take;
    }
}

void JamTextSpool::Spill() {
    if (!spill_.IsOpen()) {
        // Created exclusively, so two writers never share one; when no spill
        // file can be had the text simply stays in memory.
        // A name just drawn at random is not held by anyone: the default
        // retries never come into play.
        if (!CreateTempFile(spill_, TemporaryDirectory(), spillName_, kDefaultRetryCount)) {
            spillName_.clear();
            return;
        }
        // Unnamed while in use: not even a writer that is killed leaves it
        // behind. Where a file in use cannot be erased, Clear erases it.
        if (EraseFile(spillName_)) spillName_.clear();
    }
    spill_.Write(buffer_.data(), buffer_.size());
    spilled_ += buffer_.size();
    buffer_.clear();
}

void JamTextSpool::CopyTo(File& out) {
    if (spill_.IsOpen()) {
        std::vector<uint8_t> block(kBlockSize);
        for (uint64_t pos = 0; pos < spilled_;) {
            std::size_t n = spill_.ReadAt(static_cast<int64_t>(pos), block.data(), block.size());
            if (n == 0) FatalIoError("read", spillName_);
            out.Write(block.data(), n);
            pos += n;
        }
    }
    if (!buffer_.empty()) out.Write(buffer_.data(), buffer_.size());
}

void JamTextSpool::Clear() {
    buffer_.clear();
    spilled_ = 0;
    if (!spill_.IsOpen()) return;
    if (spillName_.empty()) {
        // Nameless: kept for the next long message, emptied.
        spill_.Truncate(0);
        spill_.Seek(0);
        return;
    }
    spill_.Close();
    EraseFile(spillName_);
    spillName_.clear();
}

}  // namespace kestrel
