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

void JamTextSpool::Refer(const uint8_t* bytes, std::size_t n) {
    // Behind bytes put before, the text is put as they were.
    if (Size() > 0) {
        Put(bytes, n);
        return;
    }
    if (n == 0) return;
    referred_ = bytes;
    referredLen_ = n;
}

void JamTextSpool::TakeReferred() {
    const uint8_t* bytes = referred_;
    const std::size_t n = referredLen_;
    referred_ = nullptr;
    referredLen_ = 0;
    Put(bytes, n);
}

void JamTextSpool::Put(uint8_t b) {
    if (referred_ != nullptr) TakeReferred();
    // A buffer that could not be spilled grows on; another spill file is
    // tried only when it holds another whole block, not at every byte.
    if (buffer_.size() >= kBlockSize && buffer_.size() % kBlockSize == 0) Spill();
    buffer_.push_back(b);
}

void JamTextSpool::Put(const uint8_t* bytes, std::size_t n) {
    if (referred_ != nullptr) TakeReferred();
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
    if (referred_ != nullptr) {
        out.Write(referred_, referredLen_);
        return;
    }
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
    referred_ = nullptr;
    referredLen_ = 0;
    buffer_.clear();
    const bool spilled = spilled_ > 0;
    spilled_ = 0;
    if (!spill_.IsOpen()) return;
    if (spillName_.empty()) {
        // Nameless: kept for the next long message, emptied (it is already
        // when nothing went to it since).
        if (spilled) {
            spill_.Truncate(0);
            spill_.Seek(0);
        }
        return;
    }
    spill_.Close();
    EraseFile(spillName_);
    spillName_.clear();
}

}  // namespace kestrel
