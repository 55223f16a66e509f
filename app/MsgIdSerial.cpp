#include <algorithm>

#include "app/Settings.h"
#include "common/Coding.h"
#include "common/DateTime.h"
#include "common/FileShare.h"

namespace kestrel {

namespace {

// The last serial handed out, kept beside the program's other files so that
// the next run (or another instance running at the same time) continues above it.
constexpr const char* kSerialFileName = "MsgSerial.dat";

uint32_t lastInProcess = 0;

}  // namespace

uint32_t NextMsgIdSerial(const std::string& programDir, uint16_t retries) {
    uint32_t clock = static_cast<uint32_t>(PackedToUnix(NowPacked()));
    uint32_t serial = std::max(clock, lastInProcess + 1);

    std::string name = programDir + kSerialFileName;
    File file;
    // Held exclusively from reading to writing back: two instances posting at
    // once take turns and never hand out the same serial.
    const OpenOptions exclusive{kModeReadWriteExclusive, retries};
    IoResult open = OpenExisting(file, name, exclusive);
    if (!open && open.code == kErrFileNotFound) {
        open = CreateExclusive(file, name, retries);
        // Another instance created it just now: take turns with it.
        if (!open && open.code == kErrFileExists) open = OpenExisting(file, name, exclusive);
    }
    if (open) {
        uint8_t bytes[4] = {0, 0, 0, 0};
        if (file.ReadAt(0, bytes, 4) == 4) serial = std::max(serial, DecodeFixed32(bytes) + 1);
        EncodeFixed32(bytes, serial);
        file.WriteAt(0, bytes, 4);
        file.Close();
    }
    lastInProcess = serial;
    return serial;
}

}  // namespace kestrel
