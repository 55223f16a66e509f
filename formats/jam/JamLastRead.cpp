#include "formats/jam/JamLastRead.h"

#include <algorithm>
#include <vector>

#include "common/FileShare.h"
#include "formats/jam/JamRecords.h"

namespace kestrel {

namespace {

constexpr int64_t kRecordSize = jam_lastread::kSize;
constexpr int64_t kRecordsPerRead = 100;

// Index of the user's record, -1 when there is none. Within the first block
// that has a match, the last match counts, as other programs look it up.
int64_t FindRecord(File& jlr, uint32_t user) {
    // Whole records only: a torn record at the end is nobody's.
    const int64_t records = jlr.Size() / kRecordSize;
    std::vector<uint8_t> block(static_cast<std::size_t>(kRecordsPerRead * kRecordSize));
    for (int64_t first = 0; first < records; first += kRecordsPerRead) {
        const int64_t n = std::min(kRecordsPerRead, records - first);
        const std::size_t want = static_cast<std::size_t>(n * kRecordSize);
        if (jlr.ReadAt(first * kRecordSize, block.data(), want) != want) return -1;
        int64_t match = -1;
        for (int64_t i = 0; i < n; ++i) {
            if (DecodeLastReadRecord(block.data() + i * kRecordSize).userId == user) {
                match = first + i;
            }
        }
        if (match >= 0) return match;
    }
    return -1;
}

bool ReadRecord(File& jlr, int64_t index, JamLastReadRecord& out) {
    uint8_t raw[jam_lastread::kSize];
    if (jlr.ReadAt(index * kRecordSize, raw, sizeof raw) != sizeof raw) return false;
    out = DecodeLastReadRecord(raw);
    return true;
}

void WriteRecord(File& jlr, int64_t at, const JamLastReadRecord& r) {
    uint8_t raw[jam_lastread::kSize];
    EncodeLastReadRecord(r, raw);
    jlr.WriteAt(at, raw, sizeof raw);
}

}  // namespace

uint32_t ReadLastRead(const std::string& jlrName, const OpenOptions& options, uint32_t user) {
    File jlr;
    if (!OpenExisting(jlr, jlrName, options)) return 0;
    JamLastReadRecord r;
    const int64_t index = FindRecord(jlr, user);
    return index >= 0 && ReadRecord(jlr, index, r) ? r.highRead : 0;
}

void StoreLastRead(const std::string& jlrName, const OpenOptions& options, uint32_t user,
                   uint32_t num) {
    if (!FileExists(jlrName) && WriteBlockAt(jlrName, options, nullptr, 0) != 0) return;
    File jlr;
    if (!OpenExisting(jlr, jlrName, options)) return;
    const int64_t index = FindRecord(jlr, user);
    JamLastReadRecord r;
    if (index >= 0) {
        if (!ReadRecord(jlr, index, r)) return;
        r.lastRead = num;
        r.highRead = num;
        WriteRecord(jlr, index * kRecordSize, r);
        return;
    }
    const int64_t size = jlr.Size();
    // Appended behind a torn record, every record after it would be shifted.
    if (size % kRecordSize != 0) return;
    r.userCrc = user;  // what this program keys records by is the user number
    r.userId = user;
    r.lastRead = num;
    r.highRead = num;
    WriteRecord(jlr, size, r);
}

}  // namespace kestrel
