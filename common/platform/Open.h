// Opening files shared with the node's other programs: share modes, the
// bounded retry on a sharing conflict, and byte-range locks.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/File.h"
#include "common/platform/Results.h"

namespace kestrel {

// Open-mode bytes: access in the low bits (0 read, 1 write, 2 read-write),
// sharing in bits 4-6 (0x10 deny read and write, 0x20 deny write, 0x30 deny
// read, 0x40 deny none; none of them counts as deny none).
constexpr uint8_t kModeReadWriteExclusive = 0x12;
constexpr uint8_t kModeReadWriteDenyNone = 0x42;
constexpr uint8_t kModeReadDenyNone = 0x40;
constexpr uint8_t kModeReadDenyWrite = 0x20;

// Attempts on a sharing conflict, and the lock wait in 55 ms pauses: about a
// second for another program to finish with a file.
constexpr uint16_t kDefaultRetryCount = 20;

// How a file is opened: its mode, and how many attempts a sharing conflict
// gets (0 attempts nothing and fails with kErrSharingViolation).
struct OpenOptions {
    uint8_t mode = kModeReadWriteExclusive;
    uint16_t retries = kDefaultRetryCount;

    OpenOptions WithMode(uint8_t m) const { return OpenOptions{m, retries}; }
};

// Waits the 55 ms between two attempts.
void RetryPause();
void SleepMilliseconds(unsigned ms);

// Opens an existing file with options.mode, retrying sharing conflicts.
IoResult OpenExisting(File& f, const std::string& name, const OpenOptions& options);
// Creates a file, or empties an existing one, read-write and deny none.
IoResult CreateNew(File& f, const std::string& name, uint16_t retries);
// Creates a file that must not exist yet (kErrFileExists when it does).
IoResult CreateExclusive(File& f, const std::string& name, uint16_t retries);

// Exclusive byte-range lock, waiting at most retries x 55 ms for another
// holder. 0 = locked (released), otherwise a result code.
[[nodiscard]] uint16_t LockRegion(File& f, uint32_t offset, uint32_t length, uint16_t retries);
uint16_t UnlockRegion(File& f, uint32_t offset, uint32_t length);
// Another File or program holds a lock on the region; asks without taking
// one, so a file open for reading only will do.
bool RegionLockedElsewhere(File& f, uint32_t offset, uint32_t length);
// Who holds a lock on some part of the file: the process id for a program's
// classic fcntl lock, -1 for a lock whose holder the system does not tell
// (another instance's open-file lock), 0 for none.
int FileLockHolder(const std::string& name);

}  // namespace kestrel
