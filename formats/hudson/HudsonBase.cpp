#include "formats/hudson/HudsonBase.h"

#include <algorithm>

namespace kestrel {

using namespace hudson;

std::map<std::string, std::weak_ptr<HudsonBase>>& HudsonBase::Registry() {
    static std::map<std::string, std::weak_ptr<HudsonBase>> bases;
    return bases;
}

uint16_t HudsonBase::Acquire(const std::string& dir, std::shared_ptr<HudsonBase>& base) {
    // The canonical path makes "dir", "dir/" and "DIR" one base.
    std::string key = CanonicalPath(dir);
    if (key.empty()) key = dir;
    auto& bases = Registry();
    auto found = bases.find(key);
    if (found != bases.end()) {
        if (auto shared = found->second.lock()) {
            base = shared;
            return 0;
        }
    }
    std::shared_ptr<HudsonBase> fresh(new HudsonBase());
    const uint16_t result = fresh->OpenFiles(dir);
    if (result != 0) return result;
    fresh->key_ = key;
    fresh->LoadCounters();
    bases[key] = fresh;
    base = fresh;
    return 0;
}

uint16_t HudsonBase::OpenFiles(const std::string& dir) {
    // Every program of the node keeps these files open at once; writers
    // serialise on the base lock, not on the sharing mode.
    ScopedOpenMode mode(kModeReadWriteDenyNone);
    File* files[] = {&index_, &toIndex_, &header_, &text_, &info_};
    const char* names[] = {kIndexFile, kToIndexFile, kHeaderFile, kTextFile, kInfoFile};
    for (int i = 0; i < 5; ++i) {
        if (!OpenExisting(*files[i], dir + names[i])) return LastIoError;
    }
    return 0;
}

HudsonBase::~HudsonBase() {
    if (depth_ > 0) {
        SaveCounters();
        UnlockRegion(info_, kLockOffset, kLockLength);
    }
    for (File* f : {&index_, &toIndex_, &text_, &header_, &info_})
        if (f->IsOpen()) f->Close();
    auto& bases = Registry();
    auto found = bases.find(key_);
    if (found != bases.end() && found->second.expired()) bases.erase(found);
}

uint32_t HudsonBase::LiveRecords() {
    const int64_t records = std::min({header_.Size() / static_cast<int64_t>(kHeaderSize),
                                      index_.Size() / static_cast<int64_t>(kIndexSize),
                                      toIndex_.Size() / static_cast<int64_t>(kToIndexSize)});
    return static_cast<uint32_t>(records);
}

void HudsonBase::LoadCounters() {
    onDisk_.fill(0);
    info_.ReadAt(0, onDisk_.data(), kInfoSize);
    counters_ = DecodeInfo(onDisk_.data());
    CountInterruptedAppend();
}

// Counters that did not change are not written: a job that only reads (a
// personal scan that finds nothing) leaves msginfo.bbs as it was.
void HudsonBase::SaveCounters() {
    std::array<uint8_t, kInfoSize> buf;
    EncodeInfo(counters_, buf.data());
    if (buf == onDisk_) return;
    info_.WriteAt(0, buf.data(), kInfoSize);
    onDisk_ = buf;
}

// The lock covers bytes 406 and 407 of msginfo.bbs together. The published
// locking rule of the format is read two ways by the programs that share a
// base: some lock the byte at offset 406, just past the counters, others the
// byte "at 407" counted from 1 (or offset 407). A lock on both bytes excludes,
// and is excluded by, programs of either reading.
bool HudsonBase::Lock() {
    if (depth_ > 0) {
        ++depth_;
        return true;
    }
    if (LockRegion(info_, kLockOffset, kLockLength) != 0) return false;
    depth_ = 1;
    // Other programs may have given out numbers while we were unlocked.
    LoadCounters();
    return true;
}

// A writer killed after appending its records but before writing the counters
// leaves a last header numbered above HighMsg. Its number must not be given
// out again (the index scan would hide one of the two), so it is counted now.
void HudsonBase::CountInterruptedAppend() {
    const int64_t records = LiveRecords();
    if (records == 0) return;
    uint8_t buf[kHeaderSize];
    if (header_.ReadAt((records - 1) * kHeaderSize, buf, kHeaderSize) != kHeaderSize) return;
    const HeaderRecord last = DecodeHeader(buf);
    if (last.msgNum <= counters_.highMsg || last.msgNum > kMaxMsgNum) return;
    counters_.highMsg = last.msgNum;
    if (last.msgAttr & kAttrDeleted) return;
    ++counters_.totalMsgs;
    if (last.board >= 1 && last.board <= kBoardCount) ++counters_.Active(last.board);
}

bool HudsonBase::Unlock() {
    if (depth_ == 0) return true;
    if (--depth_ > 0) return true;
    SaveCounters();
    return UnlockRegion(info_, kLockOffset, kLockLength) == 0;
}

const uint8_t* RecordChunk::Get(File& f, uint32_t i) {
    if (i < base_ || i >= base_ + count_) {
        // Chunks start at multiples of their size, so a walk in either
        // direction reads each chunk once; one that ended at the end of the
        // file is read again in case records were appended since.
        base_ = i - i % perChunk_;
        buf_.resize(recordSize_ * perChunk_);
        const std::size_t got =
            f.ReadAt(static_cast<int64_t>(base_) * recordSize_, buf_.data(), buf_.size());
        count_ = static_cast<uint32_t>(got / recordSize_);
        if (i >= base_ + count_) return nullptr;
    }
    return buf_.data() + static_cast<std::size_t>(i - base_) * recordSize_;
}

}  // namespace kestrel
